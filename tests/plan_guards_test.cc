// What is shown is what goes, against a scripted registry whose tags move
// and whose lookups fail: a tag re-pushed after the check, checks that fail,
// and unchosen tags that could not be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "cleanup/clear_images.h"
#include "support/deletion.h"
#include "support/fake_registry.h"
#include "support/scripted_dialogs.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;

// A well-formed digest from one hex digit: digest('a') is "sha256:" and 64 times "a". Equal
// letters mean the same image.
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// Repository "r": each tag answers its digest, or a status when it has none.
// `moved` gives the digest a tag answers from its second lookup on.
struct ScriptedRegistry {
  // Tag to digest, as the first lookup answers it. A DELETE does not change this map, so a tag
  // vanishes from a listing only when `listed` hides it.
  std::map<std::string, std::string> tags;
  // These tags are kept out of `tags`, and each listing names them whatever `listed` says.
  std::map<std::string, int> failing;  // tag -> the status every lookup answers
  std::map<std::string, std::string> moved;
  std::map<std::string, int> fails_later;  // tag -> the status its second lookup answers
  // Whether the n-th tags listing (1 for the first) shows a tag; all by default.
  std::function<bool(const std::string& tag, int listing)> listed;
  // Goes on counting across runs. A test that runs twice sets it back to 0 so that `listed` sees
  // the new run's first listing as 1 again.
  int listings = 0;
  std::function<void(int listing)> before_listing;  // runs before the n-th listing is answered
  // Guards the DELETE counters and `lookups`, which requests answered at the same time would
  // otherwise change together.
  std::mutex mutex;
  // DELETEs being answered right now, and the highest number seen at once.
  int deleting = 0, most_deleting = 0;
  std::map<std::string, int> lookups;
  // Declared last, so the state that the handler reads exists before the server can answer and
  // outlives it at destruction.
  FakeRegistry fake{[this](const httplib::Request& req, httplib::Response& res) {
    answer(req, res);
  }};

  // Tells requests apart by path and method: the catalog, the listing of r, a DELETE, and anything
  // else as a lookup of the last path segment.
  void answer(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/_catalog") {
      res.set_content(R"({"repositories":["r"]})", "application/json");
      return;
    }
    if (req.path == "/v2/r/tags/list") {
      nlohmann::json names = nlohmann::json::array();
      int n = ++listings;
      // Called without the mutex held, so a hook that blocks here delays this listing alone, and
      // lookups can still be answered and counted meanwhile.
      if (before_listing) before_listing(n);
      for (const auto& [tag, d] : tags) {
        if (!listed || listed(tag, n)) names.push_back(tag);
      }
      for (const auto& [tag, status] : failing) names.push_back(tag);
      res.set_content(nlohmann::json{{"name", "r"}, {"tags", names}}.dump(), "application/json");
      return;
    }
    std::string ref = req.path.substr(req.path.rfind('/') + 1);
    if (req.method == "DELETE") {
      {
        std::lock_guard<std::mutex> lock(mutex);
        most_deleting = std::max(most_deleting, ++deleting);
      }
      // Sleeps with the mutex released; if it were held, a second DELETE could not enter and
      // most_deleting would never pass 1. The 5 ms give overlapping requests time to be seen
      // together.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> lock(mutex);
      --deleting;
      res.status = 202;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Counted for each reference, failed lookups included. A tag in fails_later answers normally
    // at n = 1 and with its status from n = 2 on.
    int n = ++lookups[ref];
    if (n > 1 && fails_later.count(ref)) {
      res.status = fails_later[ref];
      return;
    }
    if (failing.count(ref)) {
      res.status = failing[ref];
      return;
    }
    // With tags a -> A and moved a -> B, the first lookup of a answers A and each later one B, as
    // if someone had pushed in between.
    bool now_moved = n > 1 && moved.count(ref);
    res.set_header("Docker-Content-Digest", now_moved ? moved[ref] : tags.at(ref));
  }

  // The digests of the DELETE requests, in the order the fake recorded them. Deletions may
  // overlap, so a test that expects several compares them sorted or counts them.
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const std::string& r : fake.requests()) {
      if (r.starts_with("DELETE ")) out.push_back(r.substr(r.rfind('/') + 1));
    }
    return out;
  }
};

