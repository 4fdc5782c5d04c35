// The referrers of a deleted image (signature bundles, SBOMs and their own
// bundles) go with it, and the space a clean-up frees is said before and
// after: on the real registry, which keeps referrers at fallback tags, and on
// the in-memory one answering the referrers API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "cleanup/image_sizes.h"
#include "cleanup/outcome.h"
#include "common/logging.h"
#include "term/output.h"
#include "support/deletion.h"
#include "support/model_registry.h"
#include "support/registry.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using nlohmann::json;

constexpr const char* kBundle = "application/vnd.dev.sigstore.bundle.v0.3+json";
constexpr const char* kSpdx = "application/spdx+json";
constexpr const char* kOciIndexType = "application/vnd.oci.image.index.v1+json";

regops::ClearOptions rules_for(const std::string& tag, bool dry_run) {
  return {.dry_run = dry_run, .repositories = {"app"},
          .rules = regops::TagRules{{tag}, {}, {}}};
}

// Stdout and the status of a run; with `as_json`, records instead of lines.
std::pair<int, std::string> clear(const regops::Registry& registry,
                                  const regops::ClearOptions& options, bool as_json = false) {
  regops::report_as_json(as_json);
  regops::lines_to_stderr(as_json);
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  regops::report_as_json(false);
  regops::lines_to_stderr(false);
  return {status, out};
}

// What a manifest stores: its own bytes, its config and its layers.
uint64_t stored(const Manifest& m) {
  json body = json::parse(m.body);
  uint64_t bytes = m.body.size();
  if (body.contains("config")) bytes += body["config"]["size"].get<uint64_t>();
  for (const json& layer : body.value("layers", json::array())) bytes += layer["size"].get<uint64_t>();
  return bytes;
}

std::set<std::string> json_lines_of(const std::string& out, const std::string& key) {
  std::set<std::string> values;
  for (const std::string& line : split_lines(out)) {
    json record = json::parse(line);
    if (record.contains(key)) values.insert(record[key].dump());
  }
  return values;
}

// app:v1 with a signature bundle, a 64 KiB SBOM and the SBOM's own bundle,
// all at fallback tags as a client keeps them on distribution 2.x; app:v2
// with a bundle and an SBOM of its own, which must all stay.
class FallbackReferrers : public ::testing::Test {
 protected:
  void SetUp() override {
    regops::setup_logging("CRITICAL", std::nullopt);
    v1_ = seed_.push_image("app", "v1", "v1");
    bundle_ = seed_.attach("app", v1_, kBundle, "bundle of v1");
    sbom_ = seed_.attach("app", v1_, kSpdx, std::string(64 * 1024, 's'));
    sbom_bundle_ = seed_.attach("app", sbom_, kBundle, "bundle of the sbom");
    v2_ = seed_.push_image("app", "v2", "v2");
    kept_bundle_ = seed_.attach("app", v2_, kBundle, "bundle of v2");
    kept_sbom_ = seed_.attach("app", v2_, kSpdx, std::string(4096, 'k'));
  }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }

  long status_of(const std::string& reference) { return seed_.status("app", reference); }
  regops::Registry registry() { return {server_.url(), &creds_, server_.ca_file(), &http_}; }
  std::string fallback_tag(const Manifest& m) { return "sha256-" + m.digest.substr(7); }

  // Everything v1 takes, each blob once; the empty config "{}" that every
  // referrer names stays with v2's.
  uint64_t freed_by_v1() {
    uint64_t bytes = stored(v1_);
    for (const Manifest* m : {&bundle_, &sbom_, &sbom_bundle_}) bytes += stored(*m) - 2;
    return bytes + seed_.referrers_index(v1_.digest).body.size() +
           seed_.referrers_index(sbom_.digest).body.size();
  }

  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  regops::Credentials creds_{"corvane", kPassword};
  Seeder seed_{server_.url(), server_.ca_file(), creds_};
  regops::HttpClient http_;
  Manifest v1_, bundle_, sbom_, sbom_bundle_, v2_, kept_bundle_, kept_sbom_;
};

