// The token and the password never show: every flow runs at -L DEBUG with a
// log file, and then each place a secret could leak is searched. The password
// may reach only the login's stdin; the token only Vault's X-Vault-Token
// header and the children's VAULT_TOKEN.
#include <gtest/gtest.h>

#include "standins/token_service.h"
#include "support/docker_standin.h"
#include "support/registry.h"
#include "support/regops.h"
#include "support/tmux.h"
#include "support/vault.h"

namespace regops_test {
namespace {

class SecretHygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_.push_image("team/app", "v1", "v1");
    seed_.push_image("team/app", "v2", "v2");
    env_["REGOPS_REGISTRY_URL"] = server_.url();
    env_["SSL_CERT_FILE"] = server_.ca_file();
    for (const auto& [k, v] : docker_.env()) env_[k] = v;
  }
  std::vector<std::string> debug_args(const char* action) {
    return {REGOPS_BIN, "-L", "DEBUG", "-F", log_, "-a", action};
  }
  // Looks for both secrets. On failure it names only the place, since printing the text would put
  // the secret into the test's own output.
  void expect_no_secret(const std::string& where, const std::string& text) {
    for (const std::string& secret : {kToken, kPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << where;
    }
  }

  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  Seeder seed_{server_.url(), server_.ca_file(), {"corvane", kPassword}};
  VaultStandin vault_{scratch_, default_vault_config()};
  DockerStandin docker_{scratch_};
  EnvChanges env_ = regops_env(vault_.addr());
  std::string log_ = scratch_.file("debug.log");
};

TEST_F(SecretHygiene, NoFlowShowsLogsOrPassesTheSecrets) {
  {  // clear-images, with a look at the running process's core file limit
    Tmux term(scratch_, debug_args("clear-images"), env_);
    ASSERT_TRUE(term.wait_for("Select one service")) << term.screen();
    // Read while the menu is waiting, when the process is sure to be alive. Both the soft and the
    // hard limit must be 0, so that a crash cannot write the memory, secrets included, to a core
    // file. The spaces are the columns of /proc's table.
    std::string limits = read_file("/proc/" + std::to_string(term.program_pid()) + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"),
              std::string::npos)
        << limits;
    term.keys({"Down", "Enter"});
    ASSERT_TRUE(term.wait_for("Choose one or more services:"));
    term.keys({"Space", "Tab", "Enter"});
    EXPECT_EQ(term.wait_exit(), 0);
    // A real deletion has to have happened, or the search of the screen would cover a run that did
    // little.
    EXPECT_NE(term.history().find("Successfully deleted team/app:"), std::string::npos);
    expect_no_secret("the clear-images screen", term.history());
  }
  {  // build-and-push with the token typed and a login that fails loudly
    // A copy, so that the missing token and the failing login do not reach the runs further down.
    EnvChanges env = env_;
    env.erase("VAULT_TOKEN");
    env["DOCKER_STANDIN_FAIL"] = "login";
    env["DOCKER_STANDIN_STDERR"] = "login";
    Tmux term(scratch_, debug_args("build-and-push"), env, 100, 50);
    ASSERT_TRUE(term.wait_for("Valult root token :"));
    // Typed at the prompt, the token would be in the terminal's history if it were echoed.
    term.type(kToken);
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("Choose one or more services:"));
    term.keys({"Space", "Tab", "Enter"});
    EXPECT_EQ(term.wait_exit(), 0);
    expect_no_secret("the build-and-push screen", term.history());
  }
  // Failing runs: a refused token, an untrusted registry, a usage error.
  const std::pair<std::string, std::optional<std::string>> failures[] = {
      {"VAULT_TOKEN", "tok-wrong-" + kPassword}, {"SSL_CERT_FILE", std::nullopt},
      {"REGOPS_REGISTRY_URL", "https://127.0.0.1:" + std::to_string(free_port())}};
  // Each round starts again from env_ and changes one variable. The wrong token contains the
  // password, so a message that repeated the refused token would be caught by the search. For the
  // last case, free_port gives an address where no registry is expected to answer.
  for (const auto& [name, value] : failures) {
    RunOptions options;
    options.env = env_;
    options.env[name] = value;
    RunResult r = run_regops(scratch_, {"-L", "DEBUG", "-F", log_, "-a", "clear-images"},
                             options);
    EXPECT_EQ(r.status, 1) << name;
    expect_no_secret("the output of a failed run", r.out + r.err);
  }

