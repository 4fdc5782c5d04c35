// The event loop: every batch of a run, and every request of a task, goes
// through the one multi handle, whose connections last the client's life.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/http.h"
#include "net/http_transfer.h"
#include "common/interrupt.h"
#include "net/tasks.h"

namespace regops {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// One transfer of a feed, on a handle of its own.
struct HttpClient::Slot {
  Easy easy{nullptr, &curl_easy_cleanup};
  std::unique_ptr<Pending> pending;
  HttpRequest request;
  size_t id = 0;
  Clock::time_point sent_at;
  HttpClient::Running* owner = nullptr;
};

// One feed in the loop, from run_batch() until it returns.
struct HttpClient::Running {
  Running(BatchFeed& f, const std::string& w, size_t max_in_flight, bool counted, Task* t)
      : feed(f),
        what(w),
        adapting(max_in_flight == 0 || counted),
        cap(max_in_flight == 0 ? kMaxInFlight : max_in_flight),
        slots(cap),
        task(t) {
    for (Slot& s : slots) s.owner = this;
  }
  BatchFeed& feed;
  std::string what;
  bool adapting;  // counted under the limit that adapts, shared by every such feed
  size_t cap;
  std::vector<Slot> slots;
  size_t sent = 0, in_flight = 0;
  std::optional<HttpRequest> held;  // drawn while the registry asked us to wait
  bool drained = false;  // next() had nothing the last time it was asked
  bool finished = false, cancelled = false;
  Task* task;  // the task that waits on it, or nullptr for the main flow
  std::exception_ptr failure;  // what a task's callback threw, for the task
};

// A feed's callback. The main flow's exceptions go up through the loop as
// ever; a task's end its feed and wait for the task, which rethrows them.
template <typename Call>
bool HttpClient::call_feed(CURLM* multi, Running& r, Call call) {
  ++in_callback_;
  try {
    call();
  } catch (...) {
    --in_callback_;
    if (!r.task) throw;
    r.failure = std::current_exception();
    abandon(multi, r);
    return false;
  }
  --in_callback_;
  return true;
}

// Takes a feed's transfers out of the loop without their replies.
void HttpClient::abandon(CURLM* multi, Running& r) {
  for (Slot& s : r.slots) {
    if (!s.pending) continue;
    curl_multi_remove_handle(multi, s.easy.get());
    s.pending.reset();
    if (r.adapting) --adapting_in_flight_;
  }
  r.in_flight = 0;
  r.held.reset();
  r.cancelled = true;
  settle(r);
}

void HttpClient::settle(Running& r) {
  r.finished = true;
  if (r.task) make_ready(*r.task);
}

void HttpClient::fill(CURLM* multi, Running& r) {
  if (r.finished) return;
  auto next = [&] {
    std::optional<HttpRequest> request;
    if (r.held) return std::exchange(r.held, std::nullopt);
    call_feed(multi, r, [&] { request = r.feed.next(); });
    r.drained = !request;
    return request;
  };
  bool paused = Clock::now() < in_flight_.paused_until();
  if (interrupted()) {
    // Nothing new is sent but, within the grace, the lookups that tell what
    // a change already sent did.
    if (r.feed.settles_after_stop && grace_ends_ && Clock::now() < *grace_ends_) {
      send_settling(multi, r, next);
    }
  } else if (paused) {
    if (r.in_flight == 0 && !r.held) r.held = next();
  } else {
    for (Slot& s : r.slots) {
      if (r.finished || r.in_flight >= r.cap) break;
      if (r.adapting && adapting_in_flight_ >= in_flight_.now()) break;
      if (s.pending) continue;
      std::optional<HttpRequest> request = next();
      if (!request) break;
      send(multi, r, s, std::move(*request));
    }
  }
  // A feed the limit held back, with nothing in flight, is not done yet.
  if (!r.finished && r.in_flight == 0 && ((r.drained && !r.held) || interrupted())) settle(r);
}

void HttpClient::send(CURLM* multi, Running& r, Slot& s, HttpRequest request) {
  if (!s.easy) s.easy.reset(curl_easy_init());
  if (!s.easy) throw std::bad_alloc();
  s.request = std::move(request);
  s.pending = std::make_unique<Pending>();
  s.id = r.sent++;
  configure(s.easy.get(), s.request, *s.pending, request_bound_s);
  // The loop itself gives up what an interruption leaves in flight.
  curl_easy_setopt(s.easy.get(), CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(s.easy.get(), CURLOPT_PRIVATE, &s);
  // Over TLS, wait for the first connection's ALPN to tell whether it
  // multiplexes rather than open one of its own; plain http never does.
  if (s.request.url.starts_with("https://")) {
    curl_easy_setopt(s.easy.get(), CURLOPT_PIPEWAIT, 1L);
  }
  s.sent_at = Clock::now();
  ++requests_sent_;
  ++r.in_flight;
  if (r.adapting) ++adapting_in_flight_;
  check_multi(curl_multi_add_handle(multi, s.easy.get()), r.what);
}

// Once the run is interrupted: the settling lookups a feed has, one to a
// free slot; anything else it gives is held, never sent.
template <typename Next>
void HttpClient::send_settling(CURLM* multi, Running& r, Next& next) {
  for (Slot& s : r.slots) {
    if (r.finished || r.held || r.in_flight >= r.cap) return;
    if (s.pending) continue;
    std::optional<HttpRequest> request = next();
    if (!request) return;
    if (!request->settles) {
      r.held = std::move(request);
      return;
    }
    send(multi, r, s, std::move(*request));
  }
}

void HttpClient::take_replies(CURLM* multi) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Slot* s = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
    if (!s || !s->pending) continue;  // its feed was abandoned meanwhile
    Running& r = *s->owner;
    CURLcode rc = msg->data.result;
    note_transfer(s->easy.get(), s->request.url);
    curl_multi_remove_handle(multi, s->easy.get());
    Transferred out;
    out.error = finish(s->easy.get(), rc, s->request, *s->pending, r.what, request_bound_s);
    out.unsent = never_reached_the_peer(rc);
    out.response = std::move(s->pending->response);
    s->pending.reset();
    --r.in_flight;
    if (r.adapting) {
      --adapting_in_flight_;
      if (out.error.empty()) {
        in_flight_.answered(out.response.status, out.response.retry_after_s(),
                            Clock::now() - s->sent_at);
      }
    }
    call_feed(multi, r, [&] { r.feed.done(s->id, std::move(out)); });
    // A task whose request was answered is woken before other feeds draw.
    if (r.task) fill(multi, r);
  }
}

