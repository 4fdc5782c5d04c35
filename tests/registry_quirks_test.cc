// Registries that are not quite distribution: one that leaves out
// Docker-Content-Digest, and one that keeps its blobs in object storage and
// redirects blob GETs there.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/sha256.h"
#include "common/url.h"
#include "cleanup/clear_images.h"
#include "support/deletion.h"
#include "support/fake_registry.h"

namespace regops_test {
namespace {

using nlohmann::json;
const char* kImageType = "application/vnd.oci.image.manifest.v1+json";

// nlohmann's default object type sorts its keys, so equal input gives equal bytes and one digest.
// A different config digest changes the bytes, which gives each image its own manifest digest.
std::string image_manifest(const std::string& config_digest) {
  return json{{"schemaVersion", 2},
              {"mediaType", kImageType},
              {"config", {{"digest", config_digest}, {"size", 2}}},
              {"layers", json::array()}}
      .dump();
}

// Runs the cleanup by rules on repository "r" and returns its exit status with the output before
// the summary. The four dialogs are null, so a rules run must get by without asking anything.
std::pair<int, std::string> run_rules(const std::string& url, regops::TagRules rules) {
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::ClearOptions options{.repositories = {"r"}, .rules = std::move(rules)};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images({url, &creds, "", &http}, {nullptr, nullptr, nullptr, nullptr},
                                    options);
  return {status, lines_before_summary(hide_sizes(::testing::internal::GetCapturedStdout()))};
}

void list_tags(httplib::Response& res, const std::vector<std::string>& tags) {
  res.set_content(json{{"name", "r"}, {"tags", tags}}.dump(), "application/json");
}

class Quirks : public ::testing::Test {
 protected:
  // Log output below CRITICAL is held back while these tests provoke failures. TearDown restores
  // INFO for whatever runs next in the same process.
  void SetUp() override { regops::setup_logging("CRITICAL", std::nullopt); }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }
};

TEST_F(Quirks, WithoutDockerContentDigestTheManifestBytesAreHashed) {
  // The same bytes are served under both types, so the content type alone decides whether they may
  // be hashed as a manifest.
  for (const std::string& type : {std::string(kImageType), std::string("application/json")}) {
    const std::string body = image_manifest("sha256:" + std::string(64, 'c'));
    FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v2/r/tags/list") return list_tags(res, {"a"});
      if (req.method == "DELETE") {
        res.status = 202;
        return;
      }
      // A HEAD reply carries no body, so the client needs a GET to have bytes to hash.
      res.set_content(body, type);  // no Docker-Content-Digest, HEAD or GET
    });
    auto [status, out] = run_rules(fake.url(), {{"a"}, {}, {}});
    std::vector<std::string> deletes;
    for (const std::string& r : fake.requests()) {
      if (r.starts_with("DELETE")) deletes.push_back(r);
    }
    if (type == kImageType) {
      EXPECT_EQ(out, "Successfully deleted r:a\n" + space_lines("r"));
      // The expected digest comes from the exact bytes served. Parsing and writing the JSON again
      // before hashing could give another value, and the DELETE would name the wrong manifest.
      EXPECT_EQ(deletes, std::vector<std::string>{"DELETE /v2/r/manifests/" +
                                                  regops::sha256_digest(body)});
    } else {
      EXPECT_EQ(out, "Digest not found in response headers\n") << "not a manifest type";
      EXPECT_TRUE(deletes.empty());
    }
  }
}

