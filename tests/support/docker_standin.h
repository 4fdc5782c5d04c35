// The recording docker stand-in (tests/standins/docker) as a fixture: a bin
// folder to put first on PATH, and the calls it recorded, in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace regops_test {

struct DockerCall {
  std::vector<std::string> argv;
  std::optional<std::string> stdin_text;  // only what a login read
  std::string token;                      // its VAULT_TOKEN
  std::string fds;                        // descriptors inherited beyond 0-2
};

class DockerStandin {
 public:
  explicit DockerStandin(const Scratch& scratch);
  // PATH with the stand-in first, and where it records.
  EnvChanges env() const;
  std::vector<DockerCall> calls() const;

 private:
  std::string bin_;
  std::string record_;
};

}  // namespace regops_test
