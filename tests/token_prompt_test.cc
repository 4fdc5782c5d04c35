// The masked token prompt on a real terminal (tmux).
#include <gtest/gtest.h>

#include "support/regops.h"
#include "support/tmux.h"
#include "support/vault.h"

namespace regops_test {
namespace {

EnvChanges prompt_env(const std::string& vault_addr) {
  EnvChanges env = regops_env(vault_addr);
  env.erase("VAULT_TOKEN");
  return env;
}

// The spaces matter: " icanon" cannot match inside "-icanon", nor " echo " inside "-echo " or a
// longer flag such as "echoe". Both callers look only after wait_exit.
bool terminal_is_sane(const std::string& screen) {
  return screen.find(" icanon") != std::string::npos &&
         screen.find(" echo ") != std::string::npos &&
         screen.find("-icanon") == std::string::npos &&
         screen.find("-echo ") == std::string::npos;
}

TEST(TokenPrompt, MasksEveryCharacterAndTheRunGoesOn) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  Tmux term(scratch, {REGOPS_BIN, "-a", "nope"}, prompt_env(vault.addr()));
  ASSERT_TRUE(term.wait_for("Valult root token :")) << term.screen();
  // Type a wrong last character, erase it, and type the right one.
  term.type(kToken.substr(0, kToken.size() - 1) + "X");
  // Waiting for the full row of stars makes sure the wrong character was taken in before BSpace is
  // sent.
  ASSERT_TRUE(term.wait_for("Valult root token : " + std::string(kToken.size(), '*')));
  term.keys({"BSpace"});
  term.type(kToken.substr(kToken.size() - 1));
  term.keys({"Enter"});
  EXPECT_EQ(term.wait_exit(), 1);
  std::string screen = term.screen();
  EXPECT_NE(screen.find("Valult root token : " + std::string(kToken.size(), '*') +
                        "\nConnected to Vault\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Unsupported action"), std::string::npos);
  EXPECT_EQ(screen.find(kToken), std::string::npos);
  EXPECT_TRUE(terminal_is_sane(screen)) << screen;
  ASSERT_FALSE(vault.requests().empty());
  // The erased X must be gone from what is sent, not only from the screen.
  EXPECT_EQ(vault.requests()[0]["token"], kToken);
}

TEST(TokenPrompt, WhatIsTypedAheadReachesTheMenu) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  Tmux term(scratch, {REGOPS_BIN}, prompt_env(vault.addr()));
  ASSERT_TRUE(term.wait_for("Valult root token :")) << term.screen();
  // The token, Enter, a menu number and Enter in one burst, before the menu shows.
  term.type(kToken + "\r9\r");
  EXPECT_EQ(term.wait_exit(), 1) << term.screen();
  // The 9 was typed while the prompt was still reading. If the prompt dropped unread input on its
  // way out, the menu would never see it.
  EXPECT_NE(term.screen().find("Invalid selection. Exiting."), std::string::npos)
      << term.screen();
}

TEST(TokenPrompt, ShowsOnTheTerminalWhenStdoutIsRedirected) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  std::string out = scratch.file("out.txt");
  // Only stdout goes to the file; stdin and stderr stay on the terminal, so the prompt can still
  // be shown and answered there.
  Tmux term(scratch,
            {"/bin/sh", "-c", std::string("exec ") + REGOPS_BIN + " -a nope > " + out},
            prompt_env(vault.addr()));
  ASSERT_TRUE(term.wait_for("Valult root token :")) << term.screen();
  term.type(kToken);
  ASSERT_TRUE(term.wait_for("Valult root token : " + std::string(kToken.size(), '*')));
  term.keys({"Enter"});
  EXPECT_EQ(term.wait_exit(), 1);
  std::string printed = read_file(out);
  EXPECT_EQ(printed.find("Valult root token"), std::string::npos) << printed;
  EXPECT_EQ(printed.find('*'), std::string::npos) << printed;
  // rfind from position 0 can match only at the start, so nothing may be printed before this line.
  EXPECT_EQ(printed.rfind("Connected to Vault\n", 0), 0u) << printed;
  EXPECT_EQ(term.screen().find("Connected to Vault"), std::string::npos);
}

TEST(TokenPrompt, CtrlCRestoresTheTerminal) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  Tmux term(scratch, {REGOPS_BIN}, prompt_env(vault.addr()));
  ASSERT_TRUE(term.wait_for("Valult root token :"));
  term.type("abc");
  ASSERT_TRUE(term.wait_for("Valult root token : ***"));
  term.keys({"C-c"});
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(term.wait_exit(), 130);
  EXPECT_TRUE(terminal_is_sane(term.screen())) << term.screen();
  EXPECT_TRUE(vault.requests().empty());
}

}  // namespace
}  // namespace regops_test
