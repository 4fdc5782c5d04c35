#include "support/fake_registry.h"

#include "support/socket_options.h"


namespace regops_test {

FakeRegistry::FakeRegistry(Handler handler) : handler_(std::move(handler)) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.method + " " + req.target);
    }
    handler_(req, res);
  };
  server_.set_keep_alive_max_count(1);
  answer_like_go(server_);
  // More workers than regops ever opens connections, so that a client that
  // sent too many requests at once would be seen doing it.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.Get(".*", route);
  server_.Delete(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

FakeRegistry::~FakeRegistry() {
  server_.stop();
  thread_.join();
}

std::vector<std::string> FakeRegistry::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace regops_test
