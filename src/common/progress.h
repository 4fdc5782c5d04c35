// How far a long piece of work has come, for whoever shows it: one type for a
// batch of requests, the sweep over a repository's tags, and the window that
// shows the operator a bar, so that each can hand the next its own.
#pragma once

#include <cstddef>
#include <functional>

namespace regops {

// Called with how many of `total` steps are done; false asks the work to stop
// (the operator cancelled).
using Progress = std::function<bool(size_t done, size_t total)>;

}  // namespace regops
