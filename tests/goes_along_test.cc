// What goes along with the tags an operator checks, in the dialogs and the
// dry run against a real registry: the other tags of a chosen image, and the
// platform images of a manifest list, kept while a kept list uses them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http.h"
#include "registry/registry_client.h"
#include "support/clear_images.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;

// Two pairs of tags on one manifest each, and two tags of their own.
class SharedDigests : public ClearImages {
 protected:
  // Leaves six tags on four images: v1 with latest, v2 with stable, then solo and other, each
  // alone. The tests that must delete nothing check for exactly these six at the end.
  void SetUp() override {
    ClearImages::SetUp();
    v1_ = seed_.push_image("team/app", "v1", "one");
    seed_.retag("team/app", "latest", v1_);
    v2_ = seed_.push_image("team/app", "v2", "two");
    seed_.retag("team/app", "stable", v2_);
    solo_ = seed_.push_image("team/app", "solo", "solo");
    seed_tags("team/app", {"other"});
  }
  // Matches the level between its bars, so a message that merely contains the word ERROR does not
  // count.
  bool logged_error() {
    for (const std::string& line : log()) {
      if (line.find("| ERROR |") != std::string::npos) return true;
    }
    return false;
  }
  // Kept from the seeding so that the dry run's lines can be compared with the real digests.
  Manifest v1_, v2_, solo_;
};

TEST_F(SharedDigests, TagsThatGoAlongAreShownAndGoWhenConfirmed) {
  // The script answers the dialogs in order: first the repository, then the tags to check. The
  // confirmation is accepted unless a test sets `confirm` to false.
  ScriptedDialogs script{"team/app", Tags{"v1", "solo"}};
  // A tag that goes along is printed right after the chosen tag it shares an image with: latest
  // follows v1, before solo, although solo was checked and latest was not.
  EXPECT_EQ(clear(script),
            "Successfully deleted team/app:v1\n"
            "Successfully deleted team/app:latest (same image as v1)\n"
            "Successfully deleted team/app:solo\n" + space_lines("team/app"));
  // Repository, tags, confirmation. This has to be an ASSERT, since the lines below index the
  // third dialog.
  ASSERT_EQ(script.shown.size(), 3u);
  EXPECT_EQ(script.shown[2].title, "Tags deleted with them");
  EXPECT_EQ(script.shown[2].text, "These tags point at the same images and are deleted too:");
  EXPECT_EQ(script.shown[2].choices,
            (regops::ChoiceList{{"latest (same image as v1)", "latest (same image as v1)"}}));
  // stable survives with v2: neither was chosen, and their image is not the one v1 and latest
  // share.
  EXPECT_THAT(seed_.tags("team/app"), ::testing::UnorderedElementsAre("v2", "stable", "other"));
}

TEST_F(SharedDigests, CancellingTheTagsThatGoAlongDeletesNothing) {
  ScriptedDialogs script{"team/app", Tags{"v2"}};
  script.confirm = false;
  EXPECT_EQ(clear(script), "Canceled\n");
  EXPECT_EQ(script.shown.size(), 3u);
  // Both v2, which was checked, and stable, which would have gone along, are still among the six.
  EXPECT_EQ(seed_.tags("team/app").size(), 6u);
}

TEST_F(SharedDigests, NothingGoesAlongNoThirdDialog) {
  // v1 and latest share a manifest and are both checked, so latest is reported as a chosen tag,
  // without the "(same image as v1)" note.
  ScriptedDialogs script{"team/app", Tags{"v1", "latest", "other"}};
  EXPECT_EQ(clear(script),
            "Successfully deleted team/app:v1\nSuccessfully deleted team/app:latest\n"
            "Successfully deleted team/app:other\n" + space_lines("team/app"));
  EXPECT_EQ(script.shown.size(), 2u);
  // Two of the chosen tags name one manifest, and deleting it for both must not log an error.
  EXPECT_FALSE(logged_error());
}

TEST_F(SharedDigests, SelectAllDeletesEveryTagWithOneLineEach) {
  ScriptedDialogs script{"team/app", Tags{"__ALL__"}};
  std::string printed = clear(script);
  std::string expected;
  // Starts at 1 because the first choice is the entry that selects everything, not a tag. The
  // expected lines follow the order the dialog showed, so the test does not fix that order itself.
  for (size_t i = 1; i < script.shown[1].choices.size(); ++i) {
    expected += "Successfully deleted team/app:" + script.shown[1].choices[i].first + "\n";
  }
  EXPECT_EQ(printed, expected + space_lines("team/app"));
  EXPECT_EQ(script.shown.size(), 2u) << "every tag was chosen: none goes along unasked";
  EXPECT_TRUE(seed_.tags("team/app").empty());
  EXPECT_FALSE(logged_error());
}

TEST_F(SharedDigests, DryRunPrintsThePlanAndDeletesNothing) {
  ScriptedDialogs script{"team/app", Tags{"solo", "v1", "v2"}};
  ::testing::internal::CaptureStdout();
  // The options carry `dry_run`, so this calls `clear_images` directly and captures stdout here.
  // The dialogs still choose the repository and the tags.
  regops::clear_images(registry(), script.dialogs(), {.dry_run = true});
  std::string printed = hide_sizes(::testing::internal::GetCapturedStdout());
  // The plan keeps the order of the choice, solo before v1 before v2, and each tag that goes along
  // follows its own with the same digest.
  EXPECT_EQ(printed, "Would delete team/app:solo " + solo_.digest + "\n" +
                         "Would delete team/app:v1 " + v1_.digest + "\n" +
                         "Would also delete team/app:latest " + v1_.digest + "\n" +
                         "Would delete team/app:v2 " + v2_.digest + "\n" +
                         "Would also delete team/app:stable " + v2_.digest + "\n" +
                         would_free("team/app"));
  EXPECT_EQ(script.shown.size(), 2u) << "a dry run asks no confirmation";
  EXPECT_EQ(seed_.tags("team/app").size(), 6u);
}