TEST_F(FallbackReferrers, TheDryRunNamesThemAndTheSpaceTheyFree) {
  auto [status, out] = clear(registry(), rules_for("v1", true));
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines = split_lines(out);
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "Would delete app:v1 " + v1_.digest);
  std::string index1 = seed_.referrers_index(v1_.digest).digest;
  std::string index2 = seed_.referrers_index(sbom_.digest).digest;
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end() - 2),
              ::testing::UnorderedElementsAre(
                  "Would also delete app@" + bundle_.digest + " (" + kBundle + " of v1)",
                  "Would also delete app@" + sbom_.digest + " (" + kSpdx + " of v1)",
                  "Would also delete app@" + sbom_bundle_.digest + " (" + kBundle + " of v1)",
                  "Would also delete app:" + fallback_tag(v1_) + " " + index1 + " (signature of v1)",
                  "Would also delete app:" + fallback_tag(sbom_) + " " + index2 +
                      " (signature of v1)"))
      << out;
  uint64_t bytes = freed_by_v1();
  EXPECT_EQ(lines[lines.size() - 2], "Would free up to " + regops::iec_size(bytes) + " in app");
  EXPECT_EQ(lines.back(), "Summary: 6 would be deleted, 0 kept in 1 repository; up to " +
                              regops::iec_size(bytes) + " to free");

  auto [json_status, records] = clear(registry(), rules_for("v1", true), true);
  EXPECT_EQ(json_status, 0);
  EXPECT_EQ(json_lines_of(records, "artifact_type"),
            (std::set<std::string>{json(kBundle).dump(), json(kSpdx).dump()}));
  EXPECT_EQ(json_lines_of(records, "reason").count("\"referrer\""), 1u) << records;
  json summary = json::parse(split_lines(records).back())["summary"];
  EXPECT_EQ(summary["bytes_to_free"], bytes) << "the bytes no staying manifest uses, exactly";
  EXPECT_EQ(seed_.tags("app").size(), 5u) << "a dry run deletes nothing";
}

TEST_F(FallbackReferrers, TheyGoWithoutYesAndTheCollectorFreesTheirLayers) {
  auto [status, out] = clear(registry(), rules_for("v1", false));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Successfully deleted app@" + sbom_.digest + " (" + kSpdx + " of v1)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Frees up to " + regops::iec_size(freed_by_v1()) +
                     " in app at the next garbage collection\n"),
            std::string::npos)
      << out;
  for (const Manifest* gone : {&v1_, &bundle_, &sbom_, &sbom_bundle_}) {
    EXPECT_EQ(status_of(gone->digest), 404) << gone->body;
  }
  EXPECT_THAT(seed_.tags("app"), ::testing::UnorderedElementsAre("v2", fallback_tag(v2_)))
      << "both fallback tags of what went are gone";
  for (const Manifest* kept : {&v2_, &kept_bundle_, &kept_sbom_}) {
    EXPECT_EQ(status_of(kept->digest), 200) << kept->body;
  }

  server_.garbage_collect();
  EXPECT_FALSE(server_.holds_blob(sha256_digest(std::string(64 * 1024, 's'))));
  EXPECT_FALSE(server_.holds_blob(sha256_digest("bundle of the sbom")));
  EXPECT_TRUE(server_.holds_blob(sha256_digest(std::string(4096, 'k'))));
  EXPECT_TRUE(server_.holds_blob(sha256_digest("{}"))) << "v2's referrers still name it";
}

