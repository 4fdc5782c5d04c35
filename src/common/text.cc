/*
 * Byte-wise string helpers that return new strings and ignore the locale.
 */
#include "common/text.h"

namespace regops {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Empty or all blanks: substr() would throw on npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string counted(size_t n, std::string_view one, std::string_view many) {
  // Zero takes the plural: "0 tags".
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace regops
