/*
 * Classifies manifest media types and turns an index's JSON into the list of children kept under
 * its digest. Fields of the wrong type read as empty text, so a malformed entry costs only itself
 * and not the whole index.
 */
#include "cleanup/image_graph.h"

#include "common/json_reply.h"
#include "term/output.h"
#include "common/text.h"
#include "registry/names.h"

namespace regops {
namespace {

using nlohmann::json;

std::string text_in(const json& node, const char* key) {
  if (!node.is_object() || !node.contains(key) || !node[key].is_string()) return {};
  return node[key].get<std::string>();
}

// Linux on arm with variant v7 gives "linux/arm/v7". With only one of os and architecture present
// the slash stays, as in "linux/".
std::string platform_of(const json& entry) {
  if (!entry.is_object() || !entry.contains("platform")) return "unknown";
  const json& p = entry["platform"];
  std::string os = text_in(p, "os"), arch = text_in(p, "architecture");
  std::string variant = text_in(p, "variant");
  if (os.empty() && arch.empty()) return "unknown";
  std::string text = os + "/" + arch + (variant.empty() ? "" : "/" + variant);
  return escape_control(text);
}

}  // namespace

// The match is exact, so a Content-Type header has to go through media_type_of first.
bool is_index_type(std::string_view media_type) {
  return media_type == "application/vnd.oci.image.index.v1+json" ||
         media_type == "application/vnd.docker.distribution.manifest.list.v2+json";
}

bool is_manifest_type(std::string_view media_type) {
  return is_index_type(media_type) || media_type == "application/vnd.oci.image.manifest.v1+json" ||
         media_type == "application/vnd.docker.distribution.manifest.v2+json";
}

std::string media_type_of(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return lower(std::string(type));
}

bool add_index(ImageGraph& graph, const std::string& digest, std::string_view body) {
  json index = parse_if_shallow(body);
  if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array()) {
    return false;
  }
  // The entry is made before any child is checked, so an index with no valid child still counts as
  // an index. Children are appended: reading the same digest twice would list them twice.
  std::vector<ChildImage>& children = graph.children[digest];
  for (const json& entry : index["manifests"]) {
    std::string child = text_in(entry, "digest");
    if (!is_valid_digest(child)) continue;
    children.push_back({child, text_in(entry, "mediaType"), platform_of(entry),
                        text_in(entry, "artifactType")});
  }
  return true;
}

}  // namespace regops
