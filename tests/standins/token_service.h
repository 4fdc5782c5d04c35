// A token service for a registry in token mode, in the test process: https on
// a free loopback port with the test PKI, Basic credentials checked, and
// ES256 tokens signed by a self-made certificate that the registry trusts
// (token-signing.crt). It grants what is asked, records each request, and
// can be told to answer otherwise.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace regops_test {

inline constexpr const char* kTokenServiceName = "regops-test-registry";
inline constexpr const char* kTokenIssuer = "regops-test-token-service";

struct TokenRequest {
  std::string host;  // the Host header
  std::string service;
  std::vector<std::string> scopes;
  bool had_credentials = false;  // Basic with the expected user and password
};

class TokenService {
 public:
  // Uses server.crt/.key of the PKI in `dir`, making token-signing.crt/.key.
  TokenService(const std::string& dir, std::string user, std::string password);
  ~TokenService();
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // The realm on `host` (127.0.0.1 or localhost).
  std::string realm(const std::string& host = "127.0.0.1") const;
  std::string signing_cert() const { return dir_ + "/token-signing.crt"; }
  // A token for `scopes` ("repository:a/b:pull,delete"), as the service gives.
  std::string mint(const std::vector<std::string>& scopes, long expires_in = 300) const;
  std::vector<TokenRequest> requests();
  // Replaces the answer to every request, for failure tests.
  std::function<void(httplib::Response&)> override_reply;
  // Answers a request itself when it returns true (the nth delete token…).
  std::function<bool(const TokenRequest&, httplib::Response&)> answer;
  // How long the tokens it grants live, in seconds.
  long expires_in = 300;
  // Actions never granted, as to a user who may not push ("push").
  std::set<std::string> withheld;
  void stop() { server_.stop(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::string dir_, user_, password_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<TokenRequest> requests_;
};

}  // namespace regops_test
