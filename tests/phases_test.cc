// A clean-up stopped in any phase, by SIGTERM or by a reader that closes
// stdout: the registry holds that phase's reply until the stop is in place,
// and the run must not crash, must report exactly what the registry lost,
// then say how many chosen tags were not deleted and end with its summary,
// by the signal's exit status. For one repository and for a pattern run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "common/interrupt.h"
#include "support/model_registry.h"
#include "support/regops.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::set<std::string>;

// Which request of a run to hold: the nth (from 1) whose method and path
// match.
struct Phase {
  const char* name;
  const char* method;
  const char* path_part;
  int nth;
  bool pattern_only;
  bool untag;      // r1's t1 and t2 share an image, and --untag --tag t1
  bool dated;      // --older-than reads the images' dates
  int not_deleted;  // the "Interrupted" line's count, after SIGTERM
};

constexpr Phase kPhases[] = {
    {"Catalog", "GET", "/v2/_catalog", 1, true, false, false, 0},
    {"Listing", "GET", "/v2/r1/tags/list", 1, false, false, false, 0},
    {"Dates", "GET", "/v2/r1/blobs/", 1, false, false, true, 0},
    {"Sweep", "GET", "/v2/r1/manifests/", 1, false, false, false, 3},
    // The run asks the referrers question once, in whichever repository's
    // turn comes to it first.
    {"Referrers", "GET", "/referrers/", 1, false, false, false, 3},
    {"SecondListing", "GET", "/v2/r1/tags/list", 2, false, false, false, 3},
    {"Lookups", "HEAD", "/v2/r1/manifests/", 1, false, false, false, 3},
    {"Deletes", "DELETE", "/v2/r1/manifests/", 1, false, false, false, 0},
    {"UntagPut", "PUT", "/v2/r1/manifests/t1", 1, false, true, false, 0},
    {"LastListing", "GET", "/v2/r1/tags/list", 3, false, false, false, 0},
    {"ReadingAhead", "GET", "/v2/r2/tags/list", 1, true, false, false, 0},
};

struct Row {
  Phase phase;
  bool pattern;
  int signal_number;  // 0: the reader closes stdout
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.phase.name << (row.pattern ? " pattern " : " single ") << row.signal_number;
}

std::string row_name(const ::testing::TestParamInfo<Row>& p) {
  return fmt::format("{}{}{}", p.param.phase.name, p.param.pattern ? "Pattern" : "Single",
                     p.param.signal_number ? "Sigterm" : "ClosedStdout");
}

class Phases : public ::testing::TestWithParam<Row> {};

