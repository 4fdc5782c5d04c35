// The build-and-push action: the operator picks one or both registries; for
// each, regops logs in with docker (the password on stdin), then for each
// image of the image set writes its recipe to ./Dockerfile and builds,
// pushes, creates and pushes a manifest list, printing each command first.
#pragma once

#include <string>
#include <vector>

#include "build/command_runner.h"
#include "common/credentials.h"
#include "common/dialog.h"

namespace regops {

// Runs one command; exec_cmd in the tool, a recorder in some tests.
using CommandRunner = std::function<void(const std::vector<std::string>& words,
                                         const std::optional<std::string>& input)>;

struct BuildTargets {
  std::vector<std::string> hosts;  // the push targets, in list order
  const Credentials* credentials;
};

void build_images(const BuildTargets& targets, const Dialogs& dialogs,
                  const CommandRunner& run = [](const std::vector<std::string>& words,
                                                const std::optional<std::string>& input) {
                    exec_cmd(words, input);
                  });

}  // namespace regops