TEST_F(FallbackReferrers, UntagLeavesThemAndAKeptFallbackTagKeepsThem) {
  seed_.retag("app", "pinned", v1_);
  regops::ClearOptions untag = rules_for("v1", false);
  untag.untag = true;
  auto [status, out] = clear(registry(), untag);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(lines_before_summary(out), "Untagged app:v1\n" + kSpaceNote)
      << "no image went: nothing to free but the placeholder";
  for (const Manifest* stays : {&v1_, &bundle_, &sbom_, &sbom_bundle_}) {
    EXPECT_EQ(status_of(stays->digest), 200);
  }

  // A rule that keeps the fallback tag keeps what it lists.
  regops::ClearOptions keep = rules_for("pinned", false);
  keep.rules->keep = {fallback_tag(v1_)};
  auto [kept_status, kept_out] = clear(registry(), keep);
  EXPECT_EQ(kept_status, 0) << kept_out;
  EXPECT_EQ(status_of(v1_.digest), 404);
  for (const Manifest* stays : {&bundle_, &sbom_}) EXPECT_EQ(status_of(stays->digest), 200);
  EXPECT_EQ(kept_out.find(bundle_.digest), std::string::npos) << kept_out;
}

// v1 with a bundle, an SBOM and the SBOM's bundle; v2 with a bundle of its
// own; no fallback tags: only the API names them.
class ApiReferrers : public ::testing::Test {
 protected:
  void SetUp() override {
    regops::setup_logging("CRITICAL", std::nullopt);
    model_.set_referrers_api(true);
    v1_ = model_.push("app", "v1");
    bundle_ = artifact(v1_, kBundle, "bundle of v1");
    sbom_ = artifact(v1_, kSpdx, "sbom of v1");
    sbom_bundle_ = artifact(sbom_, kBundle, "bundle of the sbom");
    v2_ = model_.push("app", "v2");
    kept_bundle_ = artifact(v2_, kBundle, "bundle of v2");
  }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }

  std::string artifact(const std::string& subject, const std::string& type,
                       const std::string& note) {
    json body = {{"schemaVersion", 2},
                 {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                 {"artifactType", type},
                 {"config",
                  {{"mediaType", "application/vnd.oci.empty.v1+json"},
                   {"size", 2},
                   {"digest", sha256_digest("{}")}}},
                 {"layers", json::array()},
                 {"annotations", {{"note", note}}},
                 {"subject", {{"digest", subject}, {"size", 1}}}};
    return model_.put("app", "", "application/vnd.oci.image.manifest.v1+json", body.dump());
  }
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const std::string& r : model_.requests()) {
      if (r.starts_with("DELETE ")) out.push_back(r.substr(r.rfind('/') + 1));
    }
    return out;
  }

  ModelRegistry model_;
  regops::Credentials creds_{"corvane", "pw"};
  regops::HttpClient http_;
  regops::Registry registry_{model_.url(), &creds_, "", &http_};
  std::string v1_, bundle_, sbom_, sbom_bundle_, v2_, kept_bundle_;
};

TEST_F(ApiReferrers, TheDryRunNamesThemAndTheDeletionSendsExactlyTheirDeletes) {
  auto [dry_status, dry] = clear(registry_, rules_for("v1", true));
  EXPECT_EQ(dry_status, 0) << dry;
  EXPECT_EQ(hide_sizes(dry),
            "Would delete app:v1 " + v1_ + "\n" +
                "Would also delete app@" + bundle_ + " (" + kBundle + " of v1)\n" +
                "Would also delete app@" + sbom_ + " (" + kSpdx + " of v1)\n" +
                "Would also delete app@" + sbom_bundle_ + " (" + kBundle + " of v1)\n" +
                would_free("app") + "Summary: 4 would be deleted, 0 kept in 1 repository; up to … to free\n")
      << "ordered as the API listed them, each after its subject";
  EXPECT_TRUE(deletes().empty());

  auto [status, records] = clear(registry_, rules_for("v1", false), true);
  EXPECT_EQ(status, 0) << records;
  std::vector<std::string> sent = deletes();
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre(v1_, bundle_, sbom_, sbom_bundle_));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], v1_) << "the subject goes first";
  EXPECT_EQ(model_.tags("app"), Tags{"v2"});
  std::vector<std::string> lines = split_lines(records);
  ASSERT_EQ(lines.size(), 5u) << records;
  json sbom = json::parse(lines[2]);
  EXPECT_EQ(sbom["action"], "deleted");
  EXPECT_EQ(sbom["reason"], "referrer");
  EXPECT_EQ(sbom["artifact_type"], kSpdx);
  EXPECT_EQ(sbom["digest"], sbom_);
  EXPECT_TRUE(sbom["tag"].is_null());
  EXPECT_GT(json::parse(lines[4])["summary"]["bytes_to_free"].get<uint64_t>(), 0u);
}

