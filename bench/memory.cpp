// linksim's peak memory per run (see memory.h).
#include "bench/memory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "bench/common.h"
#include "bench/json_writer.h"

// POSIX leaves this declaration to the program; posix_spawn is handed it so that linksim starts
// with the bench's own environment.
extern char** environ;

namespace bench {
namespace {

// Simulated seconds. memory_section finds its rows by comparing against these same two values, so
// a duration measured but not listed there would be missing from the table.
constexpr double kShort = 10, kLong = 300;

MemoryRun run_once(const std::string& linksim, const std::string& firmware_dir, double seconds, bool vcd) {
  // The pid and the duration keep dumps apart: the 10 s and 300 s runs go on at the same time, and
  // so may a second bench process.
  const auto dump = std::filesystem::temp_directory_path() /
                    fmt::format("linkbench-memory-{}-{:.0f}s.vcd", ::getpid(), seconds);
  std::vector<std::string> args = {linksim, "run", "--tx", firmware_dir + "/transmitter.elf",
                                   "--rx", firmware_dir + "/receiver.elf", "--seconds", fmt::format("{}", seconds)};
  if (vcd) args.insert(args.end(), {"--vcd", dump.string()});
  // The pointers lead into the strings of args, so args must not change from here until the spawn;
  // the closing null is how the child finds the end of its arguments.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does no PATH search, so linksim has to be a
  // path. The actions are destroyed before the result is tested, which frees them on failure too.
  const int spawned = ::posix_spawn(&pid, linksim.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(fmt::format("cannot start {}", linksim));

  int status = 0;
  rusage usage{};
  // Waiting for this one pid yields the usage of this child alone; RUSAGE_CHILDREN would give the
  // largest peak among the children reaped so far, mixing the parallel runs.
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error(fmt::format("lost {}", linksim));
  std::filesystem::remove(dump);
  MemoryRun run;
  run.simulated_s = seconds;
  run.vcd = vcd;
  run.peak_kib = usage.ru_maxrss;  // KiB on Linux
  // A run killed by a signal gets 128 plus its number, as in a shell: signal 9 gives 137. That is
  // never 0, so the table prints "exit 137" in place of a size.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  progress(fmt::format("memory: {:.0f} s, VCD {}: peak {} KiB", seconds, vcd ? "on" : "off", run.peak_kib));
  return run;
}

// Comparing doubles with == works here because simulated_s is a plain copy of kShort or kLong,
// never a computed value. The result points into runs and is null when there is no such run.
const MemoryRun* find(const std::vector<MemoryRun>& runs, double seconds, bool vcd) {
  for (const auto& r : runs)
    if (r.simulated_s == seconds && r.vcd == vcd) return &r;
  return nullptr;
}

}  // namespace

std::vector<MemoryRun> measure_memory(const std::string& linksim, const std::string& firmware_dir) {
  // Each figure is a process's own peak: running them side by side changes none of them.
  std::vector<std::future<MemoryRun>> started;
  for (double seconds : {kShort, kLong})
    for (bool vcd : {false, true})
      started.push_back(std::async(std::launch::async, run_once, linksim, firmware_dir, seconds, vcd));
  std::vector<MemoryRun> runs;
  // Collecting in start order fixes the order of the results, whichever run ends first: 10 s off,
  // 10 s on, 300 s off, 300 s on. An exception from run_once comes out of get().
  for (auto& f : started) runs.push_back(f.get());
  return runs;
}

std::string memory_section(const std::vector<MemoryRun>& runs) {
  std::string s = "\n6. Peak memory of linksim, two-node link (ru_maxrss of each run's own process)\n";
  if (runs.empty()) return s + "  not measured (--no-memory)\n";
  s += fmt::format("  {:<12}{:>14}{:>14}\n", "simulated", "VCD off", "VCD on");
  for (double seconds : {kShort, kLong}) {
    auto cell = [&](bool vcd) {
      const MemoryRun* r = find(runs, seconds, vcd);
      if (!r) return std::string("-");
      if (r->exit_code != 0) return fmt::format("exit {}", r->exit_code);
      return fmt::format("{:.1f} MiB", r->peak_kib / 1024.0);
    };
    s += fmt::format("  {:<12}{:>14}{:>14}\n", fmt::format("{:.0f} s", seconds), cell(false), cell(true));
  }
  for (bool vcd : {false, true}) {
    const MemoryRun* a = find(runs, kShort, vcd);
    const MemoryRun* b = find(runs, kLong, vcd);
    if (a && b)
      s += fmt::format("  growth from {:.0f} s to {:.0f} s, VCD {}: {:+.1f} MiB\n", kShort, kLong, vcd ? "on" : "off",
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
