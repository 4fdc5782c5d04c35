// The space a clean-up frees: the dry run reads every manifest a repository's
// indexes list to say how many bytes would come back. Here a quarter of the
// tags are manifest lists of two platform images, and the whole regops
// process is timed against curl GETting every tag and every list entry with
// 8 in flight.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_contenders.h"

namespace regops_bench {
namespace {

constexpr int kTags = 1000, kLists = 250, kRuns = 5;
constexpr const char* kListType = "application/vnd.docker.distribution.manifest.list.v2+json";

nlohmann::json entry(const regops_test::Manifest& m) {
  size_t slash = m.platform.find('/');
  return {{"mediaType", m.media_type},
          {"size", m.body.size()},
          {"digest", m.digest},
          {"platform", {{"os", m.platform.substr(0, slash)},
                        {"architecture", m.platform.substr(slash + 1)}}}};
}

// Plain images t0 … and lists l0 … of two platform images each; curl's GETs
// of every tag and every list entry.
std::vector<std::string> seed_lists(const World& w, regops_test::Seeder& seed,
                                    const std::string& repo) {
  std::vector<std::string> parts;
  seed.push_variants(repo, "t", kTags - kLists);
  for (int i = 0; i < kTags - kLists; ++i) {
    parts.push_back(part(w, "GET", fmt::format("/v2/{}/manifests/t{}", repo, i)));
  }
  for (int i = 0; i < kLists; ++i) {
    nlohmann::json list = {{"schemaVersion", 2}, {"mediaType", kListType},
                           {"manifests", nlohmann::json::array()}};
    for (const char* platform : {"linux/amd64", "linux/arm64"}) {
      regops_test::Manifest m =
          seed.push_image(repo, "", fmt::format("{} {}", i, platform), false, "", platform);
      list["manifests"].push_back(entry(m));
      parts.push_back(part(w, "GET", fmt::format("/v2/{}/manifests/{}", repo, m.digest)));
    }
    seed.put_manifest(repo, fmt::format("l{}", i), kListType, list.dump());
    parts.push_back(part(w, "GET", fmt::format("/v2/{}/manifests/l{}", repo, i)));
  }
  return parts;
}

}  // namespace

void bench_space(const World& w, regops_test::Seeder& seed,
                 const std::function<void(Row)>& report) {
  const std::string repo = "bench/space";
  std::fprintf(stderr, "space: seeding %d tags, %d of them lists of two\n", kTags, kLists);
  std::vector<std::string> parts = seed_lists(w, seed, repo);
  std::vector<double> mine, curl;
  for (int i = 0; i < kRuns; ++i) {
    mine.push_back(run_regops(w, {"-a", "clear-images", "--repository", repo, "--tag", "*",
                                  "--dry-run"})
                       .seconds);
    curl.push_back(curl_parallel(w, "space", parts, 8));
  }
  double m = median(mine), c = median(curl);
  report({fmt::format("dry run with the space it frees, {} tags, {} of them lists of two", kTags,
                      kLists),
          fmt::format("{:.2f} s", m),
          fmt::format("curl GET of every tag and list entry, 8 in flight: {:.2f} s", c), m / c,
          "<= 1.15x", m / c <= 1.15});
}

}  // namespace regops_bench
