// Several repositories' turns at once, in a clean-up over many: each
// repository's whole turn (its listing, dates, sweep and plan, the check just
// before its DELETEs, the DELETEs, the last listing) is a task (tasks.h), and
// up to kTurnsAtOnce of them advance together in the one event loop, their
// requests under its one in-flight limit. Each keeps its own phases in their
// order, and its lines in the chosen order; lines of different repositories
// interleave, since each names its repository. It decides and prints nothing
// itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "net/http.h"

namespace regops {

inline constexpr size_t kTurnsAtOnce = 64;
// A repository of more tags than this takes its turn while no other such one
// does, so that memory grows with the largest repository, not with how many
// run at once.
inline constexpr size_t kTagsAlone = 1000;

// What one turn tells the run, besides its exit status.
struct Turn {
  size_t not_deleted = 0;  // chosen tags an interruption left undeleted
  int signal = 0;          // the interruption it met, or 0
  bool listed = false;     // its tags were listed: it was reached
  // Called by the turn once it knows how many tags it holds; waits for its
  // place when that is more than kTagsAlone.
  std::function<void(size_t tags)> holds;
};

struct TurnsDone {
  int status = 0;       // the worst of the turns'
  size_t started = 0;   // turns started, in the repositories' order
  size_t not_deleted = 0;
  // The repositories an interruption came before their tags were listed,
  // started or not, in their order.
  std::vector<std::string> not_reached;
  int signal = 0;       // the interruption any turn met, or 0
};

// Runs `turn` for each of `repos` in their order, up to kTurnsAtOnce at once,
// and returns once every started turn has ended. No turn starts after an
// interruption, nor after one threw (the registry stopped answering: its
// message goes to stderr once and the status is 1); those running finish.
TurnsDone run_turns(HttpClient& http, const std::vector<std::string>& repos,
                    const std::function<int(const std::string& repo, Turn& turn)>& turn);

}  // namespace regops
