/*
 * Builds the environment and argument list for the regops binary and passes them to run_process;
 * regops_env is the base that regops_options wraps for run_regops.
 */
#include "support/regops.h"

#include "support/vault.h"

namespace regops_test {

EnvChanges regops_env(const std::string& vault_addr) {
  return {{"VAULT_ADDR", vault_addr},
          {"VAULT_TOKEN", kToken},
          {"REGOPS_REGISTRY_URL", "https://127.0.0.1:9"},
          {"LC_ALL", "C.UTF-8"}};
}

RunOptions regops_options(const std::string& vault_addr) {
  RunOptions options;
  options.env = regops_env(vault_addr);
  return options;
}

RunResult run_regops(const Scratch& scratch, const std::vector<std::string>& args,
                     RunOptions options) {
  std::vector<std::string> argv = {REGOPS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // A cwd the test has set is kept; otherwise the run starts in the scratch directory.
  if (options.cwd.empty()) options.cwd = scratch.path();
  return run_process(argv, options, scratch);
}

}  // namespace regops_test
