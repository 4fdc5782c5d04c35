#include "images/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/interrupt.h"
#include "term/output.h"

extern char** environ;

namespace regops {
namespace {

// Reads of up to 1 MiB from a pipe enlarged to match: fewer wake-ups for a
// child that writes a lot, and still a small, fixed amount of memory.
constexpr size_t kChunk = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("Cannot create a pipe: ") + std::strerror(errno));
  }
  read_end.adopt(fds[0]);
  write_end.adopt(fds[1]);
}

// Writes all of `text` to the child; a child that exits without reading it
// is not our failure (SIGPIPE is not delivered to us: see spawn()).
void feed_input(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EPIPE: the child did not want it
    done += static_cast<size_t>(n);
  }
}

// Whatever regops or a library holds open (connections to Vault and the
// registry, the log, a terminal library's pipes) stays out of the child.
void keep_descriptors_from_children() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = opendir("/proc/self/fd");  // kernels before 5.11
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(dir)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(dir);
}

pid_t spawn(const std::vector<std::string>& words, int stdin_fd, int output_fd) {
  keep_descriptors_from_children();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
  // The child gets the default SIGPIPE even though we ignore it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("Cannot run " + escape_control(words[0]) + ": " +
                             std::strerror(rc));
  }
  return pid;
}

// Writes to our stdout; when nobody reads it any more the command goes on.
void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void relay(int fd) {
  LineEndRelay relay;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = read(fd, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t kept = relay.translate(buf.get(), static_cast<size_t>(n));
    write_stdout(std::string_view(buf.get(), kept));
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error(std::string("Cannot wait for a command: ") +
                               std::strerror(errno));
    }
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

size_t LineEndRelay::translate(char* data, size_t size) {
  size_t in = 0, out = 0;
  if (after_cr_ && size > 0 && data[0] == '\n') in = 1;  // the rest of a split \r\n
  after_cr_ = false;
  while (in < size) {
    auto* cr = static_cast<char*>(std::memchr(data + in, '\r', size - in));
    size_t end = cr ? static_cast<size_t>(cr - data) : size;
    if (out != in) std::memmove(data + out, data + in, end - in);
    out += end - in;
    if (!cr) break;
    data[out++] = '\n';
    in = end + 1;
    if (in == size) {
      after_cr_ = true;
    } else if (data[in] == '\n') {
      ++in;
    }
  }
  return out;
}

void LineEndRelay::feed(std::string_view chunk, std::string& out) {
  size_t start = out.size();
  out.append(chunk);
  out.resize(start + translate(out.data() + start, chunk.size()));
}

void exec_cmd(const std::vector<std::string>& words,
              const std::optional<std::string>& input) {
  if (words.empty()) throw std::invalid_argument("exec_cmd needs a program");
  // A child that closes its stdin early must not kill us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  Fd out_r, out_w, in_r, in_w;
  make_pipe(out_r, out_w);
  fcntl(out_r.get(), F_SETPIPE_SZ, static_cast<int>(kChunk));  // a hint; the default also works
  if (input) make_pipe(in_r, in_w);
  // While the command runs, a stopping signal is noted for us, so that we
  // are still here when it has ended; SIGTERM and SIGHUP are passed on to
  // it (Ctrl-C reaches it from the terminal already).
  InterruptWatch watch;
  pid_t pid = spawn(words, input ? in_r.get() : -1, out_w.get());
  forward_interruptions_to(pid);
  if (int sig = interrupted(); sig == SIGTERM || sig == SIGHUP) kill(pid, sig);  // came first
  out_w.reset();
  in_r.reset();
  if (input) {
    feed_input(in_w.get(), *input);
    in_w.reset();
  }
  relay(out_r.get());
  int code = wait_for(pid);
  if (code != 0) say("Command failed with exit code {}", code);
  forward_interruptions_to(0);
  if (int sig = interrupted()) throw CommandInterrupted{sig};
}

}  // namespace regops
