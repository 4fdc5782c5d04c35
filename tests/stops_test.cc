// A clean-up stopped while its DELETEs stream, by one signal or by two, in
// one repository and in several at once: every tag the registry lost is
// named, as deleted where its answer was read and as one that "may be
// deleted" where a second signal left it unanswered; the "Interrupted" line
// counts what was not deleted and what was not reached, and the summary
// comes last.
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
#include <nlohmann/json.hpp>

#include "cleanup/turns.h"
#include "support/model_registry.h"
#include "support/registry.h"
#include "support/regops.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::set<std::string>;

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

// Waits up to 30 s until the log file holds `count` lines with `text` (at
// DEBUG, each answer is logged as it is read); false on time-out.
bool wait_logged(const std::string& log, const std::string& text, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::string logged = read_file(log);
    size_t n = 0;
    for (size_t at = 0; (at = logged.find(text, at)) != std::string::npos; ++at) ++n;
    if (n >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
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

// Lets the first `answered` DELETEs go and holds every one after them.
void hold_deletes_after(ModelRegistry& registry, int answered) {
  auto deletes = std::make_shared<std::atomic<int>>(0);
  registry.hold([deletes, answered](const httplib::Request& req) {
    return req.method == "DELETE" && ++*deletes > answered;
  });
}

// An impatient operator presses Ctrl-C twice: the second signal ends the run
// at once, and still names every tag whose DELETE the registry may have done.
class SecondSignal : public ::testing::TestWithParam<bool> {};

TEST_P(SecondSignal, EveryTagTheRegistryMayHaveLostIsNamed) {
  const bool json = GetParam();
  Scratch scratch;
  ModelRegistry registry;
  for (int i = 0; i < 30; ++i) registry.push("r", fmt::format("t{:02}", i));
  // The first DELETE goes alone and answers; the next ones wait.
  hold_deletes_after(registry, 1);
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

// Two signals while an earlier tag's fate is unknown (its DELETE answered
// 500, and the lookup that tells whether it went is unanswered) and a later
// tag was untagged meanwhile: the untagged tag is named as untagged, though
// its line waited for the earlier one, and the earlier one as one that may be
// deleted.
TEST(SecondSignalUntag, ATagUntaggedBehindAnUnknownOneIsNamed) {
  Scratch scratch;
  ModelRegistry registry;
  std::string doubtful = registry.push("r", "a");
  registry.tag("r", "u1", registry.push("r", "keep"));
  registry.set_answer([doubtful](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "DELETE" || !req.path.ends_with(doubtful)) return false;
    res.status = 500;
    return true;
  });
  registry.hold([doubtful](const httplib::Request& req) {
    return req.method == "HEAD" && req.path.ends_with(doubtful);
  });
  VaultStandin vault(scratch, default_vault_config());
  const std::string log = scratch.file("run.log");
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r", "--tag", "a", "--tag", "u1", "--untag",
                             "--yes", "-F", log, "-L", "DEBUG"});
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  // The untag's three answers: its manifest read, the placeholder's PUT and
  // DELETE.
  ASSERT_TRUE(wait_logged(log, "Untag of r:u1: ", 3)) << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string out = stop_twice(run);
  registry.release();
  for (const std::string& text : {out, read_file(log)}) {
    EXPECT_EQ(reported_in(text), Tags{"r:u1"}) << text;
    EXPECT_EQ(maybe_in(text), Tags{"r:a"}) << text;
  }
}

