// Relays a file through the command runner as the tool relays docker's
// output: `bench_relay FILE` runs `cat FILE` with exec_cmd, output to our
// stdout. With --rss it prints its own peak resident set size in KiB to stderr.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "images/command_runner.h"

int main(int argc, char** argv) {
  bool rss = argc == 3 && std::strcmp(argv[1], "--rss") == 0;
  if (argc != 2 && !rss) {
    std::fprintf(stderr, "usage: bench_relay [--rss] FILE\n");
    return 2;
  }
  regops::exec_cmd({"cat", argv[argc - 1]});
  if (rss) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
  }
  return 0;
}
