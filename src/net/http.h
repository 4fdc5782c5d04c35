// A small HTTPS client over libcurl: requests run in one event loop over one
// multi handle for the client's life, one at a time or in batches, so that
// its connections serve every request (HTTP/2 multiplexes them where the
// peer offers it), a batch as many transfers at once as asked or as the
// adapting limit allows; a request inside a reply's handling, or once the
// run is interrupted, goes alone on a handle of its own. The loop also
// carries the requests of tasks (tasks.h) while the main flow waits on it: a
// task's request waits in the loop, never in a thread, and the loop serves
// the main flow's first, then the tasks' by rank (Task::rank()). Each
// request stands alone: its own headers, credentials and time-outs.
// Certificates are always verified and redirects are never followed, so
// that credentials never travel to a host we were not pointed at. A
// transport failure of a single request throws, and is returned for each
// request of a batch; every HTTP status is returned for the caller to judge.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <map>

#include "common/credentials.h"
#include "common/interrupt.h"
#include "net/in_flight.h"
#include "common/progress.h"

typedef void CURL;
typedef void CURLM;

namespace regops {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, DELETE, or PUT/POST with `body`
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  const Credentials* auth = nullptr;  // sent as HTTP Basic
  std::string ca_file;  // PEM bundle to trust instead of the system one
  std::string ca_path;  // a directory of CA certificates to trust as well
  std::string client_cert;  // PEM client certificate and its key, for peers
  std::string client_key;   // that ask for one (Vault listeners can)
  long connect_timeout_s = 30;
  long idle_timeout_s = 30;  // no reply data for this long ends the request
  // What the request is for, in error messages ("the tags request for
  // team/app"); "{METHOD} {URL}" when empty.
  std::string purpose = "";
  // Called as the request goes out, after any wait for a place in the loop,
  // so that it carries the credentials known by then. May be empty.
  std::function<void(HttpRequest&)> just_before = nullptr;
  // A lookup of what a DELETE or PUT already sent did: once the run is
  // interrupted it is still sent within the grace, and has the grace as a
  // change has, so that the change can be reported rather than guessed.
  bool settles = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first header of that name, matched regardless of case.
  std::optional<std::string> header(std::string_view name) const;
  // Retry-After in whole seconds (any number of digits, or the seconds until
  // the HTTP date it names), or -1 when absent or neither.
  int retry_after_s() const;
};

// One reply of a batch: the response, or what failed when none came.
struct Transferred {
  HttpResponse response;
  std::string error;  // empty when a reply came
  // The request never reached the peer (no connection was made), so the
  // peer did nothing with it.
  bool unsent = false;
};

// The error of a request that was sent but given up without a reply because
// the run was interrupted; whether the peer acted on it is unknown.
inline constexpr const char* kNoReplyInterrupted = "no reply before the run was interrupted";

// A batch whose requests may become known only as earlier replies come, so
// that work that follows a reply (a platform image after its list) joins the
// requests in flight instead of waiting for the whole batch.
struct BatchFeed {
  // The next request to send, or nullopt when none is ready now.
  std::function<std::optional<HttpRequest>()> next;
  // Each reply as it comes, with the number of its request (0 for the first
  // that next() gave, and so on).
  std::function<void(size_t id, Transferred reply)> done;
  // Called at least every 100 ms; false abandons the batch (the operator
  // cancelled). May be empty.
  std::function<bool()> tick;
  // Whether next() is still asked once the run is interrupted, within the
  // grace; it then gives only lookups that settle what was sent
  // (HttpRequest::settles), and the loop sends nothing else.
  bool settles_after_stop = false;
};


