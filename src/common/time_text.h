// Times as registries and token services write them: RFC 3339, such as
// 2024-03-07T14:05:09.123456789Z or 2024-03-07T15:05:09+01:00.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace regops {

// The instant, or nullopt when the text is not an RFC 3339 date and time of
// the years 1900 to 2200.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(
    const std::string& text);

// The instant in UTC to the second, as 2024-03-07T14:05:09Z.
std::string format_rfc3339(std::chrono::system_clock::time_point at);

}  // namespace regops
