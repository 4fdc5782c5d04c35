// A clean-up stopped in any phase, by SIGTERM or by a reader that closes
// stdout: the registry holds that phase's reply until the stop is in place,
// and the run must not crash, must report exactly what the registry lost,
// then say how many chosen tags were not deleted and end with its summary,
// by the signal's exit status. For one repository and for a pattern run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/turns.h"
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

// "r1:t1" for every "Successfully deleted r1:t1" or "Untagged r1:t1" line.
Tags reported_in(const std::string& text) {
  Tags out;
  for (const std::string& line : split_lines(text)) {
    for (const char* mark : {"Successfully deleted ", "Untagged "}) {
      size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + std::string(mark).size());
      if (name.find(' ') == std::string::npos) out.insert(name);
    }
  }
  return out;
}

void drain(int fd, std::string& out, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the process has taken the signal from its pending set, so that
// its handler has run before the held reply is let go.
// The threads of a process, as the kernel counts them.
int threads_of(pid_t pid) {
  for (const std::string& line : split_lines(read_file(fmt::format("/proc/{}/status", pid)))) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

void wait_taken(pid_t pid, int signal_number) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    unsigned long long pending = 0;
    for (const std::string& line : split_lines(read_file(fmt::format("/proc/{}/status", pid)))) {
      if (line.starts_with("ShdPnd:")) pending = std::stoull(line.substr(7), nullptr, 16);
    }
    if (!(pending & (1ULL << (signal_number - 1)))) return;
    std::this_thread::yield();
  }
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

}  // namespace
}  // namespace regops_test

