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

// A name given beside a pattern is cleaned once, the catalog's match or not,
// and also where the catalog leaves it out (a registry that lists only some
// repositories to this user).
TEST_F(ByTheRules, ANameBesideAPatternIsCleanedOnceListedOrNot) {
  model_.push("ci/app", "t");
  model_.push("hidden", "t");
  model_.set_answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v2/_catalog") return false;
    res.set_content(R"({"repositories":["ci/app"]})", "application/json");
    return true;
  });
  Run r = run({"ci/*", "ci/app", "hidden"}, {{"*"}, {}, {}}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line : {"Would delete ci/app:t ", "Would delete hidden:t "}) {
    size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << line << " twice\n" << r.out;
  }
  EXPECT_THAT(r.out, ::testing::HasSubstr("in 2 repositories"));
  EXPECT_EQ(r.err, "");
}

// A listing refused for a passing reason is asked again, as a lookup is:
// a rate limit, or a server error; the tags' listing and the catalog alike.
TEST_F(ByTheRules, AListingRefusedOnceIsAskedAgain) {
  for (int status : {503, 500}) {
    for (const char* path : {"/v2/r/tags/list", "/v2/_catalog"}) {
      SCOPED_TRACE(fmt::format("{} refused with {}", path, status));
      model_.push("r", "t");
      auto refused = std::make_shared<int>(0);
      model_.set_answer([=](const httplib::Request& req, httplib::Response& res) {
        if (req.path != path || ++*refused > 1) return false;
        res.status = status;
        if (status == 503) res.set_header("Retry-After", "0");
        return true;
      });
      Run r = run({"r*"}, {{"*"}, {}, {}});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, ::testing::StartsWith("Successfully deleted r:t\n"));
    }
  }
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
  // The limit climbs while replies come quickly: a loaded machine can read
  // the 429 after the first climb, so the limit it halves is the one before.
  std::vector<std::string> refusals;
  size_t limit = regops::kFirstInFlight, halved_from = 0;
  size_t sent_when_told = 0;
  Clock::time_point told_at;
  http.in_flight().changed = [&](size_t now, const char* why) {
    if (std::string(why).find("429") != std::string::npos) {
      refusals.push_back(fmt::format("{} ({})", now, why));
      halved_from = limit;
      sent_when_told = http.requests_sent();
      told_at = Clock::now();
    }
    limit = now;
  };
  regops::Credentials creds{"corvane", "pw"};
  regops::Registry registry{model.url(), &creds, "", &http};
  std::vector<std::string> urls(20, regops::manifest_url(registry, "r", "t"));
  auto replies = regops::send_many_to_registry(registry, "GET", urls, {});
  ASSERT_TRUE(replies);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], fmt::format("{} (the registry answered 429)", halved_from / 2));
  EXPECT_EQ(http.in_flight().now(), halved_from / 2);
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

// A registry `rtt` away that serves `capacity` replies a second at most
// (with `some_quick`, a tenth of them take a tenth of the time),
// each reply slower by up to `jitter` of its time (a shared machine, a
// network that queues): with n in flight a reply takes the round trip, or
// longer once replies queue at the CPU. Drives the limit for `seconds` and returns it after each reply, with
// the time.
std::vector<std::pair<double, size_t>> drive_limit(regops::InFlightLimit& limit, double rtt,
                                                   double capacity, double jitter, double seconds,
                                                   bool some_quick = false) {
  std::vector<std::pair<double, size_t>> seen;
  auto start = Clock::now();
  double t = 0;
  uint32_t noise = 12345;
  while (t < seconds) {
    double n = static_cast<double>(limit.now());
    double took = std::max(rtt, n / capacity);
    t += took / n;
    noise = noise * 1664525u + 1013904223u;
    double off = jitter * ((noise >> 8) / double(1u << 24));
    // A tenth of the replies (listings, 404s) cost the registry a tenth as much.
    if (some_quick && noise % 10 == 0) off = -0.9;
    auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    limit.answered(200, -1,
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(took * (1 + off))),
                   at);
    seen.emplace_back(t, limit.now());
  }
  return seen;
}

