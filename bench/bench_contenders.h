// The contenders of `make bench`, each timed against the throwaway registry
// and Vault stand-in of the run: regops' own code in-process or as a whole
// process, and the tools an operator would otherwise use (curl, skopeo, cat).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "support/process.h"
#include "support/registry.h"

namespace regops_bench {

struct World {
  const regops_test::Scratch& scratch;
  std::string registry_url;
  std::string ca_file;
  regops::Credentials credentials;
  std::string vault_addr;
  std::string token;
  std::string bearer = "";  // curl sends this registry token instead of Basic
  pid_t registry_pid = -1;  // whose CPU the registry-wide rows read
};

// One row of the table.
struct Row {
  std::string name;
  std::string regops;
  std::string peer;
  double ratio;
  std::string target;
  bool met;
  bool has_target = true;
};

struct Timing {
  double seconds = 0;
  size_t requests = 0;  // round trips, where counted
  size_t names = 0;     // what a listing returned
};

double median(std::vector<double> values);

// Writes what seeding left in the page cache to disk before anything is
// timed: the kernel's writeback of tens of thousands of new files otherwise
// stalls the registry's own writes (a DELETE's unlinks) in whichever
// contender runs first.
void settle_storage();

// The dry runs at a distance (bench_latency.cc).
void bench_latency(const World& w, regops_test::Seeder& seed,
                   const std::function<void(Row)>& report);

// The dry run that says what it frees, over manifest lists (bench_space.cc).
void bench_space(const World& w, regops_test::Seeder& seed,
                 const std::function<void(Row)>& report);

struct Measured {
  double seconds;
  long peak_kib;
};

// The whole regops process with `args`, stdout to /dev/null; its time and
// peak RSS. Throws unless it exits 0.
Measured run_regops(const World& w, std::vector<std::string> args);

// One request of a curl config file (-K): `method` GET, HEAD or DELETE of
// the registry's `path`, with the manifest Accept for HEAD and GET.
std::string part(const World& w, const std::string& method, const std::string& path);
// curl --parallel over those requests, `in_flight` at once; its seconds.
double curl_parallel(const World& w, const std::string& name,
                     const std::vector<std::string>& parts, int in_flight);

// Bulk deletion: each deletes every given tag of its own repository; regops
// with its plan (the sweep of those tags) included.
Timing regops_delete(const World& w, const std::string& repo,
                     const std::vector<std::string>& tags);
// curl sends the same HEAD then DELETE pairs over one kept-alive connection,
// or with `parallel`, 8 at once (--parallel --parallel-max 8).
Timing curl_delete(const World& w, const std::string& repo,
                   const std::vector<std::string>& tags,
                   const std::vector<regops_test::Manifest>& manifests, bool parallel = false);
// The whole regops process deleting every tag of `repo` by the rules, its
// stdout to /dev/null and its stderr on a pseudo-terminal (where the progress
// line is drawn) or in a file.
Timing regops_rules_process(const World& w, const std::string& repo, bool stderr_terminal);
Timing skopeo_delete(const World& w, const std::string& repo,
                     const std::vector<std::string>& tags);

// The deletion plan's sweep, in-process, against one curl sending the same
// HEADs one after another on one kept-alive connection.
Timing regops_plan(const World& w, const std::string& repo,
                   const std::vector<std::string>& tags);
Timing curl_heads(const World& w, const std::string& repo,
                  const std::vector<std::string>& tags);
// The creation dates --keep-last needs, in-process, against one curl making
// the same two requests a tag (manifest, then config blob) one after another.
Timing regops_dates(const World& w, const std::string& repo,
                    const std::vector<std::string>& tags);
Timing curl_dates(const World& w, const std::string& repo, const std::vector<std::string>& tags,
                  const std::vector<std::string>& config_digests);
// clear-images with scripted answers choosing `chosen`: listing, plan, deletion.
Timing regops_clear(const World& w, const std::string& repo,
                    const std::vector<std::string>& chosen);

// Listing: regops' get_repositories / get_tags in-process under Google
// Benchmark (median of its repetitions), and a curl loop following Link.
Timing regops_listing(const World& w, const std::string& repo_or_empty);
Timing curl_listing(const World& w, const std::string& path, int runs);

// Whole processes timed by hyperfine: the median seconds of each command.
std::vector<double> hyperfine(const World& w, const std::vector<std::string>& commands,
                              const regops_test::EnvChanges& env, int runs);

// Clean-ups across the registry (bench_wide.cc): many small repositories by
// one pattern, with the registry at RTT 0 and 40 ms, against curl at its best
// in-flight count, with regops' peak RSS.
void bench_registry_wide(const World& w, regops_test::Seeder& seed,
                         const std::function<void(Row)>& report);

// The dry run of one repository of 100,000 tags, seeded once and kept under
// the build folder, against curl with 8 in flight, with regops' peak RSS.
void bench_large_repository(const World& w, const std::function<void(Row)>& report);

}  // namespace regops_bench
