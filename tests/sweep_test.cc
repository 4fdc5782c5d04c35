// The sweep: every tag resolved to its digest and media type a few requests
// at a time, passing failures tried again, and every index read.
#include "cleanup/sweep.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "support/fake_registry.h"
#include "support/process.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using regops::TagLookup;

// Well formed, "sha256:" and 64 hex digits, but not the hash of anything served here. A result
// that holds one must have taken it from a header or an index entry.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');
const char* kListType = "application/vnd.docker.distribution.manifest.list.v2+json";
const char* kImageType = "application/vnd.oci.image.manifest.v1+json";

// The registry from at() is given pointers to creds and http, so a Fixture must live as long as
// the registries it hands out.
struct Fixture {
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry at(const FakeRegistry& fake) { return {fake.url(), &creds, "", &http}; }
};

TEST(Sweep, ResolvesEveryTagWithNoMoreInFlightThanTheLimit) {
  // The handler runs on the server's threads, several at once, so its counters are atomic and are
  // checked only after the sweep has returned.
  std::atomic<int> in_flight{0}, most{0}, unlike_the_deletion_loop{0};
  // The constant starts with the header's name. Cutting the 8 characters of "Accept: " leaves the
  // bare value that get_header_value returns.
  const std::string accept = std::string(regops::kManifestAccept).substr(8);
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Accept") != accept ||
        !req.get_header_value("Authorization").starts_with("Basic ")) {
      ++unlike_the_deletion_loop;
    }
    int now = ++in_flight;
    // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so if now is 5 and
    // another thread has just stored 6, the next check 5 > 6 ends the loop and the larger value
    // stays.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holds each request open long enough for others to arrive. With instant replies `most` could
    // stay at 1 and the overlap check below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::string tag = req.path.substr(req.path.rfind('/') + 1);
    // t7 and t1 answer unlike the rest, so a result stored under the wrong index shows up in the
    // checks of lookups[7] and lookups[1].
    if (tag == "t7") {
      res.status = 404;
    } else {
      res.set_header("Docker-Content-Digest", tag == "t1" ? kDigestB : kDigestA);
    }
    --in_flight;
  });
  Tags tags;
  for (int i = 0; i < 1000; ++i) tags.push_back(fmt::format("t{}", i));
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  http.in_flight().fix(8);  // as --max-in-flight 8
  regops::Registry registry{fake.url(), &creds, "", &http};
  size_t last_done = 0;
  auto sweep =
      regops::resolve_digests(registry, "r", tags, [&](size_t done, size_t total) {
        EXPECT_EQ(total, tags.size());
        // Overwritten on each call, so the check after the sweep sees the last report, which has
        // to be the full 1000. Returning true lets the sweep go on.
        last_done = done;
        return true;
      });
  ASSERT_TRUE(sweep);
  const auto& lookups = sweep->lookups;
  ASSERT_EQ(lookups.size(), tags.size());
  EXPECT_EQ(lookups[1].digest, kDigestB);
  // A missing tag keeps its place in the results, with the status and no digest, and does not fail
  // the sweep as a whole.
  EXPECT_EQ(lookups[7].status, 404);
  EXPECT_FALSE(lookups[7].digest);
  EXPECT_EQ(lookups[999].digest, kDigestA);
  EXPECT_EQ(last_done, tags.size());
  EXPECT_LE(most.load(), 8);
  EXPECT_GT(most.load(), 1) << "the lookups should overlap";
  std::vector<std::string> seen = fake.requests();
  // One request for each tag: the 404 is not tried again, and no child is looked up, as no reply
  // here has the content type of an index.
  EXPECT_EQ(seen.size(), tags.size());
  EXPECT_EQ(seen[0].substr(0, 4), "GET ");
  EXPECT_EQ(unlike_the_deletion_loop.load(), 0) << "same Accept and credentials";
}

