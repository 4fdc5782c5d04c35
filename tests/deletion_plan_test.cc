// The deletion plan: the fate of every chosen tag (deleted, kept, skipped,
// or the end of the list) and the unchosen tags that go along, decided from
// what a sweep found.
#include "cleanup/deletion_plan.h"

#include <gtest/gtest.h>

#include <set>

#include "support/deletion.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using regops::Fate;
using regops::TagLookup;

std::string digest(char c) { return "sha256:" + std::string(64, c); }
TagLookup found(char c) { return {200, digest(c), "", ""}; }
TagLookup missing() { return {500, std::nullopt, "", ""}; }
TagLookup dangling() { return {404, std::nullopt, "", ""}; }

// v1 and latest share A; v2 and stable share B; solo is C; gone's lookup fails.
const Tags kAll = {"v1", "latest", "v2", "stable", "solo", "gone"};
regops::Sweep plain_sweep() {
  return {{found('a'), found('a'), found('b'), found('b'), found('c'), missing()}, {}};
}

struct PlanCase {
  const char* name;
  Tags chosen;
  std::vector<Tags> along;  // per chosen tag
  Tags entries;
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, NamesTheTagsThatGoAlong) {
  const PlanCase& c = GetParam();
  regops::DeletionPlan plan = regops::make_plan("r", kAll, c.chosen, plain_sweep());
  ASSERT_EQ(plan.deletions.size(), c.chosen.size());
  for (size_t i = 0; i < c.chosen.size(); ++i) {
    EXPECT_EQ(plan.deletions[i].tag, c.chosen[i]);
    EXPECT_EQ(plan.deletions[i].details().along, c.along[i]) << c.chosen[i];
  }
  EXPECT_EQ(regops::confirmation_entries(plan), c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Plan,
    ::testing::Values(
        PlanCase{"OneGoesAlong",
                 {"v1"},
                 {{"latest"}},
                 {"latest (same image as v1)", "1 tag could not be checked"}},
        PlanCase{"NamedUnderTheFirstChosenOnly",
                 {"solo", "v2", "v1", "latest"},
                 {{}, {"stable"}, {}, {}},
                 {"stable (same image as v2)", "1 tag could not be checked"}},
        // Unchecked tags are always shown, even when nothing goes along.
        PlanCase{"NothingAlongUncheckedStillShown",
                 {"solo", "v1", "latest"},
                 {{}, {}, {}},
                 {"1 tag could not be checked"}},
        // The list ends at gone: v2 is never deleted, so stable does not go.
        PlanCase{"NothingAfterTheEndGoesAlong", {"gone", "v2"}, {{}, {}}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

std::vector<Fate> fates(const regops::DeletionPlan& plan) {
  std::vector<Fate> out;
  for (const auto& d : plan.deletions) out.push_back(d.fate);
  return out;
}

TEST(PlanFates, AFailedCheckEndsTheListThere) {
  regops::DeletionPlan plan = regops::make_plan("r", kAll, {"solo", "gone", "v1"}, plain_sweep());
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kDelete, Fate::kEndsHere, Fate::kNotReached}));
  EXPECT_TRUE(plan.unchecked.empty()) << "a chosen tag that failed is not 'unchecked'";
}

// A tag listed with no manifest behind it ends nothing: chosen, it is removed
// alone; unchosen, it is no tag that "could not be checked".
TEST(PlanFates, ADanglingTagIsRemovedAloneAndTheListGoesOn) {
  const Tags all = {"v1", "latest", "ghost", "other-ghost", "solo"};
  regops::Sweep sweep{{found('a'), found('a'), dangling(), dangling(), found('c')}, {}};
  regops::DeletionPlan plan = regops::make_plan("r", all, {"ghost", "solo"}, sweep);
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kDangling, Fate::kDelete}));
  EXPECT_EQ(plan.dangling, Tags{"other-ghost"});
  EXPECT_TRUE(plan.unchecked.empty());
  EXPECT_TRUE(regops::confirmation_entries(plan).empty()) << "nothing for --yes to agree to";
  // Pushed since the sweep: the operator chose to remove a name, not an image.
  regops::recheck(plan, {found('d'), found('c')});
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kSkipped, Fate::kDelete}));
}

