// What a manifest stores and what a deletion frees: each blob counted once,
// and only when nothing that stays names it; sizes said in IEC units, a sum
// past the largest size saturating.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/image_sizes.h"

namespace regops_test {
namespace {

using nlohmann::json;

TEST(ImageSizes, SizesAreSaidInIecUnitsWithOneDecimal) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {66150, "64.6 KiB"},
      {1048575, "1.0 MiB"},
      {1288490189, "1.2 GiB"},
      {UINT64_MAX - 1, "16.0 EiB"},
      {UINT64_MAX, "more than 16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(regops::iec_size(bytes), text) << bytes;
}

TEST(ImageSizes, ABlobCountsOnceAndOnlyWhenNothingStayingNamesIt) {
  auto image = [](const std::vector<std::pair<char, int>>& blobs) {
    json layers = json::array();
    for (auto [c, size] : blobs) {
      layers.push_back({{"digest", "sha256:" + std::string(64, c)}, {"size", size}});
    }
    return json{{"config", layers[0]}, {"layers", json(layers.begin() + 1, layers.end())}}.dump();
  };
  regops::ImageSizes sizes;
  const std::string a = image({{'1', 10}, {'2', 100}, {'3', 1000}});
  const std::string b = image({{'1', 10}, {'2', 100}, {'4', 10000}});
  const std::string c = image({{'5', 7}, {'3', 1000}});
  regops::add_manifest(sizes, "sha256:" + std::string(64, 'a'), a);
  regops::add_manifest(sizes, "sha256:" + std::string(64, 'b'), b);
  regops::add_manifest(sizes, "sha256:" + std::string(64, 'c'), c);
  std::string da = "sha256:" + std::string(64, 'a'), db = "sha256:" + std::string(64, 'b'),
              dc = "sha256:" + std::string(64, 'c'), unknown = "sha256:" + std::string(64, 'f');
  EXPECT_EQ(regops::bytes_to_free(sizes, {da}), a.size()) << "every blob of a is named elsewhere";
  EXPECT_EQ(regops::bytes_to_free(sizes, {da, db}), a.size() + b.size() + 10 + 100 + 10000)
      << "shared by the two that go: once; 3 stays with c";
  EXPECT_EQ(regops::bytes_to_free(sizes, {da, db, dc, da, unknown}),
            a.size() + b.size() + c.size() + 10 + 100 + 1000 + 10000 + 7);
  EXPECT_EQ(regops::bytes_to_free(sizes, {unknown}), 0u);
}

// Four layers of 2^62 bytes are more than a size holds: the sum stops at the
// largest value instead of wrapping round to a small one.
TEST(ImageSizes, ASumPastTheLargestSizeSaturates) {
  json layers = json::array();
  for (char c : {'1', '2', '3', '4'}) {
    layers.push_back({{"digest", "sha256:" + std::string(64, c)}, {"size", uint64_t(1) << 62}});
  }
  regops::ImageSizes sizes;
  const std::string d = "sha256:" + std::string(64, 'a');
  regops::add_manifest(sizes, d, json{{"config", layers[0]}, {"layers", layers}}.dump());
  EXPECT_EQ(regops::bytes_to_free(sizes, {d}), UINT64_MAX);
  EXPECT_EQ(regops::iec_size(regops::bytes_to_free(sizes, {d})), "more than 16.0 EiB");
  EXPECT_EQ(regops::add_sizes(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(regops::add_sizes(1, 2), 3u);
}

}  // namespace
}  // namespace regops_test
