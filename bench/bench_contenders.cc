/*
 * Times regops and the command-line tools against the same registry and returns each result as a
 * Timing. The in-process contenders build their own HttpClient and Registry, start the clock, call
 * into regops and read the request count from that client. The curl contenders join the output of
 * curl_part into one config text, which run_curl_config writes to scratch and times as a single
 * process. Their request counts, like skopeo's, are worked out from the number of tags, not
 * measured. Setup stays outside the clock, and a timed process that exits nonzero throws instead
 * of yielding a time.
 */
#include "bench_contenders.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "cleanup/clear_images.h"
#include "cleanup/deletion_loop.h"
#include "cleanup/deletion_plan.h"
#include "cleanup/image_dates.h"
#include "registry/registry_client.h"

namespace regops_bench {
namespace {

using Clock = std::chrono::steady_clock;
using regops_test::shell_quote;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `action` with our stdout sent to /dev/null, as an operator's terminal
// would take it, without the terminal's own cost.
template <typename Action>
void quietly(Action action) {
  // Text already buffered belongs to the real stdout; without this flush it would go to /dev/null
  // with the action's output.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  action();
  // Has to come before the restore: whatever the action left in the stdio buffer would otherwise
  // reach the real stdout.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

void check_ran(const regops_test::RunResult& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.err.substr(0, 500));
}

// Keeps the times Google Benchmark measured instead of printing them.
class Collector : public benchmark::BenchmarkReporter {
 public:
  // Returning false here would make Google Benchmark skip the runs.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Repetitions also produce aggregate runs such as mean and stddev; only the raw ones are
      // kept, and the count check avoids a division by zero.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The accumulated time covers the whole run, so 0.6 s over 3 iterations is stored as 0.2.
        times.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      }
    }
  }
  std::vector<double> times;  // seconds per iteration
};

}  // namespace

void settle_storage() { ::sync(); }

// Sorts its own copy, so the caller's order is kept. {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2 + 3)
// / 2 = 2.5, and an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Timing regops_delete(const World& w, const std::string& repo,
                     const std::vector<std::string>& tags) {
  // A client of its own starts the count afresh, so requests_sent() at the end covers this
  // deletion alone.
  regops::HttpClient http;
  regops::Registry registry{w.registry_url, &w.credentials, w.ca_file, &http};
  auto start = Clock::now();
  // The plan is part of every deletion: sweep, decide, then delete.
  quietly([&] {
    auto sweep = regops::resolve_digests(registry, repo, tags, nullptr);
    regops::DeletionPlan plan = regops::make_plan(repo, tags, tags, *sweep);
    regops::delete_image_tag(registry, plan);
  });
  return {since(start), http.requests_sent()};
}

