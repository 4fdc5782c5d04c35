// Runs the real regops binary for end-to-end tests, with an environment that
// points it at the test's own Vault stand-in and registry.
#pragma once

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

}  // namespace regops_test
