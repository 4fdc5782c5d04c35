// The record of a run under faults: whatever ends the deletions, every
// DELETE the registry carried out is reported, and what did not go is not
// called deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/check_again.h"
#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
#include "common/interrupt.h"
#include "common/logging.h"
#include "support/deletion.h"
#include "support/model_registry.h"
#include "support/process.h"

namespace regops_test {
namespace {

using nlohmann::json;

class Record : public ::testing::Test {
 protected:
  void SetUp() override { regops::setup_logging("CRITICAL", std::nullopt); }
  void TearDown() override {
    regops::report_as_json(false);
    regops::setup_logging("INFO", std::nullopt);
  }
  // A run by the rules over "r"; its records with --output json.
  std::pair<int, std::string> run(regops::TagRules rules, bool as_json, long bound_s = 0,
                                  long grace_s = 0) {
    regops::HttpClient http;
    if (bound_s > 0) http.request_bound_s = bound_s;
    if (grace_s > 0) http.interrupt_grace_s = grace_s;
    regops::Registry registry{model_.url(), &creds_, "", &http};
    regops::ClearOptions options{.repositories = {"r"}, .rules = std::move(rules), .yes = true};
    regops::report_as_json(as_json);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, ::testing::internal::GetCapturedStdout() + err};
  }
  ModelRegistry model_;
  regops::Credentials creds_{"corvane", "pw"};
};

// The registry asks for a token in the middle of the DELETEs and its token
// service cannot give one: the DELETEs it carried out are each reported, the
// ones it refused are failures of their own, and the run ends with its
// summary, not an exception.
TEST_F(Record, ATokenThatCannotBeHadIsAFailureOfTheRequestsThatNeededIt) {
  for (int i = 0; i < 20; ++i) model_.push("r", fmt::format("t{:02}", i));
  auto deletes = std::make_shared<std::atomic<int>>(0);
  model_.set_answer([deletes](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "DELETE" || ++*deletes < 6) return false;
    // From the sixth on, a token is wanted, from a service nothing answers for.
    res.status = 401;
    res.set_header("WWW-Authenticate",
                   R"(Bearer realm="https://127.0.0.1:1/token",service="r",scope="repository:r:delete")");
    return true;
  });
  auto [status, out] = run({{"t*"}, {}, {}}, true);
  EXPECT_EQ(status, 1) << out;
  std::set<std::string> reported_deleted, failed;
  json summary;
  for (const std::string& line : split_lines(out)) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    if (record.contains("summary")) summary = record["summary"];
    if (!record.contains("action")) continue;
    if (record["action"] == "deleted") reported_deleted.insert(record["tag"]);
    if (record["action"] == "failed") {
      failed.insert(record["tag"]);
      EXPECT_THAT(record["reason"].get<std::string>(), ::testing::HasSubstr("no token for it: "));
    }
  }
  std::set<std::string> lost;
  std::vector<std::string> left = model_.tags("r");
  for (int i = 0; i < 20; ++i) {
    std::string tag = fmt::format("t{:02}", i);
    if (std::find(left.begin(), left.end(), tag) == left.end()) lost.insert(tag);
  }
  EXPECT_EQ(reported_deleted, lost);
  EXPECT_EQ(lost.size(), 5u);
  EXPECT_EQ(failed.size(), 15u) << out;
  EXPECT_EQ(summary.value("deleted", -1), 5) << out;
  EXPECT_EQ(summary.value("failed", -1), 15) << out;
}

// A DELETE whose answer is lost, or that answers 404 where the check had
// just found the manifest (libcurl sent it again on a new connection after
// the first one dropped), is looked up: a 404 there means it went.
TEST_F(Record, ADeleteWhoseAnswerIsLostIsLookedUpNotGuessed) {
  struct Case {
    const char* name;
    bool carried_out;
    bool answers;  // false: no reply within the request's bound
    const char* line;
    int status;
  };
  const Case cases[] = {
      {"404 after it went", true, true, "Successfully deleted r:t0\n", 0},
      {"no reply after it went", true, false, "Successfully deleted r:t0\n", 0},
      {"404 while it stays", false, true,
       "Failed to delete r:t0: 404 {\"errors\":[{\"code\":\"MANIFEST_UNKNOWN\",\"message\":\"x\"}]}\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.push("r", "t0");
    std::string digest = model_.tag_digests("r").at("t0");
    model_.set_answer([&](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "DELETE") return false;
      if (c.carried_out) model_.remove("r", digest);
      if (!c.answers) std::this_thread::sleep_for(std::chrono::seconds(3));
      res.status = 404;
      res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"x"}]})", "application/json");
      return true;
    });
    auto [status, out] = run({{"t0"}, {}, {}}, false, 2);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_TRUE(out.starts_with(c.line)) << out;
    EXPECT_EQ(model_.tags("r").empty(), c.carried_out);
    model_.set_answer(nullptr);
    model_.remove("r", digest);
  }
}

