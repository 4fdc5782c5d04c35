// `make bench`: starts a throwaway registry and the Vault stand-in, seeds
// them, times regops against the tools operators use today, and prints one
// markdown table. Every figure is a ratio against a peer measured in the same
// run, or a median of several runs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_contenders.h"
#include "registry/registry_client.h"
#include "standins/token_service.h"
#include "support/registry.h"
#include "support/vault.h"

namespace regops_bench {
namespace {

using regops_test::EnvChanges;

// Shared by the whole run: report() appends, print_table() reads. Rows come out in the order the
// sections ran, and those gathered before an exception are still here when main's catch block
// prints the table.
std::vector<Row> rows;

// Sections outside this source file get this function as a callback, since `rows` is local to it.
// Each row is echoed to stderr at once, so a long run shows progress while stdout stays free for
// the markdown table. The echo has to come before the move, which leaves `row` without its
// strings.
void report(Row row) {
  std::fprintf(stderr, "  %s: regops %s, peer %s\n", row.name.c_str(), row.regops.c_str(),
               row.peer.c_str());
  rows.push_back(std::move(row));
}

// Takes seconds, the unit of the Timing values, so 0.01234 becomes "12.3 ms". Child programs that
// print milliseconds must be divided by 1000 first, or formatted without this helper.
std::string ms(double seconds) { return fmt::format("{:.1f} ms", seconds * 1000); }

// Counts from zero: ("t", 3) gives t0, t1, t2. The names must match those the Seeder makes from
// the same prefix and count, or the lookups would ask for tags that were never pushed.
std::vector<std::string> numbered(const char* prefix, int count) {
  std::vector<std::string> tags;
  for (int i = 0; i < count; ++i) tags.push_back(fmt::format("{}{}", prefix, i));
  return tags;
}

// Reports three rows: regops against curl, manifest lists against plain images, and the sweep with
// its window against the sweep without. The first two reuse the same tag names in different
// repositories, and the sweep goes back to the plain images.
void bench_plan(const World& w, regops_test::Seeder& seed) {
  constexpr int kTags = 1000, kRuns = 5;
  std::fprintf(stderr, "plan: seeding %d tags\n", kTags);
  seed.push_variants("bench/plan", "t", kTags);
  std::vector<std::string> tags = numbered("t", kTags);
  std::vector<double> mine, curl;
  // The contenders take turns within each round, so a slow spell of the machine falls on both.
  // Planning deletes nothing, which is why one seeded repository serves all five rounds.
  for (int i = 0; i < kRuns; ++i) {
    mine.push_back(regops_plan(w, "bench/plan", tags).seconds);
    curl.push_back(curl_heads(w, "bench/plan", tags).seconds);
  }
  // The ratio is regops over peer, so smaller is better: 120 ms against 300 ms gives 0.40 and
  // meets 0.6.
  double m = median(mine), c = median(curl);
  report({fmt::format("deletion plan, {} tags ({} lookups at once)", kTags,
                      regops::kRegistryConnections),
          ms(m), "curl HEAD loop, one kept-alive connection: " + ms(c), m / c, "<= 0.6x",
          m / c <= 0.6});

  // Tags as build-and-push makes them: each a manifest list, read for its
  // platform image, against the plain images above.
  std::fprintf(stderr, "plan: seeding %d manifest lists\n", kTags);
  seed.push_variant_lists("bench/plan-lists", "t", kTags);
  std::vector<double> lists;
  for (int i = 0; i < kRuns; ++i) lists.push_back(regops_plan(w, "bench/plan-lists", tags).seconds);
  // The peer here is regops itself: `m` is the median over plain images from the first loop. With
  // `m` at 200 ms, the lists may take up to 230 ms.
  double l = median(lists);
  report({fmt::format("deletion plan, {} manifest lists", kTags), ms(l),
          fmt::format("{} plain images: {}", kTags, ms(m)), l / m, "<= 1.15x", l / m <= 1.15});

  // The sweep as the operator sees it: through the progress window, on a
  // pseudo-terminal, against the same sweep with no window.
  std::vector<double> shown, unshown;
  regops_test::RunOptions with_password;
  // The password travels in the child's environment, while the other settings are passed as
  // arguments below.
  with_password.env["REGOPS_BENCH_PASSWORD"] = w.credentials.password;
  for (int i = 0; i < kRuns; ++i) {
    // Both modes run in every round, again to share out machine noise. The mode is wrapped in a
    // std::string before the comparison because == on two char pointers would compare addresses.
    // The child prints milliseconds, hence the division by 1000, and output that does not start
    // with a number makes stod throw, which ends the run in main's catch block.
    for (const char* mode : {"window", "none"}) {
      regops_test::RunResult r = regops_test::run_process(
          {BENCH_DIALOG_BIN, "sweep", mode, w.registry_url, w.ca_file, "bench/plan",
           std::to_string(kTags)},
          with_password, w.scratch);
      (std::string(mode) == "window" ? shown : unshown).push_back(std::stod(r.out) / 1000);
    }
  }
  double s = median(shown), u = median(unshown);
  report({fmt::format("sweep of {} tags with the progress window", kTags), ms(s),
          "no window: " + ms(u), s / u, "<= 1.1x", s / u <= 1.1});
}

void bench_dates(const World& w, regops_test::Seeder& seed) {
  constexpr int kTags = 1000, kRuns = 5;
  std::fprintf(stderr, "dates: seeding %d images of their own\n", kTags);
  std::vector<std::string> tags = numbered("d", kTags), configs;
  for (int i = 0; i < kTags; ++i) {
    // The creation second is i % 60, which keeps the timestamp valid: d59 gets :59 and d60 starts
    // again at :00. Many tags therefore share a date.
    regops_test::Manifest m = seed.push_image("bench/dates", tags[i], tags[i], false,
                                              fmt::format("2024-01-01T00:00:{:02}Z", i % 60));
    // curl has to be told which config blob belongs to each tag, so the digests are collected in
    // tag order and `configs[i]` goes with `tags[i]`. This happens before any timing.
    configs.push_back(nlohmann::json::parse(m.body)["config"]["digest"].get<std::string>());
  }
  std::vector<double> mine, curl;
  for (int i = 0; i < kRuns; ++i) {
    mine.push_back(regops_dates(w, "bench/dates", tags).seconds);
    curl.push_back(curl_dates(w, "bench/dates", tags, configs).seconds);
  }
  double m = median(mine), c = median(curl);
  report({fmt::format("creation dates of {} tags (--keep-last)", kTags), ms(m),
          "curl, manifest and config a tag in turn: " + ms(c), m / c, "<= 0.6x", m / c <= 0.6});
}

// A real clean-up: 300 chosen of 1000 tags, listing and plan included,
// against curl deleting the same 300 with 8 in flight on an identical
// repository. On this registry every deletion walks all the tags.
void bench_planned_deletion(const World& w, regops_test::Seeder& seed) {
  constexpr int kTags = 1000, kChosen = 300, kRounds = 3;
  std::vector<double> mine, curl;
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "planned deletion round %d: seeding 2 x %d tags\n", round + 1, kTags);
    // Deletion uses up what it measures, so each round needs a new pair of repositories, one for
    // each contender.
    std::string repo = fmt::format("bench/planned-{}", round);
    std::string twin = fmt::format("bench/planned-curl-{}", round);
    seed.push_variants(repo, "t", kTags);
    auto manifests = seed.push_variants(twin, "t", kTags);
    // The first 300 manifests must belong to t0 to t299, the tags named by numbered("t", kChosen)
    // below, so that curl deletes the same choice as regops.
    manifests.resize(kChosen);
    // Stays between seeding and the first timed run, so that the seeding is over before either
    // contender starts.
    settle_storage();
    mine.push_back(regops_clear(w, repo, numbered("t", kChosen)).seconds);
    curl.push_back(curl_delete(w, twin, numbered("t", kChosen), manifests, true).seconds);
    // A fast run counts only if it did the work: the registry itself must now list 1000 - 300 =
    // 700 tags. Otherwise the exception drops this row and stops the sections that follow.
    if (seed.tags(repo).size() != kTags - kChosen) throw std::runtime_error("wrong tags left");
  }
  double m = median(mine), c = median(curl);
  report({fmt::format("clear-images, {} of {} tags, listing and plan included", kChosen, kTags),
          ms(m), "curl, 8 in flight, identical repository: " + ms(c), m / c, "<= 1.1x",
          m / c <= 1.1});
}