TEST_P(Phases, AStopReportsWhatTheRegistryLostAndEndsWithTheSummary) {
  const Row& row = GetParam();
  const Phase& phase = row.phase;
  Scratch scratch;
  ModelRegistry registry;
  const std::string month_ago = "2020-01-01T00:00:00Z";
  std::map<std::string, Tags> before;
  for (const char* repo : {"r1", "r2"}) {
    for (const char* tag : {"t1", "t2", "t3"}) {
      if (phase.untag && std::string(repo) == "r1" && std::string(tag) == "t2") continue;
      registry.push(repo, tag, month_ago);
    }
  }
  if (phase.untag) registry.tag("r1", "t2", registry.tag_digests("r1").at("t1"));
  std::map<std::string, std::map<std::string, std::string>> digests;
  for (const char* repo : {"r1", "r2"}) {
    for (const std::string& t : registry.tags(repo)) before[repo].insert(std::string(repo) + ":" + t);
    digests[repo] = registry.tag_digests(repo);
  }
  auto seen = std::make_shared<std::atomic<int>>(0);
  registry.hold([&phase, seen](const httplib::Request& req) {
    if (req.method != phase.method || req.path.find(phase.path_part) == std::string::npos) {
      return false;
    }
    return ++*seen == phase.nth;
  });

  VaultStandin vault(scratch, default_vault_config());
  EnvChanges env = regops_env(vault.addr());
  env["REGOPS_REGISTRY_URL"] = registry.url();
  env["TERM"] = "xterm";  // stderr is a file all the same: no status line
  const std::string log = scratch.file("run.log");
  std::vector<std::string> argv = {REGOPS_BIN, "-a", "clear-images", "--repository",
                                   row.pattern ? "r*" : "r1", "--tag", phase.untag ? "t1" : "*",
                                   "--yes", "-F", log};
  if (phase.untag) argv.push_back("--untag");
  if (phase.dated) argv.insert(argv.end(), {"--older-than", "1d"});
  Piped run = start_piped(argv, env, scratch.file("err"), scratch.path());

  std::string out;
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60)))
      << "the run never reached the phase: " << read_file(scratch.file("err"));
  // Reading ahead included, every request waits in the one loop.
  EXPECT_EQ(threads_of(run.pid), 1) << "regops runs one thread";
  if (std::string(phase.name) == "ReadingAhead") {
    // r2 is read ahead from the start: the stop comes once r1 is done.
    auto r1_listings = [&] {
      auto r = registry.requests();
      return std::count(r.begin(), r.end(), "GET /v2/r1/tags/list");
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r1_listings() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (row.signal_number) {
    kill(run.pid, row.signal_number);
    wait_taken(run.pid, row.signal_number);
  } else {
    close(run.out_fd);
  }
  registry.release();
  if (row.signal_number) {
    drain(run.out_fd, out, std::chrono::seconds(60));
    close(run.out_fd);
  }
  int status = wait_status(run.pid, std::chrono::seconds(60));
  std::string err = read_file(scratch.file("err"));
  EXPECT_EQ(status, row.signal_number ? 128 + row.signal_number : 141) << out << err;
  EXPECT_EQ(err.find("Segmentation"), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << "a status line on a file: " << err;
  for (const char* repo : {"r1", "r2"}) {
    for (const auto& [tag, digest] : registry.tag_digests(repo)) {
      EXPECT_EQ(digest, digests[repo][tag]) << repo << ":" << tag << " was moved and left";
    }
  }

  Tags lost;
  for (const char* repo : {"r1", "r2"}) {
    Tags now;
    for (const std::string& t : registry.tags(repo)) now.insert(std::string(repo) + ":" + t);
    for (const std::string& t : before[repo]) {
      if (!now.count(t)) lost.insert(t);
    }
  }
  std::string logged = read_file(log);
  EXPECT_EQ(reported_in(logged), lost) << logged;
  std::vector<std::string> lines = split_lines(logged);
  ASSERT_GE(lines.size(), 2u) << logged;
  EXPECT_NE(lines.back().find(" | Summary: "), std::string::npos) << logged;
  // A reader that goes away is noticed at the next line: in the last phase
  // that is the summary itself, with nothing left undone.
  bool noticed_last = !row.signal_number && phase.nth == 3;
  if (!noticed_last) {
    EXPECT_NE(lines[lines.size() - 2].find("| WARNING | "), std::string::npos) << logged;
    EXPECT_NE(lines[lines.size() - 2].find(" | Interrupted: "), std::string::npos) << logged;
  }
  if (!row.signal_number) return;
  EXPECT_EQ(reported_in(out), lost) << out;
  std::vector<std::string> shown = split_lines(out);
  ASSERT_GE(shown.size(), 2u) << out;
  auto interrupted_line = [](int n) {
    return fmt::format("Interrupted: {} chosen tag{} not deleted", n, n == 1 ? " was" : "s were");
  };
  // A signal while the listing is held may be noticed before the released
  // listing chose the tags, or after: either count is what the run saw.
  std::set<std::string> counts;
  if (!row.pattern) {
    counts.insert(interrupted_line(phase.not_deleted));
    if (std::string(phase.name) == "Listing") counts.insert(interrupted_line(3));
  } else {
    // Repositories take their turns side by side: each one's chosen tags that
    // did not go count, once it had chosen them (surely so where any went);
    // one stopped before its tags were listed counts as not reached.
    std::set<std::pair<int, int>> sums = {{0, 0}};  // (not deleted, not reached)
    for (const char* repo : {"r1", "r2"}) {
      int chosen = phase.untag ? 1 : 3;
      int went = static_cast<int>(std::count_if(lost.begin(), lost.end(), [&](const std::string& t) {
        return t.starts_with(std::string(repo) + ":");
      }));
      std::set<std::pair<int, int>> next;
      for (auto [sum, unreached] : sums) {
        next.insert({sum + chosen - went, unreached});
        if (went == 0) next.insert({sum, unreached});
        if (went == 0) next.insert({sum, unreached + 1});
      }
      sums = next;
    }
    for (auto [sum, unreached] : sums) {
      counts.insert(interrupted_line(sum) +
                    (unreached == 0 ? ""
                                    : fmt::format("; {} not reached",
                                                  unreached == 1 ? "1 repository was"
                                                                 : "2 repositories were")));
    }
  }
  EXPECT_TRUE(counts.count(shown[shown.size() - 2])) << out;
  // What the answered DELETEs free is said, interrupted or not.
  bool freed = std::any_of(lost.begin(), lost.end(), [](const std::string& t) { return t.starts_with("r1:"); });
  if (freed && !phase.untag) {
    EXPECT_NE(out.find("Frees up to "), std::string::npos) << out;
    EXPECT_NE(shown.back().find("; up to "), std::string::npos) << out;
  }
  EXPECT_TRUE(shown.back().starts_with("Summary: ")) << out;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Phase& p : kPhases) {
    for (bool pattern : {false, true}) {
      if (p.pattern_only && !pattern) continue;
      for (int sig : {SIGTERM, 0}) out.push_back({p, pattern, sig});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stops, Phases, ::testing::ValuesIn(rows()), row_name);

// Reads abandoned at once: a listing that never answers does not hold the
// exit, in a run over one repository or over a pattern.
TEST(NeverAnswers, TheRunEndsWithinTheGraceOfASignal) {
  for (const char* repository : {"r1", "r*"}) {
    Scratch scratch;
    ModelRegistry registry;
    registry.push("r1", "t");
    registry.push("r2", "t");
    registry.hold([](const httplib::Request& req) { return req.path.ends_with("/tags/list"); });
    VaultStandin vault(scratch, default_vault_config());
    EnvChanges env = regops_env(vault.addr());
    env["REGOPS_REGISTRY_URL"] = registry.url();
    Piped run = start_piped({REGOPS_BIN, "-a", "clear-images", "--repository", repository,
                             "--tag", "*", "--yes"},
                            env, scratch.file("err"), scratch.path());
    ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60)));
    kill(run.pid, SIGTERM);
    std::string out;
    drain(run.out_fd, out, std::chrono::seconds(1));
    int status = wait_status(run.pid, std::chrono::seconds(regops::kInterruptGraceSeconds + 1));
    close(run.out_fd);
    EXPECT_EQ(status, 143) << repository << ": " << out << read_file(scratch.file("err"));
    registry.release();
  }
}

// A phase long enough for the status line, with stderr in a file: cron's
// log gets whole lines, never a carriage return.
TEST(StatusLine, IsNotDrawnOnAFile) {
  Scratch scratch;
  ModelRegistry registry;
  for (int i = 0; i < 3; ++i) registry.push("r", fmt::format("t{}", i));
  registry.set_answer([](const httplib::Request& req, httplib::Response&) {
    if (req.method == "GET" && req.path == "/v2/r/manifests/t1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    return false;
  });
  VaultStandin vault(scratch, default_vault_config());
  RunOptions options = regops_options(vault.addr());
  options.env["REGOPS_REGISTRY_URL"] = registry.url();
  options.env["TERM"] = "xterm";
  RunResult r = run_regops(scratch, {"-a", "clear-images", "--repository", "r", "--tag", "*",
                                     "--yes"},
                           options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_TRUE(registry.tags("r").empty());
}

}  // namespace
}  // namespace regops_test