class PlanGuards : public ::testing::Test {
 protected:
  void SetUp() override { regops::setup_logging("CRITICAL", std::nullopt); }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }

  // Runs one clean-up against the scripted registry. A run with dialogs returns its whole output;
  // a run by the rules is split, with the lines returned and the rest put in summary_.
  std::pair<int, std::string> run(const regops::Dialogs& dialogs,
                                  regops::ClearOptions options = {}) {
    regops::Registry registry{scripted_.fake.url(), &creds_, "", &http_};
    ::testing::internal::CaptureStdout();
    int status = regops::clear_images(registry, dialogs, options);
    std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
    if (!options.rules) return {status, out};
    std::string lines = lines_before_summary(out);
    summary_ = out.substr(lines.size());
    return {status, lines};
  }
  std::string summary_;  // the last run's summary line, by the rules
  // Options for a run on r that chooses tags by these patterns. Without `yes`, the run stops when
  // tags nobody chose would go too.
  static regops::ClearOptions by_rules(Tags patterns, bool yes = false) {
    regops::ClearOptions o{.repositories = {"r"}, .rules = regops::TagRules{patterns, {}, {}}};
    o.yes = yes;
    return o;
  }
  // For runs by the rules, which must get by without asking anything.
  regops::Dialogs no_dialogs{nullptr, nullptr, nullptr, nullptr};
  ScriptedRegistry scripted_;
  regops::Credentials creds_{"corvane", "pw"};
  regops::HttpClient http_;
};

TEST_F(PlanGuards, ATagRePushedAfterTheCheckIsSkippedAndNothingUnshownGoes) {
  // a -> A; b and c -> B; a is re-pushed onto B between the check and its deletion.
  scripted_.tags = {{"a", digest('a')}, {"b", digest('b')}, {"c", digest('b')}};
  // Deleting what a names now would delete B, and with it b and c; deleting A would no longer
  // remove the tag a. So the run skips it.
  scripted_.moved = {{"a", digest('b')}};
  auto [status, out] = run(no_dialogs, by_rules({"a"}));
  EXPECT_EQ(out, "Skipped r:a: it changed after the check\n");
  EXPECT_EQ(status, 1) << "a run by the rules that skipped a tag did not finish";
  EXPECT_TRUE(scripted_.deletes().empty()) << "b and c were never shown";
}

TEST_F(PlanGuards, AChosenTagMovedOntoAnotherChosenImageGoesWithItAndLeavesNoImageBehind) {
  scripted_.tags = {{"a", digest('a')}, {"b", digest('b')}};
  // Here B is chosen as well, through b, so a can go with it. That leaves A without a tag, and it
  // is deleted by digest: three lines of output, but two DELETEs.
  scripted_.moved = {{"a", digest('b')}};
  auto [status, out] = run(no_dialogs, by_rules({"*"}));
  EXPECT_EQ(out, "Successfully deleted r:a (same image as b)\n"
                 "Successfully deleted r@" + digest('a') + " (a named it at the check)\n"
                 "Successfully deleted r:b\n" + space_lines("r"));
  EXPECT_EQ(status, 0);
  std::vector<std::string> deleted = scripted_.deletes();
  // The two DELETEs may reach the registry in either order; the printed lines have a fixed one.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (Tags{digest('a'), digest('b')}));
}

