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

#include <nlohmann/json.hpp>

#include "common/dialog.h"
#include "registry/clear_images.h"
#include "registry/names.h"
#include "registry/registry_client.h"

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

}  // namespace

int main(int argc, char** argv) {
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