namespace regops_test {
namespace {

// Reads abandoned at once: a listing that never answers does not hold the
// exit, on the main thread or on the one that reads ahead.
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

// "r:t1" for each "r:t1 may be deleted: …" line.
Tags maybe_in(const std::string& text) {
  Tags out;
  const std::string mark = " may be deleted: the run was stopped before the registry answered";
  for (const std::string& line : split_lines(text)) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    size_t from = line.rfind(' ', at - 1);
    out.insert(line.substr(from == std::string::npos ? 0 : from + 1, at - from - 1));
  }
  return out;
}

// Two SIGTERMs in a row, as an impatient operator gives them: what the run
// wrote on stdout before it ended, by the signal's status.
std::string stop_twice(Piped& run) {
  kill(run.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a person's second press
  kill(run.pid, SIGTERM);
  std::string out;
  drain(run.out_fd, out, std::chrono::seconds(30));
  close(run.out_fd);
  EXPECT_EQ(wait_status(run.pid, std::chrono::seconds(30)), 128 + SIGTERM) << out;
  return out;
}

// An impatient operator presses Ctrl-C twice: the second signal ends the run
// at once, and still names every tag whose DELETE the registry may have done.
class SecondSignal : public ::testing::TestWithParam<bool> {};

TEST_P(SecondSignal, EveryTagTheRegistryMayHaveLostIsNamed) {
  const bool json = GetParam();
  Scratch scratch;
  ModelRegistry registry;
  for (int i = 0; i < 30; ++i) registry.push("r", fmt::format("t{:02}", i));
  auto deletes = std::make_shared<std::atomic<int>>(0);
  // The first DELETE goes alone and answers; the next ones wait.
  registry.hold([deletes](const httplib::Request& req) {
    return req.method == "DELETE" && ++*deletes > 1;
  });
  VaultStandin vault(scratch, default_vault_config());
  EnvChanges env = regops_env(vault.addr());
  env["REGOPS_REGISTRY_URL"] = registry.url();
  const std::string log = scratch.file("run.log");
  std::vector<std::string> argv = {REGOPS_BIN, "-a", "clear-images", "--repository", "r",
                                   "--tag", "*", "--yes", "-F", log};
  if (json) argv.insert(argv.end(), {"--output", "json"});
  Piped run = start_piped(argv, env, scratch.file("err"), scratch.path());
  ASSERT_TRUE(registry.wait_held(2, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest of the window
  std::string out = stop_twice(run);
  registry.release();  // the registry carries out what it was sent
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Tags lost;
  std::vector<std::string> now = registry.tags("r");
  for (int i = 0; i < 30; ++i) {
    std::string tag = fmt::format("t{:02}", i);
    if (std::find(now.begin(), now.end(), tag) == now.end()) lost.insert("r:" + tag);
  }
  // The first DELETE, and one for each request that reached the registry.
  EXPECT_GE(lost.size(), 2u);
  // Every tag the registry lost is named: as deleted where its answer was
  // read, else as one that may be; and nothing is called deleted that is not.
  auto check = [&](const Tags& went, const Tags& maybe, const std::string& lines) {
    Tags named = went;
    named.insert(maybe.begin(), maybe.end());
    EXPECT_TRUE(std::includes(named.begin(), named.end(), lost.begin(), lost.end()))
        << lines;
    EXPECT_TRUE(std::includes(lost.begin(), lost.end(), went.begin(), went.end())) << lines;
    EXPECT_FALSE(maybe.empty()) << lines;
    std::string last =
        fmt::format("Interrupted: {} chosen tags were not deleted\n", 30 - named.size());
    EXPECT_TRUE(lines.ends_with(last)) << lines;
  };
  std::string logged = read_file(log);
  check(reported_in(logged), maybe_in(logged), logged);
  if (!json) return check(reported_in(out), maybe_in(out), out);
  // Every line of stdout is a record: the tags that went, then those that may have.
  Tags went, maybe;
  for (const std::string& line : split_lines(out)) {
    nlohmann::json record = nlohmann::json::parse(line);
    std::string name = "r:" + record["tag"].get<std::string>();
    if (record["action"] == "deleted") {
      went.insert(name);
    } else {
      EXPECT_EQ(record["action"], "may-be-deleted") << line;
      maybe.insert(name);
    }
  }
  check(went, maybe, read_file(scratch.file("err")));
}

// Two signals while a tag is being untagged: its placeholder PUT is
// unanswered, so the tag may have moved, and it is named so.
TEST(SecondSignalUntag, ATagWhosePutIsUnansweredIsNamed) {
  Scratch scratch;
  ModelRegistry registry;
  std::string image = registry.push("r", "keep");
  for (const char* tag : {"u1", "u2"}) registry.tag("r", tag, image);
  registry.hold([](const httplib::Request& req) {
    return req.method == "PUT" && req.path == "/v2/r/manifests/u1";
  });
  VaultStandin vault(scratch, default_vault_config());
  EnvChanges env = regops_env(vault.addr());
  env["REGOPS_REGISTRY_URL"] = registry.url();
  Piped run = start_piped({REGOPS_BIN, "-a", "clear-images", "--repository", "r", "--tag", "u*",
                           "--untag", "-F", scratch.file("run.log")},
                          env, scratch.file("err"), scratch.path());
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  std::string out = stop_twice(run);
  registry.release();
  EXPECT_EQ(maybe_in(out), Tags{"r:u1"}) << out;
  EXPECT_EQ(maybe_in(read_file(scratch.file("run.log"))), Tags{"r:u1"});
}

// regops by the rules against the in-memory registry, `args` after
// "-a clear-images"; its stdout is the pipe the test reads.
Piped start_against(const Scratch& scratch, const ModelRegistry& registry,
                    const VaultStandin& vault, std::vector<std::string> args) {
  EnvChanges env = regops_env(vault.addr());
  env["REGOPS_REGISTRY_URL"] = registry.url();
  args.insert(args.begin(), {REGOPS_BIN, "-a", "clear-images"});
  return start_piped(args, env, scratch.file("err"), scratch.path());
}

// One SIGTERM once the held replies wait, then they go: what the run wrote
// on stdout, after it ended by the signal. `again` sends one more at once.
std::string stop_once(Piped& run, ModelRegistry& registry, bool again = false) {
  kill(run.pid, SIGTERM);
  wait_taken(run.pid, SIGTERM);  // a second one comes on its own, not merged with the first
  if (again) kill(run.pid, SIGTERM);
  registry.release();
  std::string out;
  drain(run.out_fd, out, std::chrono::seconds(30));
  close(run.out_fd);
  EXPECT_EQ(wait_status(run.pid, std::chrono::seconds(30)), 128 + SIGTERM) << out;
  return out;
}

// Two repositories' DELETEs in flight at once (each one's last is held until
// both are): a SIGTERM then reports both repositories' answered DELETEs, one
// "Interrupted" line, and the summary; a second signal names the held DELETE
// of each as one that may have gone.
class StopsInTwoRepositories : public ::testing::TestWithParam<bool> {};

TEST_P(StopsInTwoRepositories, BothRepositoriesDeletionsAreNamed) {
  const bool twice = GetParam();
  Scratch scratch;
  ModelRegistry registry;
  std::set<std::string> held;
  for (const char* repo : {"r1", "r2"}) {
    for (const char* tag : {"t1", "t2", "t3"}) registry.push(repo, tag);
    held.insert(fmt::format("/v2/{}/manifests/{}", repo, registry.tag_digests(repo).at("t3")));
  }
  registry.hold([held](const httplib::Request& req) {
    return req.method == "DELETE" && held.count(req.path) > 0;
  });
  VaultStandin vault(scratch, default_vault_config());
  const std::string log = scratch.file("run.log");
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r*", "--tag", "*", "--yes", "-F", log});
  ASSERT_TRUE(registry.wait_held(2, std::chrono::seconds(60)))
      << "both repositories' DELETEs are in flight together: " << read_file(scratch.file("err"));
  std::string out;
  if (twice) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the others are answered
    out = stop_twice(run);
    registry.release();
  } else {
    out = stop_once(run, registry);
  }
  Tags answered = {"r1:t1", "r1:t2", "r2:t1", "r2:t2"}, held_tags = {"r1:t3", "r2:t3"};
  std::vector<std::string> lines = split_lines(out);
  ASSERT_GE(lines.size(), 2u) << out;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Interrupted: "); }),
            1)
      << out;
  for (const std::string& text : {out, read_file(log)}) {
    if (twice) {
      EXPECT_EQ(reported_in(text), answered) << text;
      EXPECT_EQ(maybe_in(text), held_tags) << text;
    } else {
      Tags all = answered;
      all.insert(held_tags.begin(), held_tags.end());
      EXPECT_EQ(reported_in(text), all) << text;
    }
  }
  if (twice) {
    EXPECT_EQ(lines.back(), "Interrupted: 0 chosen tags were not deleted")
        << "a tag that may be deleted is not counted as not deleted: " << out;
    return;
  }
  EXPECT_TRUE(registry.tags("r1").empty());
  EXPECT_TRUE(registry.tags("r2").empty());
  EXPECT_EQ(lines[lines.size() - 2], "Interrupted: 0 chosen tags were not deleted") << out;
  EXPECT_TRUE(lines.back().starts_with("Summary: 6 deleted, 0 kept, 0 failed in 2 repositories"))
      << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopsInTwoRepositories, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "TwoSignals" : "OneSignal");
                         });