// The whole process by the rules, with the progress line drawn on a terminal
// against the same run with stderr in a file: what drawing it costs.
void bench_progress_line(const World& w, regops_test::Seeder& seed) {
  constexpr int kTags = 200, kRounds = 3;
  std::vector<double> drawn, filed;
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "progress line round %d: seeding 2 x %d tags\n", round + 1, kTags);
    std::string a = fmt::format("bench/line-tty-{}", round);
    std::string b = fmt::format("bench/line-file-{}", round);
    seed.push_variants(a, "t", kTags);
    seed.push_variants(b, "t", kTags);
    // The last argument picks where stderr goes: true for a terminal, false for a file. Each run
    // deletes from its repository, so the two cannot share one.
    drawn.push_back(regops_rules_process(w, a, true).seconds);
    filed.push_back(regops_rules_process(w, b, false).seconds);
  }
  double d = median(drawn), f = median(filed);
  report({fmt::format("clear-images by the rules, {} tags, progress line on a terminal", kTags),
          ms(d), "stderr to a file: " + ms(f), d / f, "<= 1.05x", d / f <= 1.05});
}

void bench_deletion(const World& w, regops_test::Seeder& seed) {
  constexpr int kTags = 200, kRounds = 3;
  // Four contenders, each with its own repository in every round, all seeded before the first is
  // timed. The curl runs also need the manifests returned by seeding, kept as `p` and `q`; regops
  // and skopeo are given tags alone.
  std::vector<double> mine, parallel, sequential, skopeo;
  size_t requests = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "deletion round %d: seeding 4 x %d tags\n", round + 1, kTags);
    auto suffix = fmt::format("-{}", round);
    seed.push_variants("bench/delete-regops" + suffix, "t", kTags);
    auto p = seed.push_variants("bench/delete-parallel" + suffix, "t", kTags);
    auto q = seed.push_variants("bench/delete-sequential" + suffix, "t", kTags);
    seed.push_variants("bench/delete-skopeo" + suffix, "t", kTags);
    settle_storage();
    std::vector<std::string> tags = numbered("t", kTags);
    Timing t = regops_delete(w, "bench/delete-regops" + suffix, tags);
    mine.push_back(t.seconds);
    // Overwritten each round, so the row shows the request count of the last round beside a median
    // time.
    requests = t.requests;
    parallel.push_back(curl_delete(w, "bench/delete-parallel" + suffix, tags, p, true).seconds);
    sequential.push_back(curl_delete(w, "bench/delete-sequential" + suffix, tags, q).seconds);
    skopeo.push_back(skopeo_delete(w, "bench/delete-skopeo" + suffix, tags).seconds);
    if (!seed.tags("bench/delete-regops" + suffix).empty()) {
      throw std::runtime_error("regops left tags");
    }
  }
  double m = median(mine), c = median(parallel), f = median(sequential), s = median(skopeo);
  report({fmt::format("bulk deletion, {} tags, plan included ({} requests)", kTags, requests),
          ms(m), "curl, 8 in flight: " + ms(c), m / c, "<= 1.1x", m / c <= 1.1});
  // The closing `true, false` marks a row without a target: print_table then shows "-" instead of
  // a verdict. It is there to read the other figures against.
  report({fmt::format("bulk deletion, {} tags, plan included", kTags), ms(m),
          "curl, one kept-alive connection (the sequential floor): " + ms(f), m / f, "none", true,
          false});
  // This ratio is turned round, peer over regops, so larger is better: skopeo at 10 s against
  // regops at 1 s gives 10 and meets the target of 5.
  report({fmt::format("bulk deletion, {} tags", kTags), ms(m), "skopeo delete per tag: " + ms(s),
          s / m, ">= 5x faster", s / m >= 5});
  // These two have no section name of their own in main; asking for "deletion" runs them as well.
  bench_progress_line(w, seed);
  bench_planned_deletion(w, seed);
}

