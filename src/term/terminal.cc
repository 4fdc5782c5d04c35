#include "term/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "common/interrupt.h"

namespace regops {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs, kept where a handler may read it.
volatile sig_atomic_t g_active = 0;
int g_fd = -1;
termios g_saved;
const char* g_reset = nullptr;
struct sigaction g_previous[std::size(kSignals)];

void restore_and_reraise(int sig) {
  // Long work under a watch reports what it did before the run ends.
  if (absorb_first_signal(sig)) return;
  if (g_active) {
    if (g_reset) {
      ssize_t ignored = write(g_fd, g_reset, std::strlen(g_reset));
      (void)ignored;
    }
    tcsetattr(g_fd, TCSAFLUSH, &g_saved);
    g_active = 0;
  }
  end_at_once(sig);
}

}  // namespace

TerminalGuard::TerminalGuard(int fd, const char* reset_sequence) : fd_(fd) {
  tcgetattr(fd_, &saved_);
  g_fd = fd_;
  g_saved = saved_;
  g_reset = reset_sequence;
  g_active = 1;
  struct sigaction sa = {};
  sa.sa_handler = restore_and_reraise;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &sa, &g_previous[i]);
  }
}

TerminalGuard::~TerminalGuard() {
  g_active = 0;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  // Draining, not flushing: what the operator typed ahead (a menu number
  // after the token) is still there for the next read.
  tcsetattr(fd_, TCSADRAIN, &saved_);
}

}  // namespace regops
