#include "support/vault.h"

#include <sstream>
#include <stdexcept>

namespace regops_test {

nlohmann::json default_vault_config() {
  return {{"tokens", {kToken}},
          {"readers", {kToken}},
          {"secrets", {{"docker/registry", {{"versions", {{{"data", {{"value", kPassword}}}}}}}}}}};
}

VaultStandin::VaultStandin(const Scratch& scratch, const nlohmann::json& config,
                           const std::string& tls_dir, const std::string& cert) {
  static int counter = 0;
  std::string base = scratch.file("vault" + std::to_string(++counter));
  record_ = base + ".record";
  write_file(base + ".json", config.dump());
  std::vector<std::string> argv = {VAULT_STANDIN_BIN, "--config", base + ".json",
                                   "--port-file", base + ".port", "--record", record_};
  if (!tls_dir.empty()) {
    argv.insert(argv.end(), {"--tls-cert", tls_dir + "/" + cert + ".crt", "--tls-key",
                             tls_dir + "/" + cert + ".key"});
  }
  daemon_ = Daemon(argv, {}, base + ".log");
  if (!wait_for_file(base + ".port", std::chrono::seconds(20))) {
    throw std::runtime_error("the Vault stand-in did not start: " + read_file(base + ".log"));
  }
  std::string port = read_file(base + ".port");
  // For "8200\n" the last character that is no newline is at 3, so erase(4) leaves "8200".
  port.erase(port.find_last_not_of("\n") + 1);
  addr_ = (tls_dir.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + port;
}

std::vector<nlohmann::json> VaultStandin::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(record_));
  // One JSON document a line; an empty record gives an empty vector, a malformed line throws.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace regops_test
