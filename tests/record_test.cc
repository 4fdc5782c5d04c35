// The record of a run under faults: whatever ends the deletions, every
// DELETE the registry carried out is reported, and what did not go is not
// called deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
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
  std::pair<int, std::string> run(regops::TagRules rules, bool as_json) {
    regops::HttpClient http;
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

}  // namespace
}  // namespace regops_test
