// Clean-ups by rule, without dialogs: which tags the patterns, keep rules and
// keep-last choose, and whole runs against a real registry with known dates.
#include "cleanup/tag_rules.h"

#include <gmock/gmock.h>
#include <numeric>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/time_text.h"
#include "cleanup/clear_images.h"
#include "term/output.h"
#include "cleanup/image_dates.h"
#include "support/deletion.h"
#include "support/registry.h"
#include "support/regops.h"
#include "support/scripted_dialogs.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using regops::TagRules;

// Dates given as whole days after the epoch, so day 5 is 120 hours past it. A tag left out of the
// map has no date at all, as "latest" in the first test below.
regops::CreatedTimes days(std::map<std::string, int> day_of) {
  regops::CreatedTimes t;
  for (const auto& [tag, day] : day_of) {
    t[tag] = std::chrono::system_clock::from_time_t(0) + std::chrono::hours(24 * day);
  }
  return t;
}

TEST(TagRules, PatternsKeepAndKeepLast) {
  const Tags tags = {"v1.0", "v1.1", "v2.0", "latest", "pr-12", "pr-13", "V3"};
  const regops::CreatedTimes created = days(
      {{"v1.0", 1}, {"v1.1", 2}, {"v2.0", 3}, {"pr-12", 5}, {"pr-13", 5}, {"V3", 9}});
  // The fields in order are the patterns, the keep patterns and keep-last, where an empty {} sets
  // no keep-last. In the case with keep v1.0 and keep-last 1, v2.0 stays as the newest and v1.0 by
  // name, so v1.1 alone goes.
  const std::pair<TagRules, Tags> cases[] = {
      {{{"v*"}, {}, {}}, {"v1.0", "v1.1", "v2.0"}},  // whole tag, case matters
      {{{"v1.?", "pr-*"}, {}, {}}, {"v1.0", "v1.1", "pr-12", "pr-13"}},
      {{{"*"}, {"latest", "v2*"}, {}}, {"v1.0", "v1.1", "pr-12", "pr-13", "V3"}},
      {{{"*"}, {"v*"}, {}}, {"latest", "pr-12", "pr-13", "V3"}},  // --keep: case matters too
      {{{"v[12].[!0]"}, {}, {}}, {"v1.1"}},
      {{{"v*"}, {}, 2}, {"v1.0"}},        // v2.0 and v1.1 kept
      {{{"v*"}, {"v1.0"}, 1}, {"v1.1"}},  // keep wins as well
      {{{"pr-*"}, {}, 1}, {"pr-12"}},     // a tie: the later name stays
      {{{"v*"}, {}, 10}, {}},
      {{{"v*"}, {}, 0}, {"v1.0", "v1.1", "v2.0"}},
      {{{"nothing"}, {}, {}}, {}},
  };
  for (const auto& [rules, expected] : cases) {
    // Compared as lists, so the chosen tags must also come out in the order of `tags`, not by
    // date.
    EXPECT_EQ(regops::choose_tags(tags, rules, created), expected)
        << ::testing::PrintToString(rules.patterns) << " keep "
        << ::testing::PrintToString(rules.keep);
  }
}

// The rules together, where they interact: keep-last spares the newest, and
// of the rest only what is older than the age goes, to the second.
TEST(TagRules, KeepLastAndOlderThanBothHoldAtTheBoundary) {
  using std::chrono::seconds;
  // Now is day 100, so a tag's age in days is 100 less its day: "a" on day 70 is 30 days old.
  const auto now = std::chrono::system_clock::from_time_t(0) + std::chrono::hours(24 * 100);
  const Tags tags = {"a", "b", "c", "d", "e"};
  // Ages: a 30 days, b 10 days exactly, c 10 days and a second, d 2 days, e 1 day.
  regops::CreatedTimes created = days({{"a", 70}, {"b", 90}, {"d", 98}, {"e", 99}});
  // Set apart from days(), which knows whole days only. One second past ten days puts c just over
  // the limit that b sits exactly on.
  created["c"] = now - std::chrono::hours(24 * 10) - seconds(1);
  const TagRules ten_days{{"*"}, {}, {}, seconds(10 * 86400)};
  EXPECT_EQ(regops::choose_tags(tags, ten_days, created, now), (Tags{"a", "c"}))
      << "exactly as old as the age is not older";
  // keep-last 1 spares e alone. b and d are past the newest but not older than ten days, so a and
  // c go, the same as without keep-last.
  const TagRules both{{"*"}, {}, 1, seconds(10 * 86400)};
  EXPECT_EQ(regops::choose_tags(tags, both, created, now), (Tags{"a", "c"}))
      << "the young images past the newest stay too";
  // Here keep-last decides: e, d, b and c are the newest four and stay although b, c and d are
  // over a day old, which leaves only a.
  const TagRules last_four_and_age{{"*"}, {}, 4, seconds(86400)};
  EXPECT_EQ(regops::choose_tags(tags, last_four_and_age, created, now), (Tags{"a"}));
  const TagRules hundred_years{{"*"}, {}, {}, regops::kMaxAge};
  EXPECT_EQ(regops::choose_tags(tags, hundred_years, created, now), Tags{})
      << "the largest age an operator may give deletes nothing made since";
}