// A registry of its own in token mode, with the test token service.
void bench_token_deletion(const World& w) {
  constexpr int kTags = 300, kRounds = 3;
  std::string dir = w.scratch.file("token-registry");
  regops_test::sh("mkdir -p " + dir);
  regops_test::RegistryServer registry(dir, {.password = regops_test::kPassword});
  regops_test::Seeder seed(registry.url(), registry.ca_file(), w.credentials);
  // All rounds are seeded up front, while the registry still accepts the password the Seeder was
  // built with. The restart below changes how it authenticates.
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "token deletion round %d: seeding 2 x %d tags\n", round + 1, kTags);
    seed.push_variants(fmt::format("bench/token-regops-{}", round), "t", kTags);
    seed.push_variants(fmt::format("bench/token-curl-{}", round), "t", kTags);
  }
  // Must exist before the restart, which needs its realm and signing certificate, and must outlive
  // the timed runs, since regops asks it for tokens.
  regops_test::TokenService tokens(dir, w.credentials.user, w.credentials.password);
  registry.restart_with_token_auth(tokens.realm(), tokens.signing_cert());
  World tw{w.scratch, registry.url(), registry.ca_file(), w.credentials, w.vault_addr, w.token};
  std::vector<double> mine, curl;
  size_t asked = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string repo = fmt::format("bench/token-regops-{}", round);
    // The service's request list grows over its whole life, so one run's share is the difference:
    // 2 before and 4 after means 2. The largest share of any round is kept, so a single round
    // above 3 misses the target. curl's token is minted after the second reading.
    size_t before = tokens.requests().size();
    mine.push_back(regops_delete(tw, repo, numbered("t", kTags)).seconds);
    asked = std::max(asked, tokens.requests().size() - before);
    std::string other = fmt::format("bench/token-curl-{}", round);
    // A copy, so the bearer token reaches curl alone and `tw` still leaves regops to obtain its
    // own.
    World cw = tw;
    // One token covers both the lookups and the deletions of this round's repository, and no other
    // repository.
    cw.bearer = tokens.mint({"repository:" + other + ":pull,delete"});
    std::vector<regops_test::Manifest> manifests;
    for (int i = 0; i < kTags; ++i) {
      // push_variants made each tag's manifest; the HEAD tells its digest.
      regops::HttpRequest head;
      head.method = "HEAD";
      head.url = fmt::format("{}/v2/{}/manifests/t{}", registry.url(), other, i);
      head.ca_file = registry.ca_file();
      head.headers = {regops::kManifestAccept, "Authorization: Bearer " + cw.bearer};
      regops::HttpClient http;
      // Only the digest is filled in; a reply without the header leaves it empty. These lookups
      // come before curl_delete and are not part of its time.
      manifests.push_back({http.perform(head, "the registry").header("docker-content-digest").value_or(""), "", ""});
    }
    curl.push_back(curl_delete(cw, other, numbered("t", kTags), manifests).seconds);
  }
  double m = median(mine), c = median(curl);
  report({fmt::format("bulk deletion on a token registry, {} tags ({} token requests)", kTags,
                      asked),
          ms(m), "curl with one token fetched beforehand: " + ms(c), m / c,
          "<= 1.2x, token requests <= 3", m / c <= 1.2 && asked <= 3});
}

