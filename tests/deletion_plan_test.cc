// The deletion plan: which tags go along with the chosen ones, and the sweep
// that resolves every tag of a repository a few requests at a time.
#include "registry/deletion_plan.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_registry.h"
#include "support/process.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using regops::TagLookup;

const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

TagLookup found(const std::string& digest) { return {200, digest, ""}; }
TagLookup missing() { return {404, std::nullopt, ""}; }

struct PlanCase {
  const char* name;
  Tags chosen;
  std::vector<Tags> along;  // per chosen tag
  Tags unchecked;
  Tags entries;
};

// v1 and latest share A; v2 and stable share B; gone answers 404.
const Tags kAll = {"v1", "latest", "v2", "stable", "solo", "gone"};
const std::vector<TagLookup> kLookups = {found(kDigestA),
                                         found(kDigestA),
                                         found(kDigestB),
                                         found(kDigestB),
                                         found("sha256:" + std::string(64, 'c')),
                                         missing()};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, NamesTheTagsThatGoAlong) {
  const PlanCase& c = GetParam();
  regops::DeletionPlan plan = regops::make_plan("r", kAll, c.chosen, kLookups);
  ASSERT_EQ(plan.deletions.size(), c.chosen.size());
  for (size_t i = 0; i < c.chosen.size(); ++i) {
    EXPECT_EQ(plan.deletions[i].tag, c.chosen[i]);
    EXPECT_EQ(plan.deletions[i].along, c.along[i]) << c.chosen[i];
  }
  EXPECT_EQ(plan.unchecked, c.unchecked);
  EXPECT_EQ(regops::tags_along_entries(plan), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Cases, Plan,
                         ::testing::Values(PlanCase{"OneGoesAlong",
                                                    {"v1"},
                                                    {{"latest"}},
                                                    {"gone"},
                                                    {"latest (same image as v1)",
                                                     "1 tag could not be checked"}},
                                           PlanCase{"NamedUnderTheFirstChosenOnly",
                                                    {"solo", "v2", "v1", "latest"},
                                                    {{}, {"stable"}, {}, {}},
                                                    {"gone"},
                                                    {"stable (same image as v2)",
                                                     "1 tag could not be checked"}},
                                           PlanCase{
                                               "NothingAlongNoEntriesEvenWithUnchecked",
                                               {"solo", "v1", "latest"},
                                               {{}, {}, {}},
                                               {"gone"},
                                               {}},
                                           PlanCase{"AChosenTagThatFailedIsNotUnchecked",
                                                    {"gone", "v2"},
                                                    {{}, {"stable"}},
                                                    {},
                                                    {"stable (same image as v2)"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PlanEntries, SeveralUncheckedAreCounted) {
  regops::DeletionPlan plan =
      regops::make_plan("r", {"a", "b", "x", "y"}, {"a"},
                        {found(kDigestA), found(kDigestA), missing(), missing()});
  EXPECT_EQ(regops::tags_along_entries(plan),
            (Tags{"b (same image as a)", "2 tags could not be checked"}));
  EXPECT_EQ(regops::planned_digests(plan),
            (std::map<std::string, std::string>{{"a", kDigestA}}));
}

TEST(Sweep, ResolvesEveryTagWithAtMostEightInFlight) {
  std::atomic<int> in_flight{0}, most{0}, unlike_the_deletion_loop{0};
  const std::string accept = std::string(regops::kManifestAccept).substr(8);
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Accept") != accept ||
        !req.get_header_value("Authorization").starts_with("Basic ")) {
      ++unlike_the_deletion_loop;
    }
    int now = ++in_flight;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::string tag = req.path.substr(req.path.rfind('/') + 1);
    if (tag == "t7") {
      res.status = 404;
    } else {
      res.set_header("Docker-Content-Digest", tag == "t1" ? kDigestB : kDigestA);
    }
    --in_flight;
  });
  Tags tags;
  for (int i = 0; i < 1000; ++i) tags.push_back(fmt::format("t{}", i));
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry registry{fake.url(), &creds, "", &http};
  size_t last_done = 0;
  auto lookups =
      regops::resolve_digests(registry, "r", tags, [&](size_t done, size_t total) {
        EXPECT_EQ(total, tags.size());
        last_done = done;
        return true;
      });
  ASSERT_TRUE(lookups);
  ASSERT_EQ(lookups->size(), tags.size());
  EXPECT_EQ((*lookups)[1].digest, kDigestB);
  EXPECT_EQ((*lookups)[7].status, 404);
  EXPECT_FALSE((*lookups)[7].digest);
  EXPECT_EQ((*lookups)[999].digest, kDigestA);
  EXPECT_EQ(last_done, tags.size());
  EXPECT_LE(most.load(), 8);
  EXPECT_GT(most.load(), 1) << "the lookups should overlap";
  std::vector<std::string> seen = fake.requests();
  EXPECT_EQ(seen.size(), tags.size());
  EXPECT_EQ(seen[0].substr(0, 5), "HEAD ");
  EXPECT_EQ(unlike_the_deletion_loop.load(), 0) << "same Accept and credentials";
}

TEST(Sweep, CancelledSweepStopsEarly) {
  FakeRegistry fake([&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_header("Docker-Content-Digest", kDigestA);
  });
  Tags tags(200, "t");
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry registry{fake.url(), &creds, "", &http};
  auto lookups = regops::resolve_digests(registry, "r", tags,
                                         [](size_t done, size_t) { return done < 16; });
  EXPECT_FALSE(lookups);
  EXPECT_LT(fake.requests().size(), 40u);
}

TEST(Sweep, AnUnreachableRegistryIsAFailurePerTagNotAThrow) {
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry registry{"http://127.0.0.1:" + std::to_string(free_port()), &creds, "",
                            &http};
  auto lookups = regops::resolve_digests(registry, "r", {"a", "b"}, nullptr);
  ASSERT_TRUE(lookups);
  for (const TagLookup& l : *lookups) {
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.error.find("Request to the registry failed: HEAD"), std::string::npos)
        << l.error;
  }
}

}  // namespace
}  // namespace regops_test