// ci/app: b1..b4 dated a month apart, b5 an OCI index whose child is newest,
// latest on b4's image, and two tags the patterns leave alone.
class RuleRuns : public ::testing::Test {
 protected:
  // Seeds eight tags in ci/app: b1 to b5, latest, child and release-1. The tests check
  // left().size() against that 8 to show that nothing was deleted.
  void SetUp() override {
    regops::setup_logging("INFO", scratch_.file("regops.log"));
    // Content named after the tag gives each build its own image and digest, so deleting one
    // cannot take another along.
    for (int i = 1; i <= 4; ++i) {
      digests_["b" + std::to_string(i)] =
          seed_.push_image("ci/app", "b" + std::to_string(i), "b" + std::to_string(i),
                           false, fmt::format("2024-0{}-01T12:00:00Z", i));
    }
    // A second tag on the same digest. Deleting b4's image by digest would therefore take latest
    // with it.
    seed_.retag("ci/app", "latest", digests_["b4"]);
    // Midnight and a half second at +02:00 is 22:00:00.5 UTC on April 30. That is still later than
    // b4's April 1, so b5, which lists this child, is the newest build.
    Manifest child =
        seed_.push_image("ci/app", "child", "child", true, "2024-05-01T00:00:00.5+02:00");
    digests_["b5"] = seed_.push_list("ci/app", "b5", child, true);
    seed_.push_image("ci/app", "release-1", "release", false, "2023-12-01T00:00:00Z");
  }
  // Runs before the members are destroyed, so that logging no longer points into scratch_ when
  // that goes.
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }
  // Runs by the rules with dialogs that must never be shown.
  std::pair<int, std::string> run(regops::ClearOptions options) {
    regops::Dialogs none{nullptr, nullptr, nullptr, nullptr};
    ::testing::internal::CaptureStdout();
    int status = -1;
    // The capture has to be ended on the way out of a throw as well: googletest allows one stdout
    // capture at a time, and the next run() would abort. NoMatchOrABadRepository relies on this.
    try {
      status = regops::clear_images(registry(), none, options);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    // The sizes become "…" and the summary is cut off, which leaves text that the tests can
    // compare word for word.
    return {status, lines_before_summary(hide_sizes(::testing::internal::GetCapturedStdout()))};
  }
  static regops::ClearOptions rules(TagRules r, bool yes = false, bool dry_run = false) {
    regops::ClearOptions o{
        .dry_run = dry_run, .repositories = {"ci/app"}, .rules = std::move(r)};
    o.yes = yes;
    return o;
  }
  // The registry points at creds_ and http_, so it may not outlive the fixture. A new one is made
  // for each call.
  regops::Registry registry() {
    return {server_.url(), &creds_, server_.ca_file(), &http_};
  }
  Tags left() {
    Tags t = seed_.tags("ci/app");
    // Sorted, so that the expected lists can be written alphabetically whatever order the registry
    // gives.
    std::sort(t.begin(), t.end());
    return t;
  }

  // Members are built in this order and the later ones use the earlier: server_ needs scratch_'s
  // path, and seed_ needs server_ and creds_. Moving one up would have it read a member not yet
  // built.
  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  regops::Credentials creds_{"corvane", kPassword};
  Seeder seed_{server_.url(), server_.ca_file(), creds_};
  regops::HttpClient http_;
  // Holds b1 to b5 only; child, latest and release-1 are not in it. Looking one of those up with
  // [] would add an empty Manifest and compare against an empty digest.
  std::map<std::string, Manifest> digests_;
};

TEST_F(RuleRuns, ImageDatesComeFromConfigsAndIndexChildren) {
  regops::CreatedTimes t =
      regops::image_created(registry(), "ci/app", {"b1", "b5", "release-1"});
  EXPECT_EQ(t["b1"], *regops::parse_rfc3339("2024-01-01T12:00:00Z"));
  // The index is dated by its child, with the half second kept and the offset turned into UTC.
  EXPECT_EQ(t["b5"], *regops::parse_rfc3339("2024-04-30T22:00:00.5Z"));
  EXPECT_LT(t["release-1"], t["b1"]);
}

