// A TCP proxy for the bench that puts a registry at a distance: every byte is
// held half a round trip in each direction, in order, with no limit on
// bandwidth. It runs on a thread of the bench's own (regops is not in it).
// A new connection's own handshake is not delayed; its TLS handshake is.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace regops_bench {

class DelayProxy {
 public:
  DelayProxy(int upstream_port, std::chrono::milliseconds rtt);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }

 private:
  void run();

  int upstream_port_;
  std::chrono::microseconds half_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace regops_bench