TEST(Sweep, CancelledSweepStopsEarly) {
  FakeRegistry fake([&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_header("Docker-Content-Digest", kDigestA);
  });
  // The same name 200 times over. Far more work than the bound of 40 checked below, so a sweep
  // that ignored the stop would be caught.
  Tags tags(200, "t");
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  // At a fixed 8, what went before the stop is at most 16 answered and 8 in
  // flight, whatever the machine's pace; the limit's climb is not what this
  // tests.
  http.in_flight().fix(8);
  regops::Registry registry{fake.url(), &creds, "", &http};
  auto lookups = regops::resolve_digests(registry, "r", tags,
                                         [](size_t done, size_t) { return done < 16; });
  // A cancelled sweep gives no result at all, not the part it had finished.
  EXPECT_FALSE(lookups);
  // 16 answered and 8 in flight make 24, which leaves some room below 40.
  EXPECT_LT(fake.requests().size(), 40u);
}

TEST(Sweep, AnUnreachableRegistryIsAFailurePerTagNotAThrowAfterThreeTries) {
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::Registry registry{"http://127.0.0.1:" + std::to_string(free_port()), &creds, "",
                            &http};
  // The progress callback may be null, in which case nothing can cancel the sweep.
  auto sweep = regops::resolve_digests(registry, "r", {"a", "b"}, nullptr);
  ASSERT_TRUE(sweep);
  for (const TagLookup& l : sweep->lookups) {
    // Status 0 stands for no HTTP reply. The reason is then in the error text, which names the
    // request that failed.
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.error.find("Request to the registry failed: GET"), std::string::npos)
        << l.error;
  }
}


TEST(Sweep, PassingFailuresAreTriedTwiceMoreHonouringRetryAfter) {
  // Guards `tries` while handlers run in parallel. The checks at the end read it without the lock
  // because the sweep has returned by then.
  std::mutex m;
  std::map<std::string, int> tries;
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    std::string tag = req.path.substr(req.path.rfind('/') + 1);
    int n;
    {
      std::lock_guard<std::mutex> lock(m);
      n = ++tries[tag];
    }
    // "once" is refused with a wait and "flaky" with a plain 500, both on the first try only.
    // "always" fails every time, and "missing" gets a final answer.
    if (tag == "once" && n == 1) {
      res.status = 429;
      res.set_header("Retry-After", "1");
    } else if (tag == "always" || (tag == "flaky" && n == 1)) {
      res.status = 500;
    } else if (tag == "missing") {
      res.status = 404;
    } else {
      res.set_header("Docker-Content-Digest", kDigestA);
    }
  });
  Fixture f;
  auto start = std::chrono::steady_clock::now();
  auto sweep =
      regops::resolve_digests(f.at(fake), "r", {"once", "always", "missing", "flaky"}, nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->lookups[0].digest, kDigestA) << "the retry makes the plan whole";
  // After the last try the failure itself is the result: its status is kept and the digest stays
  // empty.
  EXPECT_EQ(sweep->lookups[1].status, 500);
  EXPECT_FALSE(sweep->lookups[1].digest);
  EXPECT_EQ(tries["once"], 2);
  EXPECT_EQ(tries["always"], 3);
  EXPECT_EQ(tries["missing"], 1) << "a 404 is an answer, not a passing failure";
  EXPECT_EQ(sweep->lookups[3].digest, kDigestA);
  EXPECT_EQ(tries["flaky"], 2) << "once it settled, it is not asked again";
  // "always" needs three tries and so two waits. The first lasts the second that "once" was told
  // to wait, the next a second of its own, which makes at least 2000 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(1000 + 1000)) << "Retry-After 1, then 1 s";
}

