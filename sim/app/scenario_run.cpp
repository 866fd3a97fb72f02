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
  // Node "rx" with the bytes "ok" and a line feed gives rx:ok\n, the line feed spelled as a
  // backslash and an n. The loop takes unsigned char because a byte such as 0xE9 could be negative
  // as a plain char and would not format as \xE9.
  std::string spelled = node + ":";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': spelled += "\\n"; break;
      case '\r': spelled += "\\r"; break;
      case '\t': spelled += "\\t"; break;
      // A literal backslash is doubled, or the parser would take it for the start of an escape.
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
  cmd.add_option("FILE", o.file, "The scenario (TOML); image paths in it are relative to its folder")
      ->required()
      ->check(cli::kPath)
      ->type_name("");
  add_run_options(cmd, o.run, Boards::FromFile);
}

// base.given must already be filled (note_given), because precedence rests on whether an option
// was given and not on its value: --seed 1 equals the default, yet still wins over a file that
// says 7.
RunOptions run_options_for(const scenario::Scenario& s, RunOptions base) {
  // The command line's values stand over the file's; its checks are added to the file's.
  if (!base.was_given("--seconds")) base.seconds = s.seconds;
  if (!base.was_given("--seed")) base.seed = s.seed;
  if (!base.was_given("--ber")) base.ber = s.ber.value_or(0.0);
  // The file names the boards, which reach the run through setup_for(), so no board options are
  // left in the result.
  base.tx_images.clear();
  base.rx_images.clear();
  base.nodes.clear();
  std::vector<std::string> expect, fail_on;
  for (const auto& n : s.nodes) {
    for (const auto& text : n.expect) expect.push_back(console_text_arg(n.name, text));
    for (const auto& text : n.fail_on) fail_on.push_back(console_text_arg(n.name, text));
  }
  // The file's checks go in front, in node order, and the command line's follow.
  base.expect.insert(base.expect.begin(), expect.begin(), expect.end());
  base.fail_on.insert(base.fail_on.begin(), fail_on.begin(), fail_on.end());
  base.stop_when_met = false;
  return base;
}

// With the default `run` no option counts as given, so the file's bit error rate stands.
Setup setup_for(const scenario::Scenario& s, const RunOptions& run) {
  Setup setup;
  setup.model = s.model;
  setup.ber = s.ber;
  setup.file = s.file.string();
  // A given rate replaces the file's even when it is zero: --ber 0.001 sets 0.001, while --ber 0
  // clears the value altogether instead of storing 0.
  if (run.was_given("--ber")) setup.ber = run.ber != 0.0 ? std::optional<double>(run.ber) : std::nullopt;
  // `where` is the file, the line and the key of the node's image, ready to head a message about
  // that image.
  for (const auto& n : s.nodes)
    setup.nodes.push_back({.name = n.name,
                           .image = n.image.string(),
                           .power_on = n.power_on,
                           .air = n.air_settings(),
                           .tx_power_set = n.tx_power_dbm.has_value(),
                           .channel = {.frequency_code = n.frequency_code, .rate_code = n.rate_code},
                           .given_role = {},  // what each node does is its firmware's to show
                           .frames_at_most = n.frames_at_most,
                           .where = fmt::format("{}:{}: {}", s.file.string(), n.image_line, n.key + ".image")});
  for (const auto& l : s.links) setup.links.push_back({.from = l.from, .to = l.to, .settings = l.air_settings()});
  return setup;
}

// Scenario and usage errors from any step inside the try, the run included, become one line on
// `err` and the Usage code. Other exception types pass through to the caller.
ExitCode run_scenario(const ScenarioOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
  try {
    const scenario::Scenario s = scenario::load(o.file);
    // Merged before the power-on check below, which needs the length that will really be run. With
    // --seconds 2, a node that powers on at 2000 ms is refused, since a time equal to the end is
    // already too late.
    RunOptions run = run_options_for(s, o.run);
    run.command = "linksim scenario";
    run.title = o.file;
    // A shorter run from the command line must still reach every node's power-on.
    for (const auto& n : s.nodes)
      if (n.power_on >= from_seconds(run.seconds))
        throw UsageError(fmt::format("{}:{}: {}.power_on_ms: {} ms is not before the run's end (--seconds {})",
                                     s.file.string(), n.line, n.key, to_seconds(n.power_on) * 1e3, run.seconds));
    // The merged options go to setup_for() too, because it looks there for a --ber that was given.
    return run_setup(run, setup_for(s, run), hooks, out, err);
  } catch (const scenario::ScenarioError& e) {
    fmt::print(err, "linksim scenario: error: {}\n", e.what());
  } catch (const UsageError& e) {
    fmt::print(err, "linksim scenario: error: {}\n", e.what());
  }
  return ExitCode::Usage;
}

}  // namespace sim::app
