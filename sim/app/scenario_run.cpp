// `linksim scenario` (see scenario_run.h).
#include "sim/app/scenario_run.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <optional>
#include <ostream>
#include <string_view>

#include "sim/app/run.h"

namespace sim::app {
namespace {

// A node's text as linksim run's NODE:TEXT takes it, escapes and all (expectations.h).
std::string console_text_arg(const std::string& node, std::string_view bytes) {
  std::string spelled = node + ":";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': spelled += "\\n"; break;
      case '\r': spelled += "\\r"; break;
      case '\t': spelled += "\\t"; break;
      case '\\': spelled += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F)
          spelled += static_cast<char>(c);
        else
          spelled += fmt::format("\\x{:02X}", c);
    }
  }
  return spelled;
}

}  // namespace

void add_scenario_options(CLI::App& cmd, ScenarioOptions& o) {
  cmd.add_option("file", o.file, "The scenario (TOML); image paths in it are relative to its folder")->required();
  cmd.add_flag("--spi-log", o.run.spi_log, "Print every decoded SPI transaction");
  cmd.add_option("--vcd", o.run.vcd, "Write every board's pins to this Value Change Dump file");
  cmd.add_option("--vcd-timescale", o.run.vcd_timescale,
                 fmt::format("Time unit of the VCD file: {}", VcdTimescale::kChoices))
      ->check(CLI::IsMember({"1ns", "100ps", "10ps", "1ps"}))
      ->capture_default_str();
  cmd.add_flag("--no-fast-forward", o.run.no_fast_forward,
               "Emulate busy loops instruction by instruction (same results, slower; for comparison)");
  cmd.add_flag("--lockstep", o.run.lockstep,
               "Step every board to the same quantum boundary in turn (same results, slower; for comparison)");
  cmd.add_flag("--strict", o.run.strict,
               "Fail the run when no frame crossed, a node never printed, or late or missed bits occurred");
  cmd.add_option("--events", o.run.events, "Write every event of the run to this file as JSON lines")
      ->type_name("FILE");
  cmd.add_flag("--quiet", o.run.quiet, "Print only the summary and the verdict");
  cmd.add_option("--pty", o.run.pty, "Put NODE's console on a pseudo-terminal and print its path (repeatable)")
      ->type_name("NODE");
  cmd.add_flag("--realtime", o.run.realtime, "Pace the simulation to the wall clock (never faster than real time)");
}

RunOptions run_options_for(const scenario::Scenario& s, RunOptions base) {
  base.seconds = s.seconds;
  base.seed = s.seed;
  base.ber = s.ber.value_or(0.0);
  base.tx_images.clear();
  base.rx_images.clear();
  base.nodes.clear();
  base.expect.clear();
  base.fail_on.clear();
  for (const auto& n : s.nodes) {
    for (const auto& text : n.expect) base.expect.push_back(console_text_arg(n.name, text));
    for (const auto& text : n.fail_on) base.fail_on.push_back(console_text_arg(n.name, text));
  }
  base.stop_when_met = false;
  return base;
}

Setup setup_for(const scenario::Scenario& s) {
  Setup setup;
  setup.model = s.model;
  setup.ber = s.ber;
  for (const auto& n : s.nodes)
    setup.nodes.push_back({.name = n.name,
                           .image = n.image.string(),
                           .power_on = n.power_on,
                           .air = n.air_settings(),
                           .tx_power_set = n.tx_power_dbm.has_value(),
                           .channel = {.frequency_code = n.frequency_code, .rate_code = n.rate_code},
                           .given_role = {}});  // what each node does is its firmware's to show
  for (const auto& l : s.links) setup.links.push_back({.from = l.from, .to = l.to, .settings = l.air_settings()});
  return setup;
}

ExitCode run_scenario(const ScenarioOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
  std::optional<scenario::Scenario> s;
  try {
    s = scenario::load(o.file);
  } catch (const scenario::ScenarioError& e) {
    fmt::print(err, "linksim: error: {}\n", e.what());
    return ExitCode::Usage;
  }
  const RunOptions run = run_options_for(*s, o.run);
  return run_setup(run, setup_for(*s), hooks, out, err);
}

}  // namespace sim::app
