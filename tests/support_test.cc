// The measures the bench's figures rest on, checked against the kernel's own.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

double seconds(timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

rusage own_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double own_cpu() {
  rusage usage = own_usage();
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The registry's CPU time in the bench: the two fields of /proc/PID/stat that
// the kernel also reports through getrusage, its user and its system time,
// not its page faults. Each is run up by a tenth of a second of CPU (not of
// the clock, which a busy machine would stretch).
TEST(BenchMeasures, CpuSecondsIsTheTimeTheKernelCounts) {
  volatile unsigned long spin = 0;
  double user_from = seconds(own_usage().ru_utime);
  while (seconds(own_usage().ru_utime) < user_from + 0.1) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
  int null = open("/dev/null", O_WRONLY);
  double system_from = seconds(own_usage().ru_stime);
  while (seconds(own_usage().ru_stime) < system_from + 0.1) {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(write(null, "x", 1), 1);
  }
  close(null);
  double before = own_cpu();
  double read = regops_test::cpu_seconds(getpid());
  double after = own_cpu();
  // /proc counts in clock ticks (10 ms), getrusage to the microsecond.
  EXPECT_GE(read, before - 0.02);
  EXPECT_LE(read, after + 0.02);
}

}  // namespace
