// The referrers of a deleted image, on the in-memory registry answering the
// referrers API: they go with it and no more, a registry's text in them is
// shown safely, every page of an answer is read, thousands of images are
// each asked about once, answers that do not end are cut short, and over many
// repositories one first question tells every turn whether the API answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "support/deletion.h"
#include "support/model_registry.h"
#include "support/referrers.h"
#include "support/registry.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using nlohmann::json;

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
    return model_.attach("app", subject, type, note);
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

}  // namespace
}  // namespace regops_test
