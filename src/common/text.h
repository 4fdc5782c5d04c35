// Small text helpers shared by the HTTP client, the URL checks, the dialogs
// and the operator's lines. ASCII only: header names, hosts and filters are
// compared without regard to case, and nothing here knows about locales.
#pragma once

#include <string>
#include <string_view>

namespace regops {

// `s` with A-Z turned into a-z; other bytes unchanged.
std::string lower(std::string_view s);

// `s` without blanks, tabs and line ends at either end.
std::string trim(std::string_view s);

// "1 tag", "2 tags": the count with the word it counts.
std::string counted(size_t n, std::string_view one, std::string_view many);

}  // namespace regops
