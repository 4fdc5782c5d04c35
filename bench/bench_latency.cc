// Remote registries: the clean-ups an operator runs from a laptop or a CI
// runner, with the registry at a round trip of 0 and 40 ms (delay_proxy.h),
// as the whole regops process, against curl doing the same requests at its
// best of 8, 16, 32 and 64 in flight.
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_contenders.h"
#include "delay_proxy.h"
#include "support/process.h"

namespace regops_bench {
namespace {

// kRuns applies to the dry runs, which change nothing and can be repeated on the same
// repositories; a deletion gets one run.
constexpr int kSmallRepositories = 300, kLargeTags = 1000, kRuns = 3;
// The deletion: 300 chosen of 1,000 tags, each its own image.
constexpr int kChosen = 300, kOthers = 700;
constexpr int kCurlCounts[] = {8, 16, 32, 64};

std::string address(int port) { return fmt::format("https://127.0.0.1:{}", port); }

// The round trip curl sees: from its TLS handshake done to the first byte of
// a reply the registry answers at once.
double measured_rtt_ms(const World& w) {
  regops_test::RunResult r = regops_test::run_process(
      {"/usr/bin/curl", "--silent", "--output", "/dev/null", "--cacert", w.ca_file, "--user",
       w.credentials.user + ":" + w.credentials.password, "--write-out",
       "%{time_appconnect} %{time_starttransfer}", w.registry_url + "/v2/"},
      {}, w.scratch);
  double connected = 0, first_byte = 0;
  // Output that cannot be parsed leaves both values at 0 and so reports 0 ms.
  std::sscanf(r.out.c_str(), "%lf %lf", &connected, &first_byte);
  // curl prints seconds: 0.050 at the end of the handshake and 0.091 at the first byte make 41 ms.
  return (first_byte - connected) * 1000;
}

// The best median of curl over the counts, and the count that gave it.
std::pair<double, int> best_curl(const World& w, const std::string& name,
                                 const std::vector<std::vector<std::string>>& phases) {
  // The starting time is far above any real run, so the first count measured replaces it.
  std::pair<double, int> best{1e9, 0};
  for (int count : kCurlCounts) {
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
      double seconds = 0;
      // Phases run one after another, since a client must have the list before it can ask for the
      // tags; only the requests within a phase overlap. Their seconds add up to one run.
      for (size_t p = 0; p < phases.size(); ++p) {
        seconds += curl_parallel(w, fmt::format("{}-{}", name, p), phases[p], count);
      }
      runs.push_back(seconds);
    }
    double m = median(runs);
    // The counts ascend and the comparison is strict, so a tie keeps the smaller count.
    if (m < best.first) best = {m, count};
  }
  return best;
}

double regops_median(const World& w, const std::vector<std::string>& args) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(run_regops(w, args).seconds);
  return median(runs);
}

void row(const std::function<void(Row)>& report, const std::string& name, double mine,
         std::pair<double, int> curl, const std::string& what, double target) {
  // Below 1 means regops was faster. With a target of 1.1, 2.09 s against 1.90 s is 1.10x and
  // about the limit; 2.00 s is 1.05x and meets it.
  double ratio = mine / curl.first;
  report({name, fmt::format("{:.2f} s", mine),
          fmt::format("curl {}, best at {} in flight: {:.2f} s", what, curl.second, curl.first),
          ratio, fmt::format("<= {:.2f}x", target), ratio <= target});
}

// A repository of kChosen "d" tags and kOthers "k" tags, and curl's requests
// for what regops does there: list, GET every tag, HEAD and DELETE the chosen.
std::vector<std::vector<std::string>> seed_deletion(const World& w, regops_test::Seeder& seed,
                                                    const std::string& repo) {
  // The manifests are kept for their digests: chosen[i] is used as the image of tag d{i} when the
  // DELETE requests are built.
  std::vector<regops_test::Manifest> chosen = seed.push_variants(repo, "d", kChosen);
  seed.push_variants(repo, "k", kOthers);
  std::vector<std::vector<std::string>> phases(4);
  // n=1000 equals kChosen + kOthers, so a single page can hold every tag. Raising either constant
  // would call for further list requests here.
  phases[0].push_back(part(w, "GET", fmt::format("/v2/{}/tags/list?n=1000", repo)));
  for (int i = 0; i < kChosen; ++i) {
    // HEAD and DELETE sit in separate phases, so every HEAD is answered while its tag still
    // exists.
    phases[1].push_back(part(w, "GET", fmt::format("/v2/{}/manifests/d{}", repo, i)));
    phases[2].push_back(part(w, "HEAD", fmt::format("/v2/{}/manifests/d{}", repo, i)));
    phases[3].push_back(
        part(w, "DELETE", fmt::format("/v2/{}/manifests/{}", repo, chosen[i].digest)));
  }
  // The tags that stay are fetched too, which brings the second phase to 1,000 GETs against 300
  // HEADs and 300 DELETEs.
  for (int i = 0; i < kOthers; ++i) {
    phases[1].push_back(part(w, "GET", fmt::format("/v2/{}/manifests/k{}", repo, i)));
  }
  return phases;
}

