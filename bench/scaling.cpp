#include "bench/scaling.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "sim/board/world.h"

namespace bench {
namespace {

constexpr double kSeconds = 10.0;  // seven reports per receiver
constexpr unsigned kNodeCounts[] = {2, 5, 9};

unsigned clean_reports(const std::string& console) {
  unsigned n = 0;
  for (auto p = console.find(kCleanReport); p != std::string::npos; p = console.find(kCleanReport, p + 1)) ++n;
  return n;
}

// The receivers on a circle of 30 m around the transmitter: every link far above the
// sensitivity, so every receiver takes every frame it is armed for.
ScalingRun run_nodes(const Build& build, unsigned nodes) {
  const auto setup = std::chrono::steady_clock::now();
  sim::World world;
  world.air().add_node("tx", {});
  world.add_board("tx", build.transmitter.image);
  for (unsigned i = 1; i < nodes; ++i) {
    const std::string name = fmt::format("rx{}", i);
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
  r.simulated_s = sim::to_seconds(world.now());
  for (sim::Board* b : world.boards()) {
    r.instructions += static_cast<double>(b->instructions());
    r.receptions += clean_reports(b->uart().text());
  }
  return r;
}

}  // namespace

Scaling measure_scaling(const Build& build) {
  Scaling s;
  for (unsigned n : kNodeCounts) {
    s.runs.push_back(run_nodes(build, n));
    const auto& r = s.runs.back();
    progress(fmt::format("scaling: {} nodes: {:.2f} s wall for {:.1f} s simulated, {} clean reports", n, r.wall_s,
                         r.simulated_s, r.receptions));
  }
  // y = fixed + per_node * n, by least squares.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& r : s.runs) {
    const double x = r.nodes, y = r.wall_per_simulated_s();
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double k = static_cast<double>(s.runs.size());
  s.per_node_s = (k * sxy - sx * sy) / (k * sxx - sx * sx);
  s.fixed_s = (sy - s.per_node_s * sx) / k;
  for (const auto& r : s.runs) {
    const double fit = s.fixed_s + s.per_node_s * r.nodes;
    s.worst_deviation = std::max(s.worst_deviation, std::abs(r.wall_per_simulated_s() - fit) / r.wall_per_simulated_s());
  }
  return s;
}

}  // namespace bench
