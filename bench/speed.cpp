/*
 * Times four firmware workloads, each in a forked child so that its peak memory is its own. Google
 * Benchmark calls a registered closure, which forks; the child runs the work and writes its
 * figures to a pipe as text lines, and the parent parses them into a SpeedRun. Each work function
 * times its own set-up, which is then taken off the child's wall time. The parsed time goes back
 * to the library as manual time, and the finished runs collect in a vector owned by measure_speed.
 */
#include "bench/speed.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "sim/board/world.h"
#include "sim/profile/recorder.h"

namespace bench {
namespace {

constexpr std::size_t kTxFrames = 60;
constexpr double kAloneSeconds = 60.0;
constexpr double kLinkSeconds = 60.0;

using Clock = std::chrono::steady_clock;

// One piece of work to time: fills in what it did, the simulated time and the
// instructions; the rest is measured around it.
using Work = std::function<SpeedRun()>;

// Prints one progress line per finished benchmark instead of the console table: the
// report prints its own table at the end.
class ProgressReporter : public benchmark::BenchmarkReporter {
 public:
  // Returning true tells the library to go on and run the benchmarks.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string counters;
      for (const auto& [name, c] : r.counters) counters += fmt::format("  {} {:.3g}", name, c.value);
      progress(fmt::format("speed: {}: {:.3f} s wall{}", r.benchmark_name(), r.real_accumulated_time, counters));
    }
  }
};

// The high-water mark of the resident set, which Linux gives in kilobytes. It does not fall when
// memory is freed, so runs sharing one process would hide each other's peaks.
std::uint64_t max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// The child's side: the work, timed, and what the parent needs of it on `fd`, one
// "key value" per line (the work's description last, it is free text).
[[noreturn]] void child(const Work& work, int fd) {
  std::string out;
  int code = 0;
  try {
    const std::uint64_t rss_start = max_rss_kb();
    const auto start = Clock::now();
    const SpeedRun run = work();
    // Read after work() has returned, so destroying the world or board counts too. With 5.0 s in
    // all and 0.4 s of set-up, the wall figure sent is 4.6 s.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t rss_peak = max_rss_kb();
    // Hexadecimal floats carry each double through the text exactly, and strtod reads them back.
    // The growth cannot wrap below zero, because both readings are of the same rising high-water
    // mark.
    out = fmt::format("wall {:a}\nsetup {:a}\nsimulated {:a}\ninstructions {:a}\npeak {}\ngrowth {}\nwork {}\n",
                      wall - run.setup_s, run.setup_s, run.simulated_s, run.instructions, rss_peak,
                      rss_peak - rss_start, run.work);
  } catch (const std::exception& e) {
    out = fmt::format("error {}\n", e.what());
    code = 1;
  }
  // A pipe may take only part of the text, so the loop goes on from what was accepted. If writing
  // fails, exit code 2 makes the parent reject the run.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(2);
    done += static_cast<std::size_t>(n);
  }
  _exit(code);  // no destructors, no stdio flush: they belong to the parent
}

