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
  if (options.cwd.empty()) options.cwd = scratch.path();
  return run_process(argv, options, scratch);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace regops_test
