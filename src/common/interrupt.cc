#include "common/interrupt.h"

#include <iterator>

namespace regops {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_watching = 0;
volatile sig_atomic_t g_signal = 0;
volatile pid_t g_child = 0;
int g_depth = 0;  // watches alive; only the outermost installs and forgets

void on_signal(int sig) {
  if (absorb_first_signal(sig)) {
    if (g_child > 0 && sig != SIGINT) kill(g_child, sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (g_depth++ > 0) return;
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &previous_[i]);
  g_watching = 1;
}

InterruptWatch::~InterruptWatch() {
  if (--g_depth > 0) return;
  g_watching = 0;
  g_signal = 0;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

int interrupted() { return g_signal; }

void forward_interruptions_to(pid_t child) { g_child = child; }

void note_interruption(int sig) {
  if (g_signal == 0) g_signal = sig;
}

bool absorb_first_signal(int sig) {
  if (!g_watching || g_signal != 0) return false;
  g_signal = sig;
  return true;
}

}  // namespace regops
