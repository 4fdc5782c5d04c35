// The edges an unlucky operator meets: a read and a DELETE in flight when the
// run is interrupted, names a registry lists twice, patterns that match
// everything or nothing, a repository too large to read ahead, text from the
// registry that would rewrite the terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
#include "net/http.h"
#include "net/in_flight.h"
#include "registry/registry_client.h"
#include "common/interrupt.h"
#include "common/logging.h"
#include "term/output.h"
#include "common/time_text.h"
#include "cleanup/turns.h"
#include "support/deletion.h"
#include "support/model_registry.h"
#include "support/process.h"

namespace regops_test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Reads are of no use once the run is interrupted and are given up at once;
// a DELETE already sent has the grace to answer, and is given up after it
// with the line that says its outcome is unknown.
TEST(InterruptedBatch, AReadIsGivenUpAtOnceAndADeleteAfterTheGrace) {
  ModelRegistry model;
  std::string digest = model.push("r", "t");
  model.hold([](const httplib::Request&) { return true; });
  regops::HttpClient http;
  std::vector<regops::HttpRequest> requests = {
      regops::bare_request("GET", model.url() + "/v2/r/tags/list"),
      regops::bare_request("DELETE", model.url() + "/v2/r/manifests/" + digest)};
  size_t next = 0;
  Clock::time_point interrupted_at;
  std::map<size_t, std::pair<std::string, Clock::duration>> done;
  regops::BatchFeed feed{
      [&]() -> std::optional<regops::HttpRequest> {
        if (next == requests.size()) return std::nullopt;
        return requests[next++];
      },
      [&](size_t id, regops::Transferred reply) {
        done[id] = {reply.error, Clock::now() - interrupted_at};
      },
      nullptr};
  regops::InterruptWatch watch;
  std::thread stop([&] {
    ASSERT_TRUE(model.wait_held(2, std::chrono::seconds(30)));
    interrupted_at = Clock::now();
    regops::note_interruption(SIGTERM);
  });
  http.run_batch(feed, "the registry", 8);
  stop.join();
  model.release();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].first, regops::kNoReplyInterrupted);
  EXPECT_LT(done[0].second, std::chrono::seconds(2)) << "the read waited";
  EXPECT_EQ(done[1].first, regops::kNoReplyInterrupted);
  EXPECT_GE(done[1].second, std::chrono::seconds(regops::kInterruptGraceSeconds - 1))
      << "the DELETE was not given its grace";
}

class ByTheRules : public ::testing::Test {
 protected:
  void SetUp() override { regops::setup_logging("CRITICAL", std::nullopt); }
  void TearDown() override {
    regops::report_as_json(false);
    regops::lines_to_stderr(false);
    regops::setup_logging("INFO", std::nullopt);
  }
  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  Run run(std::vector<std::string> repositories, regops::TagRules rules, bool dry_run = false) {
    regops::HttpClient http;
    regops::Registry registry{model_.url(), &creds_, "", &http};
    regops::ClearOptions options{.dry_run = dry_run, .repositories = std::move(repositories),
                                 .rules = std::move(rules)};
    options.yes = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, hide_sizes(::testing::internal::GetCapturedStdout()), err};
  }

  ModelRegistry model_;
  regops::Credentials creds_{"corvane", "pw"};
};

TEST_F(ByTheRules, ANameListedTwiceIsOneName) {
  model_.push("r", "t01");
  model_.push("r", "t02");
  model_.set_answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/_catalog") {
      res.set_content(R"({"repositories":["r","r"]})", "application/json");
      return true;
    }
    if (req.path != "/v2/r/tags/list") return false;
    res.set_content(R"({"name":"r","tags":["t02","t01","t02"]})", "application/json");
    return true;
  });
  regops::report_as_json(true);
  regops::lines_to_stderr(true);
  Run r = run({"r*"}, {{"*"}, {}, {}});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> records = split_lines(r.out);
  ASSERT_EQ(records.size(), 3u) << r.out;
  EXPECT_EQ(json::parse(records[0])["tag"], "t01");
  EXPECT_EQ(json::parse(records[1])["tag"], "t02");
  json summary = json::parse(records[2])["summary"];
  EXPECT_GT(summary.value("bytes_to_free", 0), 0) << summary;
  summary.erase("bytes_to_free");
  EXPECT_EQ(summary, (json{{"repositories", 1}, {"deleted", 2}, {"kept", 0}, {"failed", 0}}));
}

