// linksim's peak memory per run (see memory.h).
#include "bench/memory.h"

#include <fmt/format.h>

#include <future>
#include <optional>
#include <iterator>

#include "bench/common.h"
#include "bench/json_writer.h"
#include "bench/peak_memory.h"

namespace bench {
namespace {

// The set-ups measured, each for a minute and for an hour.
struct Setup {
  unsigned nodes;
  bool vcd;
};
// The order matters: per_node_kib and the per-node line of the table take index 0 as the two-node
// link and index 1 as the nine-node one. Append a new set-up at the end.
constexpr Setup kSetups[] = {{2, false}, {9, false}, {2, true}};
// The lookup in find compares seconds for exact equality. That works because the same constants go
// into each run's simulated_s unchanged.
constexpr double kShort = 60, kLong = 3600;
constexpr std::uint64_t kFewCases = 700, kManyCases = 20000;

std::string setup_name(unsigned nodes, bool vcd) { return fmt::format("{} nodes{}", nodes, vcd ? ", VCD on" : ""); }

// Blocks until the process has ended. A non-zero exit is no exception here: it travels in
// exit_code with whatever peak was read, and the readers of the run leave the figure out.
MemoryRun run_once(const std::string& linksim, const std::string& firmware_dir, unsigned nodes, double seconds,
                   bool vcd) {
  std::vector<std::string> args = {linksim, "run", "--tx", firmware_dir + "/transmitter.elf"};
  // Counting starts at 1 because the transmitter is already the first node: nodes = 9 adds eight
  // --rx pairs.
  for (unsigned i = 1; i < nodes; ++i) args.insert(args.end(), {"--rx", firmware_dir + "/receiver.elf"});
  args.insert(args.end(), {"--seconds", fmt::format("{}", seconds)});
  // The writer formats and writes every edge; /dev/null spares the disk an hour's file.
  if (vcd) args.insert(args.end(), {"--vcd", "/dev/null"});
  const PeakRun peak = run_for_peak(args);
  MemoryRun run;
  run.nodes = nodes;
  run.simulated_s = seconds;
  run.vcd = vcd;
  run.peak_kib = peak.peak_kib;
  run.exit_code = peak.exit_code;
  progress(fmt::format("memory: {}, {:.0f} s: peak {} KiB", setup_name(nodes, vcd), seconds, run.peak_kib));
  return run;
}

// A campaign of the shipped receiver, seed 1, its results nowhere: what it keeps is its
// restored board and its tally.
MemoryRun run_campaign_once(const std::string& linksim, const std::string& firmware_dir, std::uint64_t cases) {
  const PeakRun peak = run_for_peak(
      {linksim, "fuzz", "--rx", firmware_dir + "/receiver.elf", "--cases", std::to_string(cases), "--seed", "1"});
  // nodes, vcd and simulated_s keep their defaults, so a non-zero cases is what marks this as a
  // campaign and not a two-node link run.
  MemoryRun run;
  run.cases = cases;
  run.peak_kib = peak.peak_kib;
  run.exit_code = peak.exit_code;
  progress(fmt::format("memory: fault campaign, {} cases: peak {} KiB", cases, run.peak_kib));
  return run;
}

// The pointer leads into runs and holds only while that vector is left unchanged. It is null when
// no run matches, which callers must check.
const MemoryRun* find(const std::vector<MemoryRun>& runs, const Setup& setup, double seconds) {
  for (const auto& r : runs)
    if (r.cases == 0 && r.nodes == setup.nodes && r.vcd == setup.vcd && r.simulated_s == seconds) return &r;
  return nullptr;
}

const MemoryRun* find_campaign(const std::vector<MemoryRun>& runs, std::uint64_t cases) {
  for (const auto& r : runs)
    if (r.cases == cases) return &r;
  return nullptr;
}

// What a node beyond the first costs: nine nodes' minute less the two-node link's, per
// node between them (KiB); nullopt when either run failed.
std::optional<double> per_node_kib(const std::vector<MemoryRun>& runs) {
  const MemoryRun* two = find(runs, kSetups[0], kShort);
  const MemoryRun* nine = find(runs, kSetups[1], kShort);
  if (!two || !nine || two->exit_code != 0 || nine->exit_code != 0) return std::nullopt;
  // The peaks are signed longs, so a smaller nine-node peak would give a negative cost and not
  // wrap. With peaks of 13000 and 20000 KiB the cost is 7000 / (9 - 2) = 1000 KiB per node.
  return static_cast<double>(nine->peak_kib - two->peak_kib) / (nine->nodes - two->nodes);
}

}  // namespace

std::vector<MemoryRun> measure_memory(const std::string& linksim, const std::string& firmware_dir) {
  // Each figure is a process's own peak: running them side by side changes none of them.
  std::vector<std::future<MemoryRun>> started;
  // Three set-ups at two lengths make six processes, and the two campaigns below bring it to eight
  // at once.
  for (const Setup& setup : kSetups)
    for (double seconds : {kShort, kLong})
      started.push_back(std::async(std::launch::async, run_once, linksim, firmware_dir, setup.nodes, seconds, setup.vcd));
  for (std::uint64_t cases : {kFewCases, kManyCases})
    started.push_back(std::async(std::launch::async, run_campaign_once, linksim, firmware_dir, cases));
  std::vector<MemoryRun> runs;
  // Results are collected in starting order, whatever order the processes finish in. get()
  // rethrows an exception from its run; the futures still held then wait for their own runs as
  // they are destroyed, so the error leaves only after those have ended.
  for (auto& f : started) runs.push_back(f.get());
  return runs;
}

std::string memory_section(const std::vector<MemoryRun>& runs) {
  std::string s = "\n6. Peak memory of linksim, every default on (each run's own process, its ru_maxrss as GNU time reads it)\n";
  if (runs.empty()) return s + "  not measured (--no-memory)\n";
  s += fmt::format("  {:<18}{:>12}{:>12}{:>12}\n", "set-up", fmt::format("{:.0f} s", kShort),
                   fmt::format("{:.0f} s", kLong), "growth");
  // Three outcomes share one column: a dash for a run not found, the exit code for a failed one,
  // else the peak, so 12800 KiB prints as 12.5 MiB.
  auto cell = [](const MemoryRun* r) {
    if (!r) return std::string("-");
    if (r->exit_code != 0) return fmt::format("exit {}", r->exit_code);
    return fmt::format("{:.1f} MiB", r->peak_kib / 1024.0);
  };
  for (const Setup& setup : kSetups) {
    const MemoryRun* a = find(runs, setup, kShort);
    const MemoryRun* b = find(runs, setup, kLong);
    // A growth figure needs two good runs, since the peak of a failed process says nothing about
    // the finished one.
    const bool both = a && b && a->exit_code == 0 && b->exit_code == 0;
    s += fmt::format("  {:<18}{:>12}{:>12}{:>12}\n", setup_name(setup.nodes, setup.vcd), cell(a), cell(b),
                     both ? fmt::format("{:+.1f} MiB", (b->peak_kib - a->peak_kib) / 1024.0) : "-");
  }
  // This line is in decimal megabytes while the cells above are in MiB: 1000 KiB per node becomes
  // 1000 * 1024 / 1e6 = 1.02 MB.
  if (const auto kib = per_node_kib(runs))
    s += fmt::format("  per node beyond the first: {:.2f} MB ({} nodes less {}, {:.0f} s each)\n", *kib * 1024 / 1e6,
                     kSetups[1].nodes, kSetups[0].nodes, kShort);
  const MemoryRun* few = find_campaign(runs, kFewCases);
  const MemoryRun* many = find_campaign(runs, kManyCases);
  const bool both = few && many && few->exit_code == 0 && many->exit_code == 0;
  s += fmt::format("  fault campaign, cases restored from one boot: {} cases {}, {} cases {}, growth {}\n",
                   kFewCases, cell(few), kManyCases, cell(many),
                   both ? fmt::format("{:+.1f} MiB", (many->peak_kib - few->peak_kib) / 1024.0) : "-");
  return s;
}

void memory_json(JsonWriter& j, const std::vector<MemoryRun>& runs) {
  j.begin_array("memory");
  // Failed runs are written too, so a reader of the JSON must check exit_code before using
  // peak_kib. With no runs the array is empty.
  for (const auto& r : runs)
    j.begin_object()
        .value("nodes", r.nodes)
        .value("simulated_s", r.simulated_s)
        .value("vcd", r.vcd)
        .value("cases", r.cases)
        .value("peak_kib", static_cast<std::int64_t>(r.peak_kib))
        .value("exit_code", r.exit_code)
        .end_object();
  j.end_array();
  if (const auto kib = per_node_kib(runs)) j.value("memory_per_node_kib", *kib);
}

}  // namespace bench
