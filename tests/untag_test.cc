// Untagging: the chosen tags removed alone, on the real registry (which
// deletes manifests by digest only, so a placeholder is pushed and deleted)
// and on a scripted registry that deletes tags; a user who may not push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
#include "common/logging.h"
#include "term/output.h"
#include "registry/untag.h"
#include "support/deletion.h"
#include "support/fake_registry.h"
#include "support/model_registry.h"
#include "support/registry.h"
#include "support/regops.h"
#include "support/vault.h"
#include "standins/token_service.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using nlohmann::json;

// Runs clear_images with untag rules and compares its exit status and printed lines with what the
// registry then holds and which requests it received. untag_rules builds the options and clear
// captures one run; the tests differ in the registry behind them: a RegistryServer with its
// storage on disk, a ModelRegistry whose answers a test can override, and a fake that removes tags
// directly. An image shared by pr-1 and v1 is the central case, because deleting its manifest by
// digest would take v1 too. The log level and the JSON and stderr switches outlive a test, so
// whoever sets them must put them back.
regops::ClearOptions untag_rules(Tags patterns, bool dry_run = false) {
  return {.dry_run = dry_run, .repositories = {"app"},
          .rules = regops::TagRules{std::move(patterns), {}, {}}, .untag = true};
}

// Captures stdout around a single call, since googletest allows only one stdout capture at a time.
// Sizes are masked by hide_sizes, which is why the expected texts carry "…" where a size would
// stand. The registry object stays with the caller, who can read untag_way from it after the run.
std::pair<int, std::string> clear(const regops::Registry& registry,
                                  const regops::ClearOptions& options) {
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
  return {status, hide_sizes(::testing::internal::GetCapturedStdout())};
}

// app: pr-1 and v1 share image A, pr-2 is the only tag of B, main is C.
class Untag : public ::testing::Test {
 protected:
  // The retag needs the manifest that the first push returned, so it comes after it. With v1 on
  // a_, pr-1 can only be untagged, while pr-2 can be deleted together with b_.
  void SetUp() override {
    regops::setup_logging("CRITICAL", std::nullopt);
    a_ = seed_.push_image("app", "pr-1", "a");
    seed_.retag("app", "v1", a_);
    b_ = seed_.push_image("app", "pr-2", "b");
    c_ = seed_.push_image("app", "main", "c");
  }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }

  // The status of a GET, with the digest the registry names.
  std::pair<long, std::string> get(const std::string& path) {
    regops::HttpRequest req;
    req.url = server_.url() + "/v2/app/" + path;
    req.ca_file = server_.ca_file();
    req.auth = &creds_;
    // A registry picks the manifest format by the Accept header, so without it the digest could
    // belong to another form of the image.
    req.headers = {regops::kManifestAccept};
    regops::HttpResponse r = http_.perform(req, "the test registry");
    // A missing header becomes an empty digest, so a comparison with a real digest fails as an
    // ordinary check.
    return {r.status, r.header("docker-content-digest").value_or("")};
  }
  // Whether the image pulls: its manifest by tag, its config and its layers.
  void expect_pulls(const std::string& tag, const Manifest& m) {
    // Status and digest are compared together: a tag moved to another manifest would still answer
    // 200, but with the wrong digest.
    EXPECT_EQ(get("manifests/" + tag), std::pair(200L, m.digest)) << tag;
    // The blob list comes from the manifest recorded at the push and not from the response, so the
    // blobs asked for are the ones the image had at the start.
    json body = json::parse(m.body);
    EXPECT_EQ(get("blobs/" + body["config"]["digest"].get<std::string>()).first, 200) << tag;
    for (const json& layer : body["layers"]) {
      EXPECT_EQ(get("blobs/" + layer["digest"].get<std::string>()).first, 200) << tag;
    }
  }
  // How many blobs of the storage hold these bytes: manifests are blobs too.
  size_t blobs_holding(const std::string& text) {
    size_t n = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(
             scratch_.path() + "/data/docker/registry/v2/blobs")) {
      // The registry keeps the bytes of a blob in a file named data inside a directory named after
      // the digest; other entries are passed over.
      if (f.path().filename() != "data") continue;
      // The comparison adds 0 or 1, so a file counts once however often the text occurs in it.
      n += read_file(f.path()).find(text) != std::string::npos;
    }
    return n;
  }

  // Members are built in this order and destroyed in reverse. The server needs the scratch path,
  // the seeder needs the server's address, and registry_ holds pointers to creds_ and http_, so
  // those must stand before it.
  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  regops::Credentials creds_{"corvane", kPassword};
  Seeder seed_{server_.url(), server_.ca_file(), creds_};
  regops::HttpClient http_;
  regops::Registry registry_{server_.url(), &creds_, server_.ca_file(), &http_};
  Manifest a_, b_, c_;
};

