// A clean-up stopped in the middle of its deletions, by a signal or by a
// reader that goes away, still says what it deleted, on stdout and in its
// log file, exactly as the registry lost it; and the lines come out while the
// deletions go on, not when they end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <fmt/core.h>

#include "support/deletion.h"
#include "support/registry.h"
#include "support/regops.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::set<std::string>;

constexpr int kTags = 120;
// Lines read before the run is stopped: most deletions are still to come.
constexpr int kLinesBefore = 10;

struct Stop {
  const char* name;
  int signal_number;  // 0: the reader closes stdout
  int status;
};

// The tags named by "Successfully deleted r:{tag}" lines.
Tags deleted_in(const std::string& text) {
  Tags out;
  const std::string mark = "Successfully deleted r:";
  for (const std::string& line : split_lines(text)) {
    size_t at = line.find(mark);
    if (at != std::string::npos) out.insert(line.substr(at + mark.size()));
  }
  return out;
}

// Reads from fd until `enough` says so or it ends; false on time-out.
bool read_until(int fd, std::string& out, const std::function<bool()>& enough) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!enough()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class Interruption : public ::testing::TestWithParam<Stop> {};

TEST_P(Interruption, WhatIsReportedIsExactlyWhatTheRegistryLost) {
  const Stop& stop = GetParam();
  Scratch scratch;
  RegistryServer server(scratch.path(), {.password = kPassword});
  Seeder seed(server.url(), server.ca_file(), {"corvane", kPassword});
  seed.push_variants("r", "t", kTags);
  VaultStandin vault(scratch, default_vault_config());
  EnvChanges env = regops_env(vault.addr());
  env["REGOPS_REGISTRY_URL"] = server.url();
  env["SSL_CERT_FILE"] = server.ca_file();
  env["TERM"] = "xterm";  // stderr is a file all the same: no status line
  const std::string log = scratch.file("run.log");
  // At 8 in flight, what is left when the first line shows says whether lines
  // wait, not how quickly a local registry deletes while the test lists it.
  Piped run = start_piped({REGOPS_BIN, "-a", "clear-images", "--repository", "r", "--tag", "*",
                           "--yes", "--max-in-flight", "8", "-F", log},
                          env, scratch.file("err"), scratch.path());

  std::string out;
  size_t left_at_first_line = 0;
  ASSERT_TRUE(read_until(run.out_fd, out, [&] {
    if (left_at_first_line == 0 && !deleted_in(out).empty()) {
      left_at_first_line = seed.tags("r").size();
    }
    return deleted_in(out).size() >= kLinesBefore;
  }));
  EXPECT_GT(left_at_first_line, kTags / 2u) << "the first line waited for most deletions";
  if (stop.signal_number != 0) {
    kill(run.pid, stop.signal_number);
    read_until(run.out_fd, out, [] { return false; });
  }
  close(run.out_fd);
  int status = wait_status(run.pid, std::chrono::seconds(60));
  EXPECT_EQ(status, stop.status) << out << read_file(scratch.file("err"));
  EXPECT_EQ(read_file(scratch.file("err")).find('\r'), std::string::npos)
      << "a status line drawn on a file";

  std::vector<std::string> now = seed.tags("r");
  Tags lost;
  for (int i = 0; i < kTags; ++i) lost.insert(fmt::format("t{}", i));
  for (const std::string& tag : now) lost.erase(tag);
  EXPECT_LT(lost.size(), static_cast<size_t>(kTags)) << "the run went on to the end";
  std::string logged = read_file(log);
  EXPECT_EQ(deleted_in(logged), lost);
  std::string last = fmt::format("Interrupted: {} chosen tags were not deleted", now.size());
  EXPECT_NE(logged.find("| WARNING | "), std::string::npos);
  EXPECT_NE(logged.find(last), std::string::npos) << logged;
  // The summary still comes last, and counts what went.
  std::string summary =
      fmt::format("Summary: {} deleted, 0 kept, 0 failed in 1 repository{}", lost.size(),
                  lost.empty() ? "" : "; up to … to free");
  EXPECT_NE(logged.find(last + "\n"), std::string::npos);
  EXPECT_TRUE(hide_sizes(logged).ends_with(summary + "\n")) << logged;
  if (stop.signal_number != 0) {
    EXPECT_EQ(deleted_in(out), lost);
    EXPECT_TRUE(hide_sizes(out).ends_with(last + "\n" + summary + "\n")) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, Interruption,
                         ::testing::Values(Stop{"SIGINT", SIGINT, 130},
                                           Stop{"SIGTERM", SIGTERM, 143},
                                           Stop{"SIGHUP", SIGHUP, 129},
                                           Stop{"ClosedStdout", 0, 141}),
                         [](const ::testing::TestParamInfo<Stop>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace regops_test
