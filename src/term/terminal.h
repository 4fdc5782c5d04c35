// Keeps the operator's terminal usable: while a guard is alive, the terminal
// settings it saved are put back when the guard ends, and also when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT ends the process first. Under an interrupt watch
// the first of them is only noted (interrupt.h).
#pragma once

#include <termios.h>

namespace regops {

class TerminalGuard {
 public:
  // `fd` must be a terminal. `reset_sequence`, if any, is written to it before
  // the settings are restored by a signal (for example, leaving full screen).
  explicit TerminalGuard(int fd, const char* reset_sequence = nullptr);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  const termios& saved() const { return saved_; }

 private:
  int fd_;
  termios saved_;
};

}  // namespace regops
