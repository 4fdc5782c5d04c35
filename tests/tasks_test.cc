// Tasks and the one event loop: a task's requests wait in the loop the main
// flow turns, under the one limit, and a task's wait never holds the main
// flow up.
#include "net/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "registry/registry_client.h"
#include "support/fake_registry.h"

namespace regops_test {
namespace {

using Clock = std::chrono::steady_clock;

// A registry that counts how many requests it holds at once.
struct Counting {
  std::atomic<int> now{0}, most{0};
  FakeRegistry fake{[this](const httplib::Request&, httplib::Response& res) {
    int n = ++now;
    for (int seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("{}", "application/json");
    --now;
  }};
};

std::vector<regops::HttpRequest> gets(const std::string& url, int count) {
  return std::vector<regops::HttpRequest>(count, regops::bare_request("GET", url + "/v2/"));
}

TEST(Tasks, TheirRequestsAndTheMainFlowsShareOneLoopUnderOneLimit) {
  Counting registry;
  regops::HttpClient http;
  http.in_flight().fix(4);
  const std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::unique_ptr<regops::Task>> tasks;
  std::vector<size_t> answered(3, 0);
  for (size_t t = 0; t < 3; ++t) {
    tasks.push_back(std::make_unique<regops::Task>([&, t] {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      auto replies = http.perform_many(gets(registry.fake.url(), 20), "the registry", 0, nullptr);
      for (const auto& r : replies.value()) answered[t] += r.response.status == 200;
      answered[t] += http.perform(gets(registry.fake.url(), 1)[0], "the registry").status == 200;
    }));
  }
  // The main flow's own batch turns the loop for the tasks too.
  auto mine = http.perform_many(gets(registry.fake.url(), 20), "the registry", 0, nullptr);
  ASSERT_TRUE(mine);
  http.run_until([&] {
    for (auto& t : tasks) {
      if (!t->ended()) return false;
    }
    return true;
  });
  for (size_t t = 0; t < 3; ++t) EXPECT_EQ(answered[t], 21u) << "task " << t;
  EXPECT_LE(registry.most.load(), 4 + 1) << "the limit, and one single request";
  EXPECT_GT(registry.most.load(), 1);
  EXPECT_FALSE(regops::tasks_alive());
}

TEST(Tasks, ATaskWaitingForItsTimeDoesNotHoldTheMainFlowUp) {
  Counting registry;
  regops::HttpClient http;
  http.in_flight().fix(4);  // within the stand-in's threads, so none waits on it
  bool woke = false;
  regops::Task sleeper([&] {
    woke = http.wait_until(Clock::now() + std::chrono::milliseconds(800));
  });
  auto start = Clock::now();
  auto mine = http.perform_many(gets(registry.fake.url(), 8), "the registry", 0, nullptr);
  ASSERT_TRUE(mine);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600)) << "the batch waited on the task";
  EXPECT_FALSE(sleeper.ended());
  http.run_until([&] { return sleeper.ended(); });
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_TRUE(woke);
}

// A task waiting for another's end, or for what another does, is resumed in
// the turn it happens, and asks for no time of its own meanwhile.
TEST(Tasks, AWaitingTaskIsResumedWhenItsEventComesNotOnAClock) {
  regops::Waiters told;
  bool answered = false;
  std::vector<std::string> order;
  regops::Task asker([&] {
    regops::Task::wait(Clock::now() + std::chrono::milliseconds(200));
    answered = true;
    order.push_back("answered");
    told.wake_all();
  });
  regops::Task listener([&] {
    while (!answered) told.wait();
    order.push_back("told");
  });
  regops::Task joiner([&] {
    regops::Task::wait_for(asker);
    order.push_back("joined");
  });
  ASSERT_TRUE(regops::run_ready_tasks());  // each up to its wait
  auto wake = regops::next_task_wake();
  ASSERT_TRUE(wake);
  EXPECT_GT(*wake, Clock::now() + std::chrono::milliseconds(100))
      << "only the asker's own time is due";
  std::this_thread::sleep_until(*wake);
  // The two it readies run in the same turn, before the loop sends anything.
  ASSERT_TRUE(regops::run_ready_tasks());
  EXPECT_TRUE(asker.ended());
  EXPECT_TRUE(listener.ended());
  EXPECT_TRUE(joiner.ended());
  EXPECT_EQ(order, (std::vector<std::string>{"answered", "told", "joined"}));
  EXPECT_FALSE(regops::tasks_alive());
  EXPECT_FALSE(regops::run_ready_tasks());
}

TEST(Tasks, StoppingThemGivesUpTheirRequestsAtOnce) {
  std::atomic<bool> release{false};
  FakeRegistry slow([&](const httplib::Request&, httplib::Response& res) {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (!release && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 200;
  });
  regops::HttpClient http;
  std::optional<bool> sent;
  regops::Task reader([&] {
    sent = http.perform_many(gets(slow.url(), 2), "the registry", 0, nullptr).has_value();
  });
  // Turn the loop until the task's requests are out, then stop the tasks.
  http.wait_until(Clock::now() + std::chrono::milliseconds(300));
  auto start = Clock::now();
  http.stop_tasks(true);
  regops::run_ready_tasks();
  http.stop_tasks(false);
  EXPECT_TRUE(reader.ended());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent) << "a stopped task's batch is not answered";
  release = true;
}

}  // namespace
}  // namespace regops_test
