// The referrers of a deleted image (signature bundles, SBOMs and their own
// bundles) go with it, and the space a clean-up frees is said before and
// after, on the real registry, which keeps referrers at fallback tags; and
// the plan's reading of fallback indexes, from a sweep alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "cleanup/image_sizes.h"
#include "common/logging.h"
#include "support/deletion.h"
#include "support/referrers.h"
#include "support/registry.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using nlohmann::json;

// What a manifest stores: its own bytes, its config and its layers.
uint64_t stored(const Manifest& m) {
  // Counts one manifest by itself: a missing config or layer list adds nothing, and blobs shared
  // with other manifests are not taken off here. For the SBOM that is the body, 2 bytes of config
  // and 65536 of layer; freed_by_v1 takes the shared 2 off.
  json body = json::parse(m.body);
  uint64_t bytes = m.body.size();
  if (body.contains("config")) bytes += body["config"]["size"].get<uint64_t>();
  for (const json& layer : body.value("layers", json::array())) bytes += layer["size"].get<uint64_t>();
  return bytes;
}

// app:v1 with a signature bundle, a 64 KiB SBOM and the SBOM's own bundle,
// all at fallback tags as a client keeps them on distribution 2.x; app:v2
// with a bundle and an SBOM of its own, which must all stay.
class FallbackReferrers : public ::testing::Test {
 protected:
  void SetUp() override {
    regops::setup_logging("CRITICAL", std::nullopt);
    // A referrer names its subject by digest, so the subject is pushed first: v1 before its SBOM,
    // the SBOM before its bundle. Contents differ throughout, which leaves the config "{}" as the
    // blob that v1's referrers share with v2's.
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
  // Drops the seven characters of "sha256:" and puts a dash in their place, since a tag may not
  // hold a colon: sha256:ab… becomes sha256-ab….
  std::string fallback_tag(const Manifest& m) { return "sha256-" + m.digest.substr(7); }

  // Everything v1 takes, each blob once; the empty config "{}" that every
  // referrer names stays with v2's.
  uint64_t freed_by_v1() {
    // v1 counts in full, its three referrers without the 2 bytes of "{}". The two fallback indexes
    // go as well and are manifests themselves, so their bodies are added: one lists bundle_ and
    // sbom_, the other sbom_bundle_.
    uint64_t bytes = stored(v1_);
    for (const Manifest* m : {&bundle_, &sbom_, &sbom_bundle_}) bytes += stored(*m) - 2;
    return bytes + seed_.referrers_index(v1_.digest).body.size() +
           seed_.referrers_index(sbom_.digest).body.size();
  }

  // Declaration order matters: the server needs the scratch path, and the seeder needs the
  // server's address and the credentials. Destruction runs backwards, so the server ends before
  // its directory goes.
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
  // Asked by digest, so a 404 means the manifest itself went and not just a tag that named it.
  for (const Manifest* gone : {&v1_, &bundle_, &sbom_, &sbom_bundle_}) {
    EXPECT_EQ(status_of(gone->digest), 404) << gone->body;
  }
  EXPECT_THAT(seed_.tags("app"), ::testing::UnorderedElementsAre("v2", fallback_tag(v2_)))
      << "both fallback tags of what went are gone";
  for (const Manifest* kept : {&v2_, &kept_bundle_, &kept_sbom_}) {
    EXPECT_EQ(status_of(kept->digest), 200) << kept->body;
  }

  // Deleting a manifest leaves its blobs in storage until a collection, so the blobs are looked
  // for after it. Each is found again by hashing the content it was attached with.
  server_.garbage_collect();
  EXPECT_FALSE(server_.holds_blob(sha256_digest(std::string(64 * 1024, 's'))));
  EXPECT_FALSE(server_.holds_blob(sha256_digest("bundle of the sbom")));
  EXPECT_TRUE(server_.holds_blob(sha256_digest(std::string(4096, 'k'))));
  EXPECT_TRUE(server_.holds_blob(sha256_digest("{}"))) << "v2's referrers still name it";
}

TEST_F(FallbackReferrers, UntagLeavesThemAndAKeptFallbackTagKeepsThem) {
  // A second tag on v1's manifest: when v1 is untagged the image still has a name, so neither it
  // nor its referrers may go.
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
  // After the untag, pinned is the last plain tag on the image, so choosing it deletes the
  // manifest. The fallback tag is kept by its exact name, and the index behind it still lists
  // bundle_ and sbom_.
  keep.rules->keep = {fallback_tag(v1_)};
  auto [kept_status, kept_out] = clear(registry(), keep);
  EXPECT_EQ(kept_status, 0) << kept_out;
  EXPECT_EQ(status_of(v1_.digest), 404);
  for (const Manifest* stays : {&bundle_, &sbom_}) EXPECT_EQ(status_of(stays->digest), 200);
  // A referrer that stays is not mentioned in the output at all.
  EXPECT_EQ(kept_out.find(bundle_.digest), std::string::npos) << kept_out;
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
