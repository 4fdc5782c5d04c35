#include "net/in_flight.h"

#include <algorithm>

namespace regops {
namespace {

using Seconds = std::chrono::duration<double>;

// A window is long enough to judge once it saw two replies per request in
// flight, and a quarter of a second.
constexpr size_t kRepliesPerSlot = 2;
constexpr auto kShortestWindow = std::chrono::milliseconds(250);
// A gain counts when throughput rose by a tenth; a registry is slower when
// its requests take half as long again.
constexpr double kGain = 1.10;
// Doubling goes on while throughput rises by half at each step.
constexpr double kDoublingGain = 1.5;
constexpr double kSlower = 1.5;
// Windows to wait after a step that did not pay before trying to grow again.
constexpr int kHoldWindows = 4;

size_t step_of(size_t limit) { return std::max<size_t>(1, limit / 4); }

}  // namespace

void InFlightLimit::fix(size_t n) {
  limit_ = std::clamp(n, kMinInFlight, kMaxInFlight);
  fixed_ = true;
}

void InFlightLimit::set(size_t limit, const char* why) {
  limit = std::clamp(limit, kMinInFlight, kMaxInFlight);
  if (limit == limit_) return;
  limit_ = limit;
  if (changed) changed(limit_, why);
}

void InFlightLimit::answered(long status, int retry_after_s, Clock::duration took,
                             Clock::time_point at) {
  if (status == 429 || status == 503) {
    if (retry_after_s > 0) {
      paused_until_ = std::max(paused_until_,
                               at + std::chrono::seconds(std::min(retry_after_s, kMaxRetryWait)));
    }
    if (!fixed_) set(limit_ / 2, status == 429 ? "the registry answered 429" : "the registry answered 503");
    // What was measured before says nothing of the registry now.
    window_replies_ = 0;
    last_limit_ = 0;
    hold_ = kHoldWindows;
    doubling_ = false;
    return;
  }
  if (fixed_) return;
  if (window_replies_ == 0) window_start_ = at - took;
  ++window_replies_;
  window_took_ += took;
  if (window_replies_ >= kRepliesPerSlot * limit_ && at - window_start_ >= kShortestWindow) {
    close_window(at);
  }
}

void InFlightLimit::close_window(Clock::time_point at) {
  double rate = window_replies_ / Seconds(at - window_start_).count();
  double latency = Seconds(window_took_).count() / window_replies_;
  size_t ran_at = limit_;
  window_replies_ = 0;
  window_took_ = {};
  if (last_limit_ != 0 && ran_at > last_limit_ && rate <= last_rate_ * kGain) {
    // More in flight bought nothing: back to what was as fast.
    set(last_limit_, "more in flight did not raise throughput");
    hold_ = kHoldWindows;
    doubling_ = false;
    return;  // the window at the old limit is measured afresh
  }
  // A registry that is not bound by the round trip gains far less than the
  // doubling: from there on it is approached a quarter at a time.
  if (last_limit_ != 0 && ran_at > last_limit_ && rate < last_rate_ * kDoublingGain) {
    doubling_ = false;
  }
  if (last_limit_ == ran_at && latency > last_latency_ * kSlower && rate <= last_rate_ * kGain) {
    set(ran_at - step_of(ran_at), "replies slowed with no gain in throughput");
    hold_ = kHoldWindows;
    doubling_ = false;
  } else if (hold_ > 0) {
    --hold_;
  } else {
    // Far from the registry most of a run would pass before small steps
    // reach what its round trip needs: double until a step does not pay.
    set(ran_at + (doubling_ ? ran_at : step_of(ran_at)), "throughput may rise");
  }
  last_rate_ = rate;
  last_latency_ = latency;
  last_limit_ = ran_at;
}

}  // namespace regops
