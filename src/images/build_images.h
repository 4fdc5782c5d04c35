// The build-and-push action: the operator picks one or both registries; for
// each, regops logs in with docker (the password on stdin), then for each
// image of the image set writes its recipe to ./Dockerfile and builds,
// pushes, creates and pushes a manifest list, printing each command first.
// It logs out of each host when done with it, after a failure or Ctrl-C too,
// so that docker's store does not keep the password.
#pragma once

#include <string>
#include <vector>

#include "common/credentials.h"
#include "term/dialog.h"

namespace regops {

struct BuildTargets {
  std::vector<std::string> hosts;  // the push targets, in list order
  const Credentials* credentials;
};

// Runs docker, found on PATH, one command at a time. A dry run prints the
// same lines, the login among them, and runs and writes nothing.
void build_images(const BuildTargets& targets, const Dialogs& dialogs, bool dry_run = false);

}  // namespace regops
