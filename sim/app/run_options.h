#pragma once
// linksim run's options: what the command line sets, and the CLI11 wiring of each
// option with its check. The run itself is in run.h.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/cli/command_line.h"
#include "sim/core/vcd.h"

namespace sim::app {

struct RunOptions {
  std::string command = "linksim run";  // what its lines on stderr start with
  std::vector<std::string> tx_images;
  std::vector<std::string> rx_images;
  std::vector<std::string> nodes;  // NAME=IMAGE
  double seconds = 5.0;
  double ber = 0.0;
  std::uint64_t seed = 1;
  bool spi_log = false;
  std::string vcd;
  std::string vcd_timescale = VcdTimescale().text();
  std::optional<double> data_rate;
  unsigned rx_lead = 1;
  bool no_fast_forward = false;   // every mechanism below off: the straightforward path
  bool no_loop_skip = false;      // busy loops emulated pass by pass
  bool no_clock_on_read = false;  // the transmit data clock as an event at every edge
  bool lockstep = false;          // every board to the same quantum boundary in turn (world.h)
  std::optional<unsigned> threads;  // boards run at once on this many (unset: run.cpp's default)
  std::optional<unsigned> boards_per_engine;  // boards of one image per emulator instance (unset: run.cpp's default)
  std::vector<std::string> gdb;  // NODE:PORT, one GDB server each (gdb_serving.h)
  bool gdb_unlimited = false;    // no limit of two hardware comparators per board
  // For CI (expectations.h, verdict.h, events.h) and for watching a console (pty.h, pacing.h).
  std::vector<std::string> expect;   // NODE:TEXT
  std::vector<std::string> fail_on;  // NODE:TEXT
  bool strict = false;
  std::string events;
  // Views of the run (sim/view): a trace for a timeline viewer, a map of the air, a page.
  std::string trace;
  std::string map;
  std::string html;
  std::string title;  // what heads the page: the scenario file, or the command
  bool quiet = false;
  std::vector<std::string> pty;  // nodes
  bool realtime = false;
  // The run ends early once every expectation is met (linksim run). A scenario runs its
  // whole length instead, so that its fail texts are watched to the end: "hears nothing"
  // is a claim about the whole run.
  bool stop_when_met = true;
  // Watching the firmware itself (firmware_watch.h).
  std::vector<std::string> watch_writes;  // "" (the map alone) or FUNCTION=OBJECT,...
  double hang_after = 1.0;                // seconds; 0: no warning while running
  // What the firmware's cores ran (sim/profile): a cycle profile (speedscope JSON, and
  // folded stacks at the same path + ".folded") and line and branch coverage (lcov).
  std::string profile;
  std::string coverage;
  // The options the command line gave (a scenario takes them over its file's values).
  std::set<std::string> given;
  bool was_given(const std::string& option) const { return given.contains(option); }
};

// The folded stacks that go beside a --profile file (none for standard output).
inline std::string folded_path(const std::string& profile) { return profile == "-" ? "" : profile + ".folded"; }

// Whether the options name the boards (`linksim run`) or a file does (`linksim scenario`).
enum class Boards { FromOptions, FromFile };

// Adds every option of `linksim run` to `cmd`, bound to `o` (for a scenario, all but the
// boards: the same options, the same checks, as overrides of the file). Every value is
// checked as it is parsed (command_line.h).
void add_run_options(CLI::App& cmd, RunOptions& o, Boards boards = Boards::FromOptions);
// After parsing: which of cmd's options were given, into o.given.
void note_given(const CLI::App& cmd, RunOptions& o);

// The files a run writes (--vcd, --events, --trace, --map, --html), as the command-line layer checks them. An
// option that writes a file adds its line here.
void add_output_files(const RunOptions& o, cli::Files& files);

}  // namespace sim::app