TEST(PlanFates, KeepWinsOverASharedImage) {
  // The rules keep latest; v1 shares its image and must stay with it.
  regops::DeletionPlan plan =
      regops::make_plan("r", kAll, {"v1", "v2"}, plain_sweep(), {"latest"});
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kKeptShared, Fate::kDelete}));
  EXPECT_EQ(plan.deletions[0].details().kept_by, "latest");
  EXPECT_TRUE(plan.deletions[0].details().along.empty());
  EXPECT_EQ(plan.deletions[1].details().along, Tags{"stable"});
}

// A manifest list L (tag "list") names the images of "amd" (A) and "arm" (B);
// "nest" is an index N whose only child is the index M, which names C ("deep").
regops::Sweep multi_arch_sweep() {
  regops::Sweep sweep{{found('l'), found('a'), found('b'), found('n'), found('c'), found('d')},
                      {}};
  const std::string list_type = "application/vnd.docker.distribution.manifest.list.v2+json";
  sweep.graph.children[digest('l')] = {{digest('a'), "", "linux/amd64"},
                                       {digest('b'), "", "linux/arm64"}};
  sweep.graph.children[digest('n')] = {{digest('m'), list_type, "unknown"}};
  sweep.graph.children[digest('m')] = {{digest('c'), "", "linux/s390x"}};
  return sweep;
}
const Tags kMultiArch = {"list", "amd", "arm", "nest", "deep", "other"};

struct IndexCase {
  const char* name;
  Tags chosen;
  std::vector<Fate> fates;
  Tags entries;
};

class IndexPlan : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexPlan, AnIndexThatStaysKeepsWhatItUses) {
  const IndexCase& c = GetParam();
  regops::DeletionPlan plan = regops::make_plan("r", kMultiArch, c.chosen, multi_arch_sweep());
  EXPECT_EQ(fates(plan), c.fates);
  EXPECT_EQ(regops::confirmation_entries(plan), c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexPlan,
    ::testing::Values(
        IndexCase{"PlatformImageOfAKeptList",
                  {"arm", "other"},
                  {Fate::kKeptInIndex, Fate::kDelete},
                  {"arm is kept: list uses it"}},
        IndexCase{"ListDeletedInTheSameRunFreesItsImages",
                  {"arm", "list"},
                  {Fate::kDelete, Fate::kDelete},
                  {}},
        IndexCase{"NestedIndexesKeepTheirImages",
                  {"deep"},
                  {Fate::kKeptInIndex},
                  {"deep is kept: nest uses it"}},
        // The list is after the end of the list, so it stays: so does arm.
        IndexCase{"AListAfterTheEndStillStays",
                  {"arm", "gone", "list"},
                  {Fate::kKeptInIndex, Fate::kEndsHere, Fate::kNotReached},
                  {"arm is kept: list uses it"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(IndexPlan, AListThatARuleKeepsKeepsItsPlatformImagesToo) {
  // pinned is on the list and kept by a rule: the list stays, so arm must.
  Tags tags = kMultiArch;
  tags.push_back("pinned");
  regops::Sweep sweep = multi_arch_sweep();
  sweep.lookups.push_back(found('l'));
  regops::DeletionPlan plan =
      regops::make_plan("r", tags, {"arm", "list"}, sweep, {"pinned"});
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kKeptInIndex, Fate::kKeptShared}));
}

TEST(IndexPlan, TheKeptLinesNameTheIndexAndPlatform) {
  regops::DeletionPlan plan = regops::make_plan("r", kMultiArch, {"arm"}, multi_arch_sweep());
  ASSERT_EQ(plan.deletions[0].fate, Fate::kKeptInIndex);
  EXPECT_EQ(plan.deletions[0].details().kept_by, "list");
  EXPECT_EQ(plan.deletions[0].details().platform, "linux/arm64");
  ::testing::internal::CaptureStdout();
  regops::print_plan(plan);
  EXPECT_EQ(hide_sizes(::testing::internal::GetCapturedStdout()),
            "Would keep r:arm: r:list uses it (linux/arm64)\n");
}

TEST(IndexPlan, AListGoingAlongFreesItsImages) {
  // "again" is chosen and shares the list's digest, so the list's tag goes along.
  regops::Sweep sweep = multi_arch_sweep();
  Tags all = kMultiArch;
  all.push_back("again");
  sweep.lookups.push_back(found('l'));
  regops::DeletionPlan plan = regops::make_plan("r", all, {"arm", "again"}, sweep);
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kDelete, Fate::kDelete}));
  EXPECT_EQ(plan.deletions[1].details().along, Tags{"list"});
}