void bench_listing(const World& w, regops_test::Seeder& seed) {
  constexpr int kCount = 5000;
  std::fprintf(stderr, "listing: seeding %d repositories and %d tags\n", kCount, kCount);
  seed.push_repositories("bench/repo-", kCount);
  seed.push_variants("bench/many-tags", "build-", kCount);
  // An empty repository name asks regops_listing for the catalog; the path beside it is the same
  // listing for curl.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/v2/_catalog"}, {"bench/many-tags", "/v2/bench/many-tags/tags/list"}};
  for (const auto& [repo, path] : cases) {
    Timing mine = regops_listing(w, repo);
    // A lower bound, not an equality, because the catalog also holds repositories that earlier
    // sections pushed to this registry.
    if (mine.names < static_cast<size_t>(kCount)) {
      throw std::runtime_error(fmt::format("regops listed only {} names", mine.names));
    }
    Timing loop = curl_listing(w, path, 5);
    // At 1000 a page, 5000 names fill 5 pages, against 50 at 100 a page. This row therefore
    // compares regops with a curl loop that makes few round trips.
    Timing loop_large = curl_listing(w, path + "?n=1000", 5);
    std::string what = repo.empty() ? "catalog" : "tags";
    report({fmt::format("list {} of ~{} ({} requests; 100 a page takes {})", what, kCount,
                        mine.requests, loop.requests),
            ms(mine.seconds), "curl loop, 100 a page: " + ms(loop.seconds),
            mine.seconds / loop.seconds, "<= 1.2x", mine.seconds / loop.seconds <= 1.2});
    report({fmt::format("list {} of ~{}", what, kCount), ms(mine.seconds),
            "curl loop, 1000 a page: " + ms(loop_large.seconds),
            mine.seconds / loop_large.seconds, "<= 1.2x",
            mine.seconds / loop_large.seconds <= 1.2});
    // The ratio column carries the plain request count here, since there is no peer to divide by.
    report({fmt::format("list {}: round trips", what), std::to_string(mine.requests),
            "", static_cast<double>(mine.requests), "<= 6", mine.requests <= 6});
  }
}