// Deleting needs a fresh repository for every contender: one run each.
void bench_deletion_at(const World& w, regops_test::Seeder& seed, const std::string& at,
                       const std::string& prefix, const std::function<void(Row)>& report) {
  std::fprintf(stderr, "latency: seeding %d repositories of %d tags (%s)\n",
               1 + static_cast<int>(std::size(kCurlCounts)), kChosen + kOthers, at.c_str());
  std::string mine_repo = prefix + "/regops";
  // The returned requests are not needed: regops works out its own from the rules.
  seed_deletion(w, seed, mine_repo);
  std::vector<std::pair<int, std::vector<std::vector<std::string>>>> theirs;
  for (int count : kCurlCounts) {
    // Each count gets its own repository, because a deleted image cannot be deleted a second time
    // for the next count.
    theirs.emplace_back(count, seed_deletion(w, seed, fmt::format("{}/curl{}", prefix, count)));
  }
  // After all the seeding and before the first timing, so that no contender pays for writing back
  // another's files.
  settle_storage();
  // "d*" picks the 300 chosen tags and leaves the 700 named "k".
  double mine = run_regops(w, {"-a", "clear-images", "--repository", mine_repo, "--tag", "d*",
                               "--yes"}).seconds;
  std::pair<double, int> best{1e9, 0};
  for (auto& [count, phases] : theirs) {
    double seconds = 0;
    for (size_t p = 0; p < phases.size(); ++p) {
      seconds += curl_parallel(w, fmt::format("{}-{}", prefix, p), phases[p], count);
    }
    if (seconds < best.first) best = {seconds, count};
  }
  row(report, fmt::format("{}: {} of {} tags by the rules, deleted", at, kChosen,
                          kChosen + kOthers),
      mine, best, "list, GET every tag, HEAD and DELETE the chosen", 1.1);
}

void bench_at(const World& w, regops_test::Seeder& seed, int rtt_ms,
              const std::function<void(Row)>& report) {
  std::string at = fmt::format("RTT {} ms", rtt_ms);
  if (rtt_ms > 0) {
    // For information only: has_target is false, so the ratio of 0 and the empty target are not a
    // verdict.
    report({fmt::format("{}: round trip curl measures", at),
            fmt::format("{:.1f} ms", measured_rtt_ms(w)), "", 0, "", true, false});
  }
  // The first phase is the catalog plus one tag list for each repository, 301 requests in all; the
  // second is one GET a repository.
  std::vector<std::string> lists{part(w, "GET", "/v2/_catalog?n=1000")}, gets;
  for (int r = 0; r < kSmallRepositories; ++r) {
    lists.push_back(part(w, "GET", fmt::format("/v2/lat-one/r{}/tags/list", r)));
    gets.push_back(part(w, "GET", fmt::format("/v2/lat-one/r{}/manifests/t0", r)));
  }
  double mine = regops_median(w, {"-a", "clear-images", "--repository", "lat-one/*", "--tag",
                                  "*", "--dry-run"});
  row(report, fmt::format("{}: dry run over {} repositories of one tag", at, kSmallRepositories),
      mine, best_curl(w, "lat-one", {lists, gets}), "listing them, then GET every tag", 1.1);

  std::vector<std::string> large;
  for (int i = 0; i < kLargeTags; ++i) {
    large.push_back(part(w, "GET", fmt::format("/v2/lat-large/app/manifests/t{}", i)));
  }
  mine = regops_median(w, {"-a", "clear-images", "--repository", "lat-large/app", "--tag", "*",
                           "--dry-run"});
  // The listing is a phase of its own with a single request, so it costs curl a full round trip
  // before the 1,000 GETs start.
  row(report, fmt::format("{}: dry run of one repository of {} tags", at, kLargeTags), mine,
      best_curl(w, "lat-large", {{part(w, "GET", "/v2/lat-large/app/tags/list")}, large}),
      "listing it, then GET every tag", 1.1);
  // The round trip is part of the prefix, so the pass at 40 ms does not land on repositories the
  // pass at 0 ms has already deleted from.
  bench_deletion_at(w, seed, at, fmt::format("lat-delete-{}", rtt_ms), report);
}

}  // namespace

void bench_latency(const World& w, regops_test::Seeder& seed,
                   const std::function<void(Row)>& report) {
  std::fprintf(stderr, "latency: seeding %d repositories of one tag and one of %d\n",
               kSmallRepositories, kLargeTags);
  // One variant under the prefix "t" is the tag t0 that bench_at fetches. Both passes share these
  // repositories, as dry runs leave them intact.
  for (int r = 0; r < kSmallRepositories; ++r) seed.push_variants(fmt::format("lat-one/r{}", r), "t", 1);
  seed.push_variants("lat-large/app", "t", kLargeTags);
  settle_storage();
  bench_at(w, seed, 0, report);
  int port = std::stoi(w.registry_url.substr(w.registry_url.rfind(':') + 1));
  // Must stay alive until the second bench_at returns, since all of that pass's timed requests go
  // through it.
  DelayProxy proxy(port, std::chrono::milliseconds(40));
  // A copy, so the caller's World keeps the direct address. The scratch directory is a reference
  // and stays shared.
  World far = w;
  far.registry_url = address(proxy.port());
  // The 40 here only labels the rows and repositories; the delay itself comes from the proxy, so
  // the two numbers must agree.
  bench_at(far, seed, 40, report);
}

}  // namespace regops_bench
