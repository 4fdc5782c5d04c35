// Lines meant for the operator. They go to stdout and are flushed at once, so
// that they interleave correctly with log lines and child output.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/core.h>

namespace regops {

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Makes a name sent by a peer safe to show on a terminal or in a log: control
// characters and backslashes become C-style escapes.
std::string escape_control(std::string_view text);

}  // namespace regops
