#include "common/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>
#include <stdexcept>

#include <fmt/core.h>

#include "common/interrupt.h"
#include "common/text.h"

namespace regops {
namespace {

struct Transfer {
  HttpResponse* response;
  bool too_large = false;
  bool read = true;  // a GET or HEAD, given up at once on an interruption
  std::optional<std::chrono::steady_clock::time_point> interrupted_at = std::nullopt;
};

bool is_read(const HttpRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// A single read is of no use once the run is interrupted; a DELETE or PUT
// already sent gets the grace to answer, so that what it did can be reported.
// (A batch's loop gives up its own transfers, by the same rule.)
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!interrupted()) return 0;
  if (t->read) return 1;
  auto now = std::chrono::steady_clock::now();
  if (!t->interrupted_at) t->interrupted_at = now;
  return now - *t->interrupted_at >= std::chrono::seconds(kInterruptGraceSeconds) ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response->body.size() + n > HttpClient::kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // an interim 1xx reply came before this one
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.emplace_back(lower(trim(line.substr(0, colon))),
                                      trim(line.substr(colon + 1)));
  }
  return n;
}

void set_method(CURL* curl, const HttpRequest& request) {
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Connections are opened close-on-exec: a docker child must never hold the
// connection to Vault or to the registry.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Everything one transfer needs while libcurl runs it; kept at one address.
struct Pending {
  HttpResponse response;
  Transfer transfer{&response};
  char error[CURL_ERROR_SIZE] = "";
  SList headers{nullptr, &curl_slist_free_all};
};

// Points `curl` at `request`, with the rules every request keeps: verified
// certificates, no redirects, time-outs, Basic credentials through libcurl.
void configure(CURL* curl, const HttpRequest& request, Pending& p, long bound_s) {
  for (const std::string& h : request.headers) {
    curl_slist* next = curl_slist_append(p.headers.get(), h.c_str());
    if (!next) throw std::bad_alloc();
    p.headers.release();
    p.headers.reset(next);
  }
  // Resetting keeps the connection cache, so the peer's connection is reused.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  // An address without a scheme is never guessed to be http.
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, p.error);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (!request.ca_path.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, request.ca_path.c_str());
  if (!request.client_cert.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, request.client_cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, request.client_key.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.idle_timeout_s);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, bound_s);
  set_method(curl, request);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, p.headers.get());
  if (request.auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.auth->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.auth->password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &p.transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &p.transfer);
  p.transfer.read = is_read(request);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &p.transfer);
}

// "the registry" -> "The registry"
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// What went wrong with a finished transfer, or "" when a reply came. The
// handle must not keep pointers to `p` once this returns.
std::string finish(CURL* curl, CURLcode rc, const HttpRequest& request, Pending& p,
                   const std::string& what, long bound_s) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (p.transfer.too_large) {
    return fmt::format("The reply of {} to {} {} is larger than {} MiB", what, request.method,
                       request.url, HttpClient::kMaxBody >> 20);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && interrupted()) return kNoReplyInterrupted;
  if (rc != CURLE_OK) {
    std::string detail = p.error[0] ? p.error : curl_easy_strerror(rc);
    // curl words the idle time-out as a transfer speed; say what happened.
    if (rc == CURLE_OPERATION_TIMEDOUT && detail.starts_with("Operation too slow")) {
      detail = fmt::format("timed out: no reply data for {} s", request.idle_timeout_s);
    } else if (rc == CURLE_OPERATION_TIMEDOUT && detail.starts_with("Operation timed out")) {
      std::string purpose = request.purpose.empty() ? request.method + " " + request.url
                                                    : request.purpose;
      return fmt::format("{} did not finish its reply to {} within {} s", capitalised(what),
                         purpose, bound_s);
    }
    return fmt::format("Request to {} failed: {} {}: {}", what, request.method, request.url,
                       detail);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &p.response.status);
  return {};
}

// A batch that libcurl cannot go on with is an error, never a loop.
void check_multi(CURLMcode rc, const std::string& what) {
  if (rc != CURLM_OK) {
    throw std::runtime_error(fmt::format("Requests to {} failed: libcurl: {}", what,
                                         curl_multi_strerror(rc)));
  }
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

}  // namespace

int HttpResponse::retry_after_s() const {
  std::string v = header("retry-after").value_or("");
  if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(v);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string key = lower(std::string(name));
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient() : curl_(nullptr) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (initialised) curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("Cannot initialise the HTTP client (libcurl)");
}

HttpClient::~HttpClient() {
  if (multi_) curl_multi_cleanup(multi_);
  curl_easy_cleanup(curl_);
}

HttpResponse HttpClient::perform(const HttpRequest& request, const std::string& what) {
  if (is_read(request)) stop_if_interrupted();
  Pending p;
  configure(curl_, request, p, request_bound_s);
  ++requests_sent_;
  CURLcode rc = curl_easy_perform(curl_);
  note_transfer(curl_, request.url);
  std::string failure = finish(curl_, rc, request, p, what, request_bound_s);
  if (failure == kNoReplyInterrupted) throw RunInterrupted(interrupted());
  if (!failure.empty()) throw std::runtime_error(failure);
  return std::move(p.response);
}

namespace {

// One transfer of a batch, on a handle of its own.
struct Slot {
  Easy easy{nullptr, &curl_easy_cleanup};
  std::unique_ptr<Pending> pending;
  HttpRequest request;
  size_t id = 0;
  std::chrono::steady_clock::time_point sent_at;
};

const char* version_name(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    default: return "HTTP/3";
  }
}

}  // namespace

