// `linksim scenario` (see scenario_run.h).
#include "sim/app/scenario_run.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "sim/app/run.h"
#include "sim/app/text_report.h"
#include "sim/board/world.h"

namespace sim::app {
namespace {

// ---- Expectations: ADAPTER -------------------------------------------------------------
// A minimal check of each node's `expect` and `fail_on` on its console, kept apart so
// that linksim run's own expectations (--expect NODE:TEXT, --fail-on NODE:TEXT, their
// exit codes and events) replace it whole: the scenario's texts then become those
// options in run_options_for() and this section goes.
//
// The rule here: a node's expected texts must appear in its console stream in the order
// given, each after the end of the one before (a text may span lines); a fail text fails
// the run wherever it appears. The run lasts its `seconds` either way.
class ConsoleExpectations {
 public:
  explicit ConsoleExpectations(const scenario::Scenario& s) {
    for (const auto& n : s.nodes)
      if (!n.expect.empty() || !n.fail_on.empty())
        nodes_.push_back({.name = n.name, .expect = n.expect, .fail_on = n.fail_on});
  }

  void watch(World& world) {
    for (Board* b : world.boards())
      for (auto& n : nodes_)
        if (n.name == b->name()) b->uart().on_byte([&n](const mcu::ConsoleByte& c) { n.take(c); });
  }

  bool empty() const { return nodes_.empty(); }

  // Prints what was met and what not; the run's own outcome stands if it already failed.
  ExitCode verdict(ExitCode run, std::ostream& out) const {
    if (nodes_.empty()) return run;
    bool missing = false, failed = false;
    std::size_t width = 4;
    for (const auto& n : nodes_) width = std::max(width, n.name.size());
    fmt::print(out, "Expectations\n");
    for (const auto& n : nodes_) {
      for (std::size_t i = 0; i < n.expect.size(); ++i) {
        if (i < n.met_at.size()) {
          fmt::print(out, "  {:<{}} met       \"{}\" at {:.6f} s\n", n.name, width, printable(n.expect[i]),
                     to_seconds(n.met_at[i]));
        } else {
          missing = true;
          fmt::print(out, "  {:<{}} NOT MET   \"{}\"\n", n.name, width, printable(n.expect[i]));
        }
      }
      for (const auto& text : n.fail_on) {
        const auto seen = std::find_if(n.fail_seen.begin(), n.fail_seen.end(), [&](auto& f) { return f.first == text; });
        if (seen == n.fail_seen.end()) {
          fmt::print(out, "  {:<{}} not seen  \"{}\" (fail text)\n", n.name, width, printable(text));
        } else {
          failed = true;
          fmt::print(out, "  {:<{}} FAILED    \"{}\" seen at {:.6f} s\n", n.name, width, printable(text),
                     to_seconds(seen->second));
        }
      }
    }
    if (run != ExitCode::Success) return run;
    if (failed) return ExitCode::FailTextSeen;
    if (missing) return ExitCode::ExpectationNotMet;
    return ExitCode::Success;
  }

 private:
  struct Node {
    std::string name;
    std::vector<std::string> expect;
    std::vector<std::string> fail_on;
    std::string tail{};               // the console since the last text met, up to the longest's length
    std::string fails{};              // the console's last bytes, up to the longest fail text's
    std::vector<Time> met_at{};       // of expect[0..], in order
    std::vector<std::pair<std::string, Time>> fail_seen{};  // each fail text, the first time

    void take(const mcu::ConsoleByte& c) {
      tail += static_cast<char>(c.byte);
      fails += static_cast<char>(c.byte);
      // Each text is checked as its last byte arrives, so a tail need hold no more than
      // the longest; an expected text starts after the end of the one met before it.
      for (const auto& f : fail_on)
        if (fails.ends_with(f) && std::none_of(fail_seen.begin(), fail_seen.end(), [&](auto& s) { return s.first == f; }))
          fail_seen.emplace_back(f, c.at);
      if (met_at.size() < expect.size() && tail.ends_with(expect[met_at.size()])) {
        met_at.push_back(c.at);
        tail.clear();
      }
      std::size_t keep = 0;
      for (const auto& t : expect) keep = std::max(keep, t.size());
      if (tail.size() > keep) tail.erase(0, tail.size() - keep);
      keep = 0;
      for (const auto& t : fail_on) keep = std::max(keep, t.size());
      if (fails.size() > keep) fails.erase(0, fails.size() - keep);
    }
  };
  std::vector<Node> nodes_;
};
// ---- end of the adapter ----------------------------------------------------------------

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
}

RunOptions run_options_for(const scenario::Scenario& s, RunOptions base) {
  base.seconds = s.seconds;
  base.seed = s.seed;
  base.tx_images.clear();
  base.rx_images.clear();
  base.nodes.clear();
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
                           .channel = {.frequency_code = n.frequency_code, .rate_code = n.rate_code}});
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
  const Setup setup = setup_for(*s);

  ConsoleExpectations expectations(*s);
  RunHooks with_checks = hooks;
  with_checks.before_run = [&](World& world) {
    expectations.watch(world);
    if (hooks.before_run) hooks.before_run(world);
  };
  const ExitCode status = run_setup(run, setup, with_checks, out, err);
  if (status == ExitCode::Usage) return status;  // nothing ran
  return expectations.verdict(status, out);
}

}  // namespace sim::app