void bench_relay(const World& w) {
  // The script below writes 60 lines of 0 to 299 characters from a fixed random seed, then doubles
  // that unit until it reaches 1 MiB. Twenty copies are at least 20,971,520 bytes, enough for head
  // to cut exactly 20,000,000, and ten copies of that make the 200 MB file. Doubled braces are
  // literal braces to fmt.
  std::string small = w.scratch.file("relay-20"), large = w.scratch.file("relay-200");
  // Lines of mixed length ending in \n, \r and \r\n.
  regops_test::sh(fmt::format(
      "awk 'BEGIN {{ srand(7); for (i = 0; i < 60; i++) {{ n = int(rand() * 300); "
      "s = \"\"; for (j = 0; j < n; j++) s = s \"x\"; e = i % 3; "
      "printf \"%s%s\", s, (e == 0 ? \"\\n\" : (e == 1 ? \"\\r\" : \"\\r\\n\")) }} }}' "
      "> {0}.unit && while [ $(stat -c %s {0}.unit) -lt 1048576 ]; do cat {0}.unit {0}.unit "
      "> {0}.tmp && mv {0}.tmp {0}.unit; done && head -c 20000000 /dev/zero | tr '\\0' 'a' "
      "> /dev/null && for i in $(seq 20); do cat {0}.unit; done | head -c 20000000 > {1} && "
      "for i in $(seq 10); do cat {1}; done > {2}",
      w.scratch.file("relay"), small, large));
  // Results come back in the order of the commands: t[0] is the relay, t[1] the piped cat that
  // sets the target, t[2] the plain cat.
  std::vector<double> t = hyperfine(
      w, {std::string(BENCH_RELAY_BIN) + " " + large, "cat " + large + " | cat", "cat " + large},
      {}, 15);
  // regops reads its child through a pipe, as `cat | cat` does; `cat` alone
  // pays for no pipe and is shown for comparison.
  report({"relay 200 MB of child output", ms(t[0]),
          fmt::format("cat FILE piped to cat: {}; cat FILE alone: {}", ms(t[1]), ms(t[2])), t[0] / t[1],
          "<= 1.0x cat piped to cat", t[0] / t[1] <= 1.0});
  long rss[2];
  for (int i = 0; i < 2; ++i) {
    // The size is read from stderr because the child's stdout carries the relayed file itself.
    // Index 0 is the small file, index 1 the large one.
    regops_test::RunResult r = regops_test::run_process(
        {BENCH_RELAY_BIN, "--rss", i ? large : small}, {}, w.scratch);
    rss[i] = std::stol(r.err);
  }
  // Tests that memory does not grow with the output: 4000 KiB and 4600 KiB pass, being 600 apart
  // and under 10240, while a relay that held the whole output would fail on both counts.
  report({"relay peak RSS, 20 MB vs 200 MB", fmt::format("{} KiB", rss[1]),
          fmt::format("{} KiB at 20 MB", rss[0]), static_cast<double>(rss[1]) / rss[0],
          "same within 1 MiB, < 10 MiB", std::abs(rss[1] - rss[0]) <= 1024 && rss[1] < 10240});
}

