// Clean-ups at a registry's scale: `--repository 'pattern' --tag 'pr-*'`
// over many small repositories, and the dry run of one large repository, as
// the operator runs them (the whole regops process), against what a careful
// curl script must do at its best in-flight count; and regops' peak memory.
// The many repositories are cleaned at RTT 0 and 40 ms (delay_proxy.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "bench_contenders.h"
#include "delay_proxy.h"
#include "registry/registry_client.h"

namespace regops_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Sizes: 1,000 repositories of 20 tags, and one repository of 100,000.
constexpr int kRepositories = 1000, kTagsEach = 20, kLargeTags = 100000;
constexpr const char* kLargeRepo = "wide-large/app";

}  // namespace

Measured run_regops(const World& w, std::vector<std::string> args) {
  std::vector<std::string> env = {"VAULT_ADDR=" + w.vault_addr, "VAULT_TOKEN=" + w.token,
                                  "REGOPS_REGISTRY_URL=" + w.registry_url,
                                  "SSL_CERT_FILE=" + w.ca_file, "PATH=/usr/bin:/bin"};
  args.insert(args.begin(), REGOPS_BIN);
  std::vector<char*> cargs, cenv;
  for (std::string& a : args) cargs.push_back(a.data());
  for (std::string& e : env) cenv.push_back(e.data());
  cargs.push_back(nullptr);
  cenv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("regops failed in the registry-wide bench");
  }
  return {seconds, usage.ru_maxrss};
}

std::string part(const World& w, const std::string& method, const std::string& path) {
  std::string p = fmt::format("url = \"{}{}\"\nuser = \"{}:{}\"\ncacert = \"{}\"\n"
                              "output = \"/dev/null\"\nsilent\n",
                              w.registry_url, path, w.credentials.user, w.credentials.password,
                              w.ca_file);
  if (method == "HEAD") p += "head\n";
  if (method == "HEAD" || (method == "GET" && path.find("/manifests/") != std::string::npos)) {
    p += std::string("header = \"") + regops::kManifestAccept + "\"\n";
  }
  if (method == "DELETE") p += "request = \"DELETE\"\n";
  return p;
}