// An artifact type is the registry's text: a line shows it escaped and cut
// at 200 characters, JSON holds it as it came (JSON escapes on its own).
TEST_F(ApiReferrers, AnArtifactTypeIsEscapedInALineAndWholeInJson) {
  const std::string hostile = "ctl\x1b[31m" + std::string(10'000, 't');
  const std::string odd = artifact(v1_, hostile, "odd");
  auto [status, out] = clear(registry_, rules_for("v1", true));
  EXPECT_EQ(status, 0) << out;
  const std::string shown = "ctl\\x1b[31m" + std::string(200 - 11, 't') + "…";
  EXPECT_NE(out.find("Would also delete app@" + odd + " (" + shown + " of v1)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  auto [json_status, records] = clear(registry_, rules_for("v1", true), true);
  EXPECT_EQ(json_status, 0);
  EXPECT_EQ(json_lines_of(records, "artifact_type").count(json(hostile).dump()), 1u) << records;
}

TEST_F(ApiReferrers, EveryPageOfAnAnswerIsRead) {
  model_.set_referrers_api(true, 1);
  auto [status, out] = clear(registry_, rules_for("v1", false));
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(deletes(), ::testing::UnorderedElementsAre(v1_, bundle_, sbom_, sbom_bundle_));
  size_t pages = 0;
  for (const std::string& r : model_.requests()) pages += r.find("/referrers/" + v1_) != std::string::npos;
  EXPECT_EQ(pages, 2u) << "v1's two referrers, one a page";
}

// A clean-up of thousands of images asks about each one's referrers once,
// a batch at a time, and names every referrer once, under its own image.
TEST_F(ApiReferrers, ThousandsOfImagesAreEachAskedAboutOnce) {
  constexpr int kImages = 2'500;
  std::map<std::string, std::string> bundle_of;  // image digest -> its bundle
  for (int i = 0; i < kImages; ++i) {
    std::string image = model_.push("app", fmt::format("many-{}", i));
    bundle_of[image] = artifact(image, kBundle, fmt::format("bundle {}", i));
  }
  auto [status, out] = clear(registry_, rules_for("many-*", true));
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  std::map<std::string, int> named;
  for (const std::string& line : split_lines(out)) {
    if (line.starts_with("Would also delete app@")) ++named[line.substr(22, 71)];
  }
  EXPECT_EQ(named.size(), bundle_of.size());
  for (const auto& [image, bundle] : bundle_of) EXPECT_EQ(named[bundle], 1) << bundle;
  std::map<std::string, int> asked;
  for (const std::string& r : model_.requests()) {
    if (size_t at = r.find("/referrers/"); at != std::string::npos) ++asked[r.substr(at + 11)];
  }
  EXPECT_EQ(asked.size(), bundle_of.size() * 2) << "each image and each bundle";
  for (const auto& [digest, n] : asked) EXPECT_EQ(n, 1) << digest;
}

// A registry's referrers that do not end: a chain that names one new
// referrer in every answer, pages that link on forever or back to themselves,
// and more referrers than a repository holds. v1 goes; its referrers stay,
// with one warning, and the questions stop.
TEST_F(ApiReferrers, ReferrersThatDoNotEndStayAndTheQuestionsStop) {
  struct Case {
    const char* name;
    std::function<bool(const httplib::Request&, httplib::Response&)> answer;
  };
  auto index_of = [](const std::vector<std::string>& digests) {
    json manifests = json::array();
    for (const std::string& d : digests) {
      manifests.push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                           {"digest", d},
                           {"size", 10},
                           {"artifactType", kBundle}});
    }
    return json{{"schemaVersion", 2}, {"mediaType", kOciIndexType}, {"manifests", manifests}}
        .dump();
  };
  auto referrers_of = [](const httplib::Request& req) -> std::optional<std::string> {
    size_t at = req.path.find("/referrers/");
    if (req.method != "GET" || at == std::string::npos) return std::nullopt;
    return req.path.substr(at + 11);
  };
  auto page = [&](const std::string& subject, int n) {
    std::vector<std::string> digests;
    for (int i = 0; i < 100; ++i) {
      digests.push_back(sha256_digest(subject + std::to_string(n) + "." + std::to_string(i)));
    }
    return index_of(digests);
  };
  const Case cases[] = {
      {"a chain", [&](const httplib::Request& req, httplib::Response& res) {
         std::optional<std::string> subject = referrers_of(req);
         if (!subject) return false;
         res.set_content(index_of({sha256_digest(*subject)}), kOciIndexType);
         return true;
       }},
      {"pages without end", [&](const httplib::Request& req, httplib::Response& res) {
         std::optional<std::string> subject = referrers_of(req);
         if (!subject) return false;
         int n = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0;
         res.set_header("Link", fmt::format("<{}?page={}>; rel=\"next\"", req.path, n + 1));
         res.set_content(page(*subject, n), kOciIndexType);
         return true;
       }},
      {"a page that links to itself", [&](const httplib::Request& req, httplib::Response& res) {
         std::optional<std::string> subject = referrers_of(req);
         if (!subject) return false;
         res.set_header("Link", fmt::format("<{}?page=1>; rel=\"next\"", req.path));
         res.set_content(index_of({sha256_digest(*subject)}), kOciIndexType);
         return true;
       }},
      {"10,001 referrers in one answer", [&](const httplib::Request& req, httplib::Response& res) {
         std::optional<std::string> subject = referrers_of(req);
         if (!subject) return false;
         std::vector<std::string> digests;
         for (int i = 0; i <= 10'000; ++i) digests.push_back(sha256_digest(std::to_string(i)));
         res.set_content(index_of(digests), kOciIndexType);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.set_answer(c.answer);
    model_.push("app", "v1");  // seeded anew after each case's deletion
    size_t from = model_.requests().size();
    auto [status, out] = clear(registry_, rules_for("v1", false), true);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines = split_lines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    json deleted = json::parse(lines[0]);
    EXPECT_EQ(deleted["action"], "deleted");
    EXPECT_EQ(deleted["tag"], "v1");
    EXPECT_EQ(json::parse(lines[1])["summary"]["deleted"], 1);
    std::vector<std::string> sent = model_.requests();
    sent.erase(sent.begin(), sent.begin() + from);
    size_t asked = 0;
    std::vector<std::string> deleted_digests;
    for (const std::string& r : sent) {
      asked += r.find("/referrers/") != std::string::npos;
      if (r.starts_with("DELETE ")) deleted_digests.push_back(r.substr(r.rfind('/') + 1));
    }
    EXPECT_EQ(deleted_digests, (Tags{v1_})) << "no referrer of the chain goes";
    EXPECT_LE(asked, 150u);
    model_.set_answer(nullptr);
  }
}

TEST_F(ApiReferrers, TheWarningNamesTheImageWhoseReferrersDoNotEnd) {
  model_.set_answer([](const httplib::Request& req, httplib::Response& res) {
    size_t at = req.path.find("/referrers/");
    if (req.method != "GET" || at == std::string::npos) return false;
    json entry = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                  {"digest", sha256_digest(req.path.substr(at + 11))},
                  {"size", 10}};
    res.set_content(json{{"schemaVersion", 2}, {"manifests", {entry}}}.dump(), kOciIndexType);
    return true;
  });
  auto [status, out] = clear(registry_, rules_for("v1", true));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(hide_sizes(out), "The referrers of app@" + v1_ + " do not end: they stay\n" +
                                 "Would delete app:v1 " + v1_ + "\n" + would_free("app") +
                                 "Summary: 1 would be deleted, 0 kept in 1 repository; up to … "
                                 "to free\n");
}

// Over many repositories side by side, the first referrers question is held
// until every repository has reached its own (or a second passed): one
// question tells every turn whether the registry answers, and where it does,
// each deleted image is still asked about once.
TEST(ReferrersQuestion, OneRepositorysFirstQuestionAnswersEveryTurn) {
  constexpr int kRepositories = 6;
  regops::setup_logging("CRITICAL", std::nullopt);
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "the registry answers the referrers API" : "it answers 404");
    ModelRegistry model;
    model.set_referrers_api(served);
    std::set<std::string> images;
    for (int r = 0; r < kRepositories; ++r) {
      images.insert(model.push(fmt::format("r{}", r), "v1"));
    }
    std::mutex mutex;
    std::condition_variable asked;
    int questions = 0;
    model.set_answer([&](const httplib::Request& req, httplib::Response&) {
      if (req.path.find("/referrers/") == std::string::npos) return false;
      std::unique_lock<std::mutex> lock(mutex);
      if (++questions == 1) {
        auto all_asked = [&] { return questions == kRepositories; };
        asked.wait_for(lock, std::chrono::seconds(1), all_asked);
      } else {
        asked.notify_all();
      }
      return false;
    });
    regops::Credentials creds{"corvane", "pw"};
    regops::HttpClient http;
    regops::ClearOptions options{.dry_run = true, .repositories = {"r*"},
                                 .rules = regops::TagRules{{"v1"}, {}, {}}};
    auto [status, out] = clear({model.url(), &creds, "", &http}, options);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(fmt::format("Summary: {} would be deleted", kRepositories)),
              std::string::npos)
        << out;
    std::vector<std::string> subjects;
    for (const std::string& r : model.requests()) {
      if (size_t at = r.find("/referrers/"); at != std::string::npos) {
        subjects.push_back(r.substr(at + 11));
      }
    }
    if (!served) {
      EXPECT_EQ(subjects.size(), 1u) << "asked again after the registry answered 404";
    } else {
      EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()), images);
      EXPECT_EQ(subjects.size(), images.size()) << "an image was asked about twice";
    }
  }
  regops::setup_logging("INFO", std::nullopt);
}