Timing regops_rules_process(const World& w, const std::string& repo, bool stderr_terminal) {
  std::string err_file = w.scratch.file("rules.err");
  // execve gets exactly this environment, so nothing set in the bench's own shell reaches the
  // timed process.
  std::vector<std::string> env = {
      "VAULT_ADDR=" + w.vault_addr, "VAULT_TOKEN=" + w.token,
      "REGOPS_REGISTRY_URL=" + w.registry_url, "SSL_CERT_FILE=" + w.ca_file,
      "TERM=xterm", "PATH=/usr/bin:/bin"};
  std::vector<std::string> argv = {REGOPS_BIN, "-a", "clear-images", "--repository", repo,
                                   "--tag", "*", "--yes"};
  // These point into the strings of argv and env, so neither vector may change once they are
  // filled. Building them before the fork leaves the child only redirections and the exec to do.
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  for (std::string& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  // Started before the fork, so process creation and start-up count as part of the time.
  auto start = Clock::now();
  int master = -1;
  winsize size{30, 100, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    // forkpty put all three standard streams on the pseudo-terminal; stdout is moved off it here,
    // and stderr below only when it should go to a file. Stdin stays on the terminal either way.
    dup2(null, 1);
    if (!stderr_terminal) {
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only if execve failed. _exit leaves the stdio buffers copied from the parent
    // unflushed, and 127 makes the parent's status check throw.
    _exit(127);
  }
  // The output is thrown away, but it must be read: a child drawing progress would block once the
  // terminal's buffer was full. The loop ends when the child's side closes, which Linux reports as
  // a read error and not as end of file.
  char buf[4096];
  while (read(master, buf, sizeof buf) > 0) {
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("regops by the rules failed in the bench");
  }
  // The requests were sent by another process, so they are left at 0, meaning not counted.
  return {since(start), 0, 0};
}

// One request of a curl config file (-K); curl keeps one connection for all.
std::string curl_part(const World& w, const std::string& method, const std::string& path,
                      bool accept) {
  // A bearer token, when set, replaces the user and password entirely.
  std::string auth = w.bearer.empty()
                         ? fmt::format("user = \"{}:{}\"\n", w.credentials.user,
                                       w.credentials.password)
                         : fmt::format("header = \"Authorization: Bearer {}\"\n", w.bearer);
  // In a curl config, "next" starts a new set of options, so each part repeats its own
  // credentials, CA and output. Each option ends in a newline so that more can be appended below.
  std::string part = fmt::format("url = \"{}{}\"\n{}cacert = \"{}\"\noutput = \"/dev/null\"\n"
                                 "silent\n",
                                 w.registry_url, path, auth, w.ca_file);
  // GET is curl's default and needs no line. HEAD uses curl's own option, because merely renaming
  // the method would leave curl waiting for a body.
  if (method == "HEAD") part += "head\n";
  if (method == "DELETE") part += "request = \"DELETE\"\n";
  if (accept) part += std::string("header = \"") + regops::kManifestAccept + "\"\n";
  return part;
}

double run_curl_config(const World& w, const std::string& name, const std::string& config,
                       bool parallel = false) {
  std::string file = w.scratch.file(name);
  // Written before the clock starts, so only curl itself is timed.
  regops_test::write_file(file, config);
  std::vector<std::string> argv = {"/usr/bin/curl", "-K", file};
  // Inserted right after the program name: curl --parallel --parallel-max 8 -K FILE.
  if (parallel) argv.insert(argv.begin() + 1, {"--parallel", "--parallel-max", "8"});
  auto start = Clock::now();
  regops_test::RunResult r = regops_test::run_process(argv, {}, w.scratch);
  double seconds = since(start);
  check_ran(r, "curl");
  return seconds;
}

Timing curl_delete(const World& w, const std::string& repo,
                   const std::vector<std::string>& tags,
                   const std::vector<regops_test::Manifest>& manifests, bool parallel) {
  // One process, one kept-alive connection: the floor of the registry itself.
  std::string config;
  // manifests[i] must describe tags[i]. With the digest known beforehand, a DELETE does not depend
  // on the reply to its HEAD, which matters when curl runs them in parallel.
  for (size_t i = 0; i < tags.size(); ++i) {
    // "next" goes between requests and never first: two tags make four requests and three
    // separators.
    config += (config.empty() ? "" : "next\n") +
              curl_part(w, "HEAD", fmt::format("/v2/{}/manifests/{}", repo, tags[i]), true);
    config += "next\n" +
              curl_part(w, "DELETE", fmt::format("/v2/{}/manifests/{}", repo,
                                                 manifests[i].digest), false);
  }
  // Only the last path segment is used, since a slash would name a directory: "a/b/c" gives
  // "curl-delete-c". Without a slash, npos + 1 wraps to 0 and the whole name is taken.
  std::string name = "curl-delete-" + repo.substr(repo.rfind('/') + 1);
  return {run_curl_config(w, name, config, parallel), tags.size() * 2};
}

Timing curl_heads(const World& w, const std::string& repo,
                  const std::vector<std::string>& tags) {
  std::string config;
  for (const std::string& tag : tags) {
    config += (config.empty() ? "" : "next\n") +
              curl_part(w, "HEAD", fmt::format("/v2/{}/manifests/{}", repo, tag), true);
  }
  return {run_curl_config(w, "curl-heads", config), tags.size()};
}

Timing regops_plan(const World& w, const std::string& repo,
                   const std::vector<std::string>& tags) {
  regops::HttpClient http;
  regops::Registry registry{w.registry_url, &w.credentials, w.ca_file, &http};
  auto start = Clock::now();
  auto sweep = regops::resolve_digests(registry, repo, tags, nullptr);
  // Read before the check below, so that looking through the results is not timed.
  double seconds = since(start);
  for (const regops::TagLookup& l : sweep->lookups) {
    // A sweep with failed lookups did less than curl's, so its time is refused instead of
    // reported.
    if (!l.digest) throw std::runtime_error("the plan missed a digest: " + l.error);
  }
  return {seconds, http.requests_sent()};
}

Timing regops_dates(const World& w, const std::string& repo,
                    const std::vector<std::string>& tags) {
  regops::HttpClient http;
  regops::Registry registry{w.registry_url, &w.credentials, w.ca_file, &http};
  auto start = Clock::now();
  regops::CreatedTimes created = regops::image_created(registry, repo, tags);
  double seconds = since(start);
  // Fewer dates than tags would make the comparison with curl_dates unequal.
  if (created.size() != tags.size()) throw std::runtime_error("regops missed a date");
  return {seconds, http.requests_sent()};
}

Timing curl_dates(const World& w, const std::string& repo, const std::vector<std::string>& tags,
                  const std::vector<std::string>& config_digests) {
  std::string config;
  // config_digests[i] must belong to tags[i]; curl is given the digest that regops has to read out
  // of the manifest.
  for (size_t i = 0; i < tags.size(); ++i) {
    config += (config.empty() ? "" : "next\n") +
              curl_part(w, "GET", fmt::format("/v2/{}/manifests/{}", repo, tags[i]), true);
    config += "next\n" +
              curl_part(w, "GET", fmt::format("/v2/{}/blobs/{}", repo, config_digests[i]), false);
  }
  return {run_curl_config(w, "curl-dates", config), tags.size() * 2};
}

Timing regops_clear(const World& w, const std::string& repo,
                    const std::vector<std::string>& chosen) {
  regops::HttpClient http;
  regops::Registry registry{w.registry_url, &w.credentials, w.ca_file, &http};
  // The answers are matched by position: one repository, several tags, then the confirmation. They
  // capture the arguments by reference, which holds because clear_images runs before this function
  // returns.
  regops::Dialogs answers{
      [&](const std::string&, const std::string&, const regops::ChoiceList&) {
        return std::optional<std::string>(repo);
      },
      [&](const std::string&, const std::string&, const regops::ChoiceList&) {
        return std::optional<std::vector<std::string>>(chosen);
      },
      [](const std::string&, const std::string&, const std::vector<std::string>&) {
        return true;
      },
      nullptr};
  auto start = Clock::now();
  quietly([&] { regops::clear_images(registry, answers); });
  return {since(start), http.requests_sent()};
}

Timing skopeo_delete(const World& w, const std::string& repo,
                     const std::vector<std::string>& tags) {
  std::string certs = w.scratch.file("skopeo-certs");
  // skopeo reads CA certificates from a directory, by the .crt ending, hence the copy.
  regops_test::sh("mkdir -p " + certs + " && cp " + w.ca_file + " " + certs + "/ca.crt");
  std::string host = w.registry_url.substr(8);
  std::string creds = w.credentials.user + ":" + w.credentials.password;
  auto start = Clock::now();
  // One process a tag, so skopeo's start-up is paid, and timed, for each.
  for (const std::string& tag : tags) {
    regops_test::RunResult r = regops_test::run_process(
        {"/usr/bin/skopeo", "delete", "--cert-dir", certs, "--creds", creds,
         "docker://" + host + "/" + repo + ":" + tag},
        {}, w.scratch);
    check_ran(r, "skopeo delete");
  }
  return {since(start), tags.size() * 2};
}

Timing regops_listing(const World& w, const std::string& repo) {
  regops::HttpClient http;
  regops::Registry registry{w.registry_url, &w.credentials, w.ca_file, &http};
  // Set by the benchmark body through its reference capture; the values of the last iteration are
  // the ones returned.
  size_t requests = 0, names = 0;
  benchmark::RegisterBenchmark(repo.empty() ? "get_repositories" : "get_tags",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   // The client is shared by all iterations, so the difference
                                   // gives the round trips of one listing.
                                   size_t before = http.requests_sent();
                                   nlohmann::json listing =
                                       repo.empty() ? regops::get_repositories(registry)
                                                    : regops::get_tags(registry, repo);
                                   requests = http.requests_sent() - before;
                                   names = listing[repo.empty() ? "repositories" : "tags"]
                                               .size();
                                 }
                               })
      ->Iterations(3)
      ->Repetitions(5)
      ->UseRealTime();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // The registered body refers to locals of this call. Left registered, it would run again on the
  // next call, after they are gone.
  benchmark::ClearRegisteredBenchmarks();
  return {median(collector.times), requests, names};
}

