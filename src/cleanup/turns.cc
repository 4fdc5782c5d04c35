#include "cleanup/turns.h"

#include <algorithm>
#include <memory>
#include <set>

#include "cleanup/outcome.h"
#include "common/interrupt.h"
#include "term/output.h"
#include "net/tasks.h"

namespace regops {
namespace {

struct Running {
  size_t index = 0;  // of its repository
  Turn turn;
  int status = 0;
  bool large = false;  // holds the place of the one large repository
  std::unique_ptr<Task> task;
};

// The turns under way; whatever ends the run, none is left mid-way on its stack.
struct Turns {
  HttpClient& http;
  std::vector<std::unique_ptr<Running>> running;
  bool large_busy = false;
  Waiters large_free;  // the turns of large repositories waiting for their place

  ~Turns() {
    if (running.empty()) return;
    http.stop_tasks(true);
    for (auto& r : running) make_ready(*r->task);
    while (std::any_of(running.begin(), running.end(), [](auto& r) { return !r->task->ended(); })) {
      if (!run_ready_tasks()) break;
    }
    http.stop_tasks(false);
  }

  bool any_ended() const {
    return std::any_of(running.begin(), running.end(), [](auto& r) { return r->task->ended(); });
  }

  // From a turn's task: a large repository waits until no other one runs.
  void hold(Running& r, size_t tags) {
    if (tags <= kTagsAlone || r.large || !Task::current()) return;
    while (large_busy) large_free.wait();
    large_busy = r.large = true;
  }
};

}  // namespace

TurnsDone run_turns(HttpClient& http, const std::vector<std::string>& repos,
                    const std::function<int(const std::string& repo, Turn& turn)>& turn) {
  TurnsDone done;
  Turns turns{http, {}, false, {}};
  bool stop = false;
  std::set<std::string> said;  // a registry that stopped answering is said once
  auto start_more = [&] {
    while (!stop && !interrupted() && done.started < repos.size() &&
           turns.running.size() < kTurnsAtOnce) {
      auto r = std::make_unique<Running>();
      Running& running = *r;
      running.index = done.started;
      const std::string& repo = repos[done.started++];
      running.turn.holds = [&turns, &running](size_t tags) { turns.hold(running, tags); };
      running.task = std::make_unique<Task>(
          [&turn, &running, &repo] { running.status = turn(repo, running.turn); });
      turns.running.push_back(std::move(r));
    }
  };
  std::set<size_t> unlisted;
  auto collect = [&](Running& r) {
    if (r.large) {
      turns.large_busy = false;
      turns.large_free.wake_all();
    }
    if (std::exception_ptr failure = r.task->failure()) {
      try {
        std::rethrow_exception(failure);
      } catch (const RunInterrupted& e) {
        done.signal = e.signal_number;
        if (!r.turn.listed) unlisted.insert(r.index);
      } catch (const RunEnded&) {
        r.status = std::max(r.status, 1);  // its outcomes said it
        stop = true;
      } catch (const std::exception& e) {
        if (said.insert(e.what()).second) emit_error_line(e.what());
        r.status = std::max(r.status, 1);
        stop = true;
      }
    }
    done.status = std::max(done.status, r.status);
    done.not_deleted += r.turn.not_deleted;
    if (r.turn.signal) done.signal = r.turn.signal;
  };
  start_more();
  while (!turns.running.empty()) {
    http.run_until([&] { return turns.any_ended(); });
    std::erase_if(turns.running, [&](std::unique_ptr<Running>& r) {
      if (!r->task->ended()) return false;
      collect(*r);
      return true;
    });
    start_more();
  }
  for (size_t i : unlisted) done.not_reached.push_back(repos[i]);
  if (done.signal || interrupted()) {
    done.not_reached.insert(done.not_reached.end(), repos.begin() + done.started, repos.end());
  }
  return done;
}

}  // namespace regops