// The plan alone, from a sweep: v1 is A, v2 is B; A's fallback index F lists
// R1 (an index of its own over E) and R2; B's lists R2 too.
TEST(ReferrerPlan, WhatStaysHoldsItsReferrers) {
  auto d = [](char c) { return "sha256:" + std::string(64, c); };
  auto found = [&](char c) { return regops::TagLookup{200, d(c), "", ""}; };
  auto sweep = [&](bool pinned) {
    regops::Sweep s;
    s.lookups = {found('a'), found('b'), found('f'), found('g')};
    if (pinned) s.lookups.push_back(found('1'));
    s.graph.children[d('f')] = {{d('1'), kOciIndexType, "unknown", "application/example"},
                                {d('2'), "", "unknown", kBundle}};
    s.graph.children[d('g')] = {{d('2'), "", "unknown", kBundle}};
    s.graph.children[d('1')] = {{d('e'), "", "unknown", ""}};
    return s;
  };
  Tags tags = {"v1", "v2", "sha256-" + std::string(64, 'a'), "sha256-" + std::string(64, 'b')};
  regops::DeletionPlan plan = regops::make_plan("r", tags, {"v1"}, sweep(false));
  std::vector<std::string> referrers;
  for (const regops::Referrer& r : plan.deletions[0].details().referrers) {
    referrers.push_back(r.digest + " " + r.artifact_type + " of " + r.subject);
  }
  EXPECT_EQ(referrers, (Tags{d('1') + " application/example of " + d('a'),
                             d('e') + " referrer of " + d('1')}))
      << "R2 is B's referrer too; E goes as an entry of R1";
  ASSERT_EQ(plan.deletions[0].details().signatures.size(), 1u);
  EXPECT_EQ(plan.deletions[0].details().signatures[0].tag, tags[2]) << "A's fallback tag goes";

  tags.push_back("pin");
  plan = regops::make_plan("r", tags, {"v1"}, sweep(true));
  EXPECT_TRUE(plan.deletions[0].details().referrers.empty()) << "a staying tag holds R1, and R1 holds E";
}