// Needs neither registry nor Vault, so it takes no World and makes its own scratch folder.
void bench_dialog() {
  const std::tuple<const char*, int, double> cases[] = {{"tags", 10000, 100},
                                                        {"tags", 50000, 300}};
  regops_test::Scratch scratch;
  for (const auto& [mode, n, target_ms] : cases) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      regops_test::RunResult r =
          regops_test::run_process({BENCH_DIALOG_BIN, mode, std::to_string(n)}, {}, scratch);
      // Already in milliseconds, so the rows below format the value directly instead of calling
      // ms(). With no peer, the ratio is the share of the target used: 80 ms of 100 gives 0.80.
      times.push_back(std::stod(r.out));
    }
    double m = median(times);
    report({fmt::format("dialog with {} tags, list build to first draw", n),
            fmt::format("{:.1f} ms", m), "", m / target_ms,
            fmt::format("<= {:.0f} ms", target_ms), m <= target_ms});
  }
  std::vector<double> keys;
  for (int i = 0; i < 5; ++i) {
    regops_test::RunResult f =
        regops_test::run_process({BENCH_DIALOG_BIN, "filter", "50000"}, {}, scratch);
    keys.push_back(std::stod(f.out));
  }
  double k = median(keys);
  report({"filter keystroke on 50000 tags, key to redrawn list", fmt::format("{:.1f} ms", k), "",
          k / 30, "<= 30 ms", k <= 30});
  regops_test::RunResult r =
      regops_test::run_process({BENCH_DIALOG_BIN, "repos", "50000"}, {}, scratch);
  // Takes the number after the first space. Without a space, find returns npos, and adding 1 wraps
  // to 0, so the whole output is parsed.
  long rss = std::stol(r.out.substr(r.out.find(' ') + 1));
  // 61440 KiB is 60 MiB. The divisor is a floating-point literal, so the ratio is not cut down to
  // a whole number.
  report({"dialog of a 50,000-repository catalog, peak RSS", fmt::format("{} KiB", rss), "",
          rss / 61440.0, "< 60 MiB", rss < 61440});
}

