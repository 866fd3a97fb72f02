// The options of `linksim run` and their checks.
#include "sim/app/run_options.h"

#include "sim/app/gdb_serving.h"

#include <fmt/format.h>

#include <stdexcept>

#include "sim/app/expectations.h"
#include "sim/core/write_watch.h"

namespace sim::app {
namespace {

const CLI::Validator kConsoleText(
    [](const std::string& arg) {
      try {
        parse_console_text(arg);
        return std::string();
      } catch (const std::invalid_argument& e) {
        return std::string(e.what());
      }
    },
    "");

const CLI::Validator kWriteRule(
    [](const std::string& arg) {
      if (arg.empty()) return std::string();  // the watch alone
      try {
        WriteRule::parse(arg);
        return std::string();
      } catch (const std::invalid_argument& e) {
        return std::string(e.what());
      }
    },
    "");

}  // namespace

void add_run_options(CLI::App& run, RunOptions& o) {
  run.add_option("--tx", o.tx_images, "Image for a transmitting board (repeatable)")->check(CLI::ExistingFile);
  run.add_option("--rx", o.rx_images, "Image for a receiving board (repeatable)")->check(CLI::ExistingFile);
  run.add_option("--seconds", o.seconds, "Simulated seconds to run")->check(CLI::Range(1e-6, 3600.0))->capture_default_str();
  run.add_option("--ber", o.ber, "Bit error rate on the air, 0 to 1")->check(CLI::Range(0.0, 1.0))->capture_default_str();
  run.add_option("--seed", o.seed, "Seed for noise and bit errors")->capture_default_str();
  run.add_flag("--spi-log", o.spi_log, "Print every decoded SPI transaction");
  run.add_option("--vcd", o.vcd, "Write every board's pins to this Value Change Dump file");
  run.add_option("--vcd-timescale", o.vcd_timescale,
                 fmt::format("Time unit of the VCD file: {} (edges closer than one unit collapse)", VcdTimescale::kChoices))
      ->check(CLI::Validator(
          [](const std::string& text) {
            try {
              VcdTimescale::parse(text);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          "TIMESCALE"))
      ->capture_default_str();
  run.add_option("--data-rate", o.data_rate, "Run the transceivers' data clock at this rate (bps) instead of the configured one")
      ->check(CLI::Range(100.0, 2e6));
  run.add_option("--rx-lead", o.rx_lead, "Bytes the receive path holds before the first byte it clocks out (0 or 1)")
      ->check(CLI::Range(0u, 1u))
      ->capture_default_str();
  run.add_option("--gdb", o.gdb,
                 "Serve the board NODE to a debugger on 127.0.0.1:PORT, waiting for it before its first "
                 "instruction (repeatable: one port per board; NODE is tx, rx, tx0, ...)")
      ->type_name("NODE:PORT")
      ->check(CLI::Validator(
          [](const std::string& text) {
            std::string error;
            return parse_gdb_request(text, error) ? std::string() : error;
          },
          ""));
  run.add_flag("--no-fast-forward", o.no_fast_forward,
               "Emulate busy loops instruction by instruction (same results, slower; for comparison)");
  run.add_option("--expect", o.expect,
                 "Wait for TEXT on NODE's console (repeatable; met in order per node; \\n, \\t, \\xNN escapes); "
                 "the run ends once every one is met")
      ->check(kConsoleText)
      ->type_name("NODE:TEXT");
  run.add_option("--fail-on", o.fail_on, "Fail the run as soon as TEXT shows on NODE's console (repeatable)")
      ->check(kConsoleText)
      ->type_name("NODE:TEXT");
  run.add_flag("--strict", o.strict,
               "Fail the run when no frame crossed, a node never printed, or late or missed bits occurred");
  run.add_option("--events", o.events, "Write every event of the run to this file as JSON lines")->type_name("FILE");
  run.add_flag("--quiet", o.quiet, "Print only the summary and the verdict");
  run.add_option("--pty", o.pty, "Put NODE's console on a pseudo-terminal and print its path (repeatable)")
      ->type_name("NODE");
  run.add_flag("--realtime", o.realtime, "Pace the simulation to the wall clock (never faster than real time)");
  run.add_option("--watch-writes", o.watch_writes,
                 "Check every store of the firmware against its image's map; with FUNCTION=OBJECT,... also that "
                 "FUNCTION (and what it calls) stores only into those objects and its stack (repeatable)")
      ->expected(0, 1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(kWriteRule)
      ->type_name("[FUNCTION=OBJECT,...]");
  run.add_option("--hang-after", o.hang_after,
                 "Warn once about a board that has polled unchanging pins this long with its console silent "
                 "(simulated seconds; 0: never)")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
}

}  // namespace sim::app