// Runs `work` in a child process (see speed.h) and returns its figures under `name`.
SpeedRun run_in_child(const std::string& name, const Work& work) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error(fmt::format("speed run {}: pipe: {}", name, std::strerror(errno)));
  // Text still buffered at the fork would exist in both processes, and could come out twice if the
  // child ever flushed its copy.
  std::fflush(stdout);
  std::fflush(stderr);
  // Only the calling thread exists in the child; a lock held by another thread at this moment
  // would stay locked there. The report's run() therefore has to call this before it starts its
  // parallel measurements.
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(fmt::format("speed run {}: fork: {}", name, std::strerror(errno)));
  if (pid == 0) {
    close(fds[0]);
    child(work, fds[1]);
  }
  // The read loop ends at end of file, which comes only when no process holds the write end. With
  // the parent's own copy open, it would wait forever.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  // Drains the pipe before waiting for the child. In the other order, a child blocked on a full
  // pipe and a parent waiting for its exit would hold each other up.
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  SpeedRun run;
  run.name = name;
  std::istringstream in(text);
  std::string key, error;
  bool complete = false;
  // The key ends at the first blank and the value is the rest of the line, so "work shipped, boot
  // + 60 frames" keeps its spaces. The work line comes last, so seeing it means that the figures
  // before it have arrived.
  while (in >> key) {
    in >> std::ws;
    std::string value;
    std::getline(in, value);
    if (key == "wall") run.wall_s = std::strtod(value.c_str(), nullptr);
    else if (key == "setup") run.setup_s = std::strtod(value.c_str(), nullptr);
    else if (key == "simulated") run.simulated_s = std::strtod(value.c_str(), nullptr);
    else if (key == "instructions") run.instructions = std::strtod(value.c_str(), nullptr);
    else if (key == "peak") run.peak_rss_kb = std::stoull(value);
    else if (key == "growth") run.rss_growth_kb = std::stoull(value);
    else if (key == "work") run.work = value, complete = true;
    else if (key == "error") error = value;
  }
  // Checked before the exit status, since a child that caught an exception also exits with 1 and
  // its message says more than the status does.
  if (!error.empty()) throw std::runtime_error(fmt::format("speed run {}: {}", name, error));
  // Covers a child that died before reporting as well as one that failed while writing. The status
  // is printed raw: on Linux, exit code 2 shows as 0x200 and death by signal 11 as 0xB.
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("speed run {}: its process ended without figures (status 0x{:X})", name,
                                         static_cast<unsigned>(status)));
  return run;
}

