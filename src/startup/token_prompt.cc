#include "startup/token_prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "term/terminal.h"

namespace regops {
namespace {

void put(int fd, const char* text) {
  ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
}

// The controlling terminal, so that the prompt is seen and stays out of a
// redirected stdout; the terminal on stdin when there is none to open.
class PromptTerminal {
 public:
  PromptTerminal() : fd_(open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC)) {}
  ~PromptTerminal() {
    if (fd_ >= 0) close(fd_);
  }
  PromptTerminal(const PromptTerminal&) = delete;
  PromptTerminal& operator=(const PromptTerminal&) = delete;
  int fd() const { return fd_ >= 0 ? fd_ : STDIN_FILENO; }
  bool opened() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Raw mode: no echo, no line editing by the terminal, and Ctrl-C arrives as a
// byte, so that we restore the terminal before the interrupt ends us. It is
// set before the prompt shows, and keeps what was typed ahead, so no
// character of the token is ever echoed or lost.
std::string read_masked(const char* prompt) {
  TerminalGuard guard(STDIN_FILENO);
  termios raw = guard.saved();
  raw.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
  // ICRNL stays: Enter typed ahead of the menu must reach it as a line end.
  raw.c_iflag &= ~IXON;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSADRAIN, &raw);
  PromptTerminal tty;
  std::fflush(stdout);
  put(tty.fd(), prompt);

  std::string token;
  for (;;) {
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("Cannot read the token: ") +
                                        std::strerror(errno));
    if (n == 0 || c == '\r' || c == '\n') break;
    if (c == 3) raise(SIGINT);          // Ctrl-C
    if (c == 4) {                       // Ctrl-D: end of input when nothing is typed
      if (token.empty()) break;
      continue;
    }
    if (c == 0x7F || c == '\b') {
      if (token.empty()) continue;
      while (!token.empty() && is_continuation(token.back())) token.pop_back();
      if (!token.empty()) token.pop_back();
      put(tty.fd(), "\b \b");
      continue;
    }
    if (c < 0x20) continue;
    token.push_back(static_cast<char>(c));
    if (!is_continuation(c)) put(tty.fd(), "*");
  }
  put(tty.fd(), "\n");
  return token;
}

}  // namespace

std::string read_token(const char* prompt) {
  if (isatty(STDIN_FILENO)) return read_masked(prompt);
  // stdout carries the run's output alone (JSON a pipeline parses): the
  // prompt goes to the terminal, or to stderr where there is none.
  PromptTerminal tty;
  int fd = tty.opened() ? tty.fd() : STDERR_FILENO;
  put(fd, prompt);
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  put(fd, "\n");
  return line;
}

}  // namespace regops
