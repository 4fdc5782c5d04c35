// What each manifest of a repository stores: its own bytes, the blobs
// (config and layers) it names, each blob counted once, and the subject a
// referrer names, so that a clean-up can
// say how many bytes the registry's garbage collection frees once some
// manifests are gone. Built from the sweep's replies; it sends no request.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace regops {

struct ImageSizes {
  // A manifest's own size and its blobs, as a slice of `blob_refs`.
  struct Entry {
    uint64_t size = 0;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  // Digests as 32 bytes, so that a repository of 100,000 images stays small.
  using Key = std::array<unsigned char, 32>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  std::unordered_map<Key, Entry, KeyHash> manifests;
  std::unordered_map<Key, uint32_t, KeyHash> blob_ids;
  std::vector<uint64_t> blob_sizes;  // by blob id
  std::vector<uint32_t> blob_refs;   // every manifest's blob ids, one slice each
  // The OCI 1.1 subject a manifest names, where it names one.
  std::unordered_map<Key, Key, KeyHash> subjects;

  bool knows(std::string_view digest) const;
  // Whether the manifest was read and names a subject other than `subject`.
  bool names_another_subject(std::string_view digest, std::string_view subject) const;
};

// Notes the manifest's size and, for an image manifest, the blobs it names;
// an index names manifests, not blobs, so only its own size counts. Bodies
// that are not JSON count their size alone.
void add_manifest(ImageSizes& sizes, std::string_view digest, std::string_view body);

// Sizes add up to the largest value a size holds, never wrapping past it.
uint64_t add_sizes(uint64_t a, uint64_t b);

// The bytes that deleting `gone` leaves to the garbage collector: the blobs
// those manifests name that no other known manifest names, and their own
// bytes. Manifests not known count nothing.
uint64_t bytes_to_free(const ImageSizes& sizes, const std::vector<std::string_view>& gone);

// A size in IEC units with one decimal: "512 B", "64.6 KiB", "1.2 GiB"; the
// largest value, where sizes stopped adding up, "more than 16.0 EiB".
std::string iec_size(uint64_t bytes);

}  // namespace regops
