// What the registries operators run refuse, each a personality of the
// in-memory registry: zot, GitLab and Quay past a rate limit, in every phase
// and past the last try; a registry that refuses everything; each refusal an
// operator can act on, in words (an immutable or protected tag, a manifest a
// list still uses, a user without the delete right); and Harbor's and
// GitLab's catalog, listed to administrators only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "common/logging.h"
#include "support/deletion.h"
#include "support/model_registry.h"
#include "support/process.h"
#include "support/registry_run.h"

namespace regops_test {
namespace {

using nlohmann::json;
using Tags = std::vector<std::string>;

// zot, GitLab and Quay answer 429 past their rate limit, with and without
// Retry-After: each request so refused goes again, whatever its phase.
TEST_F(Registries, ARateLimitIsRiddenOutInEveryPhase) {
  struct Phase {
    const char* name;
    std::function<bool(const httplib::Request&)> which;
  };
  const Phase phases[] = {
      {"the check's lookup", [](const auto& r) { return r.method == "HEAD" && r.path.ends_with("/old-3"); }},
      {"a DELETE", [](const auto& r) { return r.method == "DELETE"; }},
      {"the referrers question", [](const auto& r) { return r.path.find("/referrers/") != std::string::npos; }},
      {"the listing", [](const auto& r) { return r.path.ends_with("/tags/list"); }},
  };
  for (const Phase& phase : phases) {
    for (const char* retry_after : {"", "1"}) {
      SCOPED_TRACE(fmt::format("{}, Retry-After '{}'", phase.name, retry_after));
      std::shared_ptr<std::atomic<int>> refused;
      std::string sbom;
      auto seed = [&](World& w) {
        std::string old1 = w.model.push("r", "old-1");
        for (int i = 2; i <= 5; ++i) w.model.push("r", fmt::format("old-{}", i));
        w.model.push("r", "v2");
        w.model.set_referrers_api(true);
        json body = {{"schemaVersion", 2},
                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"artifactType", "application/spdx+json"},
                     {"layers", json::array()},
                     {"subject", {{"digest", old1}, {"size", 1}}}};
        sbom = w.model.put("r", "", "application/vnd.oci.image.manifest.v1+json", body.dump());
        refused = std::make_shared<std::atomic<int>>(0);
        w.model.set_answer([&phase, retry_after, refused](const httplib::Request& req,
                                                          httplib::Response& res) {
          // Refused once, then the registry has room again.
          if (!phase.which(req) || ++*refused > 1) return false;
          res.status = 429;
          res.set_content("too many requests", "text/plain");
          if (*retry_after) res.set_header("Retry-After", retry_after);
          return true;
        });
      };
      World w;
      seed(w);
      World::Run r = w.run({{"old-*"}, {}, {}});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(w.model.tags("r"), Tags{"v2"}) << r.out;
      EXPECT_THAT(r.out, ::testing::HasSubstr("Summary: 6 deleted, 0 kept, 0 failed"));
      EXPECT_EQ(w.model.manifest("r", sbom), "") << "the referrer stayed: " << r.out;
      EXPECT_GE(refused->load(), 1) << "the phase was never refused";
      if (*retry_after) expect_one_story(seed, {{"old-*"}, {}, {}});
    }
  }
}

// A refusal that stays past the last try is that tag's failure, in words,
// counted alike in text and JSON; the tags before it went.
TEST_F(Registries, ARateLimitThatStaysIsAFailureNamingItsTag) {
  auto seed = [](World& w) {
    for (int i = 1; i <= 3; ++i) w.model.push("r", fmt::format("old-{}", i));
    w.model.set_answer([](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "HEAD" || !req.path.ends_with("/old-2")) return false;
      res.status = 429;
      res.set_header("Retry-After", "0");
      return true;
    });
  };
  World w;
  seed(w);
  World::Run r = w.run({{"old-*"}, {}, {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_before_summary(r.out),
            "Successfully deleted r:old-1\nFailed to check r:old-2: 429 Too Many Requests\n" +
                space_lines("r"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("Summary: 1 deleted, 0 kept, 1 failed"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("| ERROR |")));
  expect_one_story(seed, {{"old-*"}, {}, {}});
}

// A registry that refuses every request for a minute: the run stops with a
// line that says so and the summary, instead of waiting out every request's
// retries (here the minute is 2 s).
TEST_F(Registries, ARegistryThatRefusesEverythingStopsTheRun) {
  ModelRegistry model;
  for (const char* repo : {"r1", "r2", "r3"}) model.push(repo, "old");
  model.set_answer([](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "1");
    return true;
  });
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry registry{model.url(), &creds, "", &http};
  registry.refusing_stop = std::chrono::seconds(2);
  regops::ClearOptions options{.repositories = {"r1", "r2", "r3"},
                               .rules = regops::TagRules{{"*"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, ::testing::HasSubstr(": The registry refuses every request (429): stopped\n"));
  EXPECT_THAT(split_lines(out).back(), ::testing::StartsWith("Summary: 0 deleted, 0 kept, "));
  for (const char* repo : {"r1", "r2", "r3"}) EXPECT_EQ(model.tags(repo).size(), 1u);
}

// Each refusal an operator can act on is said in words; a 401 that protects
// a tag is not a want of a token; a user without the right is told once,
// and no other DELETE of the repository goes only to be refused.
TEST_F(Registries, RefusalsAreSaidInWords) {
  struct Refusal {
    int status;
    const char* code;
    const char* message;
    const char* line;  // {digest} for the image's digest
  };
  const Refusal cases[] = {
      {412, "PRECONDITION", "the tag pinned configured as immutable, cannot be deleted",
       "Cannot delete r:old-1: the registry protects this tag (PRECONDITION: the tag pinned "
       "configured as immutable, cannot be deleted)"},
      {409, "TAG_IMMUTABLE", "tag is immutable",
       "Cannot delete r:old-1: the registry protects this tag (TAG_IMMUTABLE: tag is immutable)"},
      {401, "PROTECTED_TAG", "protected",
       "Cannot delete r:old-1: the registry protects this tag (PROTECTED_TAG: protected)"},
      {409, "MANIFEST_REFERENCED", "referenced",
       "Cannot delete r@{digest}: a manifest list still uses it (MANIFEST_REFERENCED)"},
      {412, "VIOLATE_FOREIGN_KEY_CONSTRAINT", "in use",
       "Cannot delete r@{digest}: a manifest list still uses it (VIOLATE_FOREIGN_KEY_CONSTRAINT)"},
      {405, "DENIED", "manifest in use",
       "Cannot delete r@{digest}: a manifest list still uses it (DENIED)"},
      {403, "DENIED", "requested access to the resource is denied",
       "corvane may not delete in r: the registry's token service did not grant it"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.code);
    World w;
    std::string digest = w.model.push("r", "old-1");
    w.model.push("r", "old-2");
    bool no_right = c.status == 403;
    // Enough tags that most DELETEs would go after the refusal came.
    for (int i = 3; no_right && i <= 30; ++i) w.model.push("r", fmt::format("old-{:02}", i));
    w.model.set_answer([&](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "DELETE" || (!no_right && !is_delete_of(req, digest))) return false;
      refuse(res, c.status, c.code, c.message);
      // GitLab's 401 carries a challenge; no token is fetched for it.
      if (c.status == 401) res.set_header("WWW-Authenticate", "Bearer realm=\"" + w.model.url() + "/token\",service=\"r\"");
      return true;
    });
    World::Run r = w.run({{"old-*"}, {}, {}}, false, false, {"r"}, false, 2);
    EXPECT_EQ(r.status, 1);
    std::string line = c.line;
    if (size_t at = line.find("{digest}"); at != std::string::npos) line.replace(at, 8, digest);
    std::string expected = line + "\n";
    if (!no_right) expected += "Successfully deleted r:old-2\n" + space_lines("r");
    EXPECT_EQ(lines_before_summary(r.out), expected);
    int deletes = 0;
    for (const std::string& req : w.model.requests()) {
      EXPECT_FALSE(req.starts_with("GET /token")) << "a protected tag fetched a token";
      deletes += req.starts_with("DELETE ");
    }
    if (no_right) {
      EXPECT_LE(deletes, 2) << "DELETEs went after the registry said the user may not delete";
    } else {
      EXPECT_EQ(deletes, 2) << "a refusal was sent again";
    }
  }
}

// Harbor and GitLab list every repository only to administrators; exact
// names never need the catalog.
TEST_F(Registries, TheCatalogForAdministratorsOnlySaysToNameTheRepository) {
  World w;
  w.model.push("lib/app", "old");
  w.model.set_answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/") {
      res.set_content("{}", "application/json");
      return true;
    }
    if (req.path != "/v2/_catalog") return false;
    refuse(res, 401, "UNAUTHORIZED", "unauthorized to list catalog");
    return true;
  });
  World::Run r = w.run({{"old"}, {}, {}}, false, false, {"lib/*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr(
                         "The registry lists its repositories only to administrators (401): name "
                         "each repository with --repository NAME"));
  World::Run named = w.run({{"old"}, {}, {}}, false, false, {"lib/app"});
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_TRUE(w.model.tags("lib/app").empty());
  // In JSON the pattern the catalog was needed for is a failed listing of its
  // own, counted, and the summary names no repository reached.
  World::Run as_json = w.run({{"old"}, {}, {}}, true, true, {"lib/*"});
  EXPECT_EQ(as_json.status, 1);
  std::vector<std::string> lines = split_lines(as_json.out);
  ASSERT_FALSE(lines.empty());
  json record = json::parse(lines.front(), nullptr, false);
  EXPECT_EQ(record.value("action", ""), "failed") << as_json.out;
  EXPECT_EQ(record.value("repository", ""), "lib/*") << as_json.out;
  EXPECT_THAT(record.value("reason", ""), ::testing::HasSubstr("only to administrators"));
  EXPECT_EQ(as_json.summary["failed"], 1) << as_json.out;
  EXPECT_EQ(as_json.summary["repositories"], 0) << as_json.out;
}

}  // namespace
}  // namespace regops_test
