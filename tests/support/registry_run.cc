/*
 * Runs clear_images in-process against an in-memory registry and checks its reports against what
 * that registry really lost. A run captures both output streams and, for JSON, picks out the
 * summary. The comparison uses two worlds seeded alike, since a run changes its registry and the
 * text and JSON runs must start from the same state.
 */
#include "support/registry_run.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
#include "common/logging.h"
#include "support/deletion.h"
#include "support/process.h"

namespace regops_test {

using nlohmann::json;
using Tags = std::vector<std::string>;

// The inner braces make "errors" an array holding one object; with one level fewer it would become
// a plain object.
void refuse(httplib::Response& res, int status, const std::string& code,
            const std::string& message) {
  res.status = status;
  res.set_content(json{{"errors", {{{"code", code}, {"message", message}}}}}.dump(),
                  "application/json");
}

// Matches by the end of the path, so the repository does not matter. A delete by tag does not
// match a digest.
bool is_delete_of(const httplib::Request& req, const std::string& digest) {
  return req.method == "DELETE" && req.path.ends_with("/manifests/" + digest);
}

World::Run World::run(regops::TagRules rules, bool as_json, bool dry_run,
                      std::vector<std::string> repositories, bool untag,
                      size_t max_in_flight) {
  regops::HttpClient http;
  if (max_in_flight > 0) http.in_flight().fix(max_in_flight);
  regops::Registry registry{model.url(), &creds, "", &http};
  regops::ClearOptions options{.dry_run = dry_run, .repositories = std::move(repositories),
                               .rules = std::move(rules), .yes = true, .untag = untag};
  // The output mode outlives the call, so it is set back after the run, or later tests would
  // inherit it.
  regops::report_as_json(as_json);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
  regops::report_as_json(false);
  json summary;
  std::vector<std::string> lines = split_lines(out);
  // The summary is the last record on stdout. It stays null for a text run or one that printed
  // nothing.
  if (as_json && !lines.empty()) summary = json::parse(lines.back())["summary"];
  return {status, out + err, summary};
}

void expect_one_story(const std::function<void(World&)>& seed, const regops::TagRules& rules,
                      bool untag) {
  World text, as_json;
  seed(text);
  seed(as_json);
  Tags before = as_json.model.tags("r");
  World::Run t = text.run(rules, false, false, {"r"}, untag);
  World::Run j = as_json.run(rules, true, false, {"r"}, untag);
  Tags after = as_json.model.tags("r");
  std::set<std::string> lost;
  for (const std::string& tag : before) {
    if (std::find(after.begin(), after.end(), tag) == after.end()) lost.insert(tag);
  }
  std::set<std::string> reported;
  // The run's output ends with its stderr, so lines that are not JSON are expected: parsing
  // without exceptions lets them be skipped, as is the summary, which names no repository.
  for (const std::string& line : split_lines(j.out)) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("repository")) continue;
    std::string action = record["action"];
    // A record can lack a tag name, so only string tags are compared.
    if ((action == "deleted" || action == "dangling-removed" || action == "untagged") &&
        record["tag"].is_string()) {
      EXPECT_TRUE(reported.insert(record["tag"]).second) << "counted twice: " << line;
    }
  }
  EXPECT_EQ(reported, lost) << j.out;
  EXPECT_EQ(t.status, j.status);
  // Two deleted, one kept and none failed gives "Summary: 2 deleted, 1 kept, 0 failed"; the
  // untagged count appears only if the JSON has it.
  std::string counts = fmt::format("Summary: {} deleted", j.summary.value("deleted", 0));
  if (j.summary.contains("untagged")) counts += fmt::format(", {} untagged", j.summary["untagged"].get<int>());
  counts += fmt::format(", {} kept, {} failed", j.summary["kept"].get<int>(),
                        j.summary["failed"].get<int>());
  EXPECT_THAT(t.out, ::testing::HasSubstr(counts)) << "JSON: " << j.summary.dump();
}

void Registries::SetUp() { regops::setup_logging("CRITICAL", std::nullopt); }
void Registries::TearDown() { regops::setup_logging("INFO", std::nullopt); }

}  // namespace regops_test