double curl_parallel(const World& w, const std::string& name,
                     const std::vector<std::string>& parts, int in_flight) {
  std::string config;
  for (const std::string& p : parts) config += (config.empty() ? "" : "next\n") + p;
  std::string file = w.scratch.file(name);
  regops_test::write_file(file, config);
  auto start = Clock::now();
  regops_test::RunOptions options;
  options.timeout = std::chrono::hours(2);  // 100,000 lookups take minutes
  regops_test::RunResult r = regops_test::run_process(
      {"/usr/bin/curl", "--silent", "--parallel", "--parallel-max", std::to_string(in_flight),
       "-K", file}, options,
      w.scratch);
  if (r.status != 0) throw std::runtime_error("curl failed: " + r.err);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

namespace {

void write_storage_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  regops_test::write_file(path, text);
}

// Writes tags {prefix}{first} to {prefix}{first + count - 1} of `repo` into
// the registry storage at `root` as the registry lays out a pushed manifest
// (the manifest blob, its revision link, the tag's current and index links,
// and the repository's links to the blobs it names), each a variant of
// `base`, a manifest pushed through the API whose blobs are stored already,
// annotated as Seeder::push_variants does. Pushing is one request after
// another; tens of thousands of tags take the bench most of an hour that way.
// Returns the digests written.
std::vector<std::string> write_variants(const std::string& root, nlohmann::json base,
                                        const std::string& repo, const std::string& prefix,
                                        int first, int count) {
  std::string dir = fmt::format("{}/repositories/{}", root, repo);
  for (const nlohmann::json& blob : {base["config"], base["layers"][0]}) {
    std::string digest = blob["digest"];
    write_storage_file(fmt::format("{}/_layers/sha256/{}/link", dir, digest.substr(7)), digest);
  }
  std::vector<std::string> digests;
  for (int i = first; i < first + count; ++i) {
    std::string tag = fmt::format("{}{}", prefix, i);
    base["annotations"]["org.example.variant"] = repo + ":" + tag;
    std::string body = base.dump();
    std::string digest = regops_test::sha256_digest(body), hex = digest.substr(7);
    write_storage_file(fmt::format("{}/blobs/sha256/{}/{}/data", root, hex.substr(0, 2), hex),
                       body);
    write_storage_file(fmt::format("{}/_manifests/revisions/sha256/{}/link", dir, hex), digest);
    write_storage_file(fmt::format("{}/_manifests/tags/{}/current/link", dir, tag), digest);
    write_storage_file(fmt::format("{}/_manifests/tags/{}/index/sha256/{}/link", dir, tag, hex),
                       digest);
    digests.push_back(digest);
  }
  return digests;
}

// 1,000 repositories of 20 tags, 2 of them "pr-", for regops and for curl
// (`prefix`-regops/r{i}, `prefix`-curl/r{i}); curl's requests for what
// regops does there: list each, look up every tag, delete the chosen.
struct ManyRepositories {
  std::vector<std::string> lists, heads, deletes;
};

ManyRepositories seed_many(const World& w, const std::string& root, regops_test::Seeder& seed,
                           const std::string& prefix) {
  std::fprintf(stderr, "wide: writing 2 x %d repositories of %d tags (%s)\n", kRepositories,
               kTagsEach, prefix.c_str());
  nlohmann::json base =
      nlohmann::json::parse(seed.push_variants(prefix + "-seed/source", "t", 1).at(0).body);
  ManyRepositories curl;
  for (const char* side : {"regops", "curl"}) {
    for (int r = 0; r < kRepositories; ++r) {
      std::string repo = fmt::format("{}-{}/r{}", prefix, side, r);
      std::vector<std::string> prs = write_variants(root, base, repo, "pr-", 0, 2);
      write_variants(root, base, repo, "t", 0, kTagsEach - 2);
      if (std::string(side) == "regops") continue;
      curl.lists.push_back(part(w, "GET", fmt::format("/v2/{}/tags/list", repo)));
      for (int i = 0; i < kTagsEach; ++i) {
        std::string tag = i < 2 ? fmt::format("pr-{}", i) : fmt::format("t{}", i - 2);
        curl.heads.push_back(part(w, "HEAD", fmt::format("/v2/{}/manifests/{}", repo, tag)));
      }
      for (const std::string& digest : prs) {
        curl.deletes.push_back(
            part(w, "DELETE", fmt::format("/v2/{}/manifests/{}", repo, digest)));
      }
    }
  }
  // The registry must take what was written as its own: its listing and a
  // lookup of a written tag, as every contender will make them.
  std::string last = fmt::format("{}-curl/r{}", prefix, kRepositories - 1);
  if (seed.tags(last).size() != kTagsEach || seed.status(last, "pr-1") != 200) {
    throw std::runtime_error("the registry does not serve the written repositories");
  }
  return curl;
}

void bench_many_repositories(const World& w, const std::string& root, regops_test::Seeder& seed,
                             const std::string& at, const std::string& prefix,
                             const std::function<void(Row)>& report) {
  ManyRepositories theirs = seed_many(w, root, seed, prefix);
  settle_storage();
  Measured one = run_regops(w, {"-a", "clear-images", "--repository", prefix + "-regops/r0",
                                "--tag", "pr-*", "--yes"});
  double cpu_before = regops_test::cpu_seconds(w.registry_pid);
  Measured mine = run_regops(w, {"-a", "clear-images", "--repository", prefix + "-regops/*",
                                 "--tag", "pr-*", "--yes"});
  double registry_for_mine = regops_test::cpu_seconds(w.registry_pid) - cpu_before;
  // The reads change nothing, so curl reads at each count and deletes once,
  // at the count that read fastest.
  double curl = 1e9, registry_for_curl = 0;
  int best = 8;
  for (int count : {8, 16, 32, 64}) {
    cpu_before = regops_test::cpu_seconds(w.registry_pid);
    double reads = curl_parallel(w, "wide-lists", theirs.lists, count) +
                   curl_parallel(w, "wide-heads", theirs.heads, count);
    if (reads < curl) {
      curl = reads, best = count;
      registry_for_curl = regops_test::cpu_seconds(w.registry_pid) - cpu_before;
    }
  }
  cpu_before = regops_test::cpu_seconds(w.registry_pid);
  curl += curl_parallel(w, "wide-deletes", theirs.deletes, best);
  registry_for_curl += regops_test::cpu_seconds(w.registry_pid) - cpu_before;
  // Near the registry its CPU bounds both; far away, the round trips.
  const double target = at.starts_with("RTT 0 ") ? 1.1 : 1.25;
  report({fmt::format("{}{} repositories of {} tags, --tag 'pr-*' (2 each)", at, kRepositories,
                      kTagsEach),
          fmt::format("{:.1f} s", mine.seconds),
          fmt::format("curl, list + look up + delete, best at {} in flight: {:.1f} s", best,
                      curl),
          mine.seconds / curl, fmt::format("<= {:.2f}x", target), mine.seconds / curl <= target});
  // What bounds the run near the registry: each request costs it a few ms of
  // CPU, so the work it does for each contender is the floor of the ratio.
  report({at + "the registry's CPU over those repositories",
          fmt::format("{:.1f} s ({:.1f} cores)", registry_for_mine,
                      registry_for_mine / mine.seconds),
          fmt::format("for curl: {:.1f} s ({:.1f} cores)", registry_for_curl,
                      registry_for_curl / curl),
          registry_for_mine / registry_for_curl, "", true, false});
  double rss = static_cast<double>(mine.peak_kib) / static_cast<double>(one.peak_kib);
  report({at + "peak RSS over those repositories", fmt::format("{} KiB", mine.peak_kib),
          fmt::format("one such repository: {} KiB", one.peak_kib), rss, "<= 1.5x",
          rss <= 1.5});
}

// The large repository is seeded once and kept in a registry storage of its
// own under the build folder: the first manifest pushed through the API (its
// blobs with it), the rest written into the storage (write_variants).
void seed_large_once(const std::string& dir, regops_test::Seeder& seed) {
  std::string marker = fmt::format("{}/seeded-{}", dir, kLargeTags);
  if (std::filesystem::exists(marker)) return;
  std::fprintf(stderr, "wide: seeding one repository of %d tags, once, in %s\n", kLargeTags,
               dir.c_str());
  nlohmann::json m = nlohmann::json::parse(seed.push_variants(kLargeRepo, "t", 1).at(0).body);
  write_variants(dir + "/data/docker/registry/v2", m, kLargeRepo, "t", 1, kLargeTags - 1);
  regops_test::write_file(marker, "");
}

}  // namespace