Timing curl_listing(const World& w, const std::string& path, int runs) {
  // What an operator scripts today: one curl a page, following rel="next".
  std::string script = fmt::format(
      "url={0}{1}; pages=0\n"
      "while [ -n \"$url\" ]; do\n"
      "  link=$(curl -sf -u {2} --cacert {3} -o /dev/null -D - \"$url\" "
      "| tr -d '\\r' | sed -n 's/^[Ll]ink: <\\([^>]*\\)>.*/\\1/p')\n"
      "  pages=$((pages + 1)); url=${{link:+{0}$link}}\n"
      "done\necho $pages\n",
      w.registry_url, path, shell_quote(w.credentials.user + ":" + w.credentials.password),
      w.ca_file);
  std::vector<double> times;
  size_t pages = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    regops_test::RunResult r = regops_test::run_process({"/bin/sh", "-c", script}, {},
                                                        w.scratch);
    times.push_back(since(start));
    check_ran(r, "the curl listing loop");
    // The script's only output is the page count; the last run's value is kept.
    pages = std::stoul(r.out);
  }
  return {median(times), pages};
}

std::vector<double> hyperfine(const World& w, const std::vector<std::string>& commands,
                              const regops_test::EnvChanges& env, int runs) {
  std::string json_file = w.scratch.file("hyperfine.json");
  // One untimed warm-up run comes before the measured ones, and -i keeps hyperfine going when a
  // command exits nonzero.
  std::vector<std::string> argv = {"/usr/bin/hyperfine", "--style", "none", "-i",
                                   "--warmup", "1", "--runs", std::to_string(runs),
                                   "--export-json", json_file};
  argv.insert(argv.end(), commands.begin(), commands.end());
  regops_test::RunOptions options;
  options.env = env;
  // Covers the whole hyperfine process, so all commands with all their runs must fit in it.
  options.timeout = std::chrono::seconds(600);
  check_ran(regops_test::run_process(argv, options, w.scratch), "hyperfine");
  nlohmann::json results = nlohmann::json::parse(regops_test::read_file(json_file));
  std::vector<double> medians;
  // hyperfine lists its results in the order of the commands, so medians[i] belongs to
  // commands[i].
  for (const auto& r : results["results"]) medians.push_back(r["median"].get<double>());
  return medians;
}

}  // namespace regops_bench
