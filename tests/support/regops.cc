/*
 * Starts the regops binary with a controlled environment and turns its printed lines back into
 * sets of tag names, so tests can compare them with the registry.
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
  // A run without a directory of its own works in the scratch directory, so relative paths stay
  // out of the caller's.
  if (options.cwd.empty()) options.cwd = scratch.path();
  return run_process(argv, options, scratch);
}

std::set<std::string> reported_in(const std::string& text) {
  std::set<std::string> out;
  for (const std::string& line : split_lines(text)) {
    for (const char* mark : {"Successfully deleted ", "Untagged "}) {
      size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + std::string(mark).size());
      // A name has no spaces, so a line such as "Successfully deleted 3 tags" is not taken for
      // one.
      if (name.find(' ') == std::string::npos) out.insert(name);
    }
  }
  return out;
}

std::set<std::string> maybe_in(const std::string& text) {
  std::set<std::string> out;
  const std::string mark = " may be deleted: the run was stopped before the registry answered";
  for (const std::string& line : split_lines(text)) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    // Takes the last word before the mark: in "INFO r:t1 may be deleted: ..." the space at 4 gives
    // "r:t1". With no space, the unsigned arithmetic wraps to a length of `at`, the whole start of
    // the line.
    size_t from = line.rfind(' ', at - 1);
    out.insert(line.substr(from == std::string::npos ? 0 : from + 1, at - from - 1));
  }
  return out;
}

}  // namespace regops_test
