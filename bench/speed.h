#pragma once
// How fast the bench itself runs: simulated core time and emulated instructions per
// wall-clock second, for one transmitting board from reset through a few frames, the
// same board alone for a fixed span of simulated time (as linksim runs it), and the
// two-node link (both images on one air). Timed with Google Benchmark, one iteration
// each (a run is long and deterministic; only the host's speed varies). Wall-clock
// figures are one run's and move with the machine's load.
//
// Building the boards (each core's emulator costs some milliseconds) is timed apart from
// the run: the speed is the run's, the set-up a figure of its own.
//
// Each run happens in a child process of its own (fork), so its peak resident memory
// (getrusage) is the run's and not what the bench held before; the child starts with
// the bench's resident pages, so the growth during the run is given as well.
#include <cstdint>
#include <string>
#include <vector>

#include "bench/common.h"

namespace bench {

struct SpeedRun {
  std::string name;
  std::string work;        // what the run did: "boot + 3 frames", "2 reports"
  double simulated_s = 0;  // simulated time covered (each board's)
  double wall_s = 0;        // the run, set-up excluded
  double setup_s = 0;       // building the world and its boards
  double instructions = 0;  // emulated, all boards
  std::uint64_t peak_rss_kb = 0;    // the run's process at its peak
  std::uint64_t rss_growth_kb = 0;  // of which the run added, above the process's start
  double x_real_time() const { return wall_s > 0 ? simulated_s / wall_s : 0; }
  double mips() const { return wall_s > 0 ? instructions / wall_s / 1e6 : 0; }
};

std::vector<SpeedRun> measure_speed(const Build& build);

}  // namespace bench