  expect_no_secret("the log", read_file(log_));
  // Proves that the log holds DEBUG lines from the deletion; an empty file would pass the search
  // above.
  EXPECT_NE(read_file(log_).find("| DEBUG | deletion_loop.cc:"), std::string::npos);
  expect_no_secret("the Dockerfile", read_file(scratch_.file("Dockerfile")));
  // Only the request targets are searched: the token header is where the token belongs.
  for (const nlohmann::json& req : vault_.requests()) {
    expect_no_secret("a Vault URL", req["target"].get<std::string>());
  }
  std::vector<DockerCall> calls = docker_.calls();
  // ASSERT and not EXPECT, because calls[0] is read below and needs at least one call.
  ASSERT_EQ(calls.size(), 36u);
  for (const DockerCall& call : calls) {
    for (const std::string& word : call.argv) expect_no_secret("docker's argv", word);
    EXPECT_EQ(call.token, kToken);
    // Holds both ways: login must get text on stdin, and no other docker command may.
    EXPECT_EQ(call.stdin_text.has_value(), call.argv[0] == "login");
  }
  EXPECT_EQ(calls[0].stdin_text, kPassword);
}

// Covers the tokens the registry's token service hands out, which the program gets during the run
// and which the other test never meets.
TEST(SecretHygieneTokens, NoRegistryTokenIsShownOrLogged) {
  Scratch scratch;
  RegistryServer server(scratch.path(), {.password = kPassword});
  Seeder(server.url(), server.ca_file(), {"corvane", kPassword}).push_image("team/app", "v1", "v1");
  TokenService tokens(scratch.path(), "corvane", kPassword);
  // Has to follow the push, which logs in with the password, and the making of the token service,
  // which creates the signing certificate handed over here.
  server.restart_with_token_auth(tokens.realm(), tokens.signing_cert());
  VaultStandin vault(scratch, default_vault_config());
  EnvChanges env = regops_env(vault.addr());
  env["REGOPS_REGISTRY_URL"] = server.url();
  env["SSL_CERT_FILE"] = server.ca_file();
  std::string log = scratch.file("debug.log");
  Tmux term(scratch, {REGOPS_BIN, "-L", "DEBUG", "-F", log, "-a", "clear-images"}, env);
  ASSERT_TRUE(term.wait_for("Select one service")) << term.screen();
  term.keys({"Down", "Enter"});
  ASSERT_TRUE(term.wait_for("Choose one or more services:"));
  term.keys({"Space", "Tab", "Enter"});
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_NE(term.history().find("Successfully deleted team/app:v1"), std::string::npos)
      << term.history();
  // Shows that tokens were really fetched; without them the searches below would have nothing to
  // find.
  EXPECT_EQ(tokens.requests().size(), 3u);
  // Every token is a JWT, and every JWT starts with the encoding of {".
  EXPECT_EQ(term.history().find("eyJ"), std::string::npos) << "a token on the screen";
  std::string logged = read_file(log);
  // The log must mention the request for a token, so that finding no token there means it was left
  // out on purpose.
  EXPECT_NE(logged.find("Asking the token service"), std::string::npos);
  EXPECT_EQ(logged.find("eyJ"), std::string::npos) << "a token in the log";
  for (const std::string& secret : {kToken, kPassword}) {
    EXPECT_EQ(logged.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace regops_test
