#include "net/http.h"
#include "net/http_transfer.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>
#include <stdexcept>

#include <fmt/core.h>

#include "common/interrupt.h"
#include "net/tasks.h"
#include "common/text.h"

namespace regops {
namespace {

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

// Connections are opened close-on-exec: a docker child must never hold the
// connection to Vault or to the registry.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "the registry" -> "The registry"
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

const char* version_name(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    default: return "HTTP/3";
  }
}

}  // namespace

bool is_read(const HttpRequest& request) {
  return (request.method == "GET" || request.method == "HEAD") && !request.settles;
}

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

bool never_reached_the_peer(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return true;
    default: return false;
  }
}

// A batch that libcurl cannot go on with is an error, never a loop.
void check_multi(CURLMcode rc, const std::string& what) {
  if (rc != CURLM_OK) {
    throw std::runtime_error(fmt::format("Requests to {} failed: libcurl: {}", what,
                                         curl_multi_strerror(rc)));
  }
}

int HttpResponse::retry_after_s() const {
  std::string v = trim(header("retry-after").value_or(""));
  if (v.empty()) return -1;
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // Any number of digits: a wait longer than an int holds is still a long one.
    constexpr int kLongest = 1 << 30;
    std::string digits = v.substr(std::min(v.find_first_not_of('0'), v.size()));
    return digits.size() > 9 ? kLongest : std::stoi("0" + digits);
  }
  // An HTTP date: the wait is until then, none when it has passed.
  time_t at = curl_getdate(v.c_str(), nullptr);
  if (at < 0) return -1;
  time_t now = time(nullptr);
  return at <= now ? 0 : static_cast<int>(std::min<time_t>(at - now, 1 << 30));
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
  // A request joins the one loop, so that it shares the batches'
  // connections (a registry far away is not shaken hands with twice) and
  // the tasks' requests go on meanwhile. Inside a reply's handling, or once
  // the run is interrupted (a PUT that puts back what a request before it
  // took must still go, from a task too), it goes alone.
  if (!interrupted() && (Task::current() || in_callback_ == 0)) {
    return perform_in_loop(request, what);
  }
  HttpRequest now = request;
  if (now.just_before) now.just_before(now);
  Pending p;
  configure(curl_, now, p, request_bound_s);
  ++requests_sent_;
  CURLcode rc = curl_easy_perform(curl_);
  note_transfer(curl_, now.url);
  std::string failure = finish(curl_, rc, now, p, what, request_bound_s);
  if (failure == kNoReplyInterrupted) throw RunInterrupted(interrupted());
  if (!failure.empty()) throw std::runtime_error(failure);
  return std::move(p.response);
}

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

}  // namespace regops
