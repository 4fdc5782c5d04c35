// Which index lists which manifests, on which platforms: the shape of the
// multi-arch images in one repository, built from the replies the sweep
// already has. Deleting a manifest that a kept index lists breaks that index
// for its platform, so the deletion plan asks this graph before it deletes.
// Plain data: it sends no request of its own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace regops {

// A manifest an index names by digest, with its platform ("linux/arm64"),
// or what kind of artifact it is where the index lists referrers.
struct ChildImage {
  std::string digest;
  std::string media_type;
  std::string platform;
  std::string artifact_type = "";  // as the registry wrote it: escaped where it is shown
};

struct ImageGraph {
  // Index digest to the manifests it lists, in the index's order.
  std::map<std::string, std::vector<ChildImage>, std::less<>> children;

  bool is_index(std::string_view digest) const { return children.find(digest) != children.end(); }
};

// How deep indexes inside indexes are followed; deeper ones are not read.
inline constexpr int kMaxIndexDepth = 4;

// An OCI image index or a Docker manifest list.
bool is_index_type(std::string_view media_type);

// One of the four types a digest lookup accepts: an index or an image manifest.
bool is_manifest_type(std::string_view media_type);

// The media type of a reply's Content-Type, without parameters, in lower case.
std::string media_type_of(std::string_view content_type);

// Reads an index's body into the graph under `digest`; false when it is not
// an index (no "manifests" list). Entries without a valid digest are left out.
bool add_index(ImageGraph& graph, const std::string& digest, std::string_view body);

}  // namespace regops
