#pragma once
// How the bench's speed scales with the number of boards on one air: one transmitter
// and the rest receivers, 2, 5 and 9 nodes on one thread, each run for the same simulated
// time. The figures: simulated time per wall-clock second, and what each node adds (the
// slope of a straight line through wall seconds per simulated second against the node
// count). Then a hundred nodes (one transmitter, 99 receivers) on one thread and on every
// core the process may use (World::set_threads), with the same results on both or the
// report stops. Wall-clock figures are one run's and move with the machine's load.
#include <cstdint>
#include <vector>

#include "bench/common.h"

namespace bench {

struct ScalingRun {
  unsigned nodes = 0;
  unsigned threads = 1;
  double simulated_s = 0;
  double wall_s = 0;
  double setup_s = 0;  // building the world and its boards, apart from wall_s
  double instructions = 0;  // emulated, all boards
  unsigned receptions = 0;  // clean reports on the receivers' consoles, all of them
  std::uint64_t rounds = 0;  // the World's rounds (World::rounds): how often it handed out work
  double rounds_per_simulated_s() const { return simulated_s > 0 ? static_cast<double>(rounds) / simulated_s : 0; }
  double x_real_time() const { return wall_s > 0 ? simulated_s / wall_s : 0; }
  double wall_per_simulated_s() const { return simulated_s > 0 ? wall_s / simulated_s : 0; }
};

struct Scaling {
  std::vector<ScalingRun> runs;
  // Least-squares line of wall seconds per simulated second against nodes.
  double per_node_s = 0;  // slope: wall seconds per simulated second that each node adds
  double fixed_s = 0;     // intercept
  // How far the runs stray from that line, at most, as a share of the run's figure.
  double worst_deviation = 0;
  // A hundred nodes on one thread, then on every core.
  std::vector<ScalingRun> hundred;
};

Scaling measure_scaling(const Build& build);

}  // namespace bench
