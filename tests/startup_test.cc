// The entry sequence, end to end: order of start-up, the menu, dispatch, the
// log's destination and layout, and the exit statuses.
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "startup/app.h"
#include "support/regops.h"
#include "support/vault.h"

namespace regops_test {
namespace {

const std::regex kStartedLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| INFO \| app\.cc:\d+ \| script started)");
const std::string kMenu =
    "Possible actions: \n > 1. build-and-push\n > 2. clear-images\n\n"
    "Select action to perform: ";

class Startup : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions options = regops_options(vault_.addr());
    options.stdin_text = input;
    return run_regops(scratch_, args, options);
  }
  Scratch scratch_;
  VaultStandin vault_{scratch_, default_vault_config()};
};

TEST_F(Startup, UnsupportedActionsAfterVaultAndTheLogLine) {
  for (const char* action : {"Clear-Images", "", "delete-everything"}) {
    RunResult r = run({"-D", "-r", "5", "-a", action});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "Connected to Vault");
    EXPECT_TRUE(std::regex_match(lines[1], kStartedLine)) << lines[1];
    EXPECT_EQ(lines[2], "Unsupported action");
  }
}

TEST_F(Startup, InvalidMenuEntriesExitOne) {
  for (const char* input : {"0\n", "3\n", "-1\n", "two\n", "\n", "1.0\n", "1 2\n"}) {
    RunResult r = run({}, input);
    EXPECT_EQ(r.status, 1) << input;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], kStartedLine)) << "log line before the menu";
    EXPECT_TRUE(r.out.ends_with(kMenu + "Invalid selection. Exiting.\n")) << r.out;
  }
}

TEST_F(Startup, EndOfInputAtTheMenuStopsTheRun) {
  RunResult r = run({}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with(kMenu)) << r.out;
  EXPECT_NE(r.err.find("standard input ended"), std::string::npos) << r.err;
}

TEST_F(Startup, UsageErrorsExitTwoOnStderr) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-L", "debug"}, {"--no-such-option"}, {"-F"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Connected to Vault\n");
    EXPECT_EQ(r.err.rfind("usage: regops", 0), 0u) << r.err;
  }
}

TEST_F(Startup, LogFileIsAppendedAndEmptyPathMeansStdout) {
  std::string log = scratch_.file("regops.log");
  for (int i = 0; i < 2; ++i) {
    RunResult r = run({"-F", log, "-a", "nope"});
    EXPECT_EQ(r.out, "Connected to Vault\nUnsupported action\n");
  }
  std::vector<std::string> lines = split_lines(read_file(log));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kStartedLine));

  RunResult to_stdout = run({"-F", "", "-a", "nope"});
  ASSERT_EQ(split_lines(to_stdout.out).size(), 3u);
  EXPECT_TRUE(std::regex_match(split_lines(to_stdout.out)[1], kStartedLine));

  RunResult at_error = run({"-L", "ERROR", "-a", "nope"});
  EXPECT_EQ(at_error.out, "Connected to Vault\nUnsupported action\n");
}

TEST_F(Startup, LogFileThatCannotBeOpenedStopsBeforeAnyAction) {
  RunResult r = run({"-F", scratch_.file("no/such/dir/x.log"), "-a", "clear-images"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Connected to Vault\n");
  EXPECT_NE(r.err.find("Cannot open log file"), std::string::npos) << r.err;
}

TEST_F(Startup, RegistryUrlOverrideMustBeAnHttpsBase) {
  RunOptions options = regops_options(vault_.addr());
  options.env["REGOPS_REGISTRY_URL"] = "http://127.0.0.1:5000/";
  RunResult r = run_regops(scratch_, {"--help"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("REGOPS_REGISTRY_URL must be an https base address"),
            std::string::npos);
}

TEST(Menu, ValidEntriesChooseTheirAction) {
  const std::pair<const char*, const char*> cases[] = {
      {"1\n", "build-and-push"}, {" 1 \n", "build-and-push"}, {"2", "clear-images"},
      {"\t+2\t\n", "clear-images"}};
  for (const auto& [input, action] : cases) {
    std::istringstream in(input);
    ::testing::internal::CaptureStdout();
    std::optional<std::string> chosen = regops::select_action_interactively(in);
    std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(chosen, action) << input;
    EXPECT_EQ(shown, kMenu);
  }
}

TEST(Dispatch, RunsTheNamedHandlerAndExitsWithItsStatus) {
  std::vector<std::string> ran;
  std::map<std::string, regops::ActionHandler> handlers = {
      {"build-and-push", [&] { ran.push_back("build"); return 0; }},
      {"clear-images", [&] { ran.push_back("clear"); return 1; }}};
  EXPECT_EQ(regops::dispatch("clear-images", handlers), 1);
  EXPECT_EQ(regops::dispatch("build-and-push", handlers), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(regops::dispatch("CLEAR-IMAGES", handlers), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unsupported action\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"clear", "build"}));
}

}  // namespace
}  // namespace regops_test
