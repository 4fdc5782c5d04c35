// The command runner against real small commands.
#include "images/command_runner.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace regops {
namespace {

// Feeds chunks to the line-end relay and runs small real programs through exec_cmd, comparing the
// result byte for byte. Each relay case keeps one relay and one output string for its whole chunk
// list, so what the relay remembers about a trailing \r carries from one feed to the next. Apart
// from the programs that cannot start, the exec_cmd tests go through run(), which captures stdout
// around the call and returns what was printed.
TEST(LineEndRelay, EveryLineEndBecomesNewlineAcrossChunks) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a\nb\n"}, "a\nb\n"},
      {{"a\rb\r\nc"}, "a\nb\nc"},
      {{"a\r", "\nb"}, "a\nb"},          // \r\n split across two reads
      {{"a\r", "b\r", "\r\n"}, "a\nb\n\n"},
      {{"\r\r\n\n"}, "\n\n\n"},
      {{"x\r", "", "\ny"}, "x\n\ny"},     // an empty read in between ends the pair
      {{"\xff\xfe\r"}, "\xff\xfe\n"},    // bytes that are not text pass through
  };
  for (const auto& [chunks, expected] : cases) {
    LineEndRelay relay;
    std::string out;
    for (const std::string& c : chunks) relay.feed(c, out);
    EXPECT_EQ(out, expected);
  }
}

std::string run(const std::vector<std::string>& words,
                const std::optional<std::string>& input = std::nullopt) {
  ::testing::internal::CaptureStdout();
  exec_cmd(words, input);
  // The marker shows where the relayed output stopped: text without a final newline yields "no
  // line end<next>", so a newline added by the runner would fail the comparison.
  std::fputs("<next>\n", stdout);
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ExecCmd, RelaysMergedOutputAndReportsFailures) {
  // A child ended by a signal is reported with the negated signal number: SIGTERM is 15, hence
  // -15.
  const std::pair<std::string, std::string> cases[] = {
      {"echo out1; echo err1 >&2; echo out2", "out1\nerr1\nout2\n<next>\n"},
      {"printf 'pull 10%%\\rpull 50%%\\r\\npushed\\n'", "pull 10%\npull 50%\npushed\n<next>\n"},
      {"printf 'no line end'", "no line end<next>\n"},
      {"echo partial; exit 1", "partial\nCommand failed with exit code 1\n<next>\n"},
      {"exit 7", "Command failed with exit code 7\n<next>\n"},
      {"kill -TERM $$", "Command failed with exit code -15\n<next>\n"},
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(run({"sh", "-c", script}), expected) << script;
  }
}

TEST(ExecCmd, InputTextGoesToStdinAndMayBeIgnored) {
  EXPECT_EQ(run({"cat"}, std::string("line one\nline two")), "line one\nline two<next>\n");
  // A child that never reads a large input must not stop us.
  EXPECT_EQ(run({"true"}, std::string(4 << 20, 'x')), "<next>\n");
  // Here the child closes stdin but keeps running, so its output must still be relayed after the
  // input has nowhere to go.
  EXPECT_EQ(run({"sh", "-c", "exec 0<&-; echo closed"}, std::string(1 << 20, 'x')),
            "closed\n<next>\n");
}

TEST(ExecCmd, WordsAreArgumentsNotShellText) {
  // printf reuses its format for each remaining argument, so every word that arrives intact ends
  // in its own bar.
  EXPECT_EQ(run({"printf", "%s|", "a b", "$HOME", "*", ";echo x"}),
            "a b|$HOME|*|;echo x|<next>\n");
}

TEST(ExecCmd, ProgramThatCannotStartThrowsNamingIt) {
  // The first name does not exist; the second exists but is normally not executable.
  for (const char* program : {"regops-no-such-program", "/etc/hostname"}) {
    try {
      exec_cmd({program, "x"});
      ADD_FAILURE() << "expected an error for " << program;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("Cannot run ") + program),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ExecCmd, ChildInheritsEnvironmentAndDirectory) {
  setenv("REGOPS_TEST_INHERITED", "inherited-value", 1);
  EXPECT_EQ(run({"sh", "-c", "echo $REGOPS_TEST_INHERITED; pwd"}),
            std::string("inherited-value\n") + std::filesystem::current_path().string() +
                "\n<next>\n");
  // The variable was set in the test process itself, so it would otherwise leak into later tests.
  unsetenv("REGOPS_TEST_INHERITED");
}

}  // namespace
}  // namespace regops
