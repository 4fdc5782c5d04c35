// Drives a real terminal program in a private tmux server: start it in a pane
// of a fixed size, type at it, and read the screen. After the program exits
// the pane shows the terminal settings (stty -a), then "[exit N]", so that tests
// can check both the status and that the terminal was left usable.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace regops_test {

class Tmux {
 public:
  // Runs in the scratch directory. `env` is the program's whole environment
  // (PATH and TERM are added unless it sets them).
  Tmux(const Scratch& scratch, const std::vector<std::string>& argv,
       const EnvChanges& env, int width = 100, int height = 30);
  ~Tmux();

  void type(const std::string& literal);  // characters, as typed
  void keys(const std::vector<std::string>& names);  // tmux key names: Enter, C-c
  std::string screen() const;
  std::string history() const;  // the screen and everything scrolled off it
  // The pid of the program (the pane's shell's child), or -1.
  int program_pid() const;
  // Waits until the screen holds `text`; false on time-out.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Waits for the program to end; its exit status, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string tmux(const std::string& args) const;
  std::string socket_;
};

}  // namespace regops_test
