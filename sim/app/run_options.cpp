// The options of `linksim run` and their checks.
#include "sim/app/run_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "sim/app/expectations.h"
#include "sim/app/gdb_serving.h"
#include "sim/core/write_watch.h"

namespace sim::app {
namespace {

// A finite number from lo to hi. CLI::Range alone passes NaN (every comparison with NaN
// is false) and CLI11's conversion takes "inf" and "nan".
CLI::Validator finite_range(double lo, double hi) {
  return CLI::Validator(
      [lo, hi](const std::string& text) -> std::string {
        double v = 0;
        if (!CLI::detail::lexical_cast(text, v)) return fmt::format("'{}' is not a number", text);
        if (!std::isfinite(v)) return fmt::format("{} is not a finite number", text);
        if (v < lo || v > hi) return fmt::format("{} is not in {} to {}", text, lo, hi);
        return {};
      },
      fmt::format("FINITE in [{} - {}]", lo, hi));
}

// A whole decimal number from lo to hi: no sign, fraction, exponent or suffix; CLI11's
// own conversion of an unsigned option would take "-1" or "1e30" and clip them.
CLI::Validator whole_range(std::uint64_t lo, std::uint64_t hi) {
  return CLI::Validator(
      [lo, hi](const std::string& text) -> std::string {
        std::uint64_t v = 0;
        const char* end = text.data() + text.size();
        const auto [p, ec] = std::from_chars(text.data(), end, v);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && p == end && (v < lo || v > hi)))
          return fmt::format("{} is not in {} to {}", text, lo, hi);
        if (ec != std::errc() || p != end || text.empty()) return fmt::format("'{}' is not a whole number", text);
        return {};
      },
      fmt::format("UINT in [{} - {}]", lo, hi));
}

// The same file: an existing path names the same inode (hard link, symlink), or both
// resolve to the same place once the links in them are followed.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// Opens the file for writing as the run would (a directory, a missing parent or a
// read-only place fail here), and removes it again if this made it.
std::optional<std::string> creatable(const std::string& path) {
  if (path.empty()) return "an empty path";
  std::error_code ec;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return std::nullopt;
}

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
  run.add_option("--node", o.nodes,
                 "A board named NAME running IMAGE (repeatable); what it does on the air is up to its firmware")
      ->type_name("NAME=IMAGE");
  run.add_option("--tx", o.tx_images, "Image for a board named tx (tx0, tx1, ... when repeated)")
      ->check(CLI::ExistingFile);
  run.add_option("--rx", o.rx_images, "Image for a board named rx (rx0, rx1, ... when repeated)")
      ->check(CLI::ExistingFile);
  run.add_option("--seconds", o.seconds, "Simulated seconds to run")->check(finite_range(1e-6, 3600.0))->capture_default_str();
  run.add_option("--ber", o.ber, "Bit error rate on the air, 0 to 1")->check(finite_range(0.0, 1.0))->capture_default_str();
  run.add_option("--seed", o.seed, "Seed for noise and bit errors, 0 to 2^64-1")
      ->check(whole_range(0, std::numeric_limits<std::uint64_t>::max()))
      ->capture_default_str();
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
      ->check(finite_range(100.0, 2e6));
  run.add_option("--rx-lead", o.rx_lead, "Bytes the receive path holds before the first byte it clocks out (0 or 1)")
      ->check(whole_range(0, 1))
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
               "Every step emulated the straightforward way: no busy-loop skipping, and a data-clock and UART TX "
               "line event at every edge (same results, slower; for comparison)");
  run.add_flag("--no-loop-skip", o.no_loop_skip,
               "Emulate busy loops instruction by instruction (same results, slower; for comparison)");
  run.add_flag("--no-clock-on-read", o.no_clock_on_read,
               "Drive the transmit data clock and the UART's TX line by an event at every edge instead of "
               "computing them where they are read (same results, slower; for comparison)");
  run.add_flag("--lockstep", o.lockstep,
               "Step every board to the same quantum boundary in turn instead of letting each run as far as what "
               "it hears is known (same results, slower; for comparison)");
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

std::vector<std::pair<std::string, std::string>> output_files(const RunOptions& o) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!o.vcd.empty()) out.emplace_back("--vcd", o.vcd);
  if (!o.events.empty()) out.emplace_back("--events", o.events);
  return out;
}

std::optional<std::string> check_outputs(const RunOptions& o) {
  std::vector<std::string> inputs = o.tx_images;
  inputs.insert(inputs.end(), o.rx_images.begin(), o.rx_images.end());
  const auto outputs = output_files(o);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& [option, path] = outputs[i];
    for (const auto& input : inputs)
      if (same_file(path, input))
        return fmt::format("{} {} is the input image {}: it would be overwritten", option, path, input);
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(path, outputs[j].second))
        return fmt::format("{} {} is also the file of {}", option, path, outputs[j].first);
    if (auto why = creatable(path)) return fmt::format("{} {} cannot be written: {}", option, path, *why);
  }
  return std::nullopt;
}

}  // namespace sim::app
