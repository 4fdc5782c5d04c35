// Checks names that come from a registry before they go into a URL path or
// onto the operator's screen: repository names, tags and digests, by the
// grammar of the distribution API. A valid name needs no escaping in a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace regops {

// path-component ("/" path-component)*, at most 255 characters, where a
// component is [a-z0-9]+ joined by ".", "_", "__" or a run of "-".
bool is_valid_repository(std::string_view name);

// [a-zA-Z0-9_][a-zA-Z0-9._-]{0,127}
bool is_valid_tag(std::string_view tag);

// algorithm ":" encoded; sha256 needs 64 and sha512 128 lower-case hex digits.
bool is_valid_digest(std::string_view digest);

// The names of a listing that may be offered, in order; entries that are not
// texts or not valid by `is_valid` are logged (escaped) and skipped.
std::vector<std::string> valid_names(const nlohmann::json& list,
                                     bool (*is_valid)(std::string_view), const char* kind);

}  // namespace regops
