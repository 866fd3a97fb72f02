// linkbench-report: measures the firmware on the bench and prints one table, writing
// the same figures to <out>/report.json.
//   1. keep-pace limit of each role, shipped build and the -O0 build, and their ratio;
//   2. the slack of each bit window at the configured 40 kbps;
//   3. the receiver's interrupt latency, split into core entry and handler prologue;
//   4. the bench's own speed (simulated time and instructions per wall-clock second), how
//      it scales with the number of boards on one air, and what a debugger costs once gone;
//   5. what each image costs in flash and SRAM, and its peak stack use per mode;
//   6. linksim's peak memory, every default on: two and nine nodes, and the link with its
//      VCD, for 60 s and 3600 s.
// The simulated figures are deterministic; the speed figures are one run's.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/common.h"
#include "bench/image_cost.h"
#include "bench/json_writer.h"
#include "bench/keep_pace.h"
#include "bench/memory.h"
#include "bench/report.h"
#include "bench/scaling.h"
#include "bench/speed.h"
#include "bench/windows.h"

namespace bench {
namespace {

struct Options {
  std::filesystem::path out;
  std::string shipped_dir = FIRMWARE_DIR;
  std::string naive_dir = FIRMWARE_NAIVE_DIR;
  bool speed = true;
  bool memory = true;
};

constexpr std::string_view kUsage =
    "usage: linkbench-report --out DIR [--firmware DIR] [--firmware-naive DIR] [--no-speed] [--no-memory]";

Options parse(int argc, char** argv) {
  Options o;
  bool have_out = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(fmt::format("{} needs a value; {}", arg, kUsage));
      return argv[++i];
    };
    if (arg == "--out") {
      o.out = next();
      have_out = true;
    } else if (arg == "--firmware") {
      o.shipped_dir = next();
    } else if (arg == "--firmware-naive") {
      o.naive_dir = next();
    } else if (arg == "--no-speed") {
      o.speed = false;
    } else if (arg == "--no-memory") {
      o.memory = false;
    } else if (arg == "--help" || arg == "-h") {
      fmt::print("{}\n", kUsage);
      std::exit(0);
    } else {
      throw std::invalid_argument(fmt::format("unknown argument '{}'; {}", arg, kUsage));
    }
  }
  if (!have_out) throw std::invalid_argument(fmt::format("--out is required; {}", kUsage));
  return o;
}

// Every simulated measurement of one build, run side by side: each is a board of its
// own, and the figures do not depend on the host.
BuildFigures measure_build(const Build& build) {
  auto tx_limit = std::async(std::launch::async, [&build] {
    std::pair<KeepPace, std::map<int, Verdict>> out;
    out.first = find_keep_pace_limit(build.name + " transmitter", [&](double rate) {
      TxVerdicts v = transmitter_trial(build.transmitter.image, rate);
      out.second.emplace(static_cast<int>(std::lround(rate / 1000)), std::move(v.strict));
      return v.in_frame;
    });
    return out;
  });
  auto rx_limit = std::async(std::launch::async, [&build] {
    return find_keep_pace_limit(build.name + " receiver",
                                [&](double rate) { return receiver_trial(build.receiver.image, rate); });
  });
  auto tx_windows =
      std::async(std::launch::async, [&] { return measure_transmitter_windows(build.transmitter.image); });
  auto rx_windows = std::async(std::launch::async, [&] { return measure_receiver_windows(build.receiver.image); });

  BuildFigures f;
  f.name = build.name;
  f.dir = build.dir;
  f.tx_fingerprint = build.transmitter.fingerprint();
  f.rx_fingerprint = build.receiver.fingerprint();
  f.tx_cost = image_cost(build.transmitter.bytes, build.transmitter.image.path());
  f.rx_cost = image_cost(build.receiver.bytes, build.receiver.image.path());
  f.tx_windows = tx_windows.get();
  progress(fmt::format("{}: transmitter windows measured", build.name));
  f.rx_windows = rx_windows.get();
  progress(fmt::format("{}: receiver windows measured", build.name));
  std::tie(f.tx_limit, f.tx_strict) = tx_limit.get();
  f.rx_limit = rx_limit.get();
  return f;
}

int run(const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  progress(fmt::format("loading images from {} and {}", o.shipped_dir, o.naive_dir));
  const Build shipped = Build::load("shipped", o.shipped_dir);
  const Build naive = Build::load("naive", o.naive_dir);

  Report report;
  // Speed first, while the bench holds little beyond the images: each run forks from
  // this process, and what it holds is where a run's memory starts.
  if (o.speed) {
    progress("bench speed (Google Benchmark, one iteration each, nothing else running)");
    report.speed = measure_speed(shipped);
    progress("scaling: 2, 5 and 9 nodes on one air, then 100 on one thread and on every core");
    report.scaling = measure_scaling(shipped);
    progress("fault campaign: the same cases restored from one boot and booted for each case");
    report.campaign = measure_campaign(LINKSIM_PATH, o.shipped_dir + "/receiver.elf");
    progress("a debugger's cost once it has gone: linksim, undebugged and debugged for 1 s of 60");
    report.debug_cost = measure_debug_cost(LINKSIM_PATH, o.shipped_dir);
  }
  if (o.memory) {
    progress("linksim's peak memory, 2 and 9 nodes for 60 s and 3600 s, the link with its VCD (a process per run)");
    report.memory = measure_memory(LINKSIM_PATH, o.shipped_dir);
  }

  progress("keep-pace searches and 40 kbps windows, both builds (boards run in parallel)");
  auto naive_figures = std::async(std::launch::async, [&] { return measure_build(naive); });
  report.shipped = measure_build(shipped);
  report.naive = naive_figures.get();

  std::filesystem::create_directories(o.out);
  const auto json_path = o.out / "report.json";
  std::ofstream json(json_path);
  json << to_json(report) << "\n";
  if (!json) throw std::runtime_error(fmt::format("cannot write {}", json_path.string()));
  fmt::print("{}", to_table(report));
  fmt::print("\nFigures also in {}; {:.0f} s wall clock in all.\n", json_path.string(),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  try {
    return bench::run(bench::parse(argc, argv));
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "linkbench-report: {}\n", e.what());
    return 1;
  }
}