// Reads are given up at once; what changes the registry gets the grace.
void HttpClient::give_up_on_interruption(CURLM* multi, std::vector<Running*>& feeds,
                                         bool past_grace) {
  for (Running* r : feeds) {
    for (Slot& s : r->slots) {
      if (!s.pending || (!past_grace && !is_read(s.request))) continue;
      curl_multi_remove_handle(multi, s.easy.get());
      s.pending.reset();
      --r->in_flight;
      if (r->adapting) --adapting_in_flight_;
      call_feed(multi, *r, [&] { r->feed.done(s.id, Transferred{{}, kNoReplyInterrupted}); });
    }
  }
}

void HttpClient::drive(CURLM* multi, std::vector<Running*>& feeds,
                       const std::function<bool()>& done, bool with_tasks) {
  // Feeds are added and removed only while tasks run, never while they are walked.
  auto fill_all = [&] {
    for (size_t i = 0; i < feeds.size(); ++i) fill(multi, *feeds[i]);
  };
  for (;;) {
    if (with_tasks) run_ready_tasks();
    fill_all();
    if (done()) return;
    int still = 0;
    check_multi(curl_multi_perform(multi, &still), "the registry");
    take_replies(multi);
    // A task a reply woke takes it first (a challenge it answers teaches the
    // others to ask for tokens); then a slot a reply freed gets its next
    // request before the loop waits.
    if (with_tasks) run_ready_tasks();
    size_t before = requests_sent_;
    fill_all();
    if (requests_sent_ != before) check_multi(curl_multi_perform(multi, &still), "the registry");
    for (size_t i = 0; i < feeds.size(); ++i) {
      Running& r = *feeds[i];
      // Asked once more after the last reply, so that it sees the whole count.
      if (r.cancelled || !r.feed.tick) continue;
      bool go = true;
      call_feed(multi, r, [&] { go = r.feed.tick(); });
      if (!go) abandon(multi, r);
    }
    if (!interrupted()) {
      grace_ends_.reset();
    } else {
      if (!grace_ends_) grace_ends_ = Clock::now() + std::chrono::seconds(interrupt_grace_s);
      give_up_on_interruption(multi, feeds, Clock::now() >= *grace_ends_);
    }
    fill_all();  // settles the feeds that have nothing left in flight
    if (done()) return;
    bool waiting = std::any_of(feeds.begin(), feeds.end(),
                               [](Running* r) { return r->in_flight > 0 || r->held; });
    std::optional<Clock::time_point> wake = with_tasks ? next_task_wake() : std::nullopt;
    if (!waiting && !wake) throw std::logic_error("The event loop has nothing left to wait for");
    // A wait the registry asked for, or a task's, ends the poll in time.
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(100);
    if (Clock::now() < in_flight_.paused_until()) until = std::min(until, in_flight_.paused_until());
    if (wake) until = std::min(until, *wake);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int wait_ms = static_cast<int>(std::clamp<long>(left.count() + 1, 0, 100));
    if (wake && *wake <= Clock::now()) wait_ms = 0;
    check_multi(curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr), "the registry");
  }
}

