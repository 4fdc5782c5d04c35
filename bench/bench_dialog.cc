// Times a dialog from the start of building its choice list to its first
// draw, on a pseudo-terminal, and reports the peak memory of the process
// that showed it.
//
//   bench_dialog tags N    N tags in the multiple-choice dialog
//   bench_dialog repos N   a catalog reply of N repositories, decoded and
//                          shown in the single-choice dialog
//   bench_dialog filter N  N tags shown, then keys that narrow and widen the
//                          filter: the milliseconds are the median from a key
//                          to the last byte of the redraw it caused
// Prints "MILLISECONDS PEAK_RSS_KIB".
//
//   bench_dialog sweep window|none URL CA REPO N
//                          the deletion plan's sweep of tags t0..t{N-1} of
//                          REPO (password in REGOPS_BENCH_PASSWORD), with the
//                          progress window drawn from the start or with none,
//                          on a pseudo-terminal; prints "MILLISECONDS".
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "term/dialog.h"
#include "cleanup/clear_images.h"
#include "registry/names.h"
#include "registry/registry_client.h"
#include "cleanup/sweep.h"

namespace {

// In the child: what clear-images does between the reply and the dialog.
[[noreturn]] void show(const std::string& mode, int n, const std::string& reply) {
  setenv("TERM", "xterm-256color", 1);
  regops::Dialogs dialogs = regops::newt_dialogs();
  nlohmann::json page = regops::parse_listing_page(
      reply, mode != "repos" ? "tags" : "repositories", "benchmark");
  if (mode == "tags" || mode == "filter") {
    dialogs.multiple_choice("Select Services", "Choose one or more services:",
                            regops::make_choice_list(regops::valid_names(
                                page["tags"], regops::is_valid_tag, "tag")));
  } else {
    dialogs.single_choice("Select one service", "Choose a service:",
                          regops::make_choice_list(regops::valid_names(
                              page["repositories"], regops::is_valid_repository,
                              "repository")));
  }
  (void)n;
  _exit(0);
}

std::string reply_for(const std::string& mode, int n) {
  nlohmann::json names = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    names.push_back(mode != "repos" ? "build-" + std::to_string(i)
                                   : "team/service-" + std::to_string(i));
  }
  return mode != "repos" ? nlohmann::json{{"name", "r"}, {"tags", names}}.dump()
                        : nlohmann::json{{"repositories", names}}.dump();
}

// Sends each key and waits until the screen has been quiet for a while; the
// time to the last byte that came is the key's redraw.
double median_redraw_ms(int master) {
  const char* keys[] = {"1", "2", "3", "\x7f", "\x7f", "\x7f", "9", "\x7f"};
  std::vector<double> times;
  char buf[65536];
  for (const char* key : keys) {
    auto sent = std::chrono::steady_clock::now();
    auto last = sent;
    if (write(master, key, 1) != 1) return -1;
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 500) > 0 && read(master, buf, sizeof buf) > 0) {
      last = std::chrono::steady_clock::now();
    }
    times.push_back(std::chrono::duration<double, std::milli>(last - sent).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// In the child: the sweep as clear-images runs it, the window shown at once.
[[noreturn]] void sweep(char** argv, int result_fd) {
  setenv("TERM", "xterm-256color", 1);
  bool window = std::string(argv[2]) == "window";
  regops::Credentials creds{"corvane", std::getenv("REGOPS_BENCH_PASSWORD")};
  regops::HttpClient http;
  regops::Registry registry{argv[3], &creds, argv[4], &http};
  std::vector<std::string> tags;
  for (int i = 0; i < std::atoi(argv[6]); ++i) tags.push_back(fmt::format("t{}", i));
  std::string text = fmt::format("Checking {} tags of {}", tags.size(), argv[5]);
  regops::Progress progress = regops::newt_dialogs().progress(text);
  auto start = std::chrono::steady_clock::now();
  auto found = regops::resolve_digests(registry, argv[5], tags, [&](size_t done, size_t total) {
    return !window || progress(done, total);
  });
  if (window) progress(tags.size(), tags.size());
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string line = std::to_string(found ? ms : -1.0) + "\n";
  ssize_t written = write(result_fd, line.data(), line.size());
  _exit(written > 0 ? 0 : 1);
}

int run_sweep(char** argv) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return 1;
  if (pid == 0) sweep(argv, fds[1]);
  close(fds[1]);
  // Drain the terminal so that the window never waits on a full pty.
  char buf[65536];
  std::string result;
  pollfd p[2] = {{master, POLLIN, 0}, {fds[0], POLLIN, 0}};
  for (bool open = true; open;) {
    poll(p, 2, 1000);
    if (p[0].revents & (POLLIN | POLLHUP) && read(master, buf, sizeof buf) <= 0) p[0].fd = -1;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      ssize_t got = read(fds[0], buf, sizeof buf);
      if (got <= 0) open = false; else result.append(buf, static_cast<size_t>(got));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("%s", result.c_str());
  return result.empty() || result[0] == '-' ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "sweep") return run_sweep(argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_dialog tags|repos|filter N\n");
    return 2;
  }
  std::string mode = argv[1];
  int n = std::atoi(argv[2]);
  std::string reply = reply_for(mode, n);  // as received from the registry
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return 1;
  if (pid == 0) show(mode, n, reply);

  // The dialog is drawn when its Cancel button reaches the terminal.
  std::string seen;
  char buf[65536];
  double ms = -1;
  for (ssize_t got; (got = read(master, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(got));
    if (seen.find("Cancel") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count();
      if (mode == "filter") ms = median_redraw_ms(master);
      break;
    }
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 64);
  }
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  std::printf("%.1f %ld\n", ms, usage.ru_maxrss);
  return ms < 0 ? 1 : 0;
}
