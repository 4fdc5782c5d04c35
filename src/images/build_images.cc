#include "images/build_images.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "images/command_runner.h"
#include "images/recipes.h"
#include "term/newt_screen.h"
#include "term/output.h"

namespace regops {
namespace {

constexpr const char* kDockerfile = "./Dockerfile";

void write_recipe(const Recipe& recipe) {
  std::ofstream out(kDockerfile, std::ios::binary | std::ios::trunc);
  out.write(recipe.dockerfile.data(), static_cast<std::streamsize>(recipe.dockerfile.size()));
  // Closing flushes the buffer, so a write that fails late, as on a full disk, still shows in the
  // test below.
  out.close();
  if (!out) {
    throw std::runtime_error(std::string("Cannot write ") + kDockerfile + ": " +
                             std::strerror(errno));
  }
}

// For display only: words are not quoted, and exec_cmd() gets the separate words instead.
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

void build_and_push(const std::string& host, const Recipe& recipe, bool dry_run) {
  say("  >>  Building and pushing image for {}", recipe.name);
  std::string image = image_reference(host, recipe);
  if (!dry_run) write_recipe(recipe);
  // Order matters: the manifest commands refer to the image in the registry, so it must be pushed
  // first.
  const std::vector<std::string> commands[] = {
      {"docker", "build", "-f", kDockerfile, "-t", image, "."},
      {"docker", "push", image},
      {"docker", "manifest", "create", image, image},
      {"docker", "manifest", "push", image},
  };
  for (const auto& words : commands) {
    say("{}", joined(words));
    if (!dry_run) exec_cmd(words);
  }
}

// The registry password must not stay in docker's store
// (~/.docker/config.json) once we are done with a host.
void log_out(const std::string& host, bool dry_run) {
  const std::vector<std::string> logout = {"docker", "logout", host};
  say("{}", joined(logout));
  if (dry_run) return;
  try {
    exec_cmd(logout);
  } catch (const CommandInterrupted& e) {
    interrupt_run(e.signal_number);
  }
}

void log_in_and_push(const BuildTargets& targets, const std::string& host, bool dry_run) {
  // The password goes in on stdin, never in the arguments.
  const std::vector<std::string> login = {"docker", "login", "-u", targets.credentials->user,
                                          "--password-stdin", host};
  if (dry_run) {
    say("{}", joined(login));
  } else {
    exec_cmd(login, targets.credentials->password);
  }
  for (const Recipe& recipe : kRecipes) build_and_push(host, recipe, dry_run);
}

}  // namespace

void build_images(const BuildTargets& targets, const Dialogs& dialogs, bool dry_run) {
  std::optional<std::vector<std::string>> chosen = dialogs.multiple_choice(
      "Select Services", "Choose one or more services:", make_choice_list(targets.hosts));
  // Only a cancelled dialog gives nullopt; an empty choice goes on and the loop does nothing.
  if (!chosen) {
    say("Canceled");
    return;
  }
  // ALL_VALUE among the choices selects every host, whatever else was picked.
  bool all = std::find(chosen->begin(), chosen->end(), ALL_VALUE) != chosen->end();
  for (const std::string& host : all ? targets.hosts : *chosen) {
    say("Building and pushing images to {}", host);
    try {
      log_in_and_push(targets, host, dry_run);
    } catch (const CommandInterrupted& e) {
      // Logging out comes before the interrupt is passed on, so that the password does not outlive
      // the run in docker's store.
      log_out(host, dry_run);
      interrupt_run(e.signal_number);
    } catch (...) {
      // A failed login lands here too, so a logout may run without a completed login.
      log_out(host, dry_run);
      throw;
    }
    // Outside the try block, so a failure of this logout does not trigger a second one.
    log_out(host, dry_run);
  }
}

}  // namespace regops
