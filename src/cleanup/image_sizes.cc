/*
 * Records the size of each manifest and the blobs it names, then works out what deleting some of
 * them frees. add_manifest gives each distinct blob one id and appends the ids to a shared array,
 * in which a manifest owns one contiguous slice. bytes_to_free marks blobs through these slices,
 * so the manifests that stay must have been added before it is called, or their blobs count as
 * freed.
 */
#include "cleanup/image_sizes.h"

#include <fmt/core.h>

#include <cstring>
#include <limits>
#include <set>

#include "common/json_reply.h"
#include "common/sha256.h"
#include "registry/names.h"

namespace regops {
namespace {

using nlohmann::json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A sha256 digest's own 32 bytes; any other digest is hashed to 32 bytes.
ImageSizes::Key key_of(std::string_view digest) {
  ImageSizes::Key key{};
  std::string_view hex = digest.substr(digest.find(':') + 1);
  if (digest.starts_with("sha256:") && hex.size() == 64) {
    bool valid = true;
    for (size_t i = 0; i < 32 && valid; ++i) {
      int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
      valid = hi >= 0 && lo >= 0;
      key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (valid) return key;
  }
  // This goes one level deep, which relies on sha256_digest giving "sha256:" and 64 lower-case hex
  // digits that the branch above accepts.
  return key_of(sha256_digest(digest));
}

uint64_t size_in(const json& descriptor) {
  // A missing, negative or fractional size counts as 0.
  if (!descriptor.contains("size") || !descriptor["size"].is_number_unsigned()) return 0;
  return descriptor["size"].get<uint64_t>();
}

uint32_t blob_id(ImageSizes& sizes, const json& descriptor) {
  std::string digest = descriptor["digest"].get<std::string>();
  auto [it, added] = sizes.blob_ids.try_emplace(key_of(digest), uint32_t(sizes.blob_sizes.size()));
  // An id is a position in blob_sizes, so the two containers must grow together. The size in the
  // first descriptor seen is the one kept.
  if (added) sizes.blob_sizes.push_back(size_in(descriptor));
  return it->second;
}

bool is_blob(const json& descriptor) {
  return descriptor.is_object() && descriptor.contains("digest") &&
         descriptor["digest"].is_string() && is_valid_digest(descriptor["digest"].get<std::string>());
}

}  // namespace

size_t ImageSizes::KeyHash::operator()(const Key& k) const {
  size_t h;
  // The key comes from a digest, so its first bytes are spread well enough to serve as the hash;
  // memcpy avoids a misaligned read.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

bool ImageSizes::knows(std::string_view digest) const { return manifests.count(key_of(digest)) > 0; }

bool ImageSizes::names_another_subject(std::string_view digest, std::string_view subject) const {
  auto it = subjects.find(key_of(digest));
  // Also false for a manifest that was never added or has no valid subject.
  return it != subjects.end() && it->second != key_of(subject);
}

void add_manifest(ImageSizes& sizes, std::string_view digest, std::string_view body) {
  auto [it, added] = sizes.manifests.try_emplace(key_of(digest));
  // A manifest added again keeps its first slice, and nothing is appended for it.
  if (!added) return;
  ImageSizes::Entry& entry = it->second;
  entry.size = body.size();
  // The slice starts at the present end of blob_refs. `count` is set only at the end, so a return
  // before that leaves an empty slice.
  entry.first = uint32_t(sizes.blob_refs.size());
  json manifest = parse_if_shallow(body);
  if (!manifest.is_object()) return;
  if (manifest.contains("subject") && is_blob(manifest["subject"])) {
    sizes.subjects[it->first] = key_of(manifest["subject"]["digest"].get<std::string>());
  }
  if (manifest.contains("config") && is_blob(manifest["config"])) {
    sizes.blob_refs.push_back(blob_id(sizes, manifest["config"]));
  }
  if (manifest.contains("layers") && manifest["layers"].is_array()) {
    for (const json& layer : manifest["layers"]) {
      if (is_blob(layer)) sizes.blob_refs.push_back(blob_id(sizes, layer));
    }
  }
  entry.count = uint32_t(sizes.blob_refs.size() - entry.first);
}

uint64_t add_sizes(uint64_t a, uint64_t b) {
  // Compares against max - b, which cannot wrap, where a + b could.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t bytes_to_free(const ImageSizes& sizes, const std::vector<std::string_view>& gone) {
  // Being a set, it counts a digest given twice once.
  std::set<ImageSizes::Key> gone_keys;
  for (std::string_view d : gone) gone_keys.insert(key_of(d));
  // 0: named by nothing that goes; 1: freed; 2: a staying manifest names it.
  std::vector<unsigned char> state(sizes.blob_sizes.size(), 0);
  uint64_t bytes = 0;
  for (const ImageSizes::Key& k : gone_keys) {
    auto it = sizes.manifests.find(k);
    if (it == sizes.manifests.end()) continue;
    bytes = add_sizes(bytes, it->second.size);
    for (uint32_t i = 0; i < it->second.count; ++i) state[sizes.blob_refs[it->second.first + i]] = 1;
  }
  // This pass has to come second, so that 2 overwrites 1. If a leaving manifest of 500 bytes names
  // blobs of 1000 and 2000 bytes, and a staying one names the second, the result is 500 + 1000 =
  // 1500.
  for (const auto& [k, entry] : sizes.manifests) {
    if (gone_keys.count(k)) continue;
    for (uint32_t i = 0; i < entry.count; ++i) state[sizes.blob_refs[entry.first + i]] = 2;
  }
  for (size_t id = 0; id < state.size(); ++id) {
    if (state[id] == 1) bytes = add_sizes(bytes, sizes.blob_sizes[id]);
  }
  return bytes;
}

std::string iec_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // A sum that reached the largest value a size holds no longer says how much.
  if (bytes == std::numeric_limits<uint64_t>::max()) return "more than 16.0 EiB";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // For 1536 bytes this is 1.5, shown as "1.5 KiB".
  double value = double(bytes) / 1024;
  size_t unit = 0;
  // 1023.96 KiB shows as "1.0 MiB", not "1024.0 KiB".
  while (unit + 1 < std::size(kUnits) && value >= 1023.95) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace regops
