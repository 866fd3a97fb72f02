// linksim's peak memory per run (see memory.h).
#include "bench/memory.h"

#include <fmt/format.h>

#include <future>
#include <iterator>

#include "bench/common.h"
#include "bench/json_writer.h"
#include "bench/peak_memory.h"

namespace bench {
namespace {

constexpr double kDurations[] = {10, 300, 3600};

MemoryRun run_once(const std::string& linksim, const std::string& firmware_dir, double seconds, bool vcd) {
  std::vector<std::string> args = {linksim, "run", "--tx", firmware_dir + "/transmitter.elf",
                                   "--rx", firmware_dir + "/receiver.elf", "--seconds", fmt::format("{}", seconds)};
  // The writer formats and writes every edge; /dev/null spares the disk an hour's file.
  if (vcd) args.insert(args.end(), {"--vcd", "/dev/null"});
  const PeakRun peak = run_for_peak(args);
  MemoryRun run;
  run.simulated_s = seconds;
  run.vcd = vcd;
  run.peak_kib = peak.peak_kib;
  run.exit_code = peak.exit_code;
  progress(fmt::format("memory: {:.0f} s, VCD {}: peak {} KiB", seconds, vcd ? "on" : "off", run.peak_kib));
  return run;
}

const MemoryRun* find(const std::vector<MemoryRun>& runs, double seconds, bool vcd) {
  for (const auto& r : runs)
    if (r.simulated_s == seconds && r.vcd == vcd) return &r;
  return nullptr;
}

}  // namespace

std::vector<MemoryRun> measure_memory(const std::string& linksim, const std::string& firmware_dir) {
  // Each figure is a process's own peak: running them side by side changes none of them.
  std::vector<std::future<MemoryRun>> started;
  for (double seconds : kDurations)
    for (bool vcd : {false, true})
      started.push_back(std::async(std::launch::async, run_once, linksim, firmware_dir, seconds, vcd));
  std::vector<MemoryRun> runs;
  for (auto& f : started) runs.push_back(f.get());
  return runs;
}

std::string memory_section(const std::vector<MemoryRun>& runs) {
  std::string s = "\n6. Peak memory of linksim, two-node link (each run's own process, its ru_maxrss as GNU time reads it)\n";
  if (runs.empty()) return s + "  not measured (--no-memory)\n";
  s += fmt::format("  {:<12}{:>14}{:>14}\n", "simulated", "VCD off", "VCD on");
  for (double seconds : kDurations) {
    auto cell = [&](bool vcd) {
      const MemoryRun* r = find(runs, seconds, vcd);
      if (!r) return std::string("-");
      if (r->exit_code != 0) return fmt::format("exit {}", r->exit_code);
      return fmt::format("{:.1f} MiB", r->peak_kib / 1024.0);
    };
    s += fmt::format("  {:<12}{:>14}{:>14}\n", fmt::format("{:.0f} s", seconds), cell(false), cell(true));
  }
  const double first = kDurations[0], last = kDurations[std::size(kDurations) - 1];
  for (bool vcd : {false, true}) {
    const MemoryRun* a = find(runs, first, vcd);
    const MemoryRun* b = find(runs, last, vcd);
    if (a && b)
      s += fmt::format("  growth from {:.0f} s to {:.0f} s, VCD {}: {:+.1f} MiB\n", first, last, vcd ? "on" : "off",
                       (b->peak_kib - a->peak_kib) / 1024.0);
  }
  return s;
}

void memory_json(JsonWriter& j, const std::vector<MemoryRun>& runs) {
  j.begin_array("memory");
  for (const auto& r : runs)
    j.begin_object()
        .value("simulated_s", r.simulated_s)
        .value("vcd", r.vcd)
        .value("peak_kib", static_cast<std::int64_t>(r.peak_kib))
        .value("exit_code", r.exit_code)
        .end_object();
  j.end_array();
}

}  // namespace bench