CURLM* HttpClient::batch_multi(const std::string& what) {
  if (!multi_) {
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("Cannot initialise the HTTP client (libcurl multi)");
    // Where the peer offers HTTP/2 the requests share its connections;
    // elsewhere each has a connection of its own, kept alive for the next.
    check_multi(curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX), what);
    check_multi(curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                                  static_cast<long>(kMaxInFlight)),
                what);
    check_multi(curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxInFlight)),
                what);
  }
  return multi_;
}

// What a finished transfer tells: the version its peer speaks (said once a
// host) and how many connections it opened.
void HttpClient::note_transfer(CURL* easy, const std::string& url) {
  long connects = 0, version = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  std::string host = url.substr(0, url.find('/', url.find("//") + 2));
  auto [it, first] = connections_.try_emplace(host, 0);
  it->second += static_cast<size_t>(connects);
  if (version != 0 && first && on_version) on_version(host, version_name(version));
}

bool HttpClient::run_batch(BatchFeed& feed, const std::string& what, size_t max_in_flight) {
  // A batch inside a batch (a token fetched mid-stream) gets a handle of its own.
  Multi own(nullptr, &curl_multi_cleanup);
  CURLM* multi = nullptr;
  if (batch_running_) {
    own.reset(curl_multi_init());
    if (!own) throw std::runtime_error("Cannot initialise the HTTP client (libcurl multi)");
    multi = own.get();
  } else {
    multi = batch_multi(what);
  }
  struct Running {
    bool& flag;
    bool was;
    ~Running() { flag = was; }
  } running_guard{batch_running_, batch_running_};
  batch_running_ = true;
  bool adapting = max_in_flight == 0;
  auto limit = [&] { return adapting ? in_flight_.now() : max_in_flight; };
  std::vector<Slot> slots(adapting ? kMaxInFlight : max_in_flight);
  size_t sent = 0, in_flight = 0;
  // A request drawn from the feed while the registry asked us to wait.
  std::optional<HttpRequest> held;
  auto paused = [&] { return std::chrono::steady_clock::now() < in_flight_.paused_until(); };
  // Slots are removed from the multi handle before they are destroyed.
  auto detach_all = [&] {
    for (Slot& s : slots) {
      if (s.pending) curl_multi_remove_handle(multi, s.easy.get());
    }
  };
  auto fill = [&] {
    if (interrupted()) return;
    if (paused()) {
      if (in_flight == 0 && !held) held = feed.next();
      return;
    }
    for (Slot& s : slots) {
      if (in_flight >= limit()) return;
      if (s.pending) continue;
      std::optional<HttpRequest> request = held ? std::exchange(held, std::nullopt) : feed.next();
      if (!request) return;
      if (!s.easy) s.easy.reset(curl_easy_init());
      if (!s.easy) throw std::bad_alloc();
      s.request = std::move(*request);
      s.pending = std::make_unique<Pending>();
      s.id = sent++;
      configure(s.easy.get(), s.request, *s.pending, request_bound_s);
      // The loop itself gives up what an interruption leaves in flight.
      curl_easy_setopt(s.easy.get(), CURLOPT_NOPROGRESS, 1L);
      curl_easy_setopt(s.easy.get(), CURLOPT_PRIVATE, &s);
      // Over TLS, wait for the first connection's ALPN to tell whether it
      // multiplexes rather than open one of its own; plain http never does.
      if (s.request.url.starts_with("https://")) {
        curl_easy_setopt(s.easy.get(), CURLOPT_PIPEWAIT, 1L);
      }
      s.sent_at = std::chrono::steady_clock::now();
      ++requests_sent_;
      ++in_flight;
      check_multi(curl_multi_add_handle(multi, s.easy.get()), what);
    }
  };
  auto take_replies = [&] {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* s = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
      CURLcode rc = msg->data.result;
      note_transfer(s->easy.get(), s->request.url);
      curl_multi_remove_handle(multi, s->easy.get());
      Transferred out;
      out.error = finish(s->easy.get(), rc, s->request, *s->pending, what, request_bound_s);
      out.response = std::move(s->pending->response);
      s->pending.reset();
      --in_flight;
      if (adapting && out.error.empty()) {
        in_flight_.answered(out.response.status, out.response.retry_after_s(),
                            std::chrono::steady_clock::now() - s->sent_at);
      }
      feed.done(s->id, std::move(out));
    }
  };
  std::optional<std::chrono::steady_clock::time_point> give_up;
  try {
    for (fill(); in_flight > 0 || (held && !interrupted()); fill()) {
      int still = 0;
      check_multi(curl_multi_perform(multi, &still), what);
      take_replies();
      // A slot a reply freed gets its next request before the loop waits.
      size_t before = sent;
      fill();
      if (sent != before) check_multi(curl_multi_perform(multi, &still), what);
      if (feed.tick && !feed.tick()) {
        detach_all();
        return false;
      }
      if (interrupted() && !give_up) {
        give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kInterruptGraceSeconds);
      }
      // Reads are given up at once; what changes the registry gets the grace.
      bool past_grace = give_up && std::chrono::steady_clock::now() >= *give_up;
      if (give_up) {
        for (Slot& s : slots) {
          if (!s.pending || (!past_grace && !is_read(s.request))) continue;
          curl_multi_remove_handle(multi, s.easy.get());
          s.pending.reset();
          --in_flight;
          feed.done(s.id, Transferred{{}, kNoReplyInterrupted});
        }
      }
      if (past_grace) break;
      // A wait the registry asked for ends the poll early enough to send again.
      int wait_ms = 100;
      if (paused()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            in_flight_.paused_until() - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<long>(left.count() + 1, 1, 100));
      }
      check_multi(curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr), what);
    }
  } catch (...) {
    detach_all();
    throw;
  }
  return true;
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
