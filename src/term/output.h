// Lines meant for the operator. They go to stdout (or, when stdout carries
// JSON records, to stderr) and are flushed at once, so that they interleave
// correctly with log lines and child output. A status
// line (how far a long phase has come) may stand on stderr below them when
// that is a terminal; lines are printed above it, never lost under it. While
// a full-screen window covers the terminal, lines are held and printed when
// it closes. A stdout whose reader went away is noted as an interruption.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "common/progress.h"

namespace regops {

// Prints one line (a newline is added) as described above.
void emit_line(std::string_view line);

// Prints one line on stderr, above the status line: what went wrong, when
// stdout is for what was done.
void emit_error_line(std::string_view line);

// Prints one machine-readable record (a newline is added) on stdout, which
// then holds nothing else: see lines_to_stderr().
void emit_record(std::string_view record);

// Sends the operator's lines to stderr instead, so that stdout holds only
// records (--output json). Set once, before anything is printed.
void lines_to_stderr(bool yes);
bool lines_go_to_stderr();

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  emit_line(fmt::format(format, std::forward<Args>(args)...));
}

// Makes a name or text sent by a peer safe to show on a terminal or in a
// log: control characters, backslashes and bidi marks become C-style escapes
// ("\x1b", "\u202e"), and bytes that are not UTF-8 become U+FFFD.
std::string escape_control(std::string_view text);

// For a full-screen window: lines printed while it is up are held until
// release_lines(), since the screen it leaves would take them with it.
void hold_lines();
void release_lines();

// A progress display for runs without dialogs: "{text}: {done}/{total}" as
// one line on stderr, redrawn in place at most ten times a second, only when
// stderr is a terminal that can redraw (TERM is not "dumb"). Elsewhere it
// draws nothing. It is erased when done reaches total.
Progress status_line(const std::string& text);

}  // namespace regops