TEST_F(ByTheRules, AStarCrossesSlashesAndAPatternThatMatchesNothingSaysSo) {
  model_.push("ci/app", "t");
  model_.push("top", "t");
  Run r = run({"*", "nope-*"}, {{"*"}, {}, {}}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::HasSubstr("Would delete ci/app:t "));
  EXPECT_THAT(r.out, ::testing::HasSubstr("Would delete top:t "));
  EXPECT_EQ(r.err, "No repository matches nope-*\n");
}

// A listing refused for a passing reason is asked again, as a lookup is.
TEST_F(ByTheRules, AListingRefusedOnceIsAskedAgain) {
  model_.push("r", "t");
  auto refused = std::make_shared<int>(0);
  model_.set_answer([refused](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v2/r/tags/list" || ++*refused > 1) return false;
    res.status = 503;
    res.set_header("Retry-After", "0");
    return true;
  });
  Run r = run({"r"}, {{"*"}, {}, {}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("Successfully deleted r:t\n"));
}

// A repository too large to take its turn beside another large one takes
// it all the same, dated: its old images go, its young ones stay.
TEST_F(ByTheRules, ALargeRepositoryTakesItsTurnDated) {
  model_.push("r1", "old", "2020-01-01T00:00:00Z");
  model_.push("r2", "old", "2020-01-01T00:00:00Z");
  model_.push("r2", "young", regops::format_rfc3339(std::chrono::system_clock::now()));
  for (const char* repo : {"r2", "r3"}) {
    for (size_t i = 0; i < regops::kTagsAlone; ++i) model_.push(repo, fmt::format("other-{:04}", i));
  }
  model_.push("r3", "old", "2020-01-01T00:00:00Z");
  Run r = run({"r*"}, {{"old", "young"}, {}, {}, std::chrono::hours(24)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("Successfully deleted r2:old\n"));
  EXPECT_EQ(model_.tag_digests("r2").count("young"), 1u);
  EXPECT_EQ(model_.tag_digests("r2").count("old"), 0u);
  EXPECT_EQ(model_.tag_digests("r3").count("old"), 0u);
  // Two large repositories never hold their sweeps at once: from the first
  // manifest each reads to its turn's last request, their spans do not meet.
  std::vector<std::string> sent = model_.requests();
  auto span = [&](const std::string& repo) {
    std::pair<long, long> s{-1, -1};
    for (long i = 0; i < static_cast<long>(sent.size()); ++i) {
      if (sent[i].find(" /v2/" + repo + "/") == std::string::npos) continue;
      if (s.first < 0 && sent[i].find("/manifests/") != std::string::npos) s.first = i;
      s.second = i;
    }
    return s;
  };
  auto [r2_from, r2_to] = span("r2");
  auto [r3_from, r3_to] = span("r3");
  ASSERT_GE(r2_from, 0);
  ASSERT_GE(r3_from, 0);
  EXPECT_TRUE(r2_to < r3_from || r3_to < r2_from)
      << "r2 " << r2_from << ".." << r2_to << ", r3 " << r3_from << ".." << r3_to;
}

// Text the registry sends is shown as text: controls and the marks that
// reorder a line are escaped, bytes that are not UTF-8 replaced.
TEST(RegistryText, IsEscapedForTheTerminalAndStaysValidJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\x1b[2J", "\\x1b[2J"},
      {"evil\xe2\x80\xae" "txt.exe", "evil\\u202etxt.exe"},
      {"\xe2\x81\xa6isolate", "\\u2066isolate"},
      {"csi\xc2\x9b", "csi\\u009b"},
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut\xe2\x80", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(regops::escape_control(raw), shown) << raw;
  }
  regops::Outcome o{regops::Action::kFailed, regops::Reason::kNone, "r", "t",
                    "sha256:" + std::string(64, 'a'), "", "", "a\xff reason \xe2\x80\xae"};
  json record = json::parse(regops::outcome_json(o));
  EXPECT_EQ(record["action"], "failed");
  // A 200,000-character error page is cut to its start, on a whole character.
  regops::Transferred page{{500, std::string(199, 'x') + "\xc3\xa9" + std::string(200000, 'y'), {}}, ""};
  EXPECT_EQ(regops::failure_of(page), "500 " + std::string(199, 'x') + "…");
  regops::Transferred small{{500, "short\n", {}}, ""};
  EXPECT_EQ(regops::failure_of(small), "500 short");
}

}  // namespace
}  // namespace regops_test

namespace regops_test {
namespace {

// A registry that says "too many" is given half as many, and nothing more is
// sent until the time it asked for has passed.
TEST(InFlight, A429WithRetryAfterHalvesTheLimitAndTheRunWaitsAsTold) {
  ModelRegistry model;
  std::string digest = model.push("r", "t");
  std::mutex mutex;
  std::vector<Clock::time_point> asked;
  model.set_answer([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(Clock::now());
    if (asked.size() != 5) return false;
    res.status = 429;
    res.set_header("Retry-After", "2");
    return true;
  });
  regops::HttpClient http;
  std::vector<std::string> changes;
  size_t sent_when_told = 0;
  Clock::time_point told_at;
  http.in_flight().changed = [&](size_t limit, const char* why) {
    changes.push_back(fmt::format("{} ({})", limit, why));
    sent_when_told = http.requests_sent();
    told_at = Clock::now();
  };
  regops::Credentials creds{"corvane", "pw"};
  regops::Registry registry{model.url(), &creds, "", &http};
  std::vector<std::string> urls(20, regops::manifest_url(registry, "r", "t"));
  auto replies = regops::send_many_to_registry(registry, "GET", urls, {});
  ASSERT_TRUE(replies);
  EXPECT_EQ(changes, std::vector<std::string>{"4 (the registry answered 429)"});
  EXPECT_EQ(http.in_flight().now(), 4u);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(asked.size(), 21u) << "the request refused with 429 goes again";
  // What was sent when the client read the 429 reached the registry; nothing
  // more did until the 2 s asked for had passed.
  size_t before_the_wait = std::count_if(asked.begin(), asked.end(), [&](Clock::time_point t) {
    return t < told_at + std::chrono::milliseconds(1950);
  });
  EXPECT_EQ(before_the_wait, sent_when_told) << "requests went before the registry's wait was over";
  EXPECT_LT(sent_when_told, 20u);
}

// The limit follows the registry: more while replies per second rise, back
// when more in flight only makes each reply slower.
TEST(InFlight, GrowsWhileThroughputRisesAndComesBackWhenItDoesNot) {
  regops::InFlightLimit limit;
  auto t = Clock::now();
  // Replies that take 10 ms each whatever the count: throughput grows with it.
  int rounds = 0;
  for (; rounds < 40 && limit.now() < 32; ++rounds) {
    size_t n = 2 * limit.now();
    for (size_t i = 0; i < n; ++i) {
      t += std::chrono::milliseconds(300) / n;
      limit.answered(200, -1, std::chrono::milliseconds(10), t);
    }
  }
  EXPECT_GE(limit.now(), 32u) << "a registry with room was not given more";
  // A distant registry needs many in flight soon, not at the end of the run.
  EXPECT_LE(rounds, 3) << "the limit grew too slowly while every step paid";
  // A registry at its limit: the same replies per second, each slower.
  size_t grown = limit.now();
  for (int round = 0; round < 40; ++round) {
    size_t n = 2 * limit.now();
    for (size_t i = 0; i < n; ++i) {
      t += std::chrono::milliseconds(300) / 40;
      limit.answered(200, -1, std::chrono::milliseconds(5) * limit.now(), t);
    }
  }
  EXPECT_LT(limit.now(), grown) << "more in flight bought nothing and stayed";
  EXPECT_GE(limit.now(), regops::kMinInFlight);
  // A registry bound by its CPU gains little from more in flight: the limit
  // is not doubled into what only makes its replies slower.
  regops::InFlightLimit near;
  for (int round = 0; round < 20; ++round) {
    size_t n = 2 * near.now();
    // Throughput grows with the fourth root of the count: a fifth more at each doubling.
    double rate = 100 * std::pow(static_cast<double>(near.now()) / 8, 0.25);
    for (size_t i = 0; i < n; ++i) {
      t += std::chrono::microseconds(static_cast<long>(1e6 / rate));
      near.answered(200, -1, std::chrono::milliseconds(10), t);
    }
  }
  EXPECT_LT(near.now(), 32u) << "doubled into a registry that gains little from it";
  regops::InFlightLimit fixed;
  fixed.fix(64);
  fixed.answered(429, 1, std::chrono::milliseconds(1), t);
  EXPECT_EQ(fixed.now(), 64u) << "--max-in-flight is kept";
}

}  // namespace
}  // namespace regops_test
