/*
 * Converts between RFC 3339 text and clock times by way of a UTC std::tm. Parsing reads the fixed
 * fields first, then works through the rest of the text: an optional fraction, then a required
 * zone. Formatting drops the fraction and the original offset.
 */
#include "common/time_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace regops {

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(
    const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n is not counted among the six results; it records where the fraction or zone starts.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  // The clock counts nanoseconds in 64 bits: beyond 1678 to 2261 a time
  // would overflow it. No image or token of ours is dated outside that.
  if (tm.tm_year < 1900 || tm.tm_year > 2200) return std::nullopt;
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view zone = std::string_view(text).substr(static_cast<size_t>(consumed));
  std::chrono::nanoseconds fraction{0};
  if (zone.starts_with(".")) {
    size_t end = std::min(zone.find_first_not_of("0123456789", 1), zone.size());
    // The first digit is worth 100 ms, so ".5" adds 500000000 ns; after nine digits the scale
    // reaches 0 and the rest are ignored.
    long long scale = 100000000;
    for (size_t i = 1; i < end && scale > 0; ++i, scale /= 10) {
      fraction += std::chrono::nanoseconds((zone[i] - '0') * scale);
    }
    zone.remove_prefix(end);
  }
  long offset = 0;
  int hours = 0, minutes = 0;
  if ((zone.starts_with("+") || zone.starts_with("-")) &&
      std::sscanf(std::string(zone.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) ==
          2) {
    // Subtracted below: 15:05:09+01:00 gives 3600 and becomes 14:05:09 UTC.
    offset = (zone[0] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
  } else if (zone != "Z" && zone != "z") {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm) - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

std::string format_rfc3339(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace regops