// Two signals while u1 is being untagged: its placeholder PUT is unanswered,
// so u1 may have moved; u2's PUT was answered, so u2 names its placeholder,
// whose DELETE waits until u1's PUT is answered. Every tag that may no longer
// name its image is named so, and no other.
TEST(SecondSignalUntag, EveryTagThatMayNameItsPlaceholderIsNamed) {
  Scratch scratch;
  ModelRegistry registry;
  std::string image = registry.push("r", "keep");
  for (const char* tag : {"u1", "u2"}) registry.tag("r", tag, image);
  registry.hold([](const httplib::Request& req) {
    return req.method == "PUT" && req.path == "/v2/r/manifests/u1";
  });
  VaultStandin vault(scratch, default_vault_config());
  const std::string log = scratch.file("run.log");
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r", "--tag", "u*", "--untag", "-F", log});
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto u2_put = [&] {
    std::vector<std::string> asked = registry.requests();
    return std::find(asked.begin(), asked.end(), "PUT /v2/r/manifests/u2") != asked.end();
  };
  while (!u2_put() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its answer is read
  std::string out = stop_twice(run);
  registry.release();  // the registry carries out the PUT it was sent
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Tags moved;
  for (const auto& [tag, digest] : registry.tag_digests("r")) {
    if (digest != image) moved.insert("r:" + tag);
  }
  EXPECT_EQ(moved, (Tags{"r:u1", "r:u2"}));
  EXPECT_EQ(maybe_in(out), moved) << out;
  EXPECT_EQ(maybe_in(read_file(log)), moved);
  EXPECT_TRUE(out.ends_with("Interrupted: 0 chosen tags were not deleted\n")) << out;
}

// Two signals while a manifest list's platform images and its SBOM go after
// it, one platform image unanswered: the record names the list, what went
// with it and what may have, as the lines of a whole run name them.
TEST(SecondSignal, EveryPlatformImageThatWentOrMayHaveIsNamed) {
  Scratch scratch;
  ModelRegistry registry;
  auto [multi, amd, arm] = registry.push_list("r", "multi");
  registry.set_referrers_api(true);
  std::string sbom_digest = registry.attach("r", multi, "application/spdx+json");
  registry.push("r", "stays");
  registry.hold([arm](const httplib::Request& req) {
    return req.method == "DELETE" && req.path.ends_with(arm);
  });
  VaultStandin vault(scratch, default_vault_config());
  const std::string log = scratch.file("run.log");
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r", "--tag", "multi", "--yes", "-F", log});
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // amd64's answer is read
  std::string out = stop_twice(run);
  registry.release();
  const std::string lines = "Successfully deleted r:multi\n"
                            "Successfully deleted r@" + amd + " (linux/amd64 of multi)\n"
                            "Successfully deleted r@" + sbom_digest +
                            " (application/spdx+json of multi)\n"
                            "r@" + arm + " may be deleted: the run was stopped before the "
                            "registry answered\n"
                            "Interrupted: 0 chosen tags were not deleted\n";
  EXPECT_TRUE(out.ends_with(lines)) << out;
  std::string logged = read_file(log);
  for (const std::string& line : split_lines(lines)) {
    EXPECT_NE(logged.find(" | " + line + "\n"), std::string::npos) << line << "\n" << logged;
  }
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

// Two signals while each repository's DELETE is held and a tag of each waits
// to be untagged (no PUT goes beside a DELETE of its repository): the one
// "Interrupted" line counts what every repository left undone.
TEST(SecondSignalInTwoRepositories, TheLastLineCountsWhatEachLeftUndone) {
  Scratch scratch;
  ModelRegistry registry;
  std::set<std::string> held;
  for (const char* repo : {"r1", "r2"}) {
    held.insert(fmt::format("/v2/{}/manifests/{}", repo, registry.push(repo, "t1")));
    registry.tag(repo, "u2", registry.push(repo, "keep"));
  }
  registry.hold([held](const httplib::Request& req) {
    return req.method == "DELETE" && held.count(req.path) > 0;
  });
  VaultStandin vault(scratch, default_vault_config());
  const std::string log = scratch.file("run.log");
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r*", "--tag", "t1", "--tag", "u2", "--untag",
                             "--yes", "-F", log, "-L", "DEBUG"});
  ASSERT_TRUE(registry.wait_held(2, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  // Each untag's first answer, its manifest read, is in: its PUT now waits.
  ASSERT_TRUE(wait_logged(log, "Untag of r1:u2: ", 1) && wait_logged(log, "Untag of r2:u2: ", 1))
      << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string out = stop_twice(run);
  registry.release();
  const std::string last = "Interrupted: 2 chosen tags were not deleted";
  std::string logged = read_file(log);
  for (const std::string& text : {out, logged}) {
    EXPECT_EQ(maybe_in(text), (Tags{"r1:t1", "r2:t1"})) << text;
    EXPECT_TRUE(reported_in(text).empty()) << text;
  }
  EXPECT_TRUE(out.ends_with(last + "\n")) << out;
  EXPECT_TRUE(logged.ends_with(last + "\n")) << logged;
}

// A run killed outright (SIGKILL, the OOM killer) has no last words: every
// deletion the registry answered before it is already on stdout (a pipe)
// and in the log, and nothing it did not carry out is there. One DELETE at a
// time, so that every answered one is next in the chosen order.
TEST(Killed, EveryDeletionAnsweredBeforeTheKillIsRecorded) {
  Scratch scratch;
  ModelRegistry registry;
  for (int i = 0; i < 20; ++i) registry.push("r", fmt::format("t{:02}", i));
  // The first three DELETEs are carried out and answered; the next one waits.
  hold_deletes_after(registry, 3);
  VaultStandin vault(scratch, default_vault_config());
  const std::string log = scratch.file("run.log");
  Piped run = start_against(scratch, registry, vault,
                            {"--repository", "r", "--tag", "*", "--yes", "-F", log,
                             "--max-in-flight", "1"});
  ASSERT_TRUE(registry.wait_held(1, std::chrono::seconds(60))) << read_file(scratch.file("err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the answers are read
  Tags lost;
  std::vector<std::string> now = registry.tags("r");
  for (int i = 0; i < 20; ++i) {
    std::string tag = fmt::format("t{:02}", i);
    if (std::find(now.begin(), now.end(), tag) == now.end()) lost.insert("r:" + tag);
  }
  kill(run.pid, SIGKILL);
  std::string out;
  drain(run.out_fd, out, std::chrono::seconds(10));
  close(run.out_fd);
  EXPECT_EQ(wait_status(run.pid, std::chrono::seconds(10)), 128 + SIGKILL);
  registry.release();
  EXPECT_EQ(lost.size(), 3u);
  EXPECT_EQ(reported_in(out), lost) << out;
  EXPECT_EQ(reported_in(read_file(log)), lost) << read_file(log);
}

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
  hold_deletes_after(registry, 2);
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
  hold_deletes_after(registry, 1);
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