// The dry run goes first on the same registry object; the real run finding both tags again shows
// that it changed nothing. pr-1 shares its image and is untagged, pr-2 is alone on its image and
// is deleted with it.
TEST_F(Untag, TheChosenTagsGoAndWhatAnotherTagUsesStaysThroughGarbageCollection) {
  auto [dry_status, dry] = clear(registry_, untag_rules({"pr-*"}, true));
  EXPECT_EQ(dry_status, 0);
  // v1 and main match no pattern and are not counted as kept, hence 1 deleted, 1 untagged and 0
  // kept.
  EXPECT_EQ(dry, "Would untag app:pr-1\nWould delete app:pr-2 " + b_.digest + "\n" +
                     would_free("app") + "Summary: 1 would be deleted, 1 would be untagged, 0 kept in 1 repository; up to … to free\n");

  auto [status, out] = clear(registry_, untag_rules({"pr-*"}));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(lines_before_summary(out),
            "Untagged app:pr-1\nSuccessfully deleted app:pr-2\n" + space_lines("app"));
  EXPECT_TRUE(out.ends_with("Summary: 1 deleted, 1 untagged, 0 kept, 0 failed in 1 repository; up to … to free\n"))
      << out;
  // DELETE of a tag is no way here, so the run must have moved pr-1 to a placeholder and deleted
  // that by its digest, leaving image A to v1.
  EXPECT_EQ(*registry_.untag_way, regops::UntagWay::kPlaceholder);
  EXPECT_THAT(seed_.tags("app"), ::testing::UnorderedElementsAre("v1", "main"));
  EXPECT_EQ(get("manifests/pr-1").first, 404);
  EXPECT_EQ(get("manifests/" + b_.digest).first, 404) << "the last tag's image went";
  expect_pulls("v1", a_);
  expect_pulls("main", c_);

  // Garbage collection removes blobs that no manifest refers to. It would take A's layers if
  // untagging had deleted A's manifest, and it must take the placeholder's empty config and
  // manifest, which nothing names any more.
  server_.garbage_collect();
  EXPECT_FALSE(server_.holds_blob(regops::kEmptyConfigDigest));
  EXPECT_EQ(blobs_holding("regops placeholder"), 0u);
  // After the restart the answers cannot come from what the old process held in memory, so the
  // pulls prove what is on disk.
  server_.restart();
  expect_pulls("v1", a_);
  expect_pulls("main", c_);
}

// Moving a tag to a placeholder takes a push, so a token without that right has to stop the run
// before pr-1 changes. pr-1 is chosen because v1 shares its image and a delete by digest is ruled
// out.
TEST_F(Untag, AUserWhoMayNotPushIsToldAndNothingGoes) {
  TokenService tokens(scratch_.path(), "corvane", kPassword);
  tokens.withheld = {"push"};
  // The token service must exist first, since the registry is started with its realm and signing
  // certificate.
  server_.restart_with_token_auth(tokens.realm(), tokens.signing_cert());
  auto [status, out] = clear(registry_, untag_rules({"pr-1"}));
  EXPECT_EQ(status, 1);
  EXPECT_THAT(lines_before_summary(out),
              ::testing::StartsWith(
                  "Cannot untag app:pr-1: the registry removes tags only with their image, and "
                  "corvane may not push to app: 401 "))
      << out;
  // Two line breaks are the refusal and the summary; a third would mean that something else was
  // reported.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  // The registry is started again before seed_ and get, which sign in with creds_, look at what is
  // left.
  server_.restart();
  EXPECT_THAT(seed_.tags("app"), ::testing::UnorderedElementsAre("pr-1", "v1", "pr-2", "main"));
  expect_pulls("pr-1", a_);
}

