// The registries operators run, each a personality of the in-memory registry
// that answers as that registry's code does: zot, GitLab and Quay past a rate
// limit, distribution with a tag whose manifest is gone, distribution 3's 202
// with errors and 2.8's 500 after the manifest went, Harbor's cascade and its
// refusals, Quay's 404 for what no tag names, GitLab's protected tags and
// missing delete right. On each, the tags reported deleted are the tags the
// registry lost, and text and JSON tell the same story.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
#include "net/in_flight.h"
#include "common/logging.h"
#include "common/sha256.h"
#include "common/text.h"
#include "support/deletion.h"
#include "support/model_registry.h"

namespace regops_test {
namespace {

using nlohmann::json;
using Tags = std::vector<std::string>;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

void refuse(httplib::Response& res, int status, const std::string& code,
            const std::string& message) {
  res.status = status;
  res.set_content(json{{"errors", {{{"code", code}, {"message", message}}}}}.dump(),
                  "application/json");
}

bool is_delete_of(const httplib::Request& req, const std::string& digest) {
  return req.method == "DELETE" && req.path.ends_with("/manifests/" + digest);
}

// One registry, seeded by the test, and one run of regops by the rules.
struct World {
  ModelRegistry model;
  regops::Credentials creds{"corvane", "pw"};

  struct Run {
    int status;
    std::string out;  // sizes hidden
    json summary;     // the JSON summary, or the text one's counts
  };

  Run run(regops::TagRules rules, bool as_json = false, bool dry_run = false,
          Tags repositories = {"r"}, bool untag = false, size_t max_in_flight = 0) {
    regops::HttpClient http;
    if (max_in_flight > 0) http.in_flight().fix(max_in_flight);
    regops::Registry registry{model.url(), &creds, "", &http};
    regops::ClearOptions options{.dry_run = dry_run, .repositories = std::move(repositories),
                                 .rules = std::move(rules), .yes = true, .untag = untag};
    regops::report_as_json(as_json);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
    regops::report_as_json(false);
    json summary;
    std::vector<std::string> lines = split(out);
    if (as_json && !lines.empty()) summary = json::parse(lines.back())["summary"];
    return {status, out + err, summary};
  }
};

// The tags JSON reports gone, against the tags the registry lost; and the
// text run's summary against the JSON run's, on two registries seeded alike.
void expect_one_story(const std::function<void(World&)>& seed, const regops::TagRules& rules,
                      bool untag = false) {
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
  for (const std::string& line : split(j.out)) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("repository")) continue;
    std::string action = record["action"];
    if ((action == "deleted" || action == "dangling-removed" || action == "untagged") &&
        record["tag"].is_string()) {
      EXPECT_TRUE(reported.insert(record["tag"]).second) << "counted twice: " << line;
    }
  }
  EXPECT_EQ(reported, lost) << j.out;
  EXPECT_EQ(t.status, j.status);
  std::string counts = fmt::format("Summary: {} deleted", j.summary.value("deleted", 0));
  if (j.summary.contains("untagged")) counts += fmt::format(", {} untagged", j.summary["untagged"].get<int>());
  counts += fmt::format(", {} kept, {} failed", j.summary["kept"].get<int>(),
                        j.summary["failed"].get<int>());
  EXPECT_THAT(t.out, ::testing::HasSubstr(counts)) << "JSON: " << j.summary.dump();
}

class Registries : public ::testing::Test {
 protected:
  void SetUp() override { regops::setup_logging("CRITICAL", std::nullopt); }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }
};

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
  EXPECT_THAT(split(out).back(), ::testing::StartsWith("Summary: 0 deleted, 0 kept, "));
  for (const char* repo : {"r1", "r2", "r3"}) EXPECT_EQ(model.tags(repo).size(), 1u);
}