class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `what` names the peer in error messages, e.g. "the registry".
  HttpResponse perform(const HttpRequest& request, const std::string& what);

  // Sends every request of a batch, at most `max_in_flight` at once, each on
  // a connection of its own, with the same rules as perform(). Replies come
  // back in the order of the requests; a transport failure is returned, not
  // thrown. `progress` is called at least every 100 ms; when it returns false,
  // or the run is interrupted, the batch is abandoned and nullopt is returned.
  std::optional<std::vector<Transferred>> perform_many(const std::vector<HttpRequest>& requests,
                                                       const std::string& what,
                                                       size_t max_in_flight,
                                                       const Progress& progress);

  // Runs a feed, at most `max_in_flight` requests at once (0: as many as
  // in_flight() allows now), until nothing is in flight and next() has
  // nothing more. A slot a reply frees gets its next request before the loop
  // waits again. Batches share one pool of connections for the client's
  // life, multiplexed where the peer speaks HTTP/2. Once the run is
  // interrupted (interrupt.h) nothing new is sent, reads are given up at
  // once, and DELETEs and PUTs in flight have the grace (interrupt_grace_s) to
  // answer before they are given up with kNoReplyInterrupted. False when
  // tick() cancelled.
  bool run_batch(BatchFeed& feed, const std::string& what, size_t max_in_flight);

  // Turns the loop, carrying every task's requests, until done(); from the
  // main flow.
  void run_until(const std::function<bool()>& done);

  // Waits until `until`: a task gives the thread back meanwhile, and the main
  // flow turns the loop for the tasks. False when the run was interrupted, or
  // a task's when tasks are stopped.
  bool wait_until(std::chrono::steady_clock::time_point until);
  // Whether a wait should end there: the run was interrupted, or, from a
  // task, tasks are stopped.
  bool waits_end() const;

  // Gives up every task's requests, and fails every later one of theirs at
  // once, until called with false: their owner is going away.
  void stop_tasks(bool stop);

  // How many requests a batch with no fixed count sends at once.
  InFlightLimit& in_flight() { return in_flight_; }

  // Told once for each host which HTTP version it speaks, for the DEBUG log.
  std::function<void(const std::string& host, const char* version)> on_version;

  // How many connections this client opened to each host ("https://host:port").
  const std::map<std::string, size_t>& connections_opened() const { return connections_; }

  // The most any one request may take, reply included, so that a peer that
  // trickles a byte now and then cannot hold a run forever. Tests lower it.
  long request_bound_s = kRequestBound;
  // How long a batch's DELETEs and PUTs, and the lookups that settle them,
  // may take once the run is interrupted. Tests lower it.
  long interrupt_grace_s = kInterruptGraceSeconds;
  static constexpr long kRequestBound = 300;

  // How many requests this client has sent, for counting round trips.
  size_t requests_sent() const { return requests_sent_; }

  // Replies larger than this are refused rather than held in memory; a
  // registry's largest listing page (1000 names) is a fraction of it.
  static constexpr size_t kMaxBody = 16 * 1024 * 1024;

 private:
  struct Running;  // one feed in the loop (http_loop.cc)
  struct Slot;     // one of its transfers

  CURLM* batch_multi(const std::string& what);
  void note_transfer(CURL* easy, const std::string& url);
  HttpResponse perform_in_loop(const HttpRequest& request, const std::string& what);
  // run_batch(); `counted`: a fixed count that still keeps to the adapting limit.
  bool run_feed(BatchFeed& feed, const std::string& what, size_t max_in_flight, bool counted);
  std::vector<Running*>::iterator place_in_turn(const Running& r);
  void drive(CURLM* multi, std::vector<Running*>& feeds, const std::function<bool()>& done,
             bool with_tasks);
  void fill(CURLM* multi, Running& r);
  void send(CURLM* multi, Running& r, Slot& s, HttpRequest request);
  template <typename Next>
  void send_settling(CURLM* multi, Running& r, Next& next);
  void take_replies(CURLM* multi);
  void give_up_on_interruption(CURLM* multi, std::vector<Running*>& feeds, bool past_grace);
  void abandon(CURLM* multi, Running& r);
  void settle(Running& r);
  template <typename Call>
  bool call_feed(CURLM* multi, Running& r, Call call);

  CURL* curl_;
  CURLM* multi_ = nullptr;  // every batch's: the connections live as long as the client
  std::vector<Running*> running_;  // the feeds in the loop, in the order served (place_in_turn)
  // When the grace of an interruption ends; unset while the run goes on.
  std::optional<std::chrono::steady_clock::time_point> grace_ends_;
  int in_callback_ = 0;     // inside a feed's callback, where a batch runs alone
  size_t adapting_in_flight_ = 0;  // requests in flight under the adapting limit
  bool tasks_stopped_ = false;
  InFlightLimit in_flight_;
  size_t requests_sent_ = 0;
  std::map<std::string, size_t> connections_;
};

}  // namespace regops