// Covers both kinds of removal on a registry started with deletes off: pr-1 shares its image with
// v1, and pr-2 to pr-5 each have their own. The text run gives one line for all five tags, the
// JSON run names each of them.
TEST(UntagDeletesOff, ARegistryThatDeletesNothingGetsNoPlaceholder) {
  regops::setup_logging("CRITICAL", std::nullopt);
  Scratch scratch;
  RegistryServer server(scratch.path(), {.deletes = false, .password = kPassword});
  regops::Credentials creds{"corvane", kPassword};
  Seeder seed(server.url(), server.ca_file(), creds);
  Manifest a = seed.push_image("app", "pr-1", "a");
  seed.retag("app", "v1", a);
  // Tags alone on their images would go by digest: the registry refuses
  // those as it refuses the untag, and says it once.
  for (int i = 2; i <= 5; ++i) seed.push_image("app", fmt::format("pr-{}", i), fmt::format("{}", i));
  regops::HttpClient http;
  regops::Registry registry{server.url(), &creds, server.ca_file(), &http};
  auto [status, out] = clear(registry, untag_rules({"pr-*"}));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines_before_summary(out),
            "The registry does not delete manifests (405 UNSUPPORTED): nothing was deleted or "
            "untagged\n")
      << out;
  regops::report_as_json(true);
  auto [json_status, records] = clear(registry, untag_rules({"pr-*"}));
  // The switch and the log level go back before the records are parsed, because a parse that
  // throws would end the test and leave them set for later ones.
  regops::report_as_json(false);
  regops::setup_logging("INFO", std::nullopt);
  EXPECT_EQ(json_status, 1);
  std::set<std::string> named;
  for (const std::string& line : split_lines(records)) {
    nlohmann::json record = nlohmann::json::parse(line);
    // Lines without an action, such as the summary, describe no tag and have no "tag" to read.
    if (!record.contains("action")) continue;
    EXPECT_TRUE(record["action"] == "failed" || record["action"] == "not-reached") << line;
    named.insert(record["tag"].get<std::string>());
  }
  // The set ignores order and repeats, so this proves that each chosen tag has a record and that
  // v1, which matches no pattern, has none.
  EXPECT_EQ(named, (std::set<std::string>{"pr-1", "pr-2", "pr-3", "pr-4", "pr-5"})) << records;
  EXPECT_EQ(out.find("garbage collection"), std::string::npos) << out;
  EXPECT_EQ(*registry.untag_way, regops::UntagWay::kNone);
  for (const std::string& line : split_lines(read_file(scratch.file("registry.log")))) {
    EXPECT_EQ(line.find("\"PUT /v2/app/manifests/"), std::string::npos) << "nothing pushed";
  }
  EXPECT_THAT(seed.tags("app"),
              ::testing::UnorderedElementsAre("pr-1", "v1", "pr-2", "pr-3", "pr-4", "pr-5"));
}

// app: pr-1 and v1 share an image, so that pr-1 is untagged by a placeholder.
class UntagPlaceholderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    regops::setup_logging("CRITICAL", std::nullopt);
    image_ = model_.push("app", "pr-1");
    model_.tag("app", "v1", image_);
  }
  // Resets the switches even for tests that never set them, so a test can turn them on and end at
  // any point.
  void TearDown() override {
    regops::report_as_json(false);
    regops::lines_to_stderr(false);
    regops::setup_logging("INFO", std::nullopt);
  }
  // The placeholder's DELETE by digest fails (the first one, which only
  // proves the way, answers); so may the manifest's PUT back at the tag.
  void fail_placeholder_delete(bool and_the_way_back) {
    // The handler is copied when it is stored, and a by-value capture cannot be changed inside it.
    // The shared pointer gives all copies one count.
    auto digest_deletes = std::make_shared<int>(0);
    model_.set_answer([=](const httplib::Request& req, httplib::Response& res) {
      // The count rises only when the first two conditions hold, so other requests do not disturb
      // it. The first DELETE by digest makes it 1 and passes on to the model; the second makes it
      // 2 and gets the 500.
      if (req.method == "DELETE" && req.path.find("/manifests/sha256:") != std::string::npos &&
          ++*digest_deletes > 1) {
        res.status = 500;
        res.set_content("storage unavailable", "text/plain");
        return true;
      }
      // The placeholder and the returning image are both PUT at pr-1. Only the placeholder's body
      // holds the marker text, so its push goes through and the image's push fails.
      if (and_the_way_back && req.method == "PUT" && req.path == "/v2/app/manifests/pr-1" &&
          req.body.find("regops placeholder") == std::string::npos) {
        res.status = 500;
        return true;
      }
      return false;
    });
  }
  // Builds a new Registry for the run, so no earlier finding about how to untag is carried in and
  // the proving DELETE is sent first.
  std::pair<int, std::string> run() {
    regops::Registry registry{model_.url(), &creds_, "", &http_};
    return clear(registry, untag_rules({"pr-1"}));
  }

  ModelRegistry model_;
  std::string image_;
  regops::Credentials creds_{"corvane", "pw"};
  regops::HttpClient http_;
};

