// How far a long piece of work has come, for whoever shows it: one type for a
// batch of requests, the sweep over a repository's tags, and the window that
// shows the operator a bar, so that each can hand the next its own; and the
// rule that short work shows nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace regops {

// Called with how many of `total` steps are done; false asks the work to stop
// (the operator cancelled).
using Progress = std::function<bool(size_t done, size_t total)>;

// Work that ends within this shows nothing.
inline constexpr auto kQuietStart = std::chrono::milliseconds(500);

// `shown` from kQuietStart after the first call on, and for the call that
// ends the work once it was shown; empty when `shown` is.
inline Progress after_quiet_start(Progress shown) {
  if (!shown) return nullptr;
  struct State {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool showing = false;
  };
  auto state = std::make_shared<State>();
  return [shown, state](size_t done, size_t total) {
    if (!state->showing) {
      if (done >= total || std::chrono::steady_clock::now() - state->started < kQuietStart) {
        return true;
      }
      state->showing = true;
    }
    return shown(done, total);
  };
}

}  // namespace regops