// The limit is what the round trip holds: far away it reaches the most
// within two and a half round trips and stays there, noise or not; near a
// registry bound by its CPU it stays at the first 8 or a little above, and
// in between it settles near twice what the round trip holds and holds it.
TEST(InFlight, TheLimitIsWhatTheRoundTripHoldsAndItHolds) {
  struct Case {
    const char* name;
    double rtt, capacity, jitter;
    size_t low, high;  // where the limit stays from the third second on
    bool some_quick = false;
    double at_most_by = 0;  // when it must first be at `high`, where that matters
  };
  const Case cases[] = {
      {"40 ms away, room to spare", 0.040, 20000, 0.2, 64, 64, false, 0.1},
      {"40 ms away, noisy replies", 0.040, 20000, 2.0, 64, 64},
      {"on the machine, bound by its CPU", 0.0003, 3000, 0.3, 8, 24},
      {"10 ms away, 2000 a second", 0.010, 2000, 0.3, 36, 52},
      {"on the machine, room, some replies quick", 0.001, 64000, 0.3, 64, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    regops::InFlightLimit limit;
    auto seen = drive_limit(limit, c.rtt, c.capacity, c.jitter, 10, c.some_quick);
    size_t least = regops::kMaxInFlight, most = 0;
    double first_at_high = -1;
    for (auto [t, n] : seen) {
      EXPECT_GE(n, regops::kFirstInFlight) << "below the first 8 at " << t << " s";
      if (n >= c.high && first_at_high < 0) first_at_high = t;
      if (t < 2) continue;
      least = std::min(least, n);
      most = std::max(most, n);
    }
    EXPECT_GE(least, c.low);
    EXPECT_LE(most, c.high);
    if (c.at_most_by > 0) {
      EXPECT_GE(first_at_high, 0);
      EXPECT_LE(first_at_high, c.at_most_by) << "a short run is over before the limit is";
    }
  }
}

// A refusal halves the limit and caps it there; the cap rises a quarter at a
// time once the registry takes what it is sent. --max-in-flight stays, and
// still waits as Retry-After asks.
TEST(InFlight, ARefusalHalvesAndCapsTheLimitAndFixedStays) {
  regops::InFlightLimit limit;
  drive_limit(limit, 0.040, 20000, 0.2, 3);
  ASSERT_EQ(limit.now(), regops::kMaxInFlight);
  limit.answered(503, -1, std::chrono::milliseconds(40), Clock::now() + std::chrono::seconds(3));
  EXPECT_EQ(limit.now(), regops::kMaxInFlight / 2);
  auto seen = drive_limit(limit, 0.040, 20000, 0.2, 0.5);
  for (auto [t, n] : seen) {
    if (n > regops::kMaxInFlight / 2) {
      ADD_FAILURE() << "at once back up, at " << t << " s";
      break;
    }
  }
  seen = drive_limit(limit, 0.040, 20000, 0.2, 10);
  EXPECT_EQ(seen.back().second, regops::kMaxInFlight) << "the cap never rose again";
  // A refusal at any point of the climb is said, with its reason, even where
  // the number it halves to is the one the log said last.
  for (int replies = 0; replies < 40; ++replies) {
    regops::InFlightLimit climbing;
    std::vector<std::string> told;
    climbing.changed = [&](size_t n, const char* why) {
      told.push_back(fmt::format("{} {}", n, why));
    };
    auto at = Clock::now();
    for (int i = 0; i < replies; ++i) {
      at += std::chrono::milliseconds(5);
      climbing.answered(200, -1, std::chrono::milliseconds(40), at);
    }
    size_t before = climbing.now();
    climbing.answered(429, -1, std::chrono::milliseconds(40), at);
    ASSERT_FALSE(told.empty()) << "after " << replies << " replies";
    EXPECT_EQ(told.back(), fmt::format("{} the registry answered 429", before / 2))
        << "after " << replies << " replies";
  }
  regops::InFlightLimit fixed;
  fixed.fix(64);
  auto refused_at = Clock::now();
  fixed.answered(429, 1, std::chrono::milliseconds(1), refused_at);
  EXPECT_EQ(fixed.paused_until(), refused_at + std::chrono::seconds(1))
      << "--max-in-flight still waits as Retry-After asks";
  drive_limit(fixed, 0.0003, 3000, 0.3, 2);
  EXPECT_EQ(fixed.now(), 64u) << "--max-in-flight is kept";
}

}  // namespace
}  // namespace regops_test