// A fallback index can list a signature of another image: it goes only
// with its own subject.
TEST(ReferrerPlan, AReferrerGoesOnlyWithItsOwnSubject) {
  auto d = [](char c) { return "sha256:" + std::string(64, c); };
  auto found = [&](char c) { return regops::TagLookup{200, d(c), "", ""}; };
  regops::Sweep s;
  s.lookups = {found('a'), found('b'), found('f')};
  s.graph.children[d('f')] = {{d('1'), "", "unknown", kBundle}, {d('2'), "", "unknown", kBundle}};
  auto signature_of = [&](char subject) {
    return json{{"schemaVersion", 2}, {"artifactType", kBundle}, {"layers", json::array()},
                {"subject", {{"digest", d(subject)}, {"size", 1}}}}
        .dump();
  };
  regops::add_manifest(s.sizes, d('1'), signature_of('a'));
  regops::add_manifest(s.sizes, d('2'), signature_of('b'));
  Tags tags = {"v1", "keep", "sha256-" + std::string(64, 'a')};
  regops::DeletionPlan plan = regops::make_plan("r", tags, {"v1"}, std::move(s), {"keep"});
  ASSERT_EQ(plan.deletions[0].details().referrers.size(), 1u);
  EXPECT_EQ(plan.deletions[0].details().referrers[0].digest, d('1')) << "keep's signature stays";
}

