/*
 * Names are checked by hand-written scans over string views. The public checks give a plain yes or
 * no, built on small helpers whose ASCII ranges do not depend on the locale. valid_names() runs
 * the check its caller passes over a JSON listing and keeps the first occurrence of each name that
 * passes.
 */
#include "registry/names.h"

#include <unordered_set>

#include "common/json_reply.h"
#include "common/logging.h"
#include "term/output.h"

namespace regops {
namespace {

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_valid_component(std::string_view c) {
  // Each turn takes one run of letters and digits, then one separator, so a later turn starts
  // right after a separator.
  size_t i = 0, n = c.size();
  while (i < n) {
    if (!lower_alnum(c[i])) return false;
    while (i < n && lower_alnum(c[i])) ++i;
    if (i == n) return true;
    if (c[i] == '.') {
      ++i;
    } else if (c[i] == '_') {
      // "a__b" steps over both underscores; in "a___b" the third is left for the next turn, which
      // refuses it.
      i += (i + 1 < n && c[i + 1] == '_') ? 2 : 1;
    } else if (c[i] == '-') {
      while (i < n && c[i] == '-') ++i;
    } else {
      return false;
    }
    if (i == n) return false;  // a separator must be followed by a character
  }
  // Reached only for an empty component, which is how "a//b", "/a" and "a/" are refused.
  return false;
}

// [a-z0-9]+ ([+._-] [a-z0-9]+)*
bool is_valid_algorithm(std::string_view a) {
  if (a.empty() || !lower_alnum(a.front()) || !lower_alnum(a.back())) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    bool sep = a[i] == '+' || a[i] == '.' || a[i] == '_' || a[i] == '-';
    if (!lower_alnum(a[i]) && !sep) return false;
    // Reading a[i + 1] stays in range because the last character is known from the first check to
    // be no separator. "a+-b" fails here.
    if (sep && !lower_alnum(a[i + 1])) return false;
  }
  return true;
}

bool is_hex_of_length(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!lower_hex(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_repository(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    // At the last component slash is npos, and substr cuts the huge count to what remains.
    if (!is_valid_component(name.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  if (!alnum(tag[0]) && tag[0] != '_') return false;
  for (char c : tag.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool is_valid_digest(std::string_view digest) {
  size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  // The split is at the first colon; a second one lands in the encoded part and is refused there.
  std::string_view algorithm = digest.substr(0, colon), encoded = digest.substr(colon + 1);
  if (!is_valid_algorithm(algorithm) || encoded.empty()) return false;
  if (algorithm == "sha256") return is_hex_of_length(encoded, 64);
  if (algorithm == "sha512") return is_hex_of_length(encoded, 128);
  // Other algorithms have no fixed length here, and their encoded part may hold upper-case
  // letters.
  for (char c : encoded) {
    if (!alnum(c) && c != '=' && c != '_' && c != '-') return false;
  }
  return true;
}

std::vector<std::string> valid_names(const nlohmann::json& list, bool (*is_valid)(std::string_view),
                                     const char* kind) {
  std::vector<std::string> names;
  // Anything but an array, null included, gives an empty result without a warning.
  if (!list.is_array()) return names;
  names.reserve(list.size());
  // A registry that lists a name twice still has one such tag or repository.
  std::unordered_set<std::string_view> seen;
  // The views point into the strings of `list`, not into `names`, so they stay good while `names`
  // grows.
  seen.reserve(list.size());
  for (const nlohmann::json& item : list) {
    if (!item.is_string()) {
      LOG_WARNING("Skipping a {} that is not a text: {}", kind,
                  field_text(item));
    } else if (!is_valid(item.get_ref<const std::string&>())) {
      LOG_WARNING("Skipping {} with an invalid name: {}", kind,
                  escape_control(item.get_ref<const std::string&>()));
    } else if (seen.insert(item.get_ref<const std::string&>()).second) {
      names.push_back(item.get<std::string>());
    }
  }
  return names;
}

}  // namespace regops