void bench_startup(const World& w) {
  EnvChanges env = {{"VAULT_ADDR", w.vault_addr}, {"VAULT_TOKEN", w.token},
                    {"REGOPS_REGISTRY_URL", w.registry_url}};
  // $VAULT_TOKEN is left for the shell to expand from `env`, which keeps the token out of the
  // command text; fmt fills in only the address, twice.
  std::string curls = fmt::format(
      "curl -s -o /dev/null -H \"X-Vault-Token: $VAULT_TOKEN\" {0}/v1/auth/token/lookup-self"
      " && curl -s -o /dev/null -H \"X-Vault-Token: $VAULT_TOKEN\" "
      "{0}/v1/secret/data/docker/registry",
      w.vault_addr);
  // The echo gives the menu one line of input followed by end of file, so the timed process does
  // not wait for a person to answer.
  std::vector<double> t =
      hyperfine(w, {std::string("echo 9 | ") + REGOPS_BIN, curls}, env, 20);
  report({"start-up to the menu", ms(t[0]), "two curls: " + ms(t[1]), t[0] / t[1], "<= 2x",
          t[0] / t[1] <= 2});
}

std::string machine() {
  // If the file cannot be opened or has no "model name" line, the loop finds nothing and the
  // fallback text stands.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the space after it, so "model name : X" yields "X". The line repeats
      // for each logical CPU, so the first one is enough.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return fmt::format("{} cores, {}", std::thread::hardware_concurrency(), model);
}

void print_table() {
  std::printf("Machine: %s\n\n", machine().c_str());
  std::printf("| benchmark | regops | peer | ratio | target | met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  // The ratio is rounded for display, but `met` was decided on the full value: 1.104 against "<=
  // 1.1x" prints as 1.10 and still reads "NOT met".
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %.2f | %s | %s |\n", r.name.c_str(), r.regops.c_str(),
                r.peer.empty() ? "-" : r.peer.c_str(), r.ratio, r.target.c_str(),
                !r.has_target ? "-" : r.met ? "met" : "NOT met");
  }
}

}  // namespace
}  // namespace regops_bench

int main(int argc, char** argv) {
  using namespace regops_bench;
  // Removes the flags the benchmark library recognises from argv and lowers argc, so what remains
  // can be read as section names.
  benchmark::Initialize(&argc, argv);
  try {
    regops_test::Scratch scratch;
    std::fprintf(stderr, "starting a throwaway registry and the Vault stand-in\n");
    regops_test::RegistryServer registry(scratch.path(), {.password = regops_test::kPassword});
    regops_test::VaultStandin vault(scratch, regops_test::default_vault_config());
    regops::Credentials creds{"corvane", regops_test::kPassword};
    regops_test::Seeder seed(registry.url(), registry.ca_file(), creds);
    World world{scratch, registry.url(), registry.ca_file(), creds, vault.addr(),
                regops_test::kToken};
    // Set separately from the initialiser above. The registry-wide section reads the registry's
    // CPU time through this pid.
    world.registry_pid = registry.pid();
    // Sections by name, all of them by default: regops_bench [startup] [relay] ...
    std::vector<std::string> only(argv + 1, argv + argc);
    auto wanted = [&](const char* name) {
      return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    // Sections run in this fixed order, whatever order the arguments have, and an exception in one
    // skips those after it. A name that matches none of them runs nothing.
    if (wanted("startup")) bench_startup(world);
    if (wanted("relay")) bench_relay(world);
    if (wanted("dialog")) bench_dialog();
    if (wanted("plan")) bench_plan(world, seed);
    if (wanted("dates")) bench_dates(world, seed);
    if (wanted("deletion")) bench_deletion(world, seed);
    if (wanted("listing")) bench_listing(world, seed);
    if (wanted("token")) bench_token_deletion(world);
    if (wanted("wide")) bench_registry_wide(world, seed, report);
    // Takes no Seeder, because it starts a registry of its own with a separate storage folder.
    if (wanted("large")) bench_large_repository(world, report);
    if (wanted("latency")) bench_latency(world, seed, report);
    if (wanted("space")) bench_space(world, seed, report);
    print_table();
  } catch (const std::exception& e) {
    // By now the stack has unwound and the servers are gone, but `rows` has static storage, so
    // finished results are still printed. Status 1 means a section threw; a missed target shows in
    // the table and leaves the status at 0.
    std::fprintf(stderr, "regops_bench: %s\n", e.what());
    print_table();
    return 1;
  }
  return 0;
}
