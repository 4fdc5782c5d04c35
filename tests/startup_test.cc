// The entry sequence, end to end: order of start-up, the menu, dispatch, the
// log's destination and layout, and the exit statuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.h"
#include "startup/app.h"
#include "support/regops.h"
#include "support/vault.h"

namespace regops_test {
namespace {

// The source line number is left open so that edits to app.cc do not break the tests. A match
// looks like "2024-03-07 14:05:09,042 | INFO | app.cc:57 | script started".
const std::regex kStartedLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| INFO \| app\.cc:\d+ \| script started)");
// The prompt ends without a newline, so whatever is printed next continues on its line.
const std::string kMenu =
    "Possible actions: \n > 1. build-and-push\n > 2. clear-images\n\n"
    "Select action to perform: ";

class Startup : public ::testing::Test {
 protected:
  // With no input given, standard input is empty, so a run that reaches the menu by mistake ends
  // there instead of waiting for an entry.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions options = regops_options(vault_.addr());
    options.stdin_text = input;
    return run_regops(scratch_, args, options);
  }
  Scratch scratch_;
  VaultStandin vault_{scratch_, default_vault_config()};
};

TEST_F(Startup, UnsupportedActionsAfterVaultAndTheLogLine) {
  // The names are case-sensitive, and an empty name given with -a is still an action to refuse,
  // not a request for the menu.
  for (const char* action : {"Clear-Images", "", "delete-everything"}) {
    RunResult r = run({"-D", "-r", "5", "-a", action});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "Connected to Vault");
    EXPECT_TRUE(std::regex_match(lines[1], kStartedLine)) << lines[1];
    EXPECT_EQ(lines[2], "Unsupported action");
    EXPECT_NE(r.err.find("The actions are build-and-push, clear-images, written as shown\n"),
              std::string::npos)
        << r.err;
  }
}

// The version a bug report cites needs no secret: no token, no Vault asked.
TEST_F(Startup, VersionIsAnsweredBeforeTheVaultStep) {
  RunOptions options = regops_options(vault_.addr());
  options.env["VAULT_TOKEN"] = std::nullopt;
  // The second case shows that --version wins over an action on the same command line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-a", "clear-images", "--version"}}) {
    RunResult r = run_regops(scratch_, args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "regops " REGOPS_VERSION "\n");
    EXPECT_EQ(r.err, "") << "no prompt";
  }
  EXPECT_TRUE(vault_.requests().empty());
}

TEST_F(Startup, InvalidMenuEntriesExitOne) {
  // 0 and 3 lie just outside the two choices; "1.0" and "1 2" start with a valid number but are
  // refused for what follows it.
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
  // Nothing follows the prompt: unlike a wrong entry, missing input is not reported as an invalid
  // selection, and the reason goes to standard error.
  EXPECT_TRUE(r.out.ends_with(kMenu)) << r.out;
  EXPECT_NE(r.err.find("standard input ended"), std::string::npos) << r.err;
}

TEST_F(Startup, UsageErrorsExitTwoOnStderr) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-L", "debug"}, {"--no-such-option"}, {"-F"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    // The command line is judged only after the Vault step, so that line is printed even when the
    // options are wrong.
    EXPECT_EQ(r.out, "Connected to Vault\n");
    EXPECT_EQ(r.err.rfind("usage: regops", 0), 0u) << r.err;
  }
}

TEST_F(Startup, LogFileIsAppendedAndEmptyPathMeansStdout) {
  std::string log = scratch_.file("regops.log");
  // Two runs on one file must leave two lines; truncating at start-up would leave one. Standard
  // output then carries no log line.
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

  // Without -F the log goes to standard output, so the missing line here is due to the level: an
  // INFO record is dropped at ERROR.
  RunResult at_error = run({"-L", "ERROR", "-a", "nope"});
  EXPECT_EQ(at_error.out, "Connected to Vault\nUnsupported action\n");
}

TEST_F(Startup, LogFileThatCannotBeOpenedStopsBeforeAnyAction) {
  RunResult r = run({"-F", scratch_.file("no/such/dir/x.log"), "-a", "clear-images"});
  EXPECT_EQ(r.status, 1);
  // The log is opened after the Vault step and before dispatch, so a bad path costs a Vault
  // connection but starts no action.
  EXPECT_EQ(r.out, "Connected to Vault\n");
  EXPECT_NE(r.err.find("Cannot open log file"), std::string::npos) << r.err;
}