TEST_F(PlanGuards, ATagPushedOntoAChosenImageAfterTheListingIsShownBeforeAnythingGoes) {
  // "promoted" names a's image, but only from the second listing on.
  scripted_.tags = {{"a", digest('a')}, {"promoted", digest('a')}, {"z", digest('c')}};
  // The first listing shows a and z, the second adds promoted. A plan made from the first alone
  // would delete promoted without a word.
  scripted_.listed = [](const std::string& tag, int n) { return tag != "promoted" || n > 1; };
  auto [status, out] = run(no_dialogs, by_rules({"a"}));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Would delete r:a " + digest('a') + "\nWould also delete r:promoted " +
                     digest('a') + "\nTags not chosen would be deleted too; add --yes to go on\n");
  EXPECT_TRUE(scripted_.deletes().empty());

  // Starts the next run at listing 1, with promoted hidden again. The lookup counts may go on,
  // since this test sets neither `moved` nor `fails_later`.
  scripted_.listings = 0;
  regops::ClearOptions keep = by_rules({"a"});
  // The pattern matches promoted, not a. Since both name one image, keeping promoted means keeping
  // a, even though a was chosen.
  keep.rules->keep = {"prom*"};
  auto [kept_status, kept_out] = run(no_dialogs, keep);
  EXPECT_EQ(kept_out, "Kept r:a: r:promoted shares its image\n");
  EXPECT_TRUE(scripted_.deletes().empty()) << "keep wins over a tag pushed during the run";

  scripted_.listings = 0;
  ScriptedDialogs script{"r", Tags{"a"}};
  // Declining ends the run after its last dialog, so the test can look at what was shown while
  // nothing is deleted.
  script.confirm = false;
  auto [dialog_status, dialog_out] = run(script.dialogs());
  ASSERT_EQ(script.shown.size(), 3u) << "no third dialog before the second listing";
  EXPECT_EQ(script.shown[2].choices,
            (regops::ChoiceList{{"promoted (same image as a)", "promoted (same image as a)"}}));
  EXPECT_EQ(dialog_out, "Canceled\n");
  EXPECT_TRUE(scripted_.deletes().empty());
}

TEST_F(PlanGuards, TheLookupsBeforeTheDeletionsGoBesideTheListing) {
  // Where nothing was pushed since the sweep, the check before the DELETEs
  // is one round trip: the planned tags' lookups do not wait for the listing.
  scripted_.tags = {{"a", digest('a')}, {"b", digest('b')}};
  // Atomic because a server thread sets it while the test's own thread reads it after the run.
  std::atomic<bool> beside = false;
  scripted_.before_listing = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Holds back the second listing until the second lookup of a arrives. A client that waited for
    // the listing first would never send it, so the loop gives up after 10 seconds and `beside`
    // stays false.
    while (n == 2 && !beside && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(scripted_.mutex);
        beside = scripted_.lookups["a"] == 2;  // the sweep's, then the check's
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto [status, out] = run(no_dialogs, by_rules({"a"}));
  EXPECT_TRUE(beside) << "the lookups waited for the listing's reply";
  EXPECT_EQ(out, "Successfully deleted r:a\n" + space_lines("r"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(scripted_.deletes(), Tags{digest('a')});
}

TEST_F(PlanGuards, ATagPushedOntoADeletedImageDuringTheDeletionsIsReportedAfterThem) {
  // stable stays on z's image until the deletions, then is gone with a's.
  scripted_.tags = {{"a", digest('a')}, {"stable", digest('c')}};
  // Listings 1 and 2 show stable and the third does not. Its image was not in the plan, so its
  // absence after the deletions is the only sign that it went.
  scripted_.listed = [](const std::string& tag, int n) { return tag != "stable" || n < 3; };
  auto [status, out] = run(no_dialogs, by_rules({"a"}));
  // The garbage-collection line is the run's last before its summary.
  EXPECT_EQ(out, "Successfully deleted r:a\nFrees up to … in r at the next garbage collection\n"
                 "r:stable was deleted too: it was pushed onto a deleted image during the "
                 "run\n" + kSpaceNote);
  EXPECT_EQ(status, 1);
  // Two deleted: a, which was chosen, and stable, which was lost on the way. That loss is also why
  // the status is 1.
  EXPECT_EQ(summary_, "Summary: 2 deleted, 0 kept, 0 failed in 1 repository; up to … to free\n")
      << "the tag that went along during the run counts as deleted";
}

TEST_F(PlanGuards, ACheckThatKeepsFailingEndsTheListAtItsPlace) {
  scripted_.tags = {{"x", digest('1')}, {"y", digest('2')}};
  // The failing tag stands between two good ones in the chosen order: x is deleted, bad ends the
  // list, and y stays although its own check succeeded.
  scripted_.failing = {{"bad", 500}};
  ScriptedDialogs script{"r", Tags{"x", "bad", "y"}};
  auto [status, out] = run(script.dialogs());
  EXPECT_EQ(out, "Successfully deleted r:x\nFailed to check r:bad: 500 Internal Server Error\n" +
                     space_lines("r"));
  EXPECT_EQ(scripted_.deletes(), Tags{digest('1')}) << "nothing at or after bad";
  // Exactly three also means that the deletion step did not look bad up again.
  EXPECT_EQ(scripted_.lookups["bad"], 3) << "the sweep tried it three times";
  EXPECT_EQ(scripted_.lookups["y"], 1) << "no second lookup after the end of the list";
}

TEST_F(PlanGuards, TheLoopsOwnFailedLookupEndsTheListBeforeAnyDeleteAtOrAfterIt) {
  http_.in_flight().fix(8);  // as --max-in-flight 8: never more DELETEs at once
  Tags chosen;
  for (int i = 0; i < 60; ++i) {
    // Two digits keep name order and number order the same: t00 to t59. Each tag gets an image of
    // its own, t00 the digest ending in 01 and t59 the one ending in 3c, so no deletion takes
    // another tag along.
    std::string tag = fmt::format("t{:02}", i);
    scripted_.tags[tag] = "sha256:" + fmt::format("{:064x}", i + 1);
    chosen.push_back(tag);
  }
  // t40 passes the sweep with its first lookup and fails at the second, just before its deletion.
  // The 40 tags t00 to t39 therefore go and the 20 from t40 on stay, even with several requests in
  // flight.
  scripted_.fails_later = {{"t40", 500}};
  ScriptedDialogs script{"r", chosen};
  auto [status, out] = run(script.dialogs());
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += fmt::format("Successfully deleted r:t{:02}\n", i);
  expected += "Failed to check r:t40: 500 Internal Server Error\n";
  EXPECT_EQ(out, expected + space_lines("r")) << "every line in the chosen order, none after t40";
  std::vector<std::string> deleted = scripted_.deletes();
  EXPECT_EQ(deleted.size(), 40u);
  for (int i = 40; i < 60; ++i) {
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), scripted_.tags[chosen[i]]), 0) << i;
  }
  // Both bounds count: at most 8 shows that the limit holds, more than 1 that the order of the
  // lines was not reached by deleting one at a time.
  EXPECT_LE(scripted_.most_deleting, 8);
  EXPECT_GT(scripted_.most_deleting, 1) << "the deletions should overlap";
}