// The placeholder is already at pr-1 when its DELETE gets the 500, so the run must push the old
// manifest back. Both tags naming image_ at the end show that it did.
TEST_F(UntagPlaceholderFaults, AFailedPlaceholderDeleteLeavesTheTagOnItsImage) {
  fail_placeholder_delete(false);
  auto [status, out] = run();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines_before_summary(out),
            "Failed to untag app:pr-1: 500 storage unavailable (pr-1 names its image again)\n");
  EXPECT_EQ(model_.tag_digests("app"),
            (std::map<std::string, std::string>{{"pr-1", image_}, {"v1", image_}}));
}

TEST_F(UntagPlaceholderFaults, OnlyWhenNothingPutsItBackIsTheTagLeftOnThePlaceholder) {
  fail_placeholder_delete(true);
  regops::report_as_json(true);
  regops::lines_to_stderr(true);
  auto [status, out] = run();
  EXPECT_EQ(status, 1);
  // The first captured line has to be the failed tag's record; any plain text before it on stdout
  // would break the parse.
  json record = json::parse(split_lines(out).at(0));
  // The placeholder's digest is not known beforehand, so it is read from the model and then looked
  // for in the record, which must give both the lost image and what pr-1 names now.
  std::string placeholder = model_.tag_digests("app").at("pr-1");
  EXPECT_NE(placeholder, image_);
  EXPECT_EQ(record["action"], "failed") << out;
  EXPECT_EQ(record["digest"], image_) << out;
  EXPECT_EQ(record["placeholder"], placeholder) << out;
  EXPECT_THAT(record["reason"].get<std::string>(),
              ::testing::EndsWith("(pr-1 now names the placeholder " + placeholder + ")"));
}

TEST_F(UntagPlaceholderFaults, NoTagIsTouchedWhenAPlaceholderCannotBeDeletedByDigest) {
  model_.set_answer([](const httplib::Request& req, httplib::Response& res) {
    // Refuses DELETEs by digest from the first one on, so the trial that comes before any tag is
    // moved already fails. Returning false leaves other requests to the model.
    if (req.method != "DELETE" || req.path.find("/manifests/sha256:") == std::string::npos) {
      return false;
    }
    res.status = 403;
    res.set_content(R"({"errors":[{"code":"DENIED","message":"no deletes here"}]})",
                    "application/json");
    return true;
  });
  auto [status, out] = run();
  EXPECT_EQ(status, 1);
  EXPECT_THAT(lines_before_summary(out),
              ::testing::AllOf(::testing::StartsWith("Failed to untag app:pr-1: 403 "),
                               ::testing::HasSubstr("no deletes here"),
                               ::testing::EndsWith("(deleting a placeholder by its digest)\n")))
      << out;
  // The final digest alone could hide a move that was undone, so the request list is searched too.
  for (const std::string& r : model_.requests()) {
    EXPECT_NE(r, "PUT /v2/app/manifests/pr-1") << "pr-1 was moved";
  }
  EXPECT_EQ(model_.tag_digests("app").at("pr-1"), image_);
}