TEST_F(Startup, AddressesThatWouldSendCredentialsInClearTextStopBeforeAnyRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"REGOPS_REGISTRY_URL", "http://registry.example.com"},
      {"VAULT_ADDR", "http://vault.example.com:8200"},
  };
  for (const auto& [variable, value] : cases) {
    RunOptions options = regops_options(vault_.addr());
    options.env[variable] = value;
    // Even --help is not answered, because the addresses are checked before the options are acted
    // on.
    RunResult r = run_regops(scratch_, {"--help"}, options);
    EXPECT_EQ(r.status, 1) << variable;
    EXPECT_EQ(r.out, "") << "not even Vault was asked";
    EXPECT_NE(r.err.find(std::string(variable) + " uses http to "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(vault_.requests().empty());
  RunOptions options = regops_options(vault_.addr());
  // The address is https, so the clear-text rule cannot be what refuses it.
  options.env["REGOPS_REGISTRY_URL"] = "https://127.0.0.1:5000/v2/";  // a path: refused
  RunResult r = run_regops(scratch_, {"--help"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("REGOPS_REGISTRY_URL must be a base address"), std::string::npos);
}

TEST_F(Startup, AVaultAddressWithoutASchemeIsHttpsNeverClearText) {
  // A listener on another loopback address that records the first bytes it gets.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // This is 127.0.0.2. The port is left at 0, so the system picks a free one and getsockname reads
  // it back.
  addr.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string received;
  // The thread writes to received by reference, so the test reads it only after the join. The
  // assertions on bind and listen come before the thread starts, since returning early with it
  // unjoined would end the process.
  std::thread listener([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    for (ssize_t n; poll(&p, 1, 2000) > 0 && (n = read(c, buf, sizeof buf)) > 0;) {
      received.append(buf, static_cast<size_t>(n));
      // Six bytes are enough: a TLS record header takes five, and its first byte tells the
      // protocol. Closing then breaks the handshake, which is why the run ends with status 1.
      if (received.size() > 5) break;
    }
    close(c);
  });
  RunOptions options = regops_options(vault_.addr());
  options.env["VAULT_ADDR"] = "127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
  RunResult r = run_regops(scratch_, {"--help"}, options);
  listener.join();
  close(fd);
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0], '\x16') << "a TLS handshake, not an HTTP request";
  EXPECT_EQ(received.find(kToken), std::string::npos);
  EXPECT_EQ(received.find("X-Vault-Token"), std::string::npos);
}

TEST(Menu, ValidEntriesChooseTheirAction) {
  // Blanks around the number, a plus sign and a missing final newline are all accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"1\n", "build-and-push"}, {" 1 \n", "build-and-push"}, {"2", "clear-images"},
      {"\t+2\t\n", "clear-images"}};
  for (const auto& [input, action] : cases) {
    std::istringstream in(input);
    ::testing::internal::CaptureStdout();
    std::optional<std::string> chosen = regops::select_action_interactively(in);
    std::string shown = ::testing::internal::GetCapturedStdout();
    // The comparison also fails when no action was chosen, as an empty optional equals no string.
    EXPECT_EQ(chosen, action) << input;
    EXPECT_EQ(shown, kMenu);
  }
}

TEST(Dispatch, RunsTheNamedHandlerAndExitsWithItsStatus) {
  std::vector<std::string> ran;
  // The handlers only note that they ran, and return different statuses to show that dispatch
  // passes them on.
  std::map<std::string, regops::ActionHandler> handlers = {
      {"build-and-push", [&] { ran.push_back("build"); return 0; }},
      {"clear-images", [&] { ran.push_back("clear"); return 1; }}};
  EXPECT_EQ(regops::dispatch("clear-images", handlers), 1);
  EXPECT_EQ(regops::dispatch("build-and-push", handlers), 0);
  ::testing::internal::CaptureStdout();
  // Status 1 alone would not tell this from the clear-images handler, which returns 1 as well; the
  // message and the list of handlers run do.
  EXPECT_EQ(regops::dispatch("CLEAR-IMAGES", handlers), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unsupported action\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"clear", "build"}));
}

}  // namespace
}  // namespace regops_test