// A manifest list "list" over the platform image tagged "amd", as docker
// manifest push makes it when the platform image is pushed by tag.
class MultiArch : public ClearImages {
 protected:
  // The platform image is pushed first because the list is built from its manifest. Three tags
  // result: amd, list and other.
  void SetUp() override {
    ClearImages::SetUp();
    amd_ = seed_.push_image("multi", "amd", "amd");
    list_ = seed_.push_list("multi", "list", amd_);
    seed_tags("multi", {"other"});
  }
  // What a pull of the list does: its own manifest, then every child's.
  bool list_pulls() {
    regops::HttpRequest req;
    req.auth = &creds_;
    req.ca_file = server_.ca_file();
    req.headers = {regops::kManifestAccept};
    // The child is asked for by digest, as the list refers to it, so the check fails if that
    // manifest is gone even while the list itself still answers. Both elements must be
    // `std::string` for the braced list to have one type.
    for (const std::string& ref : {std::string("list"), amd_.digest}) {
      req.url = server_.url() + "/v2/multi/manifests/" + ref;
      if (http_.perform(req, "the registry").status != 200) return false;
    }
    return true;
  }
  Manifest amd_, list_;
};

TEST_F(MultiArch, APlatformImageOfAKeptListIsKept) {
  ScriptedDialogs script{"multi", Tags{"amd", "other"}};
  // list was not checked, so it stays and holds amd back; other is unrelated and still goes. One
  // kept tag does not stop the rest of the run.
  EXPECT_EQ(clear(script),
            "Kept multi:amd: multi:list uses it (linux/amd64)\nSuccessfully deleted multi:other\n" +
                space_lines("multi"));
  ASSERT_EQ(script.shown.size(), 3u) << "the operator sees why amd stays";
  EXPECT_EQ(script.shown[2].title, "Before deleting");
  EXPECT_EQ(script.shown[2].text, "These chosen tags stay:");
  EXPECT_EQ(script.shown[2].choices,
            (regops::ChoiceList{{"amd is kept: list uses it", "amd is kept: list uses it"}}));
  EXPECT_THAT(seed_.tags("multi"), ::testing::UnorderedElementsAre("amd", "list"));
  EXPECT_TRUE(list_pulls());
}

// The third dialog says what its entries are: what goes too, what stays, and
// when nothing would go at all.
TEST_F(MultiArch, TheThirdDialogSaysWhatGoesAndWhatStays) {
  // Adds solo and twin on one image, which makes five tags in the repository.
  seed_.retag("multi", "twin", seed_.push_image("multi", "solo", "solo"));
  ScriptedDialogs mixed{"multi", Tags{"amd", "solo"}};
  // Cancelled so that all five tags are still there for the second script below.
  mixed.confirm = false;
  clear(mixed);
  ASSERT_EQ(mixed.shown.size(), 3u);
  EXPECT_EQ(mixed.shown[2].title, "Tags deleted with them");
  EXPECT_EQ(mixed.shown[2].text, "These tags point at the same images and are deleted too:");
  Tags entries;
  for (const auto& [value, label] : mixed.shown[2].choices) entries.push_back(label);
  // Tags that go take the dialog's text, so the heading for those that stay becomes an entry
  // between the two groups. When nothing goes along, that heading is the text itself.
  EXPECT_EQ(entries, (Tags{"twin (same image as solo)", "These chosen tags stay:",
                           "amd is kept: list uses it"}));

  ScriptedDialogs kept_only{"multi", Tags{"amd"}};
  // The script confirms here, yet the run ends as a cancelled one because amd was the only choice
  // and it stays.
  EXPECT_EQ(clear(kept_only), "Canceled\n") << "OK deletes nothing when nothing can go";
  ASSERT_EQ(kept_only.shown.size(), 3u);
  EXPECT_EQ(kept_only.shown[2].title, "Nothing to delete");
  EXPECT_EQ(kept_only.shown[2].text, "Every chosen tag stays:");
  EXPECT_THAT(seed_.tags("multi"),
              ::testing::UnorderedElementsAre("amd", "list", "other", "solo", "twin"));
}

TEST_F(MultiArch, AListAndItsPlatformTagChosenTogetherBothGo) {
  // With list chosen as well, no remaining list uses amd, so nothing is kept back. Nothing goes
  // unasked either, hence only two dialogs.
  ScriptedDialogs script{"multi", Tags{"amd", "list"}};
  EXPECT_EQ(clear(script), "Successfully deleted multi:amd\nSuccessfully deleted multi:list\n" + space_lines("multi"));
  EXPECT_EQ(script.shown.size(), 2u);
  EXPECT_EQ(seed_.tags("multi"), Tags{"other"});
}

TEST_F(MultiArch, TheDryRunPrintsTheSameDecision) {
  ScriptedDialogs script{"multi", Tags{"amd"}};
  ::testing::internal::CaptureStdout();
  regops::clear_images(registry(), script.dialogs(), {.dry_run = true});
  // The whole output is compared: when nothing would go, no line about freed space follows.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Would keep multi:amd: multi:list uses it (linux/amd64)\n");
  EXPECT_EQ(seed_.tags("multi").size(), 3u);
}

}  // namespace
}  // namespace regops_test
