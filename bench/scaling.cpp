/*
 * Times worlds of one transmitter and a ring of receivers, all run for the same simulated time.
 * The runs at 2, 5 and 9 nodes feed a straight-line fit of wall time against node count, and the
 * largest relative distance from that line is kept beside it. A hundred nodes are then run twice
 * with different thread settings, and what each board did is compared before any figures are
 * returned. A mismatch ends the measurement with an exception.
 */
#include "bench/scaling.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/world.h"

namespace bench {
namespace {

constexpr double kSeconds = 10.0;  // seven reports per receiver
constexpr unsigned kNodeCounts[] = {2, 5, 9};
constexpr unsigned kHundred = 100;

unsigned clean_reports(const std::string& console) {
  unsigned n = 0;
  for (auto p = console.find(kCleanReport); p != std::string::npos; p = console.find(kCleanReport, p + 1)) ++n;
  return n;
}

// What a run did, board by board: a run on more threads must do the same.
struct Outcome {
  std::vector<std::uint64_t> cycles, instructions;
  std::vector<std::string> consoles;
  bool operator==(const Outcome&) const = default;
};

// The receivers on a circle of 30 m around the transmitter: every link far above the
// sensitivity, so every receiver takes every frame it is armed for.
ScalingRun run_nodes(const Build& build, unsigned nodes, unsigned threads = 1, Outcome* outcome = nullptr) {
  const auto setup = std::chrono::steady_clock::now();
  sim::World world;
  world.set_threads(threads);
  world.air().add_node("tx", {});
  world.add_board("tx", build.transmitter.image);
  for (unsigned i = 1; i < nodes; ++i) {
    const std::string name = fmt::format("rx{}", i);
    // Spreads the receivers evenly: with 5 nodes the divisor is 4, so i = 1 to 4 gives 90, 180,
    // 270 and 360 degrees.
    const double angle = 2.0 * 3.141592653589793 * i / (nodes - 1);
    sim::air::NodeSettings place;
    place.position = {30.0 * std::cos(angle), 30.0 * std::sin(angle), 0.0};
    world.air().add_node(name, place);
    world.add_board(name, build.receiver.image);
  }
  const auto start = std::chrono::steady_clock::now();
  world.run_until(sim::from_seconds(kSeconds));
  ScalingRun r;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.setup_s = std::chrono::duration<double>(start - setup).count();
  r.nodes = nodes;
  r.threads = threads;
  r.simulated_s = sim::to_seconds(world.now());
  r.rounds = world.rounds();
  for (sim::Board* b : world.boards()) {
    r.instructions += static_cast<double>(b->instructions());
    r.receptions += clean_reports(b->uart().text());
    // Totals are enough for the small runs. The comparison goes entry by entry, so both
    // hundred-node runs must add their boards in the same order.
    if (!outcome) continue;
    outcome->cycles.push_back(b->cycles());
    outcome->instructions.push_back(b->instructions());
    outcome->consoles.push_back(b->uart().text());
  }
  return r;
}

void report_run(const ScalingRun& r) {
  progress(fmt::format("scaling: {} nodes on {} thread{}: {:.2f} s wall for {:.1f} s simulated, {} clean reports",
                       r.nodes, r.threads, r.threads == 1 ? "" : "s", r.wall_s, r.simulated_s, r.receptions));
}

}  // namespace

Scaling measure_scaling(const Build& build) {
  Scaling s;
  for (unsigned n : kNodeCounts) {
    s.runs.push_back(run_nodes(build, n));
    report_run(s.runs.back());
  }
  // y = fixed + per_node * n, by least squares.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& r : s.runs) {
    const double x = r.nodes, y = r.wall_per_simulated_s();
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double k = static_cast<double>(s.runs.size());
  // With 2, 5 and 9 nodes, k = 3, sx = 16 and sxx = 110, so the divisor is 3 * 110 - 16 * 16 = 74.
  // It would be zero if all node counts were equal, so kNodeCounts needs at least two different
  // values.
  s.per_node_s = (k * sxy - sx * sy) / (k * sxx - sx * sx);
  s.fixed_s = (sy - s.per_node_s * sx) / k;
  for (const auto& r : s.runs) {
    const double fit = s.fixed_s + s.per_node_s * r.nodes;
    s.worst_deviation = std::max(s.worst_deviation, std::abs(r.wall_per_simulated_s() - fit) / r.wall_per_simulated_s());
  }
  Outcome one, many;
  s.hundred.push_back(run_nodes(build, kHundred, 1, &one));
  report_run(s.hundred.back());
  // Asks for no more threads than there are nodes. Where only one worker is available, this run is
  // single-threaded as well.
  s.hundred.push_back(run_nodes(build, kHundred, std::min(sim::Workers::available(), kHundred), &many));
  report_run(s.hundred.back());
  if (!(one == many)) throw std::runtime_error("scaling: the hundred nodes ran differently on one thread and on many");
  return s;
}

}  // namespace bench
