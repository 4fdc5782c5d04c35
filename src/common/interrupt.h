// Interruption of work that must finish what it started: while a watch is
// on, SIGINT, SIGTERM and SIGHUP are noted, not fatal, so that a clean-up's
// requests in flight can answer and every outcome be reported, and a docker
// command can end and be followed by the logout, before the run ends. A
// second signal ends the process at once, but for the same one from the same
// sender within 50 ms (timeout(1) signals the child and then its group): that
// is the first again. A stdout whose reader went away
// (EPIPE) is noted as SIGPIPE the same way.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace regops {

// Notes the stopping signals while it lives; the previous handlers come back
// when it ends. A watch inside another changes nothing.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();  // forgets what was noted
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct sigaction previous_[3];
};

// The signal that asked the run to stop, or 0.
int interrupted();

// Noted instead of a signal when the operator pressed Esc in a progress
// window: the run stops the same way, with an interactive run's exit status.
inline constexpr int kOperatorStop = -1;

// Notes `sig` as if it had come (EPIPE on stdout notes SIGPIPE).
void note_interruption(int sig);

// While a child command runs: SIGTERM and SIGHUP noted by a watch are sent
// on to it, so that it ends too (0: none).
void forward_interruptions_to(pid_t child);

// For other handlers of the same signals (the terminal guard): true when a
// watch is on and this is the first signal, which is then noted and must not
// end the process.
bool absorb_first_signal(int sig);

// How long the requests in flight that change the registry (DELETEs, PUTs)
// may take to answer once the run is interrupted; reads are given up at once.
inline constexpr int kInterruptGraceSeconds = 10;

// Thrown where the run waited on a read that an interruption made useless:
// the clean-up reports what it knows and ends by the signal. `main` catches
// what nothing else did and exits by it.
struct RunInterrupted : std::runtime_error {
  explicit RunInterrupted(int sig, bool dialog = false)
      : std::runtime_error("Interrupted"), signal_number(sig), at_dialog(dialog) {}
  int signal_number;
  bool at_dialog;  // Ctrl-C while a dialog waited for the operator
};

// Throws RunInterrupted when the run was interrupted.
void stop_if_interrupted();

// What a second signal writes before it ends the process, since it waits for
// nothing: the record of the requests whose answers will never be read.
// Each text goes to its descriptor (-1: nowhere). Kept current by the work
// that sends them; replaced whole, so that a signal in the middle of an
// update still finds the last complete record.
void set_last_words(std::vector<std::pair<int, std::string>> writes);
void clear_last_words();

// Ends the process by `sig` now, after the last words.
[[noreturn]] void end_at_once(int sig);

// 128 + the signal, as a shell reports a process that a signal ended.
inline int exit_status_for(int sig) { return 128 + sig; }

}  // namespace regops
