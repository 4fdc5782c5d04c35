// The sweep before a deletion: every tag of the repository resolved to its
// manifest digest and media type, a few requests at a time, every index read
// for the manifests it lists and every manifest for the blobs it stores, so
// that the plan knows what a deletion takes with it, what it would break and
// how much space it frees. A lookup that failed for a passing
// reason (no reply, 429, 5xx) is tried twice more. Nothing is deleted here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/image_graph.h"
#include "cleanup/image_sizes.h"
#include "registry/registry_client.h"

namespace regops {

// The outcome of one digest lookup.
struct TagLookup {
  long status = 0;                    // 0 when no reply came
  std::optional<std::string> digest;  // a valid digest from a 200 reply
  std::string error;                  // what failed, when no reply came
  // Docker-Content-Digest as it came (escaped), for the log, where it is not
  // the digest itself: a repository's every tag holds one of these.
  std::string received;
};

struct Sweep {
  std::vector<TagLookup> lookups;  // one per tag, in the order asked
  ImageGraph graph;
  ImageSizes sizes = {};  // every manifest read, tagged or listed by an index
  // When the lookups went out: a tag may have moved any time since.
  std::chrono::steady_clock::time_point looked_up_at = std::chrono::steady_clock::now();
};

// GETs every tag's manifest with the deletion loop's Accept header, then what
// the indexes among them list (indexes up to kMaxIndexDepth deep, and images,
// for what they store); nullopt when
// `progress` cancelled. Throws before any request when a name is not valid. An index that cannot be
// read below a tag stops the run: the plan could not say what it holds.
std::optional<Sweep> resolve_digests(const Registry& registry, const std::string& repo,
                                     const std::vector<std::string>& tags,
                                     const Progress& progress);

// What a lookup's reply says: the status, the digest (reply_digest()), the
// header as received where it differs, or the transport error.
TagLookup lookup_of(Transferred& reply);

// The digest a 200 reply names: Docker-Content-Digest, or for a GET reply
// without it, the sha256 of the exact bytes when the reply says it is one of
// the four accepted manifest types. nullopt when neither gives a valid one.
std::optional<std::string> reply_digest(const HttpResponse& reply);

}  // namespace regops
