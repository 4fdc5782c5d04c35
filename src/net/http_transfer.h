// What the single request and the event loop (http.cc, http_loop.cc) share
// of one transfer: where its reply is gathered, and the rules that point a
// libcurl handle at a request and read what became of it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"

namespace regops {

struct Transfer {
  HttpResponse* response;
  bool too_large = false;
  bool read = true;  // a GET or HEAD, given up at once on an interruption
  std::optional<std::chrono::steady_clock::time_point> interrupted_at = std::nullopt;
};

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Everything one transfer needs while libcurl runs it; kept at one address.
struct Pending {
  HttpResponse response;
  Transfer transfer{&response};
  char error[CURL_ERROR_SIZE] = "";
  SList headers{nullptr, &curl_slist_free_all};
};

bool is_read(const HttpRequest& request);

// Points `curl` at `request`, with the rules every request keeps: verified
// certificates, no redirects, time-outs, Basic credentials through libcurl.
void configure(CURL* curl, const HttpRequest& request, Pending& p, long bound_s);

// What went wrong with a finished transfer, or "" when a reply came. The
// handle must not keep pointers to `p` once this returns.
std::string finish(CURL* curl, CURLcode rc, const HttpRequest& request, Pending& p,
                   const std::string& what, long bound_s);

// Whether a transfer failed before its request could reach the peer.
bool never_reached_the_peer(CURLcode rc);

// A batch that libcurl cannot go on with is an error, never a loop.
void check_multi(CURLMcode rc, const std::string& what);

}  // namespace regops
