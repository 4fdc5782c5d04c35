// Small text helpers shared by the HTTP client, the URL checks and the
// dialogs. ASCII only: header names, hosts and filters are compared without
// regard to case, and nothing here knows about locales.
#pragma once

#include <string>
#include <string_view>

namespace regops {

// `s` with A-Z turned into a-z; other bytes unchanged.
std::string lower(std::string_view s);

// `s` without blanks, tabs and line ends at either end.
std::string trim(std::string_view s);

}  // namespace regops
