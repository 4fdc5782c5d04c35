// The name validators against the distribution grammar as regular
// expressions, and the promise that a valid name is safe in a URL path.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "registry/names.h"

namespace {

const std::regex kRepository(
    "[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*(/[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*)*");
const std::regex kTag("[a-zA-Z0-9_][a-zA-Z0-9._-]{0,127}");

bool safe_in_path(const std::string& s) {
  return s.find("..") == std::string::npos &&
         s.find_first_of("?#% \\\r\n\t") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  bool repo = regops::is_valid_repository(s);
  if (repo != (s.size() <= 255 && std::regex_match(s, kRepository))) std::abort();
  if (regops::is_valid_tag(s) != std::regex_match(s, kTag)) std::abort();
  if (repo && !safe_in_path(s)) std::abort();
  if (regops::is_valid_digest(s) && (!safe_in_path(s) || s.find('/') != std::string::npos)) {
    std::abort();
  }
  return 0;
}