// A fallback index whose referrers are indexes nested without end, or that
// lists more referrers than a repository holds: the image goes, its
// referrers stay; at the bounds themselves, all of them go.
TEST(ReferrerPlan, ReferrersPastTheBoundsStayAndNothingRecursesWithThem) {
  auto d = [](size_t n) { return "sha256:" + fmt::format("{:064x}", n); };
  const std::string a = d(0xa), fallback = d(0xf);
  struct Case {
    const char* name;
    size_t depth;  // nested index referrers, each listing the next
    size_t width;  // flat referrers the fallback index lists
    bool endless;
  };
  const Case cases[] = {
      {"64 levels", 64, 0, false},
      {"65 levels", 65, 0, true},
      {"100,000 levels", 100'000, 0, true},
      {"10,000 referrers", 0, 10'000, false},
      {"100,000 referrers", 0, 100'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    regops::Sweep s;
    s.lookups = {{200, a, "", ""}, {200, fallback, "", ""}};
    std::vector<regops::ChildImage>& listed = s.graph.children[fallback];
    for (size_t i = 0; i < c.width; ++i) listed.push_back({d(0x100000 + i), "", "unknown", kBundle});
    if (c.depth > 0) listed.push_back({d(0x100000), kOciIndexType, "unknown", kBundle});
    for (size_t level = 1; level < c.depth; ++level) {
      s.graph.children[d(0x100000 + level - 1)] = {
          {d(0x100000 + level), level + 1 < c.depth ? kOciIndexType : "", "unknown", kBundle}};
    }
    Tags tags = {"v1", "sha256-" + a.substr(7)};
    regops::DeletionPlan plan = regops::make_plan("r", tags, {"v1"}, std::move(s));
    ASSERT_EQ(plan.deletions[0].fate, regops::Fate::kDelete);
    if (c.endless) {
      EXPECT_EQ(plan.endless_referrers, (Tags{a}));
      EXPECT_TRUE(plan.deletions[0].details().referrers.empty());
    } else {
      EXPECT_TRUE(plan.endless_referrers.empty());
      EXPECT_EQ(plan.deletions[0].details().referrers.size(), std::max(c.depth, c.width));
    }
    EXPECT_EQ(plan.deletions[0].details().signatures.size(), 1u) << "the fallback tag goes with v1";
  }
}

}  // namespace
}  // namespace regops_test
