// Several repositories' turns in one loop: each repository's next step goes
// before the reads of the repositories after it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cleanup/clear_images.h"
#include "common/logging.h"
#include "support/model_registry.h"

namespace regops_test {
namespace {

// Over many repositories, a repository's next step goes before the reads of
// the repositories after it, and so does the referrers question every turn
// waits for. One request at a time, a dry run and a deletion each send every
// repository's requests together (its listing, its reads, and for the
// deletion the check's listing and lookup, its DELETE, its last listing),
// and the question follows the first repository's read. Served in the order
// they came, every repository would be listed first, and the question would
// wait behind them all.
TEST(TurnOrder, OneAtATimeEachRepositorysStepsGoBeforeTheReadsOfThoseAfterIt) {
  constexpr int kRepositories = 20;
  regops::setup_logging("CRITICAL", std::nullopt);
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "deletion");
    ModelRegistry model;
    for (int r = 0; r < kRepositories; ++r) model.push(fmt::format("r{}", r), "v1");
    regops::Credentials creds{"corvane", "pw"};
    regops::HttpClient http;
    http.in_flight().fix(1);
    regops::ClearOptions options{.dry_run = dry_run, .repositories = {"r*"},
                                 .rules = regops::TagRules{{"v1"}, {}, {}}};
    ::testing::internal::CaptureStdout();
    int status = regops::clear_images({model.url(), &creds, "", &http},
                                      {nullptr, nullptr, nullptr, nullptr}, options);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << out;
    // The repository of each request after the catalog, in the order they came.
    std::vector<std::string> repos;
    for (const std::string& r : model.requests()) {
      size_t from = r.find(" /v2/") + 5, to = r.find('/', from);
      if (r.find("/referrers/") != std::string::npos) {
        EXPECT_EQ(repos.size(), 2u) << "the question waited behind other repositories' reads";
      } else if (r.find("/tags/list") != std::string::npos ||
                 r.find("/manifests/") != std::string::npos) {
        repos.push_back(r.substr(from, to - from));
      }
    }
    ASSERT_EQ(repos.size(), (dry_run ? 2u : 6u) * kRepositories);
    std::set<std::string> left;  // repositories whose requests ended
    for (size_t i = 1; i < repos.size(); ++i) {
      EXPECT_FALSE(left.count(repos[i])) << repos[i] << " after another repository's";
      if (repos[i] != repos[i - 1]) left.insert(repos[i - 1]);
    }
    EXPECT_EQ(left.size(), kRepositories - 1u);
  }
  regops::setup_logging("INFO", std::nullopt);
}

}  // namespace
}  // namespace regops_test
