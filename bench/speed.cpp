#include "bench/speed.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>

#include "sim/board/world.h"

namespace bench {
namespace {

constexpr std::size_t kTxFrames = 10;
constexpr double kLinkSeconds = 10.0;

using Clock = std::chrono::steady_clock;

// One timed piece of work: fills in everything but the wall time.
using Work = std::function<SpeedRun()>;

// Prints one progress line per finished benchmark instead of the console table: the
// report prints its own table at the end.
class ProgressReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string counters;
      for (const auto& [name, c] : r.counters) counters += fmt::format("  {} {:.3g}", name, c.value);
      progress(fmt::format("speed: {}: {:.3f} s wall{}", r.benchmark_name(), r.real_accumulated_time, counters));
    }
  }
};

void register_run(const std::string& name, Work work, std::vector<SpeedRun>& results) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [work = std::move(work), &results](benchmark::State& state) {
                                 for (auto _ : state) {
                                   const auto start = Clock::now();
                                   SpeedRun run = work();
                                   run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
                                   state.SetIterationTime(run.wall_s);
                                   state.counters["x_real_time"] = run.x_real_time();
                                   state.counters["MIPS"] = run.mips();
                                   state.counters["simulated_s"] = run.simulated_s;
                                   results.push_back(std::move(run));
                                 }
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
}

SpeedRun transmitter_board(const Build& build) {
  std::size_t frame_lines = 0;  // kept by the board's console listener, so declared first
  std::string line;
  sim::air::Air air(1, 0.0);
  sim::Board board("tx", build.transmitter.image, &air);
  board.uart().on_byte([&](const sim::mcu::ConsoleByte& b) {
    line += static_cast<char>(b.byte);
    if (b.byte != '\n') return;
    if (line == kFrameLine) ++frame_lines;
    line.clear();
  });
  constexpr sim::Time kStep = 10 * sim::kPicosPerMicro * 1000;
  while (frame_lines < kTxFrames) {
    if (board.now() > 60 * sim::kPicosPerSecond) throw std::runtime_error("transmitter board: no frames in 60 s");
    board.run_until(board.now() + kStep);
    air.forget_before(board.now() > kStep ? board.now() - kStep : 0);
  }
  return {"transmitter board", fmt::format("{}, boot + {} frames", build.name, kTxFrames), sim::to_seconds(board.now()),
          0, static_cast<double>(board.instructions())};
}

SpeedRun two_node_link(const Build& build) {
  sim::World world;
  sim::Board& tx = world.add_board("tx", build.transmitter.image);
  sim::Board& rx = world.add_board("rx", build.receiver.image);
  world.run_until(sim::from_seconds(kLinkSeconds));
  const std::string console = rx.uart().text();
  constexpr std::string_view kCountLine = "The number of receive data:";
  std::size_t reports = 0;
  for (auto p = console.find(kCountLine); p != std::string::npos; p = console.find(kCountLine, p + 1)) ++reports;
  return {"two-node link", fmt::format("{}, {:.0f} s simulated, {} reports", build.name, kLinkSeconds, reports),
          sim::to_seconds(world.now()), 0, static_cast<double>(tx.instructions() + rx.instructions())};
}

}  // namespace

std::vector<SpeedRun> measure_speed(const Build& build) {
  std::vector<SpeedRun> results;
  register_run(
      fmt::format("transmitter_board/boot+{}_frames", kTxFrames), [&] { return transmitter_board(build); }, results);
  register_run(
      fmt::format("two_node_link/{:.0f}s", kLinkSeconds), [&] { return two_node_link(build); }, results);
  int argc = 1;
  char name[] = "linkbench-report";
  char* argv[] = {name, nullptr};
  benchmark::Initialize(&argc, argv);
  ProgressReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  return results;
}

}  // namespace bench
