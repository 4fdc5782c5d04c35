// The registries operators run, each a personality of the in-memory registry
// that answers as that registry's code does, where they do other than
// distribution 2.8 here: a tag whose manifest is gone, distribution 3's 202
// with errors and 2.8's 500 after the manifest went, Harbor's cascade, Quay's
// 404 for what no tag names, 2.8's tag walk broken by a PUT, zot's listing
// that loses its place, Harbor's tag DELETE refused. On each, the tags
// reported deleted are the tags the registry lost, and text and JSON tell the
// same story.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/sha256.h"
#include "support/deletion.h"
#include "support/model_registry.h"
#include "support/process.h"
#include "support/registry_run.h"

namespace regops_test {
namespace {

using nlohmann::json;
using Tags = std::vector<std::string>;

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
  const std::string kImage = "application/vnd.oci.image.manifest.v1+json";
  for (const char* registry : {"Harbor", "Quay"}) {
    SCOPED_TRACE(registry);
    auto seed = [&](World& w) {
      w.model.set_referrers_api(true);
      auto [multi, amd, arm] = w.model.push_list("r", "multi");
      std::string v1 = w.model.push("r", "v1");
      std::string sbom_digest = w.model.attach("r", v1, "application/spdx+json");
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