TEST_F(RuleRuns, KeepLastAndKeepChooseAndOnlyThoseGo) {
  // Of b1 to b5 the newest two are b5 (April 30) and b4 (April 1), so b1, b2 and b3 are to go. The
  // dry run only names them.
  auto [dry_status, dry] = run(rules({{"b*"}, {}, 2}, false, true));
  EXPECT_EQ(dry_status, 0);
  // What the rules spare is named with the rule, in the registry's order.
  EXPECT_EQ(split_lines(dry), (Tags{"Would keep ci/app:b4: one of the 2 newest images",
                                    "Would keep ci/app:b5: one of the 2 newest images",
                                    "Would delete ci/app:b1 " + digests_["b1"].digest,
                                    "Would delete ci/app:b2 " + digests_["b2"].digest,
                                    "Would delete ci/app:b3 " + digests_["b3"].digest,
                                    "Would free up to … in ci/app"}));
  EXPECT_EQ(left().size(), 8u);

  // b1 now stays by name, which does not use up a place in keep-last: b4 and b5 are still spared
  // as the newest two, and b2 and b3 go.
  auto [status, printed] = run(rules({{"b*"}, {"b1"}, 2}));
  EXPECT_EQ(status, 0);
  // The order of the deletions is left open. split_lines drops the newlines, so the one that ends
  // kSpaceNote is cut off before comparing.
  EXPECT_THAT(split_lines(printed),
              ::testing::UnorderedElementsAre("Successfully deleted ci/app:b2",
                                              "Successfully deleted ci/app:b3",
                                              "Frees up to … in ci/app at the next garbage collection",
                                              kSpaceNote.substr(0, kSpaceNote.size() - 1)));
  EXPECT_EQ(left(), (Tags{"b1", "b4", "b5", "child", "latest", "release-1"}));
  // A real run keeps the record of what the rules spared in its log.
  std::string logged = read_file(scratch_.file("regops.log"));
  for (const char* line : {"| INFO | outcome.cc:", "Kept ci/app:b1: matches --keep b1\n",
                           "Kept ci/app:b4: one of the 2 newest images\n",
                           "Kept ci/app:b5: one of the 2 newest images\n"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  }
}

// --keep-last counts images, as "the last three builds" means: latest and b4
// are one image, so b3 is the third newest.
TEST_F(RuleRuns, KeepLastCountsImagesNotTags) {
  // The images, newest first, are b5, then b4 with latest, then b3. Counting tags would fill the
  // three places with b5, b4 and latest and delete b3, which the last check rules out.
  auto [status, dry] = run(rules({{"b*", "latest"}, {}, 3}, false, true));
  EXPECT_EQ(status, 0) << dry;
  EXPECT_THAT(split_lines(dry), ::testing::IsSupersetOf(Tags{
                                    "Would keep ci/app:b3: one of the 3 newest images",
                                     "Would keep ci/app:b4: one of the 3 newest images",
                                     "Would keep ci/app:latest: one of the 3 newest images",
                                     "Would keep ci/app:b5: one of the 3 newest images",
                                     "Would delete ci/app:b1 " + digests_["b1"].digest,
                                     "Would delete ci/app:b2 " + digests_["b2"].digest}))
      << dry;
  EXPECT_EQ(dry.find("Would delete ci/app:b3"), std::string::npos) << dry;
}

TEST_F(RuleRuns, TagsThatGoAlongNeedYes) {
  // Only b4 matches, but latest is on the same digest and would vanish with it. Without yes the
  // run names both, deletes nothing and returns 1.
  auto [status, printed] = run(rules({{"b4"}, {}, {}}));
  EXPECT_EQ(status, 1);
  const std::string d = digests_["b4"].digest;
  EXPECT_EQ(printed, "Would delete ci/app:b4 " + d +
                         "\nWould also delete ci/app:latest " + d +
                         "\nTags not chosen would be deleted too; add --yes to go on\n");
  EXPECT_EQ(left().size(), 8u);

  auto [yes_status, yes_printed] = run(rules({{"b4"}, {}, {}}, true));
  EXPECT_EQ(yes_status, 0);
  EXPECT_EQ(yes_printed,
            "Successfully deleted ci/app:b4\n"
            "Successfully deleted ci/app:latest (same image as b4)\n" + space_lines("ci/app"));
  EXPECT_EQ(left(), (Tags{"b1", "b2", "b3", "b5", "child", "release-1"}));
  // The log file at INFO is the record of the run: every printed line is in it.
  std::vector<std::string> logged;
  // Picks the report lines out of the log: those written from outcome.cc, less the summary, which
  // run() has cut from the printed text too.
  for (const std::string& line : split_lines(read_file(scratch_.file("regops.log")))) {
    if (line.find(" | outcome.cc:") != std::string::npos &&
        line.find(" | Summary: ") == std::string::npos) {
      // The message is what follows the last " | ", and + 3 steps over that separator. The newline
      // lost in splitting is put back to match the printed text.
      logged.push_back(line.substr(line.rfind(" | ") + 3) + "\n");
    }
  }
  // Both runs logged to the same file, so the refused run's lines come first and then those of the
  // run with yes. The log has real sizes, which are hidden here as they already are in the printed
  // text.
  EXPECT_EQ(hide_sizes(std::accumulate(logged.begin(), logged.end(), std::string())),
            printed + yes_printed);
}

TEST_F(RuleRuns, KeepWinsOverYes) {
  // latest is kept, and b4 is on its image: b4 stays too, with or without --yes.
  for (bool dry_run : {true, false}) {
    auto [status, printed] = run(rules({{"b[34]", "latest"}, {"latest"}, {}}, true, dry_run));
    EXPECT_EQ(status, 0) << "a kept tag is no failure";
    std::vector<std::string> lines = split_lines(printed);
    // Four lines either way, but not the same four. Only the dry run prints that latest is kept; a
    // real run leaves that to the log, so its other lines stand one place earlier.
    ASSERT_EQ(lines.size(), 4u) << printed;
    EXPECT_EQ(lines[dry_run ? 2 : 1], std::string(dry_run ? "Would keep" : "Kept") +
                                          " ci/app:b4: ci/app:latest shares its image");
    EXPECT_EQ(lines[dry_run ? 3 : 2], dry_run ? "Would free up to … in ci/app"
                                              : "Frees up to … in ci/app at the next garbage collection");
    if (dry_run) {
      EXPECT_EQ(lines[0], "Would keep ci/app:latest: matches --keep latest");
    }
  }
  // Of the three chosen tags only b3 is gone.
  EXPECT_EQ(left(), (Tags{"b1", "b2", "b4", "b5", "child", "latest", "release-1"}));
}

// Every record of a tag the rules spare carries the digest of its image, in
// the dry run and the real run, whichever rule spared it: from the sweep
// where something goes, from the lookups that dated the tags where nothing
// does.
TEST_F(RuleRuns, EveryKeptRecordCarriesItsDigest) {
  // `reasons` is the full set expected from each run, dry or real, so a rule that spares nothing
  // fails the case just as an unexpected reason does.
  struct Case {
    TagRules rules;
    std::set<std::string> reasons;
  };
  // In the first case nothing goes: b1 is kept by name, b5 as the newest, and the rest because
  // images from 2023 and 2024 are not yet 30 years old. In the second b1 is spared and b2 goes.
  // The case that deletes comes last, so the first finds every tag in place.
  const Case cases[] = {
      {{{"b*", "release-1"}, {"b1"}, 1, std::chrono::hours(24 * 365 * 30), "30y"},
       {"--keep b1", "--keep-last 1", "--older-than 30y"}},
      {{{"b[12]"}, {"b1"}, std::nullopt}, {"--keep b1"}},
  };
  // Both switches are process-wide and outlast the test, so they are put back below; the other
  // tests here expect plain text on stdout.
  regops::report_as_json(true);
  regops::lines_to_stderr(true);
  for (const Case& c : cases) {
    for (bool dry_run : {true, false}) {
      SCOPED_TRACE(dry_run ? "dry run" : "real run");
      ::testing::internal::CaptureStdout();
      regops::clear_images(registry(), {nullptr, nullptr, nullptr, nullptr},
                           rules(c.rules, true, dry_run));
      std::string printed = ::testing::internal::GetCapturedStdout();
      std::set<std::string> reasons;
      for (const std::string& line : split_lines(printed)) {
        nlohmann::json record = nlohmann::json::parse(line);
        // Deletions and other records are passed over; value() also copes with a record that has
        // no action at all.
        if (record.value("action", "") != "kept") continue;
        std::string tag = record["tag"];
        reasons.insert(record["reason"]);
        // A missing digest is noted as a failure and the loop goes on. Reading it as a string
        // further down would throw and end the test before the other records were seen.
        if (!record["digest"].is_string()) {
          ADD_FAILURE() << "no digest: " << line;
          continue;
        }
        std::string image = tag == "latest" ? "b4" : tag;
        // release-1 is not in digests_, so for it only the "sha256:" prefix is checked. count()
        // asks without adding an entry, as [] would.
        if (digests_.count(image)) {
          EXPECT_EQ(record["digest"], digests_[image].digest) << line;
        }
        EXPECT_TRUE(record["digest"].get<std::string>().starts_with("sha256:")) << line;
      }
      EXPECT_EQ(reasons, c.reasons) << printed;
    }
  }
  regops::report_as_json(false);
  regops::lines_to_stderr(false);
  // Four runs, and only b2 was deleted.
  EXPECT_EQ(left(), (Tags{"b1", "b3", "b4", "b5", "child", "latest", "release-1"}));
}

TEST_F(RuleRuns, APlatformImageOfAStayingIndexIsKept) {
  // child is b5's platform image, and b5 stays.
  auto [status, printed] = run(rules({{"child"}, {}, {}}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, "Kept ci/app:child: ci/app:b5 uses it (linux/amd64)\n");
  EXPECT_EQ(left().size(), 8u);
}

TEST_F(RuleRuns, NoMatchOrABadRepository) {
  // Finding nothing to delete is a success, not an error.
  EXPECT_EQ(run(rules({{"nightly-*"}, {}, {}})),
            std::make_pair(0, std::string("No tags match\n")));
  // A repository the registry will not list is that repository's failure.
  regops::ClearOptions missing = rules({{"*"}, {}, {}});
  // A well-formed name that the registry does not know: the failure is printed with the registry's
  // own error code, and the status is 1.
  missing.repositories = {"nope"};
  auto [status, printed] = run(missing);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(printed, ::testing::StartsWith("Failed to list nope: 404 "));
  EXPECT_NE(printed.find("NAME_UNKNOWN"), std::string::npos) << printed;
  // Repository names may not hold capitals. Such a name throws instead of being reported as a
  // failed repository.
  missing.repositories = {"Not/Valid"};
  EXPECT_THROW(run(missing), std::runtime_error);
  EXPECT_EQ(left().size(), 8u);
}

TEST_F(RuleRuns, WholeRunWithoutATerminalExitsByTheOutcome) {
  // The program gets the registry password from this Vault, whose default configuration holds
  // kPassword, the one the fixture's registry was started with.
  VaultStandin vault(scratch_, default_vault_config());
  RunOptions options = regops_options(vault.addr());
  options.env["REGOPS_REGISTRY_URL"] = server_.url();
  options.env["SSL_CERT_FILE"] = server_.ca_file();
  const std::vector<std::string> base = {"-a", "clear-images", "--repository", "ci/app"};
  auto with = [&](std::vector<std::string> more) {
    // Puts the common arguments in front, so each call below spells out only its rules.
    more.insert(more.begin(), base.begin(), base.end());
    return run_regops(scratch_, more, options);
  };
  // Latest shares b4's image, so the program stops with status 1, the same as the run inside the
  // process in TagsThatGoAlongNeedYes.
  RunResult refused = with({"--tag", "b4"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("add --yes to go on"), std::string::npos);
  // b[23] matches b2 and b3, but --keep holds b3 back, so b2 and release-1 go. No other tag is on
  // their images, so --yes is not needed.
  RunResult done = with({"--tag", "b[23]", "--tag", "release-*", "--keep", "b3"});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_THAT(split_lines(done.out),
              ::testing::IsSupersetOf({"Successfully deleted ci/app:b2",
                                       "Successfully deleted ci/app:release-1"}));
  EXPECT_EQ(left(), (Tags{"b1", "b3", "b4", "b5", "child", "latest"}));
  RunResult usage = run_regops(scratch_, {"-a", "clear-images", "--tag", "b1"}, options);
  // A mistake in the arguments exits with 2, apart from the 1 of a run that was refused or failed.
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--tag needs --repository"), std::string::npos) << usage.err;
}

TEST(RuleRunsDeletesDisabled, AFailedDeletionExitsOne) {
  Scratch scratch;
  // Started with deletion switched off, the registry still takes the push below but answers a
  // delete with 405.
  RegistryServer server(scratch.path(), {.deletes = false, .password = kPassword});
  regops::Credentials creds{"corvane", kPassword};
  Seeder(server.url(), server.ca_file(), creds).push_image("plain", "a", "a");
  regops::HttpClient http;
  regops::Dialogs none{nullptr, nullptr, nullptr, nullptr};
  regops::ClearOptions options{.repositories = {"plain"}, .rules = TagRules{{"*"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images({server.url(), &creds, server.ca_file(), &http}, none,
                                    options);
  std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
  // The failed deletion is printed with its status, not thrown, and makes the whole run return 1.
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Failed to delete plain:a: 405"), std::string::npos) << out;
}

}  // namespace
}  // namespace regops_test
