// The fault campaign's speed (see campaign_speed.h).
#include "bench/campaign_speed.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "bench/common.h"
#include "bench/json_writer.h"

// POSIX leaves this declaration to the program; run_campaign passes it on so that linksim inherits
// the bench's environment.
extern char** environ;

namespace bench {
namespace {

// Goes to linksim as --cases and into CampaignRun::cases, so the rates divide the number asked
// for, not one counted from the results file.
constexpr std::uint64_t kCases = 700;  // fifty of each family
constexpr std::uint64_t kSeed = 1;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Binary mode keeps the later comparison on raw bytes. A file that cannot be opened gives an empty
// string, not an error.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One campaign in a linksim process, its output thrown away, its results file read back.
CampaignRun run_campaign(const std::string& linksim, const std::string& receiver, bool boot_once, std::string& results) {
  // The process id keeps two benches apart, and the suffix keeps the two runs of one bench apart.
  const auto file = std::filesystem::temp_directory_path() /
                    fmt::format("linkbench-campaign-{}-{}.jsonl", ::getpid(), boot_once ? "once" : "each");
  std::vector<std::string> args = {linksim,      "fuzz",   "--rx", receiver, "--cases", std::to_string(kCases),
                                   "--seed",     std::to_string(kSeed), "--out", file.string()};
  // Has to come before argv is built: argv points into the strings of args, and a push_back may
  // move them.
  if (!boot_once) args.push_back("--boot-each-case");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  // Started before the spawn, so the wall time includes linksim's start-up.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, linksim.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(fmt::format("cannot start {}", linksim));
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and gives the usage of that child alone; RUSAGE_CHILDREN would add up
  // both campaigns.
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error(fmt::format("lost {}", linksim));
  CampaignRun run;
  run.way = boot_once ? "restored from one boot" : "booted for each case";
  run.cases = kCases;
  // Taken before the results file is read, so the bench's own reading is not counted.
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // Read and removed before the status is checked, so a failed campaign does not leave its file
  // behind.
  results = contents(file);
  std::filesystem::remove(file);
  // The message shows the raw wait status, not the exit code: on Linux, exit code 1 appears as
  // 0x100.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("campaign ({}): linksim fuzz ended with status 0x{:X}", run.way,
                                         static_cast<unsigned>(status)));
  progress(fmt::format("campaign: {} cases {}: {:.2f} s wall, {:.2f} s CPU", kCases, run.way, run.wall_s, run.cpu_s));
  return run;
}

}  // namespace

std::vector<CampaignRun> measure_campaign(const std::string& linksim, const std::string& receiver) {
  std::string once, each;
  // A braced list is evaluated left to right, so the second campaign starts only after the first
  // has ended and they do not compete for the machine.
  std::vector<CampaignRun> runs = {run_campaign(linksim, receiver, true, once),
                                   run_campaign(linksim, receiver, false, each)};
  if (once != each)
    throw std::runtime_error("campaign: the cases restored from one boot gave another results file than fresh boots");
  return runs;
}

std::string campaign_section(const std::vector<CampaignRun>& runs) {
  std::string s = fmt::format("\n  fault campaign, shipped receiver, seed {} (one linksim process, one core)\n", kSeed);
  // An empty list stands for a measurement that was not made.
  if (runs.empty()) return s + "  not measured (--no-speed)\n";
  s += fmt::format("  {:<24}{:>8}{:>9}{:>10}{:>12}{:>18}\n", "cases", "", "wall", "CPU", "cases/s", "cases per CPU s");
  for (const auto& r : runs)
    s += fmt::format("  {:<24}{:>8}{:>7.2f} s{:>8.2f} s{:>12.1f}{:>18.1f}\n", r.way, r.cases, r.wall_s, r.cpu_s,
                     r.cases_per_s(), r.cases_per_cpu_s());
  s += "  the two results files are equal byte for byte (checked); CPU: linksim's user and system time (wait4)\n";
  return s;
}

// The rates are left out, as they follow from cases, wall_s and cpu_s; no runs give an empty
// array.
void campaign_json(JsonWriter& j, const std::vector<CampaignRun>& runs) {
  j.begin_array("campaign");
  for (const auto& r : runs)
    j.begin_object()
        .value("way", r.way)
        .value("cases", r.cases)
        .value("wall_s", r.wall_s)
        .value("cpu_s", r.cpu_s)
        .end_object();
  j.end_array();
}

}  // namespace bench