void bench_large_repository(const World& w, const std::function<void(Row)>& report) {
  std::string dir = BENCH_CACHE_DIR "/large-registry";
  std::filesystem::create_directories(dir);
  regops_test::RegistryServer server(
      dir, {.user = w.credentials.user, .password = w.credentials.password});
  regops_test::Seeder seed(server.url(), server.ca_file(), w.credentials);
  seed_large_once(dir, seed);
  settle_storage();
  World large{w.scratch, server.url(), server.ca_file(), w.credentials, w.vault_addr, w.token};
  std::vector<std::string> heads;
  for (int i = 0; i < kLargeTags; ++i) {
    heads.push_back(part(large, "HEAD", fmt::format("/v2/{}/manifests/t{}", kLargeRepo, i)));
  }
  Measured mine = run_regops(large, {"-a", "clear-images", "--repository", kLargeRepo,
                                     "--tag", "*", "--dry-run"});
  double curl = curl_parallel(large, "large-heads", heads, 8);
  report({fmt::format("dry run of one repository of {} tags, --tag '*'", kLargeTags),
          fmt::format("{:.1f} s", mine.seconds),
          fmt::format("curl HEAD of every tag, 8 in flight: {:.1f} s", curl),
          mine.seconds / curl, "<= 1.00x", mine.seconds / curl <= 1.0});
  report({fmt::format("peak RSS of that dry run ({} tags)", kLargeTags),
          fmt::format("{} KiB", mine.peak_kib), "", mine.peak_kib / 102400.0, "< 100 MB",
          mine.peak_kib < 102400});
}

void bench_registry_wide(const World& w, regops_test::Seeder& seed,
                         const std::function<void(Row)>& report) {
  std::string root = w.scratch.path() + "/data/docker/registry/v2";
  bench_many_repositories(w, root, seed, "RTT 0 ms: ", "wide", report);
  int port = std::stoi(w.registry_url.substr(w.registry_url.rfind(':') + 1));
  DelayProxy proxy(port, std::chrono::milliseconds(40));
  World far = w;
  far.registry_url = fmt::format("https://127.0.0.1:{}", proxy.port());
  bench_many_repositories(far, root, seed, "RTT 40 ms: ", "wide40", report);
}

}  // namespace regops_bench
