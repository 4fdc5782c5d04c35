#include "support/tmux.h"

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>

namespace regops_test {
namespace {

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Each terminal gets its own tmux server, so that one shutting down never
// meets the next one starting.
int instances = 0;

}  // namespace

Tmux::Tmux(const Scratch& scratch, const std::vector<std::string>& argv,
           const EnvChanges& env, int width, int height)
    : socket_(scratch.file("tmux" + std::to_string(++instances) + ".sock")) {
  std::string program = "env -i PATH=" + shell_quote(getenv("PATH")) + " TERM=xterm-256color";
  // Later assignments win, so `env` may replace PATH.
  for (const auto& [k, v] : env) {
    if (v) program.append(" ").append(shell_quote(k + "=" + *v));
  }
  for (const std::string& word : argv) program.append(" ").append(shell_quote(word));
  // The shell survives Ctrl-C (a trap, not an ignore, so the program still
  // gets the default), then reports the terminal's settings and the status:
  // the status last, so that a test that saw it sees the settings too.
  std::string script = "cd " + shell_quote(scratch.path()) + "; trap true INT; " + program +
                       "; status=$?; stty -a; echo \"[exit $status]\"; sleep 600";
  tmux("-f /dev/null new-session -d -x " + std::to_string(width) + " -y " +
       std::to_string(height) + " " + shell_quote("sh -c " + shell_quote(script)));
}

Tmux::~Tmux() { tmux("kill-server"); }

std::string Tmux::tmux(const std::string& args) const {
  // CI has no terminal of its own; tmux wants to know what its panes are.
  return capture("TERM=xterm-256color tmux -S " + shell_quote(socket_) + " " + args +
                 " 2>&1");
}

void Tmux::type(const std::string& literal) { tmux("send-keys -l " + shell_quote(literal)); }

void Tmux::keys(const std::vector<std::string>& names) {
  // One at a time, as a person types: a burst can split an escape sequence.
  for (const std::string& k : names) {
    tmux("send-keys " + k);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

std::string Tmux::screen() const { return tmux("capture-pane -p"); }

std::string Tmux::history() const { return tmux("capture-pane -p -S -"); }

int Tmux::program_pid() const {
  std::string shell = tmux("display-message -p '#{pane_pid}'");
  shell.erase(shell.find_last_not_of("\n") + 1);
  std::string children = read_file("/proc/" + shell + "/task/" + shell + "/children");
  return children.empty() ? -1 : std::stoi(children);
}

bool Tmux::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Tmux::wait_exit(std::chrono::milliseconds timeout) const {
  static const std::regex kExit(R"(\[exit (\d+)\])");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string s = screen();
    std::smatch m;
    if (std::regex_search(s, m, kExit)) return std::stoi(m[1].str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace regops_test