// A registry that deletes tags: DELETE of a tag answers 202, and the tag is
// gone. Image A has pr-1 and v1, B only pr-2.
struct TagDeletingRegistry {
  // The handler runs on the fake server's threads and both reads and erases tags, hence the lock
  // for each request.
  std::mutex mutex;
  std::map<std::string, std::string> tags = {
      {"pr-1", "sha256:" + std::string(64, 'a')},
      {"v1", "sha256:" + std::string(64, 'a')},
      {"pr-2", "sha256:" + std::string(64, 'b')}};
  // Declared last, so the map and the mutex exist before the first request and outlive the server.
  // The handler keeps a pointer to this object, which therefore must stay where it is.
  FakeRegistry fake{[this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    if (req.path == "/v2/app/tags/list") {
      json names = json::array();
      for (const auto& [tag, digest] : tags) names.push_back(tag);
      res.set_content(json{{"name", "app"}, {"tags", names}}.dump(), "application/json");
      return;
    }
    // Takes what follows the last slash: /v2/app/manifests/pr-1 gives pr-1, and a digest comes
    // through whole with its sha256: prefix.
    std::string ref = req.path.substr(req.path.rfind('/') + 1);
    if (req.method == "DELETE") {
      // erase returns 1 for a known tag and 0 otherwise, so a second DELETE of pr-1 would get 404.
      // A digest gets 202 without any change to the map.
      res.status = tags.erase(ref) || ref.starts_with("sha256:") ? 202 : 404;
      return;
    }
    // A push of any kind gets 500, so a run that tried a placeholder here would fail visibly.
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 500;
      return;
    }
    auto it = tags.find(ref);
    if (it == tags.end()) {
      res.status = 404;
      return;
    }
    // Only the digest is sent, with no manifest body; pr-1 and v1 give the same one, which shows
    // that they share an image.
    res.set_header("Docker-Content-Digest", it->second);
  }};
};

TEST(UntagByTagDelete, NoPlaceholderIsPushedAndTheJsonRecordsSayUntagged) {
  regops::setup_logging("CRITICAL", std::nullopt);
  TagDeletingRegistry scripted;
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry registry{scripted.fake.url(), &creds, "", &http};
  regops::report_as_json(true);
  regops::lines_to_stderr(true);
  auto [dry_status, dry] = clear(registry, untag_rules({"pr-*"}, true));
  auto [status, out] = clear(registry, untag_rules({"pr-*"}));
  regops::report_as_json(false);
  regops::lines_to_stderr(false);
  regops::setup_logging("INFO", std::nullopt);

  EXPECT_EQ(dry_status, 0);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> actions;
  // Both outputs are read as one list, dry run first, so the expected actions also fix the order
  // of the tags within each run.
  for (const std::string& line : split_lines(dry + out)) {
    json record = json::parse(line);
    if (record.contains("summary")) continue;
    actions.push_back(record["tag"].get<std::string>() + " " + record["action"].get<std::string>());
    EXPECT_EQ(record["reason"], "chosen") << line;
  }
  EXPECT_EQ(actions, (Tags{"pr-1 would-untag", "pr-2 would-delete", "pr-1 untagged",
                           "pr-2 deleted"}));
  EXPECT_EQ(*registry.untag_way, regops::UntagWay::kTagDelete);
  Tags writes;
  for (const std::string& r : scripted.fake.requests()) {
    if (r.starts_with("PUT ") || r.starts_with("POST ") || r.starts_with("DELETE ")) {
      writes.push_back(r);
    }
  }
  // The list covers both runs, so two writes in all also prove that the dry run sent none. pr-1
  // goes by its name because v1 needs the image, pr-2 by the digest of B.
  EXPECT_EQ(writes, (Tags{"DELETE /v2/app/manifests/pr-1",
                          "DELETE /v2/app/manifests/sha256:" + std::string(64, 'b')}));
  EXPECT_EQ(scripted.tags.count("v1"), 1u);
}

// Tags removed by tag DELETEs free nothing: no garbage-collection line.
TEST(UntagByTagDelete, ARunThatOnlyRemovedTagsSaysNothingOfGarbageCollection) {
  regops::setup_logging("CRITICAL", std::nullopt);
  TagDeletingRegistry scripted;
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry registry{scripted.fake.url(), &creds, "", &http};
  // Only pr-1 is chosen and v1 keeps the image, so no manifest is deleted.
  auto [status, out] = clear(registry, untag_rules({"pr-1"}));
  regops::setup_logging("INFO", std::nullopt);
  EXPECT_EQ(status, 0);
  // The whole output is compared, so an extra line, or a part about space to free in the summary,
  // would fail the test.
  EXPECT_EQ(out, "Untagged app:pr-1\nSummary: 0 deleted, 1 untagged, 0 kept, 0 failed in 1 "
                 "repository\n");
}

}  // namespace
}  // namespace regops_test
