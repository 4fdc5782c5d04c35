// How many requests go to the registry at once. Fixed by --max-in-flight, or
// derived from two measures of the registry, as TCP's BBR sizes its window:
// the most replies a second it gave over the last dozen windows of replies
// (a window: two replies per request in flight, and a tenth of a second), and
// the time a reply takes when nothing queues: the least, over the run, of a
// window's middle reply time (a queue at the registry only lengthens replies;
// the middle one, not the quickest, since a listing or a 404 costs the
// registry less than a manifest does). Their product is what the round trip
// holds; the limit is twice that, so that a registry with room shows more at
// the next window (the limit doubles while it does) and one at the limit of
// its CPU, whose replies only queue, holds steady. At the start, while each
// window's rate is still a quarter above the last, a window is one reply per
// request in flight, each reply opens room for nearly two more, and the limit
// is near three times what the round trip holds, so that a registry far away
// is sent what it holds after two round trips.
// Never below 8 unless the registry refused, never above 64. A 429 or 503
// halves it, caps it there and waits as Retry-After asks; the cap then rises
// a quarter at a time. Nothing is sent from here; the batch path asks it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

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
  void grow_while_starting();
  void close_window(Clock::time_point at);

  size_t limit_ = kFirstInFlight;
  size_t told_ = kFirstInFlight;  // the limit `changed` was last told
  double growth_ = 0;  // room the start's replies opened, not yet a whole request
  bool fixed_ = false;
  Clock::time_point paused_until_{};
  // The window of replies being measured.
  Clock::time_point window_start_{};
  Clock::time_point last_close_{};  // when the last window closed
  size_t window_replies_ = 0;
  size_t window_size_ = 0;  // the replies that close it
  std::vector<Clock::duration> window_took_;  // each reply's time in the window
  Clock::duration unqueued_ = Clock::duration::max();  // the least middle time so far
  std::deque<double> rates_;  // replies a second of the last few windows, newest last
  size_t ceiling_ = kMaxInFlight;  // lowered by a refusal
  int hold_ = 0;  // windows to wait after a refusal before the ceiling rises
  bool starting_ = true;  // short windows while the rate still grows (in_flight.cc)
};

}  // namespace regops
