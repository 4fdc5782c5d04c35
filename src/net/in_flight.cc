#include "net/in_flight.h"

#include <algorithm>
#include <cmath>

namespace regops {
namespace {

using Seconds = std::chrono::duration<double>;

// A window is long enough to judge once it saw two replies per request in
// flight, and a tenth of a second: 40 ms away the limit then reaches 64 in
// about three windows, before a short run is over.
constexpr size_t kRepliesPerSlot = 2;
constexpr auto kShortestWindow = std::chrono::milliseconds(100);
// The windows the rate is the best of: a few seconds, so that one noisy
// window moves nothing and a phase with few requests forgets nothing.
constexpr size_t kWindowsKept = 12;
// What the round trip holds, times this: room to show more throughput.
constexpr double kHeadroom = 2.0;
// At the start, as BBR starts: windows of one reply per request in flight
// and no shortest time, and more headroom (2/ln 2), while each window's rate
// is a quarter above the one before; and, as TCP's slow start opens its
// window on each ack, each reply after the first window opens room for
// 2/ln 2 - 1 more, so that the limit nearly triples each round trip without
// waiting for a window's last reply (one that straggles would hold the climb
// a round trip). 40 ms away the limit is then at 64 after two round trips;
// near a registry bound by its CPU the rate stops growing at once.
constexpr double kStartingHeadroom = 2.885;
constexpr double kStillGrowing = 1.25;
// Windows to wait after a refusal before the ceiling rises again: a second
// or more.
constexpr int kHoldWindows = 10;

size_t step_of(size_t limit) { return std::max<size_t>(1, limit / 4); }

}  // namespace

void InFlightLimit::fix(size_t n) {
  limit_ = std::clamp(n, kMinInFlight, kMaxInFlight);
  fixed_ = true;
}

void InFlightLimit::set(size_t limit, const char* why) {
  size_t was = limit_;
  limit_ = std::clamp(limit, kMinInFlight, kMaxInFlight);
  if (limit_ == was && limit_ == told_) return;
  told_ = limit_;
  if (changed) changed(limit_, why);
}

void InFlightLimit::grow_while_starting() {
  growth_ += kStartingHeadroom - 1;
  size_t more = static_cast<size_t>(growth_);
  growth_ -= static_cast<double>(more);
  // Said when the window closes, not at every reply.
  limit_ = std::min(ceiling_, limit_ + more);
}

void InFlightLimit::answered(long status, int retry_after_s, Clock::duration took,
                             Clock::time_point at) {
  if (status == 429 || status == 503) {
    if (retry_after_s > 0) {
      paused_until_ = std::max(paused_until_,
                               at + std::chrono::seconds(std::min(retry_after_s, kMaxRetryWait)));
    }
    if (fixed_) return;
    ceiling_ = std::max(kMinInFlight, limit_ / 2);
    set(ceiling_, status == 429 ? "the registry answered 429" : "the registry answered 503");
    // What was measured before says nothing of the registry now.
    window_replies_ = 0;
    rates_.clear();
    hold_ = kHoldWindows;
    starting_ = false;
    return;
  }
  if (fixed_) return;
  if (window_replies_ == 0) {
    // A window starts where the last one closed while replies keep coming
    // (counting from this reply's request would count a round trip twice
    // and halve the rate), and at this reply's request after a pause. It
    // is as long as the limit was when it started.
    window_start_ = std::max(last_close_, at - took);
    window_took_.clear();
    window_size_ = (starting_ ? 1 : kRepliesPerSlot) * limit_;
  }
  ++window_replies_;
  window_took_.push_back(took);
  // The first window, at the first 8, measures the time a reply takes
  // before anything queues; the climb on each reply follows it.
  if (starting_ && !rates_.empty()) grow_while_starting();
  Clock::duration shortest = starting_ ? Clock::duration::zero() : kShortestWindow;
  if (window_replies_ >= window_size_ && at - window_start_ >= shortest) close_window(at);
}

void InFlightLimit::close_window(Clock::time_point at) {
  double window_rate = window_replies_ / std::max(Seconds(at - window_start_).count(), 1e-6);
  if (starting_ && !rates_.empty() && window_rate < kStillGrowing * rates_.back()) {
    // The start is over: its short windows' rates are noisier than a whole
    // window's, so the best rate starts again from this one.
    starting_ = false;
    rates_.clear();
  }
  rates_.push_back(window_rate);
  last_close_ = at;
  window_replies_ = 0;
  auto middle = window_took_.begin() + window_took_.size() / 2;
  std::nth_element(window_took_.begin(), middle, window_took_.end());
  unqueued_ = std::min(unqueued_, *middle);
  if (rates_.size() > kWindowsKept) rates_.pop_front();
  if (hold_ > 0) {
    --hold_;
  } else if (ceiling_ < kMaxInFlight) {
    ceiling_ = std::min(kMaxInFlight, ceiling_ + step_of(ceiling_));
  }
  double rate = *std::max_element(rates_.begin(), rates_.end());
  double holds = (starting_ ? kStartingHeadroom : kHeadroom) * rate * Seconds(unqueued_).count();
  size_t derived = holds >= kMaxInFlight ? kMaxInFlight : static_cast<size_t>(std::ceil(holds));
  size_t floor = std::min(kFirstInFlight, ceiling_);
  size_t next = std::clamp(derived, floor, ceiling_);
  // While the rate still grows, what the replies opened stays.
  if (starting_) next = std::max(next, limit_);
  set(next, next > told_ ? "the round trip holds more" : "the round trip holds fewer");
}

}  // namespace regops
