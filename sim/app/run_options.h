#pragma once
// linksim run's options: what the command line sets, and the CLI11 wiring of each
// option with its check. The run itself is in run.h.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/vcd.h"

namespace sim::app {

struct RunOptions {
  std::vector<std::string> tx_images;
  std::vector<std::string> rx_images;
  double seconds = 5.0;
  double ber = 0.0;
  std::uint64_t seed = 1;
  bool spi_log = false;
  std::string vcd;
  std::string vcd_timescale = VcdTimescale().text();
  std::optional<double> data_rate;
  unsigned rx_lead = 1;
  bool no_fast_forward = false;
  std::vector<std::string> gdb;  // NODE:PORT, one GDB server each (gdb_serving.h)
  // For CI (expectations.h, verdict.h, events.h) and for watching a console (pty.h, pacing.h).
  std::vector<std::string> expect;   // NODE:TEXT
  std::vector<std::string> fail_on;  // NODE:TEXT
  bool strict = false;
  std::string events;
  bool quiet = false;
  std::vector<std::string> pty;  // nodes
  bool realtime = false;
  // Watching the firmware itself (firmware_watch.h).
  std::vector<std::string> watch_writes;  // "" (the map alone) or FUNCTION=OBJECT,...
  double hang_after = 1.0;                // seconds; 0: no warning while running
};

// Adds every option of `linksim run` to `run`, bound to `o`.
void add_run_options(CLI::App& run, RunOptions& o);

}  // namespace sim::app
