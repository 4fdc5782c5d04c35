// The Vault stand-in as a test fixture: started on a free loopback port with
// a given configuration, over http or over TLS with a test CA, and stopped
// with the fixture. Its request record shows what regops sent.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace regops_test {

inline const std::string kToken = "tok-LEAKCHECK-7f3a";
inline const std::string kPassword = "pw-LEAKCHECK-9c1e";

// Accepts kToken, which may read docker/registry holding kPassword.
nlohmann::json default_vault_config();

class VaultStandin {
 public:
  // With `tls_dir` set, serves https with the {cert}.crt/{cert}.key there.
  VaultStandin(const Scratch& scratch, const nlohmann::json& config,
               const std::string& tls_dir = "", const std::string& cert = "server");
  const std::string& addr() const { return addr_; }
  std::vector<nlohmann::json> requests() const;

 private:
  std::string record_;
  std::string addr_;
  Daemon daemon_;
};

}  // namespace regops_test
