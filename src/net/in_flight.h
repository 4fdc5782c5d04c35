// How many requests go to the registry at once. Fixed by --max-in-flight, or
// found by watching the registry: it starts at 8, grows while completions
// per second rise (doubling until a step does not pay, then a quarter at a
// time), halves on 429 or 503 and waits as Retry-After asks, and
// comes back down when requests take longer with no gain in throughput, which
// is a registry at the limit of its CPU. Always between 1 and 64. Nothing is
// sent from here; the batch path asks it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

namespace regops {

inline constexpr size_t kFirstInFlight = 8;
inline constexpr size_t kMinInFlight = 1;
inline constexpr size_t kMaxInFlight = 64;
// The longest Retry-After honoured, in seconds; a longer one is cut to it.
inline constexpr int kMaxRetryWait = 10;

class InFlightLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Fixes the limit at `n` (1 to 64): no adapting.
  void fix(size_t n);
  size_t now() const { return limit_; }
  bool fixed() const { return fixed_; }
  // Until when nothing new may be sent: a Retry-After the registry gave.
  Clock::time_point paused_until() const { return paused_until_; }

  // Nothing new is sent before `until`: a request refused for a passing
  // reason waits for its next try, and so does everything else.
  void pause(Clock::time_point until) { paused_until_ = std::max(paused_until_, until); }

  // A reply came: its status, its Retry-After in seconds (or -1), and how
  // long it took.
  void answered(long status, int retry_after_s, Clock::duration took,
                Clock::time_point at = Clock::now());

  // Told each new limit, for the DEBUG log.
  std::function<void(size_t limit, const char* why)> changed;

 private:
  void set(size_t limit, const char* why);
  void close_window(Clock::time_point at);

  size_t limit_ = kFirstInFlight;
  bool fixed_ = false;
  Clock::time_point paused_until_{};
  // The window of replies being measured at the current limit.
  Clock::time_point window_start_{};
  size_t window_replies_ = 0;
  Clock::duration window_took_{};
  // What the last window measured, at the limit it ran at.
  double last_rate_ = 0;
  double last_latency_ = 0;  // seconds a reply took, on average
  size_t last_limit_ = 0;
  int hold_ = 0;  // windows to wait before growing again
  bool doubling_ = true;  // every step so far paid: grow by doubling
};

}  // namespace regops
