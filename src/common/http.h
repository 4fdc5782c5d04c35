// A small HTTPS client over one libcurl handle that is reused for the whole
// run, so that requests to the same peer share a kept-alive connection. Each
// request still stands alone: its own headers, credentials and time-outs.
// Certificates are always verified and redirects are never followed, so that
// credentials never travel to a host we were not pointed at. A transport
// failure throws; every HTTP status is returned for the caller to judge.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/credentials.h"

typedef void CURL;

namespace regops {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, DELETE, or PUT/POST with `body`
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  const Credentials* auth = nullptr;  // sent as HTTP Basic
  std::string ca_file;  // PEM bundle to trust instead of the system one
  long connect_timeout_s = 30;
  long idle_timeout_s = 30;  // no reply data for this long ends the request
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first header of that name, matched regardless of case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `what` names the peer in error messages, e.g. "the registry".
  HttpResponse perform(const HttpRequest& request, const std::string& what);

  // How many requests this client has sent, for counting round trips.
  size_t requests_sent() const { return requests_sent_; }

  // Replies larger than this are refused rather than held in memory; a
  // registry's largest listing page (1000 names) is a fraction of it.
  static constexpr size_t kMaxBody = 16 * 1024 * 1024;

 private:
  CURL* curl_;
  size_t requests_sent_ = 0;
};

}  // namespace regops
