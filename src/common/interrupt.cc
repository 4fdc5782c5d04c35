#include "common/interrupt.h"

#include <atomic>
#include <iterator>

#include <time.h>
#include <unistd.h>

namespace regops {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler and the run it interrupts: lock-free atomics are safe
// in both.
std::atomic<int> g_watching{0};
std::atomic<int> g_signal{0};
std::atomic<pid_t> g_child{0};
// Who sent the first signal, and when: timeout(1) sends its SIGTERM to the
// child and then to the whole group, so one stop can arrive twice at once.
std::atomic<pid_t> g_first_sender{-1};
std::atomic<long long> g_first_at_us{0};
constexpr long long kSameStopUs = 50'000;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<long long>::is_always_lock_free);
int g_depth = 0;  // watches alive; only the outermost installs and forgets

// Two records, so that the handler always reads a whole one: the run writes
// the other, then switches.
struct LastWords {
  std::vector<std::pair<int, std::string>> writes;
};
LastWords g_words[2];
std::atomic<int> g_current_words{-1};

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void write_last_words() {
  int i = g_current_words.load();
  if (i < 0) return;
  for (const auto& [fd, text] : g_words[i].writes) write_all(fd, text);
}

long long monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The same signal from the same sender moments after the first is that
// stop again, not an operator asking a second time.
bool repeats_the_first(int sig, pid_t sender) {
  return sig == g_signal.load() && sender == g_first_sender.load() &&
         monotonic_us() - g_first_at_us.load() < kSameStopUs;
}

void on_signal(int sig, siginfo_t* info, void*) {
  pid_t sender = info ? info->si_pid : 0;
  if (absorb_first_signal(sig)) {
    g_first_sender = sender;
    g_first_at_us = monotonic_us();
    if (pid_t child = g_child.load(); child > 0 && sig != SIGINT) kill(child, sig);
    return;
  }
  if (repeats_the_first(sig, sender)) return;
  end_at_once(sig);
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (g_depth++ > 0) return;
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &previous_[i]);
  g_watching = 1;
}

InterruptWatch::~InterruptWatch() {
  if (--g_depth > 0) return;
  g_watching = 0;
  g_signal = 0;
  g_first_sender = -1;
  clear_last_words();
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

int interrupted() { return g_signal.load(); }

void forward_interruptions_to(pid_t child) { g_child = child; }

void note_interruption(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
}

bool absorb_first_signal(int sig) {
  if (!g_watching.load()) return false;
  int none = 0;
  return g_signal.compare_exchange_strong(none, sig);
}

void stop_if_interrupted() {
  if (int sig = interrupted()) throw RunInterrupted(sig);
}

void set_last_words(std::vector<std::pair<int, std::string>> writes) {
  int next = g_current_words.load() == 0 ? 1 : 0;
  g_words[next].writes = std::move(writes);
  g_current_words.store(next);
}

void clear_last_words() { g_current_words.store(-1); }

void end_at_once(int sig) {
  write_last_words();
  signal(sig, SIG_DFL);
  raise(sig);
  // Inside its own handler the signal is blocked until now.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(exit_status_for(sig));
}

}  // namespace regops
