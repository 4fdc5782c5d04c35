// What goes with a deleted image so that the registry can free its space:
// the platform images of a manifest list that nothing kept uses, and its
// signature tags; against the real registry and its garbage collector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.h"
#include "cleanup/clear_images.h"
#include "cleanup/deletion_plan.h"
#include "support/deletion.h"
#include "support/registry.h"
#include "support/scripted_dialogs.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;

// "app" as build-and-push makes it: 1.0 and 2.0 are lists over an untagged
// platform image of their own; 3.0 and 4.0 are lists over one shared one.
class ImageParts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level is process-wide, so TearDown sets INFO again for whatever test runs next.
    regops::setup_logging("CRITICAL", std::nullopt);
    for (const char* v : {"1.0", "2.0"}) {
      // The platform image comes first because the list needs its manifest. An empty tag leaves it
      // reachable by digest alone, and the last argument names its content: "1.0" gives a layer
      // whose bytes are "layer of 1.0", which the collector test looks up by hash.
      platform_[v] = seed_.push_image("app", "", v);
      list_[v] = seed_.push_list("app", v, platform_[v]);
    }
    platform_["3.0"] = seed_.push_image("app", "", "shared");
    list_["3.0"] = seed_.push_list("app", "3.0", platform_["3.0"]);
    // 3.0 and 4.0 need different list digests. A registry deletes by digest, so with a single one,
    // deleting 3.0 would take 4.0 along and nothing would be left to keep the shared platform
    // image.
    list_["4.0"] = seed_.push_list("app", "4.0", platform_["3.0"], true);
  }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }

  // Runs one clean-up in this process and returns its exit status with what it printed, sizes
  // masked so that expected texts need no byte counts. A run by the rules also loses its summary
  // line here.
  std::pair<int, std::string> run(const regops::Dialogs& dialogs,
                                  const regops::ClearOptions& options = {}) {
    regops::Registry registry{server_.url(), &creds_, server_.ca_file(), &http_};
    ::testing::internal::CaptureStdout();
    int status = regops::clear_images(registry, dialogs, options);
    std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
    return {status, options.rules ? lines_before_summary(out) : out};
  }
  long status_of(const std::string& reference) { return seed_.status("app", reference); }

  // Order matters: the server stores its data under scratch_, and seed_ needs the server's
  // address, its CA file and creds_. Destruction runs backwards, so the server goes before its
  // directory does.
  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  regops::Credentials creds_{"corvane", kPassword};
  Seeder seed_{server_.url(), server_.ca_file(), creds_};
  regops::HttpClient http_;
  std::map<std::string, Manifest> platform_, list_;
};

TEST_F(ImageParts, AListTakesItsOwnPlatformImageAndTheCollectorFreesItsLayer) {
  ScriptedDialogs script{"app", Tags{"1.0", "3.0"}};
  auto [status, out] = run(script.dialogs());
  // Each tag's line is followed by those of the parts that go with it. 3.0 has no such line,
  // because its platform image is also listed by 4.0, which was not chosen.
  EXPECT_EQ(out, "Successfully deleted app:1.0\n"
                 "Successfully deleted app@" + platform_["1.0"].digest + " (linux/amd64 of 1.0)\n"
                 "Successfully deleted app:3.0\n" + space_lines("app"));
  EXPECT_EQ(script.shown.size(), 2u) << "platform images are parts of the image: no dialog";
  EXPECT_EQ(status_of(platform_["1.0"].digest), 404);
  EXPECT_EQ(status_of(platform_["3.0"].digest), 200) << "4.0 still lists it";
  EXPECT_THAT(seed_.tags("app"), ::testing::UnorderedElementsAre("2.0", "4.0"));

  // Deleting a manifest only unlinks it; the blobs stay on disk until the collector runs, so they
  // can be checked only from here on.
  server_.garbage_collect();
  EXPECT_FALSE(server_.holds_blob(sha256_digest("layer of 1.0")));
  EXPECT_FALSE(server_.holds_blob(platform_["1.0"].digest));
  // 2.0 was never touched, while the shared layer and image survive through 4.0 alone.
  for (const std::string& kept : {sha256_digest("layer of 2.0"), platform_["2.0"].digest,
                                  sha256_digest("layer of shared"), platform_["3.0"].digest}) {
    EXPECT_TRUE(server_.holds_blob(kept)) << kept;
  }
}

TEST_F(ImageParts, TheDryRunNamesThePlatformImage) {
  ScriptedDialogs script{"app", Tags{"2.0"}};
  regops::ClearOptions options;
  options.dry_run = true;
  auto [status, out] = run(script.dialogs(), options);
  // The tag is shown with the digest of its list, the platform image with its own digest, since it
  // has no tag to be named by.
  EXPECT_EQ(out, "Would delete app:2.0 " + list_["2.0"].digest + "\n" +
                     "Would also delete app@" + platform_["2.0"].digest +
                     " (linux/amd64 of 2.0)\n" + would_free("app"));
  EXPECT_EQ(status_of(platform_["2.0"].digest), 200);
}

TEST_F(ImageParts, SignaturesGoWithTheirImageAndStayWithAKeptOne) {
  // A digest reads "sha256:" and then the hex digits; substr(7) drops that prefix, so sha256:ab…
  // becomes the tag sha256-ab….sig.
  auto signature_of = [](const Manifest& m) { return "sha256-" + m.digest.substr(7) + ".sig"; };
  seed_.push_image("app", signature_of(list_["1.0"]), "sig 1.0");
  seed_.push_image("app", signature_of(list_["2.0"]), "sig 2.0");
  ScriptedDialogs script{"app", Tags{"1.0"}};
  auto [status, out] = run(script.dialogs());
  // Has to be an ASSERT, as shown[2] is read next. The third dialog is the one that lists tags
  // going along without having been chosen.
  ASSERT_EQ(script.shown.size(), 3u);
  EXPECT_EQ(script.shown[2].choices[0].first,
            signature_of(list_["1.0"]) + " (signature of 1.0)");
  EXPECT_NE(out.find("Successfully deleted app:" + signature_of(list_["1.0"]) +
                     " (signature of 1.0)\n"),
            std::string::npos)
      << out;
  EXPECT_THAT(seed_.tags("app"), ::testing::UnorderedElementsAre(
                                     "2.0", "3.0", "4.0", signature_of(list_["2.0"])));

  // A run by the rules takes a signature along without --yes: it is the image's.
  seed_.push_image("app", signature_of(list_["3.0"]), "sig 3.0");
  regops::ClearOptions rules{.repositories = {"app"}, .rules = regops::TagRules{{"3.0"}, {}, {}}};
  // No dialog functions are given, so this run has nothing to ask with: the rules alone must
  // decide.
  auto [rule_status, rule_out] = run({nullptr, nullptr, nullptr, nullptr}, rules);
  EXPECT_EQ(rule_status, 0) << rule_out;
  // 4.0 stays although it shares a platform image with 3.0: a signature belongs to the list digest
  // it is named after, not to the platform image.
  EXPECT_THAT(seed_.tags("app"), ::testing::UnorderedElementsAre(
                                     "2.0", "4.0", signature_of(list_["2.0"])));
}

}  // namespace
}  // namespace regops_test
