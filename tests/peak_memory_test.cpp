// make bench's memory figures are each run's own: measured while this process holds a
// quarter of a gigabyte resident (as the report holds its own figures and boards), a
// program's peak is what it touches itself. Started by posix_spawn or by fork and exec
// from here, both programs would show at least this process's 256 MiB.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "bench/peak_memory.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(PeakMemory, IsTheProgramsOwnNotTheCallers) {
  constexpr std::size_t kHeld = 256 * kMiB;
  void* held = ::mmap(nullptr, kHeld, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(held, MAP_FAILED);
  std::memset(held, 1, kHeld);  // resident

  struct Case {
    std::vector<std::string> argv;
    long at_least_mib, below_mib;
  };
  // dd holds one block of bs bytes: its peak is that block and a little more.
  for (const Case& c : {Case{{"/bin/true"}, 0, 8}, Case{{"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=64M", "count=1"}, 64, 80}}) {
    const bench::PeakRun run = bench::run_for_peak(c.argv);
    EXPECT_EQ(run.exit_code, 0) << c.argv[0];
    EXPECT_GE(run.peak_kib, c.at_least_mib * 1024) << c.argv[0];
    EXPECT_LT(run.peak_kib, c.below_mib * 1024) << c.argv[0];
  }
  ::munmap(held, kHeld);
}

TEST(PeakMemory, GivesTheProgramsExitStatus) {
  EXPECT_EQ(bench::run_for_peak({"/bin/false"}).exit_code, 1);
  EXPECT_EQ(bench::run_for_peak({"/bin/sh", "-c", "kill -TERM $$"}).exit_code, 128 + 15);
  EXPECT_EQ(bench::run_for_peak({"/nonexistent/program"}).exit_code, 127);
}

}  // namespace