TEST(Sweep, IndexesAreReadForTheirChildrenOnceEvenWhenNested) {
  // top is a list of a platform image and of the index "inner", which names
  // one more image; two tags point at top.
  nlohmann::json inner = {{"mediaType", kListType},
                          {"manifests", {{{"digest", kDigestB},
                                          {"mediaType", kImageType},
                                          {"platform", {{"os", "linux"}, {"architecture", "arm64"},
                                                        {"variant", "v8"}}}}}}};
  // Dumped once, because the digest must be that of the very bytes served: the child is looked up
  // by this hash, and its reply is hashed again.
  const std::string inner_body = inner.dump();
  const std::string inner_digest = regops::sha256_digest(inner_body);
  nlohmann::json top = {{"mediaType", kListType},
                        {"manifests", {{{"digest", kDigestA},
                                        {"mediaType", kImageType},
                                        {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}},
                                       {{"digest", inner_digest}, {"mediaType", kListType}},
                                       {{"digest", "not a digest"}}}}};
  const std::string top_body = top.dump();
  // Everything but `inner` gets the body of `top`, even the requests for the two platform images.
  // These must still not be recorded as indexes, which the count of two below checks.
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    std::string ref = req.path.substr(req.path.rfind('/') + 1);
    if (ref == inner_digest) {
      res.set_content(inner_body, kListType);  // no Docker-Content-Digest: hashed
    } else {
      // Not the real hash of top_body, so finding the graph under this key shows that the header's
      // digest is the one used.
      res.set_header("Docker-Content-Digest", "sha256:" + std::string(64, 'f'));
      res.set_content(top_body, std::string(kListType) + "; charset=utf-8");
    }
  });
  Fixture f;
  auto sweep = regops::resolve_digests(f.at(fake), "r", {"v1", "latest"}, nullptr);
  ASSERT_TRUE(sweep);
  EXPECT_TRUE(sweep->graph.is_index("sha256:" + std::string(64, 'f')))
      << "a content type with parameters is still an index";
  const auto& children = sweep->graph.children;
  // The two indexes, top and inner. Both tags resolve to the same digest and share one entry.
  ASSERT_EQ(children.size(), 2u);
  const auto& top_children = children.at("sha256:" + std::string(64, 'f'));
  ASSERT_EQ(top_children.size(), 2u) << "the entry without a valid digest is left out";
  EXPECT_EQ(top_children[0].platform, "linux/amd64");
  ASSERT_EQ(children.at(inner_digest).size(), 1u);
  EXPECT_EQ(children.at(inner_digest)[0].platform, "linux/arm64/v8");
  // Then what the indexes list, each once: "inner" for its entries, the
  // images for what they store.
  Tags requests = fake.requests();
  // Two tags, then inner and the two images: five in all. Top is not fetched again by digest,
  // since the replies to the tags already held its body.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(Tags(requests.begin(), requests.begin() + 2),
            (Tags{"GET /v2/r/manifests/v1", "GET /v2/r/manifests/latest"}));
  // The order of these three is left open; what matters is that each is asked for once.
  EXPECT_THAT(Tags(requests.begin() + 2, requests.end()),
              ::testing::UnorderedElementsAre("GET /v2/r/manifests/" + inner_digest,
                                              std::string("GET /v2/r/manifests/") + kDigestA,
                                              std::string("GET /v2/r/manifests/") + kDigestB));
}

TEST(ReplyDigest, WithoutTheHeaderTheBytesOfAManifestAreHashed) {
  regops::HttpResponse reply{200, "{\"schemaVersion\":2}", {{"content-type", kImageType}}};
  EXPECT_EQ(regops::reply_digest(reply), regops::sha256_digest(reply.body));
  reply.headers = {{"content-type", "application/json"}};
  EXPECT_FALSE(regops::reply_digest(reply)) << "not a manifest type: Digest not found";
  reply.headers = {{"content-type", kImageType}, {"docker-content-digest", kDigestA}};
  EXPECT_EQ(regops::reply_digest(reply), kDigestA) << "the registry's own digest first";
  // The type alone would allow hashing the body, but a malformed header is not papered over with a
  // computed digest: the result is empty.
  reply.headers = {{"content-type", kImageType}, {"docker-content-digest", "junk"}};
  EXPECT_FALSE(regops::reply_digest(reply));
}

}  // namespace
}  // namespace regops_test