TEST_F(PlanGuards, UnchosenTagsThatCouldNotBeCheckedAreAlwaysShown) {
  scripted_.tags = {{"x", digest('1')}};
  // u was not chosen, and with its lookup failing nobody can tell whether it names x's image and
  // would go with it.
  scripted_.failing = {{"u", 500}};
  ScriptedDialogs script{"r", Tags{"x"}};
  script.confirm = false;
  auto [status, out] = run(script.dialogs());
  EXPECT_EQ(out, "Canceled\n");
  ASSERT_EQ(script.shown.size(), 3u);
  // Such tags are shown as a count, not by name, and they alone are enough to bring up the third
  // dialog.
  EXPECT_EQ(script.shown[2].choices,
            (regops::ChoiceList{{"1 tag could not be checked", "1 tag could not be checked"}}));

  // The same doubt without dialogs: the run prints its plan and stops with status 1.
  auto [rule_status, rule_out] = run(no_dialogs, by_rules({"x"}));
  EXPECT_EQ(rule_status, 1);
  EXPECT_EQ(rule_out, "Would delete r:x " + digest('1') +
                          "\nTags not chosen could not be checked; add --yes to go on\n");
  EXPECT_TRUE(scripted_.deletes().empty());

  // With `yes` the unknown tag is accepted: x is deleted, u is not mentioned, and the status is 0.
  auto [yes_status, yes_out] = run(no_dialogs, by_rules({"x"}, true));
  EXPECT_EQ(yes_status, 0);
  EXPECT_EQ(yes_out, "Successfully deleted r:x\n" + space_lines("r"));
}

}  // namespace
}  // namespace regops_test
