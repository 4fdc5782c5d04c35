// A throwaway world for trying regops by hand (`make demo`): a local registry
// with TLS from a new CA and sample images, the Vault stand-in holding the
// registry password, and the recording docker stand-in first on PATH (no
// Docker engine is needed). Runs the given command in the foreground with the
// environment pointing at them, then stops everything, even after Ctrl-C.
//
//   regops_sandbox [--token-auth] -- COMMAND [ARGS...]
//
// With --token-auth the registry asks for tokens of a local token service, as
// distribution in token mode does behind a company's auth service.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <memory>

#include "standins/token_service.h"
#include "support/docker_standin.h"
#include "support/registry.h"
#include "support/vault.h"

using namespace regops_test;

namespace {

const char* kDemoToken = "demo-root-token";
volatile sig_atomic_t g_interrupted = 0;

// Ctrl-C during set-up stops the demo after cleaning up; once the command
// runs, Ctrl-C is the command's (exec gives it the default action back).
void on_interrupt(int) { g_interrupted = 1; }

void check_interrupted() {
  if (g_interrupted) throw std::runtime_error("interrupted");
}

int run_foreground(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    std::perror(args[0]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  bool token_auth = argc > 1 && std::string(argv[1]) == "--token-auth";
  int dashes = token_auth ? 2 : 1;
  if (argc < dashes + 2 || std::string(argv[dashes]) != "--") {
    std::fprintf(stderr, "usage: regops_sandbox [--token-auth] -- COMMAND [ARGS...]\n");
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  try {
    Scratch scratch;
    std::printf("Starting a throwaway registry and the local Vault stand-in in %s ...\n",
                scratch.path().c_str());
    std::fflush(stdout);
    RegistryServer registry(scratch.path(), {.password = kPassword});
    check_interrupted();
    // Seeding takes seconds: Ctrl-C stops it at the next push, not at its end.
    Seeder(registry.url(), registry.ca_file(), {"corvane", kPassword})
        .seed_samples(check_interrupted);
    std::unique_ptr<TokenService> tokens;
    if (token_auth) {
      tokens = std::make_unique<TokenService>(scratch.path(), "corvane", kPassword);
      registry.restart_with_token_auth(tokens->realm(), tokens->signing_cert());
      std::printf("The registry asks for tokens of %s\n", tokens->realm().c_str());
    }
    nlohmann::json config = default_vault_config();
    config["tokens"] = {kDemoToken};
    config["readers"] = {kDemoToken};
    VaultStandin vault(scratch, config);
    check_interrupted();
    setenv("VAULT_ADDR", vault.addr().c_str(), 1);
    setenv("VAULT_TOKEN", kDemoToken, 1);
    setenv("REGOPS_REGISTRY_URL", registry.url().c_str(), 1);
    setenv("SSL_CERT_FILE", registry.ca_file().c_str(), 1);
    DockerStandin docker(scratch);
    for (const auto& [name, value] : docker.env()) setenv(name.c_str(), value->c_str(), 1);
    std::printf("Registry %s, Vault stand-in %s (token %s)\n\n", registry.url().c_str(),
                vault.addr().c_str(), kDemoToken);
    std::fflush(stdout);
    return run_foreground(std::vector<std::string>(argv + dashes + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "regops_sandbox: %s\n", e.what());
    return 1;
  }
}
