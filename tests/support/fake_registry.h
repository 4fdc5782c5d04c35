// A fake registry in the test process: plain http on a free loopback port,
// answering with a handler the test gives and recording "METHOD target" of
// every request. It closes each connection after one reply, so that it can
// be stopped at once, even from inside a handler.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace regops_test {

class FakeRegistry {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeRegistry(Handler handler);
  ~FakeRegistry();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests();
  // Stops listening; the reply being handled is still sent.
  void stop() { server_.stop(); }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace regops_test