bool HttpClient::run_batch(BatchFeed& feed, const std::string& what, size_t max_in_flight) {
  return run_feed(feed, what, max_in_flight, false);
}

// Where a feed joins the loop, whose free places go to its feeds in order:
// the main flow's first (the newest first); then the tasks' by rank, so that
// a repository's next step (and the referrers question every turn waits
// for) goes before the reads of the repositories after it; a turn's own in
// the order they came.
std::vector<HttpClient::Running*>::iterator HttpClient::place_in_turn(const Running& r) {
  if (!r.task) return running_.begin();
  auto later = [](unsigned long rank, const Running* f) {
    return f->task && rank < f->task->rank();
  };
  return std::upper_bound(running_.begin(), running_.end(), r.task->rank(), later);
}

bool HttpClient::run_feed(BatchFeed& feed, const std::string& what, size_t max_in_flight,
                          bool counted) {
  Running r(feed, what, max_in_flight, counted, Task::current());
  if (in_callback_ > 0) {
    // A batch inside a reply's handling (a token fetched mid-stream) runs
    // alone, on a handle of its own.
    Multi own(curl_multi_init(), &curl_multi_cleanup);
    if (!own) throw std::runtime_error("Cannot initialise the HTTP client (libcurl multi)");
    std::vector<Running*> alone{&r};
    try {
      drive(own.get(), alone, [&] { return r.finished; }, false);
    } catch (...) {
      abandon(own.get(), r);
      throw;
    }
    return !r.cancelled;
  }
  if (r.task && tasks_stopped_) return false;
  CURLM* multi = batch_multi(what);
  running_.insert(place_in_turn(r), &r);
  struct Leave {
    HttpClient& client;
    CURLM* multi;
    Running& r;
    ~Leave() {
      if (!r.finished) client.abandon(multi, r);
      std::erase(client.running_, &r);
    }
  } leave{*this, multi, r};
  if (r.task) {
    while (!r.finished) Task::wait();
  } else {
    drive(multi, running_, [&] { return r.finished; }, true);
  }
  if (r.failure) std::rethrow_exception(r.failure);
  return !r.cancelled;
}

HttpResponse HttpClient::perform_in_loop(const HttpRequest& request, const std::string& what) {
  std::optional<Transferred> reply;
  bool given = false;
  BatchFeed feed{[&]() -> std::optional<HttpRequest> {
                   if (given) return std::nullopt;
                   given = true;
                   HttpRequest now = request;
                   if (now.just_before) now.just_before(now);
                   return now;
                 },
                 [&](size_t, Transferred t) { reply = std::move(t); }, nullptr};
  // Counted with the batches while tasks run, so that many tasks' single
  // requests together keep to what the registry takes; the main flow's
  // alone (Vault's among them) say nothing of the registry's rate.
  run_feed(feed, what, 1, Task::current() || tasks_alive());
  if (!reply || reply->error == kNoReplyInterrupted) throw RunInterrupted(interrupted());
  if (!reply->error.empty()) throw std::runtime_error(reply->error);
  return std::move(reply->response);
}

void HttpClient::run_until(const std::function<bool()>& done) {
  drive(batch_multi("the registry"), running_, done, in_callback_ == 0 && !Task::current());
}

bool HttpClient::waits_end() const {
  return interrupted() || (Task::current() && tasks_stopped_);
}

bool HttpClient::wait_until(Clock::time_point until) {
  auto over = [&] { return waits_end() || Clock::now() >= until; };
  if (Task::current()) {
    while (!over()) Task::wait(until);
  } else if (in_callback_ == 0 && tasks_alive()) {
    run_until(over);
  } else {
    while (!over()) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
    }
  }
  return !waits_end();
}

void HttpClient::stop_tasks(bool stop) {
  tasks_stopped_ = stop;
  if (!stop || !multi_) return;
  for (Running* r : running_) {
    if (r->task && !r->finished) abandon(multi_, *r);
  }
}

std::optional<std::vector<Transferred>> HttpClient::perform_many(
    const std::vector<HttpRequest>& requests, const std::string& what, size_t max_in_flight,
    const Progress& progress) {
  std::vector<Transferred> results(requests.size());
  size_t next = 0, done = 0;
  BatchFeed feed{[&]() -> std::optional<HttpRequest> {
                   if (next == requests.size()) return std::nullopt;
                   return requests[next++];
                 },
                 [&](size_t id, Transferred reply) {
                   results[id] = std::move(reply);
                   ++done;
                 },
                 [&] { return !progress || progress(done, requests.size()); }};
  if (!run_batch(feed, what, max_in_flight) || interrupted()) return std::nullopt;
  return results;
}

}  // namespace regops
