// When the image behind each tag was made: `created` in its config blob, or,
// for an index or manifest list, the newest of its children's. The manifests
// and blobs are fetched a few at a time, as the deletion plan's lookups are;
// a config blob kept in object storage is followed there without credentials.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "registry/registry_client.h"
#include "cleanup/tag_rules.h"

namespace regops {

// How many redirects a blob GET follows; manifests and listings follow none.
inline constexpr int kMaxBlobRedirects = 3;

// A tag whose image has no creation time has no entry; a manifest or blob
// that cannot be fetched throws, naming the tag. With `images`, notes which
// tags name the same image (the same config blobs); with `digests`, the
// digest each tag's manifest came with.
CreatedTimes image_created(const Registry& registry, const std::string& repo,
                           const std::vector<std::string>& tags, ImageIds* images = nullptr,
                           std::map<std::string, std::string>* digests = nullptr);

}  // namespace regops