// A stop before the run has reached every repository: the "Interrupted"
// line says how many it never reached (their tags were never listed: those
// never started, and those stopped while listing), each has its record, and
// the summary counts the repositories it did reach. Every repository holds
// one chosen tag, so that the counts add up to them all.
TEST(StopsBeforeSomeRepositories, TheInterruptedLineCountsThemAndTheSummaryDoesNot) {
  Scratch scratch;
  ModelRegistry registry;
  const size_t repos = regops::kTurnsAtOnce + 8;
  for (size_t i = 0; i < repos; ++i) registry.push(fmt::format("r{:02}", i), "t");
  registry.hold([](const httplib::Request& req) { return req.method == "DELETE"; });
  VaultStandin vault(scratch, default_vault_config());
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r*", "--tag", "*", "--yes", "--output", "json"});
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  std::string out = stop_once(run, registry);
  std::string err = read_file(scratch.file("err"));
  size_t lost = 0;
  for (size_t i = 0; i < repos; ++i) lost += registry.tags(fmt::format("r{:02}", i)).empty();
  std::vector<std::string> lines = split_lines(out);
  ASSERT_FALSE(lines.empty());
  nlohmann::json summary = nlohmann::json::parse(lines.back())["summary"];
  std::set<std::string> not_reached;
  size_t records = 0;
  for (const std::string& record : lines) {
    nlohmann::json o = nlohmann::json::parse(record);
    if (o.value("action", "") != "not-reached") continue;
    ++records;
    not_reached.insert(o["repository"].get<std::string>());
  }
  EXPECT_EQ(records, not_reached.size()) << "one record for each: " << out;
  for (size_t i = regops::kTurnsAtOnce; i < repos; ++i) {
    EXPECT_TRUE(not_reached.count(fmt::format("r{:02}", i))) << i << ": " << out;
  }
  EXPECT_EQ(summary["deleted"], lost) << out;
  EXPECT_EQ(summary["repositories_not_reached"], not_reached.size()) << out;
  EXPECT_EQ(summary["repositories"], repos - not_reached.size()) << out;
  EXPECT_EQ(summary["not_deleted"].get<size_t>() + lost + not_reached.size(), repos) << out;
  std::string line = fmt::format("Interrupted: {} chosen tags were not deleted; {} repositories "
                                 "were not reached\n",
                                 summary["not_deleted"].get<size_t>(), not_reached.size());
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

// A JSON run stopped while its DELETEs stream: the summary counts what the
// answered DELETEs freed, as the text run's "Frees up to" does.
TEST(StopsInJson, TheSummarySaysWhatTheAnsweredDeletionsFree) {
  Scratch scratch;
  ModelRegistry registry;
  for (int i = 0; i < 10; ++i) registry.push("r", fmt::format("t{}", i));
  auto deletes = std::make_shared<std::atomic<int>>(0);
  registry.hold([deletes](const httplib::Request& req) {
    return req.method == "DELETE" && ++*deletes > 2;
  });
  VaultStandin vault(scratch, default_vault_config());
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r", "--tag", "*", "--yes", "--output", "json",
                             "--max-in-flight", "1"});
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  std::string out = stop_once(run, registry);
  std::vector<std::string> lines = split_lines(out);
  ASSERT_FALSE(lines.empty());
  nlohmann::json summary = nlohmann::json::parse(lines.back())["summary"];
  EXPECT_EQ(summary["deleted"], 3) << out;
  EXPECT_EQ(registry.tags("r").size(), 7u);
  EXPECT_GT(summary["bytes_to_free"].get<uint64_t>(), 0u) << out;
  EXPECT_EQ(summary["interrupted"], true) << out;
  EXPECT_EQ(summary["not_deleted"], 7) << out;
}

