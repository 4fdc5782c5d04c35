// Runs the real regops binary for end-to-end tests, with an environment that
// points it at the test's own Vault stand-in and registry, and reads which
// tags its lines name.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace regops_test {

// VAULT_ADDR and VAULT_TOKEN for the stand-in, a registry URL that is never
// dialled unless a test replaces it, and English messages.
EnvChanges regops_env(const std::string& vault_addr);
RunOptions regops_options(const std::string& vault_addr);

RunResult run_regops(const Scratch& scratch, const std::vector<std::string>& args,
                     RunOptions options);

// "r1:t1" for each "Successfully deleted r1:t1" or "Untagged r1:t1" line of
// a run's output or log file.
std::set<std::string> reported_in(const std::string& text);
// "r:t1" for each "r:t1 may be deleted: …" line.
std::set<std::string> maybe_in(const std::string& text);

}  // namespace regops_test