// distribution can leave a tag listed whose manifest is gone: it never ends
// the list. Unchosen, it is a warning; chosen, it is removed as a tag alone.
TEST_F(Registries, ADanglingTagNeitherEndsTheListNorStopsTheRun) {
  const std::string nowhere = "sha256:" + std::string(64, 'd');
  auto seed = [&](World& w) {
    w.model.push("r", "old-1");
    w.model.tag("r", "old-2", nowhere);
    w.model.push("r", "v2");
    w.model.push("r", "keep");
  };
  {
    World w;
    seed(w);
    World::Run r = w.run({{"old-1", "v2"}, {}, {}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_before_summary(r.out),
              "r:old-2 is listed but names no manifest (a dangling tag)\n"
              "Successfully deleted r:old-1\nSuccessfully deleted r:v2\n" + space_lines("r"));
    EXPECT_EQ(w.model.tags("r"), (Tags{"keep", "old-2"}));
  }
  {
    World w;
    seed(w);
    World::Run dry = w.run({{"old-*", "v2"}, {}, {}}, false, true);
    EXPECT_EQ(dry.status, 0);
    EXPECT_THAT(dry.out, ::testing::HasSubstr("Would remove dangling tag r:old-2\n"));
    World::Run r = w.run({{"old-*", "v2"}, {}, {}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_before_summary(r.out),
              "Successfully deleted r:old-1\nRemoved dangling tag r:old-2\n"
              "Successfully deleted r:v2\n" + space_lines("r"));
    EXPECT_EQ(w.model.tags("r"), Tags{"keep"});
  }
  expect_one_story(seed, {{"old-*", "v2"}, {}, {}});
}

// distribution 3 answers 202 with `errors` when untagging a deleted manifest
// fails; 2.8's tag walk can answer 500 after the manifest went. Either way
// the image went: it is reported deleted, with what the registry said, and
// the tag it left dangling is named.
TEST_F(Registries, ADeletionCarriedOutHalfwayIsReportedAsItWent) {
  struct Answer {
    int status;
    std::string words;
  };
  for (const Answer& a : {Answer{202, "reported: UNKNOWN failed to untag"},
                          Answer{500, "answered 500: UNKNOWN failed to untag"}}) {
    SCOPED_TRACE(a.status);
    auto seed = [&](World& w) {
      w.model.push("r", "old-1");
      std::string target = w.model.push("r", "old-2");
      w.model.set_answer([&w, target, a](const httplib::Request& req, httplib::Response& res) {
        if (!is_delete_of(req, target)) return false;
        w.model.remove("r", target);
        w.model.tag("r", "old-2", target);  // the untag failed: the tag stays
        refuse(res, a.status, "UNKNOWN", "failed to untag");
        return true;
      });
    };
    World w;
    seed(w);
    World::Run r = w.run({{"old-*"}, {}, {}});
    EXPECT_EQ(r.status, 1);
    std::string said = "Deleted r:old-2, but the registry " + a.words;
    EXPECT_EQ(lines_before_summary(r.out),
              "Successfully deleted r:old-1\n" + said +
                  "\nFrees up to … in r at the next garbage collection\n"
                  "r:old-2 is still listed but names no manifest (a dangling tag)\n" + kSpaceNote);
    EXPECT_THAT(r.out, ::testing::HasSubstr("Summary: 2 deleted, 0 kept, 0 failed"));
    // old-2's image went and its name stays listed: JSON says deleted, with
    // the registry's words, and the summary counts it as text does.
    World j;
    seed(j);
    World::Run records = j.run({{"old-*"}, {}, {}}, true);
    EXPECT_EQ(records.status, 1);
    EXPECT_EQ(records.summary.value("deleted", -1), 2) << records.out;
    EXPECT_THAT(records.out, ::testing::HasSubstr(R"("reason":"the registry )" + a.words));
  }
}

// Harbor deletes an artifact with its untagged index children and its
// accessories; Quay answers 404 for a manifest no live tag names, and
// collects it with its parent. What went with its subject is deleted, once.
TEST_F(Registries, WhatTheRegistryDeletedWithItsSubjectIsReportedDeleted) {
  const std::string kIndexType = "application/vnd.oci.image.index.v1+json";
  const std::string kImage = "application/vnd.oci.image.manifest.v1+json";
  for (const char* registry : {"Harbor", "Quay"}) {
    SCOPED_TRACE(registry);
    auto seed = [&](World& w) {
      w.model.set_referrers_api(true);
      std::string amd = w.model.put("r", "", kImage, R"({"schemaVersion":2,"arch":"amd64"})");
      std::string arm = w.model.put("r", "", kImage, R"({"schemaVersion":2,"arch":"arm64"})");
      json index = {{"schemaVersion", 2},
                    {"mediaType", kIndexType},
                    {"manifests",
                     {{{"digest", amd}, {"mediaType", kImage}, {"size", 1},
                       {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}},
                      {{"digest", arm}, {"mediaType", kImage}, {"size", 1},
                       {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}}}}};
      std::string multi = w.model.put("r", "multi", kIndexType, index.dump());
      std::string v1 = w.model.push("r", "v1");
      json sbom = {{"schemaVersion", 2},
                   {"mediaType", kImage},
                   {"artifactType", "application/spdx+json"},
                   {"config", {{"mediaType", "application/vnd.oci.empty.v1+json"}, {"size", 2},
                               {"digest", regops::sha256_digest("{}")}}},
                   {"layers", json::array()},
                   {"subject", {{"digest", v1}, {"size", 1}}}};
      std::string sbom_digest = w.model.put("r", "", kImage, sbom.dump());
      std::string sig = w.model.put("r", "sha256-" + v1.substr(7) + ".sig", kImage,
                                    R"({"schemaVersion":2,"cosign":"signature"})");
      w.model.push("r", "stays");
      std::map<std::string, Tags> goes_with = {{multi, {amd, arm}}, {v1, {sbom_digest, sig}}};
      bool harbor = std::string(registry) == "Harbor";
      w.model.set_answer([&w, goes_with, harbor](const httplib::Request& req,
                                                   httplib::Response& res) {
        if (req.method != "DELETE") return false;
        std::string digest = req.path.substr(req.path.rfind('/') + 1);
        if (harbor) {
          if (auto it = goes_with.find(digest); it != goes_with.end()) {
            for (const std::string& d : it->second) w.model.remove("r", d);
          }
          return false;
        }
        std::map<std::string, std::string> tags = w.model.tag_digests("r");
        bool named = std::any_of(tags.begin(), tags.end(),
                                 [&](const auto& t) { return t.second == digest; });
        if (named) return false;
        w.model.remove("r", digest);  // collected with what named it
        refuse(res, 404, "MANIFEST_UNKNOWN", "manifest unknown");
        return true;
      });
    };
    World w;
    seed(w);
    World::Run r = w.run({{"multi", "v1"}, {}, {}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Failed")));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("pushed onto a deleted image")));
    EXPECT_EQ(w.model.tags("r"), Tags{"stays"});
    expect_one_story(seed, {{"multi", "v1"}, {}, {}});
  }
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

// distribution 2.8 walks a repository's tags while it deletes a manifest,
// and a tag link a PUT is writing meanwhile breaks the walk (a 500): no
// placeholder PUT goes while a DELETE of the repository is unanswered, nor
// a DELETE while a PUT is.
TEST_F(Registries, NoPlaceholderPutGoesBesideADelete) {
  World w;
  for (const char* tag : {"a1", "a2", "a3"}) w.model.push("r", tag);
  std::string shared = w.model.push("r", "keep");
  for (const char* tag : {"u1", "u2", "u3"}) w.model.tag("r", tag, shared);
  std::mutex m;
  std::map<std::string, int> writing;  // method -> requests inside the registry
  std::vector<std::string> beside;
  w.model.set_answer([&](const httplib::Request& req, httplib::Response&) {
    if (req.method != "PUT" && req.method != "DELETE") return false;
    std::string other = req.method == "PUT" ? "DELETE" : "PUT";
    {
      std::lock_guard<std::mutex> lock(m);
      if (writing[other] > 0) beside.push_back(req.method + " " + req.path);
      ++writing[req.method];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(m);
    --writing[req.method];
    return false;
  });
  World::Run r = w.run({{"a*", "u*"}, {}, {}}, false, false, {"r"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(w.model.tags("r"), Tags{"keep"}) << r.out;
  EXPECT_TRUE(beside.empty()) << ::testing::PrintToString(beside);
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
  std::vector<std::string> lines = split(as_json.out);
  ASSERT_FALSE(lines.empty());
  json record = json::parse(lines.front(), nullptr, false);
  EXPECT_EQ(record.value("action", ""), "failed") << as_json.out;
  EXPECT_EQ(record.value("repository", ""), "lib/*") << as_json.out;
  EXPECT_THAT(record.value("reason", ""), ::testing::HasSubstr("only to administrators"));
  EXPECT_EQ(as_json.summary["failed"], 1) << as_json.out;
  EXPECT_EQ(as_json.summary["repositories"], 0) << as_json.out;
}

// zot answers 404 with an empty body when the tag a page starts after went
// meanwhile: the listing starts again, and keeps each name once.
TEST_F(Registries, AListingThatLosesItsPlaceStartsAgain) {
  World w;
  for (const char* tag : {"a", "b", "c", "d"}) w.model.push("r", tag);
  auto lost = std::make_shared<std::atomic<int>>(0);
  w.model.set_answer([lost](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v2/r/tags/list") return false;
    if (!req.has_param("last")) {
      res.set_header("Link", "</v2/r/tags/list?last=b&n=2>; rel=\"next\"");
      res.set_content(R"({"name":"r","tags":["a","b"]})", "application/json");
    } else if (++*lost == 1) {
      res.status = 404;
    } else {
      res.set_content(R"({"name":"r","tags":["c","d"]})", "application/json");
    }
    return true;
  });
  World::Run r = w.run({{"*"}, {}, {}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("Summary: 4 deleted, 0 kept, 0 failed"));
  EXPECT_TRUE(w.model.tags("r").empty());
}

// Harbor refuses a tag DELETE with 400 UNSUPPORTED and deletes by digest:
// the placeholder's way untags there. Where a digest DELETE then answers 405,
// nothing can be deleted, and the tag never moved.
TEST_F(Registries, UntagFollowsWhatTheRegistryDoesNotItsCode) {
  for (bool digest_deletes : {true, false}) {
    SCOPED_TRACE(digest_deletes);
    World w;
    std::string shared = w.model.push("r", "v2");
    w.model.tag("r", "stable", shared);
    w.model.set_answer([&](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "DELETE") return false;
      bool by_tag = req.path.find("/manifests/sha256:") == std::string::npos;
      if (by_tag) {
        refuse(res, 400, "UNSUPPORTED", "unsupported digest v2: invalid checksum digest format");
        return true;
      }
      if (digest_deletes) return false;
      refuse(res, 405, "UNSUPPORTED", "The operation is unsupported.");
      return true;
    });
    World::Run r = w.run({{"v2"}, {}, {}}, false, false, {"r"}, true);
    if (digest_deletes) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_THAT(r.out, ::testing::HasSubstr("Untagged r:v2\n"));
      EXPECT_EQ(w.model.tag_digests("r"), (std::map<std::string, std::string>{{"stable", shared}}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.out, ::testing::HasSubstr("The registry does not delete manifests (405 "
                                              "UNSUPPORTED): nothing was deleted or untagged\n"));
      EXPECT_EQ(w.model.tag_digests("r"),
                (std::map<std::string, std::string>{{"stable", shared}, {"v2", shared}}));
    }
  }
}

}  // namespace
}  // namespace regops_test
