// Test helpers for real processes: a scratch directory per test (kept when the
// test fails), a run-to-completion helper that captures stdout and stderr, and
// a background process that is stopped when its owner goes away, and the CPU
// time a process has used (the bench's measure of the registry's work).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace regops_test {

// A fresh directory under TMPDIR; removed on destruction unless the current
// test has failed, so that what a failed test left behind can be read.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Environment changes for a child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  EnvChanges env;
  std::string stdin_text;
  std::string cwd;
  std::chrono::seconds timeout{60};
};

// Runs argv to completion. The child starts from this process's environment
// without the variables regops reads, then `env` is applied.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options,
                      const Scratch& scratch);

// A child in its own process group whose stdout is a pipe the test reads
// (and may close), stdin /dev/null and stderr the given file.
struct Piped {
  pid_t pid;
  int out_fd;  // the read end, the test's to close
};
Piped start_piped(const std::vector<std::string>& argv, const EnvChanges& env,
                  const std::string& err_file, const std::string& cwd);

// Waits for a child: its exit status, or 128 + signal number; -1 when it was
// still running after `timeout` (it is then killed).
int wait_status(pid_t pid, std::chrono::seconds timeout);

class Daemon {
 public:
  Daemon() = default;
  Daemon(const std::vector<std::string>& argv, const EnvChanges& env,
         const std::string& log_file);
  ~Daemon();
  Daemon(Daemon&& other) noexcept;
  Daemon& operator=(Daemon&& other) noexcept;
  void stop(int signal_number = 15);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string read_file(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string& text);
void write_file(const std::string& path, const std::string& text);
// Waits until `path` exists and is not empty; false on time-out.
bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout);
// Appends what `fd` gives to `out` until it ends or `limit` has passed.
void drain(int fd, std::string& out, std::chrono::seconds limit);
// The threads of process `pid`, as the kernel counts them; -1 when it is gone.
int threads_of(pid_t pid);
// Waits (up to 10 s) until process `pid` has taken `signal_number` from its
// pending set, so that its handler has run before the test goes on.
void wait_taken(pid_t pid, int signal_number);
// The CPU time process `pid` has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid);
// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking.
int free_port();
// Runs a shell command for fixture set-up; throws if it fails.
void sh(const std::string& command);
std::string shell_quote(const std::string& word);

}  // namespace regops_test
