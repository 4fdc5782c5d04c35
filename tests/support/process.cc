/*
 * Starts child processes with fork and execve, captures their output in files or a pipe, and reads
 * their state from /proc. run_process(), start_piped() and Daemon share spawn(), which puts each
 * child in a session of its own, so that a signal to the negative pid reaches its whole process
 * group. A finished child remains a zombie until waited for: run_process() and Daemon::stop() do
 * that themselves, while the pid from start_piped() is the caller's to hand to wait_status().
 * Small helpers for files, ports, shell commands and polling complete it.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace regops_test {
namespace {

// Variables that would make a child depend on the developer's own set-up.
constexpr const char* kScrubbed[] = {"VAULT_ADDR", "VAULT_TOKEN", "VAULT_CACERT",
                                     "REGOPS_REGISTRY_URL", "REGOPS_SECOND_REGISTRY",
                                     "SSL_CERT_FILE"};

// The order matters: inherit, scrub, then apply the changes, so that a test can still set a
// scrubbed variable on purpose.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" is the variable A with the value "b=c".
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : kScrubbed) env.erase(name);
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into `words`, which must outlive the result and stay unchanged. The null at
// the end is what execve takes as the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// In the child: redirects fd to the file, or exits.
void redirect(int fd, const std::string& path, int flags) {
  int f = open(path.c_str(), flags, 0600);
  // _exit() skips the exit handlers and stdio buffers copied from the parent, which exit() would
  // run and flush a second time.
  if (f < 0 || dup2(f, fd) < 0) _exit(126);
  close(f);
}

// `out_fd`, when not -1, is the child's stdout instead of the file `out`.
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env,
            const std::string& in, const std::string& out, const std::string& err,
            const std::string& cwd, int out_fd = -1) {
  // Built before the fork: the test process may have other threads, and after fork the child of
  // such a process must not allocate memory.
  std::vector<std::string> args = argv, envs = child_environment(env);
  std::vector<char*> cargs = c_strings(args), cenv = c_strings(envs);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();  // a group of its own, and no controlling terminal, as under cron or CI
    redirect(0, in, O_RDONLY);
    if (out_fd >= 0) {
      // The copy made by dup2 has no close-on-exec flag, so stdout survives execve while the
      // pipe's original descriptors close.
      if (dup2(out_fd, 1) < 0) _exit(126);
    } else {
      // Appending lets stdout and stderr share one file, as a Daemon's log does, without
      // overwriting each other.
      redirect(1, out, O_WRONLY | O_CREAT | O_APPEND);
    }
    redirect(2, err, O_WRONLY | O_CREAT | O_APPEND);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, so argv[0] must be a path to the program.
    execve(cargs[0], cargs.data(), cenv.data());
    // Reached only if execve failed. As in a shell, 127 means that the program did not start; 126
    // marks failed set-up.
    _exit(127);
  }
  return pid;
}

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Scratch::Scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp ? tmp : "/tmp") + "/regops-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `templ` holds the real name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

Scratch::~Scratch() {
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept scratch directory %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // A test may have taken rights away from the directory; the owner gets them back so that it can
  // be emptied. Errors go to `ec`, because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options,
                      const Scratch& scratch) {
  static int counter = 0;
  // A new number per run keeps earlier output readable, and is needed because the output files are
  // opened for appending.
  std::string base = scratch.file("run" + std::to_string(++counter));
  write_file(base + ".in", options.stdin_text);
  // With files rather than pipes on both sides, the child cannot block on output that nobody is
  // reading yet.
  pid_t pid = spawn(argv, options.env, base + ".in", base + ".out", base + ".err",
                    options.cwd);
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      // Marks the test as failed without leaving the function, so the output so far is still
      // returned, with status 137 if the kill ended the child.
      ADD_FAILURE() << "timed out: " << argv[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {decode_status(status), read_file(base + ".out"), read_file(base + ".err")};
}

Piped start_piped(const std::vector<std::string>& argv, const EnvChanges& env,
                  const std::string& err_file, const std::string& cwd) {
  int fds[2];
  // Close-on-exec keeps both ends out of children started later; a stray write end there would
  // keep the reader from seeing the end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, "/dev/null", "", err_file, cwd, fds[1]);
  // The parent's write end must go as well, or reading would not end when the child exits.
  close(fds[1]);
  return {pid, fds[0]};
}

int wait_status(pid_t pid, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return decode_status(status);
}

// Returns once the child is forked, not when it is ready to serve; a caller has to wait for that
// itself.
Daemon::Daemon(const std::vector<std::string>& argv, const EnvChanges& env,
               const std::string& log_file)
    : pid_(spawn(argv, env, "/dev/null", log_file, log_file, "")) {}

Daemon::~Daemon() { stop(); }

// The source gives up the pid, so that only one owner signals and reaps the child.
Daemon::Daemon(Daemon&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Daemon& Daemon::operator=(Daemon&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped first, or it would run on with no owner.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void Daemon::stop(int signal_number) {
  // Needed for more than empty objects: with pid_ at -1, the kill below would go to process 1.
  if (pid_ <= 0) return;
  kill(-pid_, signal_number);
  int status;
  waitpid(pid_, &status, 0);
  // Once reaped, the pid may be given to another process, so it is forgotten and a second stop()
  // does nothing.
  pid_ = -1;
}

// A file that cannot be opened reads as "".
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "a\nb" and "a\nb\n" both give "a" and "b"; an empty line in the middle is kept as an empty
// string.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // On error file_size returns the largest value, which is above 0, so `ec` has to be checked
    // too.
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is 0 here, which makes the kernel pick a free one; getsockname then reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

void sh(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) throw std::runtime_error("set-up command failed: " + command);
}

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and
  // opens it again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void drain(int fd, std::string& out, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits of 100 ms let the loop look at the deadline even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

void wait_taken(pid_t pid, int signal_number) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    unsigned long long pending = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // ShdPnd is a hexadecimal mask of signals pending for the whole process, with signal n at
      // bit n - 1: SIGTERM, 15, is 4000. If the process is gone, the mask stays 0 and the wait
      // ends.
      if (line.starts_with("ShdPnd:")) pending = std::stoull(line.substr(7), nullptr, 16);
    }
    if (!(pending & (1ULL << (signal_number - 1)))) return;
    std::this_thread::yield();
  }
}

double cpu_seconds(pid_t pid) {
  // /proc/PID/stat: utime and stime are the 14th and 15th fields, counted
  // after the command name in parentheses (which may hold blanks).
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is sought because the name may contain one itself. Skipping ") " lands on field
  // 3, where the count below starts.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  // At 100 ticks a second, 250 user and 50 system ticks make 3.0 seconds.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace regops_test