// The closure keeps its own name and work but only a reference to results, so that vector must
// outlive the benchmark run. One iteration means one child and one entry per benchmark. Manual
// time makes the child's figure the reported one, leaving out the fork, the pipe and the set-up.
void register_run(const std::string& bench_name, const std::string& name, Work work, std::vector<SpeedRun>& results) {
  benchmark::RegisterBenchmark(bench_name.c_str(),
                               [name, work = std::move(work), &results](benchmark::State& state) {
                                 for (auto _ : state) {
                                   SpeedRun run = run_in_child(name, work);
                                   state.SetIterationTime(run.wall_s);
                                   state.counters["x_real_time"] = run.x_real_time();
                                   state.counters["MIPS"] = run.mips();
                                   state.counters["simulated_s"] = run.simulated_s;
                                   state.counters["peak_RSS_MB"] = static_cast<double>(run.peak_rss_kb) / 1024;
                                   results.push_back(std::move(run));
                                 }
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Drives a bare board without a World. The air is declared before the board, which is given a
// pointer to it, so the board is destroyed first.
SpeedRun transmitter_board(const Build& build) {
  const auto setup = Clock::now();
  std::size_t frame_lines = 0;  // kept by the board's console listener, so declared first
  std::string line;
  sim::air::Air air(1, 0.0);
  sim::Board board("tx", build.transmitter.image, &air);
  board.uart().on_byte([&](const sim::mcu::ConsoleByte& b) {
    line += static_cast<char>(b.byte);
    if (b.byte != '\n') return;
    // The line still holds its newline here, so kFrameLine has to end in one to match.
    if (line == kFrameLine) ++frame_lines;
    line.clear();
  });
  constexpr sim::Time kStep = 10 * sim::kPicosPerMicro * 1000;
  const double setup_s = seconds_since(setup);
  // Advances in steps of 10 ms and looks at the count between them, so the simulated time runs to
  // the end of the step that brings the 60th frame line. The limit is in simulated time and stops
  // a board that never gets there. After each step the air is told to forget what is more than one
  // step old, with the horizon held at 0 at the start.
  while (frame_lines < kTxFrames) {
    if (board.now() > 60 * sim::kPicosPerSecond) throw std::runtime_error("transmitter board: no frames in 60 s");
    board.run_until(board.now() + kStep);
    air.forget_before(board.now() > kStep ? board.now() - kStep : 0);
  }
  SpeedRun run;
  run.work = fmt::format("{}, boot + {} frames", build.name, kTxFrames);
  run.setup_s = setup_s;
  run.simulated_s = sim::to_seconds(board.now());
  run.instructions = static_cast<double>(board.instructions());
  return run;
}

// Reports of the receiver role in a console text.
std::size_t reports_in(const std::string& console) {
  constexpr std::string_view kCountLine = sim::firmware::kCountPrefix;
  std::size_t reports = 0;
  for (auto p = console.find(kCountLine); p != std::string::npos; p = console.find(kCountLine, p + 1)) ++reports;
  return reports;
}

// The transmitter on its own, stepped through the world as linksim steps any run.
SpeedRun transmitter_alone(const Build& build) {
  const auto setup = Clock::now();
  std::size_t frames = 0;  // kept by the board's console listener, so declared first
  std::string line;
  sim::World world;
  sim::Board& tx = world.add_board("tx", build.transmitter.image);
  tx.uart().on_byte([&](const sim::mcu::ConsoleByte& b) {
    line += static_cast<char>(b.byte);
    if (b.byte != '\n') return;
    if (line == kFrameLine) ++frames;
    line.clear();
  });
  const double setup_s = seconds_since(setup);
  world.run_until(sim::from_seconds(kAloneSeconds));
  SpeedRun run;
  run.setup_s = setup_s;
  run.work = fmt::format("{}, {:.0f} s simulated, {} frames", build.name, kAloneSeconds, frames);
  run.simulated_s = sim::to_seconds(world.now());
  run.instructions = static_cast<double>(tx.instructions());
  return run;
}

// `recorded`: with the profile and coverage recorders of --profile and --coverage on both
// cores (sim/profile/recorder.h), to show what they cost.
SpeedRun two_node_link(const Build& build, bool recorded = false) {
  const auto setup = Clock::now();
  sim::World world;
  sim::Board& tx = world.add_board("tx", build.transmitter.image);
  sim::Board& rx = world.add_board("rx", build.receiver.image);
  // Declared after the world, so the recorders are destroyed while the cores they were given still
  // exist. Attaching them falls within the set-up time, which leaves their running cost in the
  // wall figure.
  std::vector<std::unique_ptr<sim::profile::Recorder>> recorders;
  if (recorded)
    for (sim::Board* b : {&tx, &rx})
      recorders.push_back(std::make_unique<sim::profile::Recorder>(b->cpu(), b->image(),
                                                                   sim::profile::Recorder::Parts{true, true}));
  const double setup_s = seconds_since(setup);
  world.run_until(sim::from_seconds(kLinkSeconds));
  SpeedRun run;
  run.setup_s = setup_s;
  run.work = fmt::format("{}, {:.0f} s simulated, {} reports", build.name, kLinkSeconds, reports_in(rx.uart().text()));
  run.simulated_s = sim::to_seconds(world.now());
  run.instructions = static_cast<double>(tx.instructions() + rx.instructions());
  return run;
}

}  // namespace

std::vector<SpeedRun> measure_speed(const Build& build) {
  std::vector<SpeedRun> results;
  register_run(fmt::format("transmitter_board/boot+{}_frames", kTxFrames), "transmitter board",
               [&] { return transmitter_board(build); }, results);
  register_run(fmt::format("transmitter_alone/{:.0f}s", kAloneSeconds), "transmitter alone",
               [&] { return transmitter_alone(build); }, results);
  register_run(fmt::format("two_node_link/{:.0f}s", kLinkSeconds), "two-node link", [&] { return two_node_link(build); },
               results);
  register_run(fmt::format("two_node_link_profiled/{:.0f}s", kLinkSeconds), "link, profile + cov.",
               [&] { return two_node_link(build, true); }, results);
  // The library gets a made-up command line holding just a program name, so it does not see the
  // report's own options.
  int argc = 1;
  char name[] = "linkbench-report";
  char* argv[] = {name, nullptr};
  benchmark::Initialize(&argc, argv);
  ProgressReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The registered closures refer to results and build, so they are dropped before this function
  // returns.
  benchmark::ClearRegisteredBenchmarks();
  return results;
}

}  // namespace bench