TEST(Recheck, ATagMovedToAnotherImageIsSkippedAndItsImageStays) {
  regops::DeletionPlan plan = regops::make_plan("r", kAll, {"v1", "solo"}, plain_sweep());
  ASSERT_EQ(plan.deletions[0].details().along, Tags{"latest"});
  regops::recheck(plan, {found('b'), found('c')});
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kSkipped, Fate::kDelete}));
  EXPECT_TRUE(plan.deletions[0].details().along.empty()) << "latest was never going to go without v1";
  ::testing::internal::CaptureStdout();
  regops::report_kept_or_stopped(plan, plan.deletions[0]);
  std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
  // The log shares stdout here: the printed line is the record, once.
  EXPECT_EQ(out, "Skipped r:v1: it changed after the check\n");
}

TEST(Recheck, AChosenTagFoundOnAnotherChosenImageGoesWithIt) {
  // v1 was on A (with latest), v2 on B (with stable); v1 is found on B.
  regops::DeletionPlan plan = regops::make_plan("r", kAll, {"v1", "v2"}, plain_sweep());
  regops::recheck(plan, {found('b'), found('b')});
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kDelete, Fate::kDelete}));
  EXPECT_EQ(plan.deletions[0].details().same_as, "v2");
  EXPECT_EQ(plan.deletions[0].details().moved_from, digest('a'));
  EXPECT_EQ(plan.deletions[0].details().left_behind, "") << "latest still holds A";
  EXPECT_TRUE(plan.deletions[0].details().along.empty()) << "latest stays with A";
  EXPECT_EQ(plan.deletions[1].details().along, Tags{"stable"});
}

TEST(Signatures, OnlyTheTwoShapesOfASignatureTagGoAlong) {
  const std::string hex(64, 'a');
  const Tags tags = {"img", "sha256-" + hex, "sha256-" + hex + ".sig",
                     "sha256-" + hex + "-other", "sha256-" + hex + ".",
                     "sha256-" + hex.substr(1) + "b"};
  regops::Sweep sweep{{found('a'), found('1'), found('2'), found('3'), found('4'), found('5')},
                      {}};
  regops::DeletionPlan plan = regops::make_plan("r", tags, {"img"}, sweep);
  Tags signatures;
  for (const regops::SignatureTag& sig : plan.deletions[0].details().signatures) signatures.push_back(sig.tag);
  EXPECT_EQ(signatures, (Tags{"sha256-" + hex, "sha256-" + hex + ".sig"}));
}

TEST(Recheck, AFailedLookupEndsTheListAndAStayingIndexKeepsMore) {
  // list is chosen after arm; its own lookup now fails, so the list stays.
  regops::DeletionPlan plan =
      regops::make_plan("r", kMultiArch, {"other", "list", "arm"}, multi_arch_sweep());
  ASSERT_EQ(fates(plan), (std::vector<Fate>{Fate::kDelete, Fate::kDelete, Fate::kDelete}));
  regops::recheck(plan, {found('d'), TagLookup{503, std::nullopt, "", ""}, found('b')});
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kDelete, Fate::kEndsHere, Fate::kNotReached}));
}

// What a tag that stays names after the check holds what it uses: the
// index it moved to, or the index it named when its lookup now fails.
TEST(Recheck, WhatAStayingTagNamesAfterTheCheckKeepsWhatThatUses) {
  // old moved onto the index x, untagged at the sweep, which lists base's image.
  regops::Sweep sweep{{found('o'), found('b')}, {}};
  sweep.graph.children[digest('x')] = {{digest('b'), "", "linux/amd64"}};
  regops::DeletionPlan moved = regops::make_plan("r", {"old", "base"}, {"old", "base"}, sweep);
  ASSERT_EQ(fates(moved), (std::vector<Fate>{Fate::kDelete, Fate::kDelete}));
  regops::recheck(moved, {found('x'), found('b')});
  EXPECT_EQ(fates(moved), (std::vector<Fate>{Fate::kSkipped, Fate::kKeptInIndex}));
  EXPECT_EQ(moved.deletions[1].details().kept_by, "old");

  // list's lookup fails at the check, so the list stays, and with it arm's image.
  regops::DeletionPlan failed =
      regops::make_plan("r", kMultiArch, {"arm", "list"}, multi_arch_sweep());
  ASSERT_EQ(fates(failed), (std::vector<Fate>{Fate::kDelete, Fate::kDelete}));
  regops::recheck(failed, {found('b'), TagLookup{503, std::nullopt, "", ""}});
  EXPECT_EQ(fates(failed), (std::vector<Fate>{Fate::kKeptInIndex, Fate::kEndsHere}));
}

