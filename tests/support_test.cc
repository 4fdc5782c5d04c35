// The measures the bench's figures rest on, checked against the kernel's own.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The registry's CPU time in the bench: the two fields of /proc/PID/stat that
// the kernel also reports through getrusage, not its page faults or its
// children's time.
TEST(BenchMeasures, CpuSecondsIsTheTimeTheKernelCounts) {
  // Time in the process itself, then in the kernel on its behalf.
  volatile unsigned long spin = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  int null = open("/dev/null", O_WRONLY);
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(write(null, "x", 1), 1);
  }
  close(null);
  double before = own_cpu();
  double read = regops_test::cpu_seconds(getpid());
  double after = own_cpu();
  EXPECT_GE(read, 0.25);
  // /proc counts in clock ticks (10 ms), getrusage to the microsecond.
  EXPECT_GE(read, before - 0.02);
  EXPECT_LE(read, after + 0.02);
}

}  // namespace