// timeout(1) sends its SIGTERM to the child and then to the whole group: one
// stop that arrives twice at once still reports what went, says that it was
// interrupted and ends with the summary, on stdout and in the log.
TEST(SecondSignal, TheSameStopSentTwiceAtOnceIsOneStop) {
  Scratch scratch;
  ModelRegistry registry;
  for (int i = 0; i < 10; ++i) registry.push("r", fmt::format("t{}", i));
  auto deletes = std::make_shared<std::atomic<int>>(0);
  registry.hold([deletes](const httplib::Request& req) {
    return req.method == "DELETE" && ++*deletes > 1;
  });
  VaultStandin vault(scratch, default_vault_config());
  const std::string log = scratch.file("run.log");
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r", "--tag", "*", "--yes", "-F", log});
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  std::string out = stop_once(run, registry, true);
  std::vector<std::string> lines = split_lines(out);
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("Interrupted: ")) << out;
  EXPECT_TRUE(lines.back().starts_with("Summary: ")) << out;
  EXPECT_TRUE(maybe_in(out).empty()) << out;
  size_t lost = 10 - registry.tags("r").size();
  EXPECT_EQ(reported_in(out).size(), lost) << out;
  std::string logged = read_file(log);
  EXPECT_NE(logged.find(" | Interrupted: "), std::string::npos) << logged;
  EXPECT_EQ(reported_in(logged).size(), lost) << logged;
}

INSTANTIATE_TEST_SUITE_P(Output, SecondSignal, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Json" : "Text");
                         });

}  // namespace
}  // namespace regops_test
