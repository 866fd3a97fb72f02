// The options of `linksim run` and their checks.
#include "sim/app/run_options.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "sim/app/expectations.h"
#include "sim/app/gdb_serving.h"
#include "sim/board/world.h"
#include "sim/core/write_watch.h"

namespace sim::app {
namespace {

using cli::decimal_range;
using cli::one_value;
using cli::whole_range;

// CLI11 takes an empty string from a validator as acceptance and a non-empty one as the message to
// print, so the parser's exception has to become a returned string. --expect and --fail-on share
// this check.
const CLI::Validator kConsoleText(
    [](const std::string& arg) {
      try {
        // The parsed value is dropped: what counts here is whether parsing throws, and the option
        // keeps the text as typed.
        parse_console_text(arg);
        return std::string();
      } catch (const std::invalid_argument& e) {
        return std::string(e.what());
      }
    },
    "");

// Checks the form of one rule while the command line is read. Whether its function exists can't be
// known yet: run_setup_impl asks rules.check_functions once the images are loaded.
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

// The options bind by reference to o, so o has to outlive the parsing of run. The defaults named
// in the help texts are plain words, not read from RunOptions: change both together.
void add_run_options(CLI::App& run, RunOptions& o, Boards boards) {
  // When the boards come from a file these three options are not registered at all, so CLI11
  // refuses them as unknown instead of letting them compete with the file's nodes.
  if (boards == Boards::FromOptions) {
    one_value(run.add_option("--node", o.nodes,
                             "A board named NAME running IMAGE (repeatable); what it does on the air is up to its "
                             "firmware"))
        ->type_name("NAME=IMAGE");
    one_value(run.add_option("--tx", o.tx_images, "Image for a board named tx (tx0, tx1, ... when repeated)"))
        ->check(cli::kPath)
        ->type_name("IMAGE");
    one_value(run.add_option("--rx", o.rx_images, "Image for a board named rx (rx0, rx1, ... when repeated)"))
        ->check(cli::kPath)
        ->type_name("IMAGE");
  }
  // A std::string rather than a literal, as the help texts below join it with +, which two
  // literals can't do.
  const std::string over = boards == Boards::FromFile ? " (over the file's)" : "";
  // Zero is kept out so that the run has a stretch to simulate: the loop in run_setup_impl goes on
  // while world.now() is below this time, and with an end of 0 it would not take a step.
  run.add_option("--seconds", o.seconds, "Simulated seconds to run, 1e-6 to 3600 (default 5)" + over)
      ->check(decimal_range(1e-6, 3600.0))
      ->type_name("SECONDS");
  // 0 can't force an error-free link: run_boards copies the rate into the setup only when it
  // differs from 0.0, so --ber 0 acts like leaving the option out.
  run.add_option("--ber", o.ber, "Bit error rate on every link, 0 to 1 (default 0: the radio model's)" + over)
      ->check(decimal_range(0.0, 1.0))
      ->type_name("RATE");
  run.add_option("--seed", o.seed, "Seed for noise and bit errors, 0 to 2^64-1 (default 1)" + over)
      ->check(whole_range(0, std::numeric_limits<std::uint64_t>::max()))
      ->type_name("SEED");
  run.add_flag("--spi-log", o.spi_log, "Print every decoded SPI transaction");
  run.add_option("--vcd", o.vcd, "Write every board's pins to this Value Change Dump file (- for standard output)")
      ->check(cli::kPath)
      ->type_name("FILE");
  // The unit is parsed here and again when the VCD writer is made. The run looks at it only if
  // --vcd is given, so this check is what refuses a bad unit without one.
  run.add_option("--vcd-timescale", o.vcd_timescale,
                 fmt::format("Time unit of the VCD file: {} (default 1ns; edges closer than one unit collapse)",
                             VcdTimescale::kChoices))
      ->check(CLI::Validator(
          [](const std::string& text) {
            try {
              VcdTimescale::parse(text);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          ""))
      ->type_name("UNIT");
  run.add_option("--data-rate", o.data_rate,
                 "Run the transceivers' data clock at this rate, 100 to 2e6 bps, instead of the configured one")
      ->check(decimal_range(100.0, 2e6))
      ->type_name("BPS");
  run.add_option("--rx-lead", o.rx_lead, "Bytes the receive path holds before the first byte it clocks out, 0 or 1 (default 1)")
      ->check(whole_range(0, 1))
      ->type_name("BYTES");
  // The check is a precondition of the run: run_setup_impl dereferences the result of
  // parse_gdb_request without testing it. A board named here also gets a core of its own, and the
  // whole run stays on one thread.
  one_value(run.add_option("--gdb", o.gdb,
                           "Serve the board NODE to a debugger on 127.0.0.1:PORT, waiting for it before its first "
                           "instruction (repeatable: one port per board)"))
      ->type_name("NODE:PORT")
      ->check(CLI::Validator(
          [](const std::string& text) {
            std::string error;
            // The condition is evaluated before either branch, so error already holds the parser's
            // message when it is returned.
            return parse_gdb_request(text, error) ? std::string() : error;
          },
          ""));
  run.add_flag("--gdb-unlimited", o.gdb_unlimited,
               "Give the debuggers as many hardware breakpoints and watchpoints as they ask for (the board's "
               "debug unit has two comparators, and --gdb refuses a third as the board's probe does)");
  // Covers the three switches that follow and one thing they don't reach: in run_setup_impl it
  // alone turns off the receiver's sample_ahead.
  run.add_flag("--no-fast-forward", o.no_fast_forward,
               "Every step emulated the straightforward way: no busy-loop skipping, a data-clock and UART TX "
               "line event at every edge, and a receiver's sync-word search sampled by an event per bit; implies "
               "--lockstep (same results, slower; for comparison)");
  run.add_flag("--no-loop-skip", o.no_loop_skip,
               "Emulate busy loops instruction by instruction (same results, slower; for comparison)");
  // One switch for two lines: computed_uart_line is copied from computed_data_clock, so the clock
  // and the UART line change over together.
  run.add_flag("--no-clock-on-read", o.no_clock_on_read,
               "Drive the transmit data clock and the UART's TX line by an event at every edge instead of "
               "computing them where they are read (same results, slower; for comparison)");
  run.add_flag("--lockstep", o.lockstep,
               "Step every board to the same quantum boundary in turn instead of letting each run as far as what "
               "it hears is known (same results, slower; for comparison)");
  // Left out, the count is the boards divided by World::kCoresPerEngine, rounded down and held
  // between 1 and the cores available: one board short of two engines' worth still runs on one
  // thread. With --gdb the number given here is not used.
  run.add_option("--threads", o.threads,
                 fmt::format("Run the boards on this many threads at once, 1 to 256 (default: one per {} boards, at "
                             "most one per core the process may use); the results are the same on any number",
                             World::kCoresPerEngine))
      ->check(whole_range(1, 256))
      ->type_name("N");
  // The default of --threads divides by the constant, not by this value, so changing it leaves the
  // thread count as it was.
  run.add_option("--boards-per-engine", o.boards_per_engine,
                 fmt::format("Boards of one image that share an emulator instance, running in turn, 1 to 256 (1: "
                             "an instance each, about 3.5 MB more per board; default {}); the results are the same "
                             "on any number",
                             World::kCoresPerEngine))
      ->check(whole_range(1, 256))
      ->type_name("N");
  // The ternary is wrapped in std::string because its branches are plain literals, and + can't
  // join those to the literal before them.
  one_value(run.add_option("--expect", o.expect,
                           "Wait for TEXT on NODE's console (repeatable; met in order per node; \\n, \\t, \\xNN "
                           "escapes)" +
                               std::string(boards == Boards::FromFile
                                               ? ", besides the file's expectations"
                                               : "; the run ends once every one is met, unless --strict")))
      ->check(kConsoleText)
      ->type_name("NODE:TEXT");
  one_value(run.add_option("--fail-on", o.fail_on,
                           "Fail the run as soon as TEXT shows on NODE's console (repeatable)" +
                               std::string(boards == Boards::FromFile ? ", besides the file's" : "")))
      ->check(kConsoleText)
      ->type_name("NODE:TEXT");
  // Besides failing on findings, this overrides stop_when_met in the run's loop, as findings such
  // as a silent node can only be judged over the full length.
  run.add_flag("--strict", o.strict,
               "Fail the run when the summary calls something to attention (no frame crossed, a node never printed, "
               "a radio idle, late or missed bits, a write watch finding, a hang warning); the run then goes on to "
               "its full length, met expectations do not end it");
  // This option or any of the three views below makes the run build its event readers, which also
  // turns on the recording of SPI transactions, receptions and interrupt runs.
  run.add_option("--events", o.events,
                 "Write every event of the run to this file as JSON lines (- for standard output: the text goes to "
                 "standard error)")
      ->check(cli::kPath)
      ->type_name("FILE");
  // The views of the run (sim/view), each drawn from the same events.
  run.add_option("--trace", o.trace,
                 "Write the run as a timeline for Perfetto's UI or Chromium's trace viewer (trace-event JSON; - for "
                 "standard output)")
      ->check(cli::kPath)
      ->type_name("FILE.json");
  run.add_option("--map", o.map, "Draw the nodes and the margin of each link on the air in this SVG file")
      ->check(cli::kPath)
      ->type_name("FILE.svg");
  run.add_option("--html", o.html,
                 "Write one self-contained page of the run: verdict, map, timeline of every node, consoles")
      ->check(cli::kPath)
      ->type_name("FILE.html");
  run.add_flag("--quiet", o.quiet, "Print only the summary and the verdict");
  one_value(run.add_option("--pty", o.pty, "Put NODE's console on a pseudo-terminal and print its path (repeatable)"))
      ->type_name("NODE");
  run.add_flag("--realtime", o.realtime, "Pace the simulation to the wall clock (never faster than real time)");
  // The value is optional: a bare --watch-writes arrives as an empty string, which kWriteRule
  // accepts. Without allow_extra_args(false) a repeatable option could take the words after its
  // value as more rules, and TakeAll keeps the rule of each repeat rather than one of them.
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
                 "(simulated seconds, 0 to 3600; 0: never; default 1)")
      ->check(decimal_range(0.0, 3600.0))
      ->type_name("SECONDS");
  // One option, two files: add_output_files has to name the folded one too.
  run.add_option("--profile", o.profile,
                 "Write each board's cycle profile to FILE in speedscope's JSON format and as folded stacks to "
                 "FILE.folded (- for standard output: the speedscope file alone), and print each board's top "
                 "functions in the summary")
      ->check(cli::kPath)
      ->type_name("FILE");
  run.add_option("--coverage", o.coverage,
                 "Write the line and branch coverage of every image that ran to FILE, an lcov tracefile for "
                 "genhtml (- for standard output)")
      ->check(cli::kPath)
      ->type_name("FILE");
}

// Call it after parsing, when the counts are filled in. It tells a value typed from a default left
// alone, which the value can't: --seed 1 is noted as given although 1 is the default. Names go in
// with their dashes, as in --seed.
void note_given(const CLI::App& cmd, RunOptions& o) {
  for (const CLI::Option* option : cmd.get_options())
    if (option->count() > 0) o.given.insert(option->get_name());
}

// The run checks these paths together with its input files before it creates anything, and sends
// its text to stderr when one of them takes standard output. A new option that writes a file needs
// its line here, or both steps miss it.
void add_output_files(const RunOptions& o, cli::Files& files) {
  files.output("--vcd", o.vcd);
  files.output("--events", o.events);
  files.output("--trace", o.trace);
  files.output("--map", o.map);
  files.output("--html", o.html);
  files.output("--profile", o.profile);
  // The second file's path is derived, not typed, so it is entered under the option it comes from;
  // a clash with another output then shows before the run.
  files.output("--profile", folded_path(o.profile));
  files.output("--coverage", o.coverage);
}

}  // namespace sim::app