// The run is stopped as the DELETE arrives, and its answer is lost: within
// the grace a lookup tells what it did; past the grace, or with the lookup
// unanswered too, the tag may be deleted, and is not counted as left.
TEST_F(Record, ADeleteUnansweredAtAStopIsLookedUpWithinTheGrace) {
  struct Case {
    const char* name;
    bool carried_out;
    int delete_s, lookup_s;  // how long each answer takes
    long bound_s, grace_s;
    const char* line;
  };
  const char* maybe = "r:t0 may be deleted: the run was stopped before the registry answered\n";
  const Case cases[] = {
      {"went, its answer lost", true, 3, 0, 1, 10, "Successfully deleted r:t0\n"},
      {"stayed, its answer lost", false, 3, 0, 1, 10, "Failed to delete r:t0: "},
      {"went, unanswered past the grace", true, 4, 0, 10, 1, maybe},
      {"went, its lookup unanswered past the grace", true, 4, 5, 2, 3, maybe},
      {"went, its lookup unanswered too", true, 3, 3, 1, 10,
       "r:t0 may be deleted: its DELETE had no answer (The registry did not finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.push("r", "t0");
    std::string digest = model_.tag_digests("r").at("t0");
    model_.set_answer([&](const httplib::Request& req, httplib::Response&) {
      if (req.method == "HEAD" && regops::interrupted()) {
        std::this_thread::sleep_for(std::chrono::seconds(c.lookup_s));
      }
      if (req.method != "DELETE") return false;
      if (c.carried_out) model_.remove("r", digest);
      regops::note_interruption(SIGTERM);
      std::this_thread::sleep_for(std::chrono::seconds(c.delete_s));
      return false;
    });
    regops::InterruptWatch watch;
    auto [status, out] = run({{"t0"}, {}, {}}, false, c.bound_s, c.grace_s);
    EXPECT_EQ(status, 128 + SIGTERM) << out;
    EXPECT_TRUE(out.starts_with(c.line)) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("Interrupted: 0 chosen tags were not deleted\n"));
    bool may_be = std::string(c.line).find("may be deleted") != std::string::npos;
    EXPECT_EQ(out.find(", 1 may be deleted in 1 repository") != std::string::npos, may_be) << out;
    EXPECT_EQ(model_.tags("r").empty(), c.carried_out);
    model_.set_answer(nullptr);
    model_.remove("r", digest);
  }
}

// A chosen tag moved onto an image that stays when the first DELETE
// arrives: its old image goes, but the tag stays, and the last listing says
// so instead of leaving it called deleted.
TEST_F(Record, AChosenTagMovedAfterTheCheckIsNotCalledDeleted) {
  for (const char* tag : {"old1", "old2", "old3"}) model_.push("r", tag);
  std::string stable = model_.push("r", "stable");
  auto moved = std::make_shared<std::atomic<bool>>(false);
  model_.set_answer([this, stable, moved](const httplib::Request& req, httplib::Response&) {
    if (req.method == "DELETE" && !moved->exchange(true)) model_.tag("r", "old3", stable);
    return false;
  });
  auto [status, out] = run({{"old*"}, {}, {}}, true);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(model_.tag_digests("r").at("old3"), stable);
  json summary, moved_record;
  for (const std::string& line : split_lines(out)) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    if (record.contains("summary")) summary = record["summary"];
    if (record.value("action", "") == "moved") moved_record = record;
  }
  EXPECT_EQ(moved_record.value("tag", ""), "old3") << out;
  EXPECT_EQ(summary.value("deleted", -1), 2) << "old3 stays, and is not counted deleted";
  auto [text_status, text] = [&] {
    model_.push("r", "old4");
    model_.set_answer([this, stable](const httplib::Request& req, httplib::Response&) {
      if (req.method == "DELETE") model_.tag("r", "old4", stable);
      return false;
    });
    return run({{"old4"}, {}, {}}, false);
  }();
  EXPECT_EQ(text_status, 1);
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "r:old4 was moved to another image during the run: it stays\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("Summary: 0 deleted, 0 kept, 0 failed"));
}

// A rollback re-points a kept tag at a chosen image while the sweep grows
// old (reading ahead, a dialog left open): the check before the DELETEs
// looks every tag up again, and the image stays with the kept tag.
TEST_F(Record, AKeptTagMovedOntoAChosenImageBeforeTheCheckKeepsIt) {
  std::string old1 = model_.push("r", "old1");
  model_.push("r", "old2");
  model_.push("r", "keep-me");
  const std::vector<std::string> all = {"keep-me", "old1", "old2"};
  regops::HttpClient http;
  regops::Registry registry{model_.url(), &creds_, "", &http};
  std::optional<regops::Sweep> sweep = regops::resolve_digests(registry, "r", all, nullptr);
  ASSERT_TRUE(sweep);
  regops::DeletionPlan plan =
      regops::make_plan("r", all, {"old1", "old2"}, std::move(*sweep), {"keep-me"});
  plan.looked_up_at -= regops::kLookupsStaleAfter + std::chrono::seconds(1);
  model_.tag("r", "keep-me", old1);
  regops::LoopHooks hooks{[](regops::DeletionPlan&) { return false; },
                          [](const std::string& tag) { return tag == "keep-me"; }, nullptr};
  ::testing::internal::CaptureStdout();
  regops::LoopResult result = regops::delete_image_tag(registry, plan, hooks);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(model_.tag_digests("r"),
            (std::map<std::string, std::string>{{"keep-me", old1}, {"old1", old1}}))
      << out;
  EXPECT_TRUE(result.agreed);
  EXPECT_THAT(out, ::testing::HasSubstr("Successfully deleted r:old2\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("keep-me was deleted")));
}

}  // namespace
}  // namespace regops_test
