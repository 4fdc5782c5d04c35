// build-and-push driven for real: the token typed at the masked prompt, the
// push targets chosen in the newt dialog, the docker stand-in on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include "images/recipes.h"
#include "support/docker_standin.h"
#include "support/regops.h"
#include "support/tmux.h"
#include "support/vault.h"

namespace regops_test {
namespace {

// Covers the whole path from the keyboard to docker: the token typed at the prompt must pass
// Vault's check and then arrive in the environment of each docker call.
TEST(BuildImagesTerminal, TypedTokenReachesDockerAndBothHostsAreBuilt) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  DockerStandin docker(scratch);
  EnvChanges env = regops_env(vault.addr());
  // Without this the token would be taken from the environment and the prompt would not appear.
  env.erase("VAULT_TOKEN");
  env["REGOPS_REGISTRY_URL"] = "https://registry.example:5000";
  env["REGOPS_SECOND_REGISTRY"] = "mirror.example";
  for (const auto& [k, v] : docker.env()) env[k] = v;

  Tmux term(scratch, {REGOPS_BIN, "-a", "build-and-push", "-F", scratch.file("regops.log")},
            env, 100, 40);
  // Typing starts only once the prompt is on the screen.
  ASSERT_TRUE(term.wait_for("Valult root token :"));
  term.type(kToken);
  term.keys({"Enter"});
  ASSERT_TRUE(term.wait_for("Choose one or more services:")) << term.screen();
  EXPECT_NE(term.screen().find("[ ] registry.example:5000"), std::string::npos);
  term.keys({"Space", "Tab", "Enter"});  // check [Select ALL], then OK
  EXPECT_EQ(term.wait_exit(), 0) << term.screen();

  std::vector<DockerCall> calls = docker.calls();
  // 18 calls for each of two hosts. The first host therefore ends with the logout at index 17, and
  // the second begins with the login at index 18, whose last argument is the host.
  ASSERT_EQ(calls.size(), 36u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"login", "-u", "corvane",
                                                     "--password-stdin",
                                                     "registry.example:5000"}));
  EXPECT_EQ(calls[17].argv, (std::vector<std::string>{"logout", "registry.example:5000"}));
  EXPECT_EQ(calls[18].argv.back(), "mirror.example");
  EXPECT_EQ(calls[0].stdin_text, kPassword);
  for (const DockerCall& c : calls) {
    EXPECT_EQ(c.token, kToken);
    // Not the log, not the connection to Vault: docker inherits nothing of ours.
    EXPECT_EQ(c.fds, "") << c.argv[0];
  }
  EXPECT_EQ(read_file(scratch.file("Dockerfile")), regops::kRecipes[3].dockerfile);
  std::string screen = term.screen();
  EXPECT_EQ(screen.find(kPassword), std::string::npos);
  EXPECT_EQ(screen.find(kToken), std::string::npos);
}

// One way to stop the program and the exit status expected for it: 128 plus the signal number, so
// SIGINT (2) gives 130, SIGTERM (15) 143 and SIGHUP (1) 129.
struct Stop {
  const char* name;
  int signal_number;  // 0: Ctrl-C typed at the terminal
  int status;
};

class BuildInterrupted : public ::testing::TestWithParam<Stop> {};

// Stops the program in the middle of a build and expects the logout to run before it exits, so
// that no login is left behind.
TEST_P(BuildInterrupted, TheHostIsLoggedOutOfBeforeTheRunEnds) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  DockerStandin docker(scratch);
  EnvChanges env = regops_env(vault.addr());
  env["REGOPS_REGISTRY_URL"] = "https://registry.example:5000";
  // Holds the build open, so the stop arrives while a docker command is running.
  env["DOCKER_STANDIN_SLEEP"] = "build";
  for (const auto& [k, v] : docker.env()) env[k] = v;
  Tmux term(scratch, {REGOPS_BIN, "-a", "build-and-push"}, env, 100, 40);
  ASSERT_TRUE(term.wait_for("Choose one or more services:")) << term.screen();
  // Down steps over [Select ALL] to the first host, so that one host alone is checked.
  term.keys({"Down", "Space", "Tab", "Enter"});  // registry.example:5000
  // The stop must come after the login, or there would be nothing to log out of.
  ASSERT_TRUE(term.wait_for("docker build: started")) << term.screen();
  if (GetParam().signal_number == 0) {
    term.keys({"C-c"});
  } else {
    // Reaches only the program itself, whereas Ctrl-C at a terminal signals the whole foreground
    // process group.
    kill(term.program_pid(), GetParam().signal_number);
  }
  EXPECT_EQ(term.wait_exit(std::chrono::seconds(20)), GetParam().status) << term.screen();
  std::vector<DockerCall> calls = docker.calls();
  // Login, the interrupted build and the logout: neither the push nor the next image may start
  // after the stop.
  ASSERT_EQ(calls.size(), 3u) << term.screen();
  EXPECT_EQ(calls[1].argv[0], "build");
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"logout", "registry.example:5000"}));
  EXPECT_NE(term.screen().find("docker logout registry.example:5000"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stops, BuildInterrupted,
                         ::testing::Values(Stop{"CtrlC", 0, 130}, Stop{"SIGTERM", SIGTERM, 143},
                                           Stop{"SIGHUP", SIGHUP, 129}),
                         [](const ::testing::TestParamInfo<Stop>& p) {
                           // Becomes the last part of the test's name, so it may hold only
                           // letters, digits and underscores.
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace regops_test