TEST_F(Quirks, APlatformImageStaysWhenItsListCouldNotBeDeleted) {
  const std::string child = "sha256:" + std::string(64, 'c');
  const std::string list =
      json{{"schemaVersion", 2},
           {"mediaType", "application/vnd.oci.image.index.v1+json"},
           {"manifests", {{{"digest", child}, {"mediaType", kImageType},
                           {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}}}}}
          .dump();
  const std::string list_digest = regops::sha256_digest(list);
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/r/tags/list") return list_tags(res, {"1.0"});
    if (req.method == "DELETE") {
      // Only the list refuses deletion. A DELETE for the child would get 202 and be recorded, so
      // the loop at the end would see it.
      res.status = req.path.ends_with(list_digest) ? 500 : 202;
      return;
    }
    res.set_content(list, "application/vnd.oci.image.index.v1+json");
  });
  auto [status, out] = run_rules(fake.url(), {{"1.0"}, {}, {}});
  EXPECT_EQ(status, 1);
  // The failed list is the only thing reported, and the exit status is 1. The space before the
  // line break is the gap left by the empty body.
  EXPECT_EQ(out, "Failed to delete r:1.0: 500 \n");
  for (const std::string& r : fake.requests()) {
    EXPECT_NE(r, "DELETE /v2/r/manifests/" + child) << "the list that stays still uses it";
  }
}

TEST_F(Quirks, KeepLastFollowsConfigBlobsIntoObjectStorageWithoutCredentials) {
  std::mutex m;
  std::vector<std::string> store_auth;
  // The store is created before the registry because the registry's handler builds its redirects
  // from store.url(). The lock is there because handlers run on server threads.
  FakeRegistry store([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(m);
      store_auth.push_back(req.get_header_value("Authorization"));
    }
    // The path ends in the config digest, without the query, so sixty-four 1s mark the older
    // image. The config lambda below must keep giving '1' to "old".
    bool old = req.path.ends_with(std::string(64, '1'));
    res.set_content(json{{"created", old ? "2024-01-01T00:00:00Z" : "2025-01-01T00:00:00Z"}}.dump(),
                    "application/octet-stream");
  });
  auto config = [](const std::string& tag) {
    return "sha256:" + std::string(64, tag == "old" ? '1' : '2');
  };
  FakeRegistry registry([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/r/tags/list") return list_tags(res, {"old", "new"});
    // The last path segment is a tag for manifest requests and a digest for blob requests:
    // /v2/r/manifests/old gives "old", whose config digest is made of 1s.
    std::string ref = req.path.substr(req.path.rfind('/') + 1);
    if (req.path.find("/blobs/") != std::string::npos) {
      res.status = 307;
      res.set_header("Location", store.url() + "/bucket/" + ref + "?X-Amz-Signature=abc");
      return;
    }
    if (req.method == "DELETE") {
      res.status = 202;
      return;
    }
    std::string body = image_manifest(config(ref));
    res.set_header("Docker-Content-Digest", regops::sha256_digest(body));
    res.set_content(body, kImageType);
  });
  // Every tag matches and one is kept. By the created dates, 2025 outranks 2024, so "new" stays
  // and "old" goes, although "old" is listed first.
  auto [status, out] = run_rules(registry.url(), {{"*"}, {}, 1});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Successfully deleted r:old\n" + space_lines("r"));
  // One config fetch per tag must reach the store. Without this count, the loop below would pass
  // on an empty list.
  ASSERT_EQ(store_auth.size(), 2u);
  // get_header_value gives an empty string when the header is absent, so this shows that the user
  // name and password given to the registry weren't passed on.
  for (const std::string& auth : store_auth) EXPECT_EQ(auth, "") << "credentials left the registry";
}

TEST_F(Quirks, ARedirectToClearTextFromAnHttpsRegistryIsNotFollowed) {
  // nullopt means don't follow. A change from https to http is refused, and so is a target with a
  // user part. A bare path is joined to the registry's own scheme, host and port, and there plain
  // http is allowed because the registry already uses it.
  EXPECT_EQ(regops::redirect_target("https://r.example/v2/r/blobs/x", "http://s3.example/b"),
            std::nullopt);
  EXPECT_EQ(regops::redirect_target("https://r.example/v2/r/blobs/x", "https://s3.example/b?s=1"),
            "https://s3.example/b?s=1");
  EXPECT_EQ(regops::redirect_target("http://127.0.0.1:5000/v2/r/blobs/x", "/store/b"),
            "http://127.0.0.1:5000/store/b");
  EXPECT_EQ(regops::redirect_target("https://r.example/v2/r/blobs/x", "https://u@s3.example/b"),
            std::nullopt);
}

}  // namespace
}  // namespace regops_test