TEST(Recheck, AListTagMovedAwayNoLongerHoldsItsOldImages) {
  regops::DeletionPlan plan =
      regops::make_plan("r", kMultiArch, {"list", "arm", "amd"}, multi_arch_sweep());
  regops::recheck(plan, {found('z'), found('b'), std::nullopt});
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kSkipped, Fate::kDelete, Fate::kDelete}))
      << "no tag points at the old list any more";
}

// Untagging: a chosen tag goes alone wherever a staying tag or index holds
// its image, and an image goes only when nothing holds it; no tag goes along.
struct UntagCase {
  const char* name;
  Tags all;
  Tags chosen;
  std::set<std::string> kept;
  std::vector<Fate> fates;
};

class UntagPlan : public ::testing::TestWithParam<UntagCase> {};

TEST_P(UntagPlan, RemovesTheChosenTagsAloneWhereTheirImagesStay) {
  const UntagCase& c = GetParam();
  bool plain = c.all == kAll;
  regops::Sweep sweep = plain ? plain_sweep() : multi_arch_sweep();
  regops::DeletionPlan plan = regops::make_plan("r", c.all, c.chosen, sweep, c.kept, true);
  EXPECT_EQ(fates(plan), c.fates);
  EXPECT_EQ(regops::tags_along(plan), 0u);
  for (const auto& d : plan.deletions) EXPECT_TRUE(d.details().parts.empty()) << d.tag;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntagPlan,
    ::testing::Values(
        // latest holds A; solo's image has no other tag; v2 and stable both go.
        UntagCase{"SharedImagesStay",
                  kAll,
                  {"v1", "solo", "v2", "stable"},
                  {},
                  {Fate::kUntag, Fate::kDelete, Fate::kDelete, Fate::kDelete}},
        UntagCase{"AKeptTagHoldsItsImage", kAll, {"v1"}, {"latest"}, {Fate::kUntag}},
        // A tag after the end of the list stays, and holds its image.
        UntagCase{"ATagNotReachedHoldsItsImage",
                  kAll,
                  {"gone", "v1", "latest"},
                  {},
                  {Fate::kEndsHere, Fate::kNotReached, Fate::kNotReached}},
        UntagCase{"AStayingIndexHoldsItsPlatformImage",
                  kMultiArch,
                  {"arm", "deep"},
                  {},
                  {Fate::kUntag, Fate::kUntag}},
        // The list's images are tagged, so deleting it takes no platform image.
        UntagCase{"AListWithTaggedImages", kMultiArch, {"list"}, {}, {Fate::kDelete}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(UntagPlan, TheDryRunSaysWhatIsUntaggedAndWhatIsDeleted) {
  regops::DeletionPlan plan = regops::make_plan("r", kAll, {"v1", "solo"}, plain_sweep(), {}, true);
  ::testing::internal::CaptureStdout();
  regops::print_plan(plan);
  EXPECT_EQ(hide_sizes(::testing::internal::GetCapturedStdout()),
            "Would untag r:v1\nWould delete r:solo " + digest('c') + "\n" + would_free("r"));
}

TEST(UntagPlan, TheUntagButtonDecidesThePlanAgain) {
  regops::DeletionPlan plan = regops::make_plan("r", kAll, {"v1", "solo"}, plain_sweep());
  ASSERT_EQ(regops::tags_along(plan), 1u);
  regops::decide_untag(plan, true);
  EXPECT_EQ(fates(plan), (std::vector<Fate>{Fate::kUntag, Fate::kDelete}));
  EXPECT_EQ(regops::tags_along(plan), 0u);
}

TEST(UntagPlan, ATagPushedOntoTheImageSinceTheSweepMakesItAnUntag) {
  regops::DeletionPlan plan = regops::make_plan("r", kAll, {"solo"}, plain_sweep(), {}, true);
  ASSERT_EQ(fates(plan), std::vector<Fate>{Fate::kDelete});
  regops::recheck(plan, {found('c')}, {{"new", found('c')}});
  EXPECT_EQ(fates(plan), std::vector<Fate>{Fate::kUntag});
  regops::recheck(plan, {found('e')});
  EXPECT_EQ(fates(plan), std::vector<Fate>{Fate::kSkipped}) << "a tag that moved is not touched";
}

}  // namespace
}  // namespace regops_test
