#include "support/docker_standin.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>


namespace regops_test {

namespace fs = std::filesystem;

DockerStandin::DockerStandin(const Scratch& scratch)
    : bin_(scratch.file("bin")), record_(scratch.file("docker-calls")) {
  fs::create_directories(bin_);
  fs::create_symlink(std::string(TESTS_DIR) + "/standins/docker", bin_ + "/docker");
}

EnvChanges DockerStandin::env() const {
  return {{"PATH", bin_ + ":" + std::getenv("PATH")}, {"DOCKER_STANDIN_RECORD", record_}};
}

std::vector<DockerCall> DockerStandin::calls() const {
  std::vector<DockerCall> out;
  // No record folder means no calls yet.
  if (!fs::exists(record_)) return out;
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(record_)) dirs.push_back(entry.path());
  // Directory iteration has no set order, so the order of calls rests on the directory names.
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& d : dirs) {
    DockerCall call{split_lines(read_file(d / "argv")), std::nullopt,
                    read_file(d / "token"), read_file(d / "fds")};
    if (fs::exists(d / "stdin")) call.stdin_text = read_file(d / "stdin");
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace regops_test
