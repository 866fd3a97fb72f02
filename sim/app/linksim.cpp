// linksim: the command line. Subcommands parse their options here, through the one
// command-line layer (command_line.h), and run elsewhere (run.h, scenario_run.h,
// campaign.h); exit codes are the table in exit_codes.h.
#include "sim/app/linksim.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

#include "sim/app/run.h"
#include "sim/app/run_options.h"
#include "sim/app/scenario_run.h"
#include "sim/app/report.h"
#include "sim/fuzz/campaign.h"

#ifndef LINKSIM_VERSION
#define LINKSIM_VERSION "unknown"
#endif

namespace sim::app {
namespace {

constexpr std::string_view kSubcommands = "run, scenario, fuzz, report or help";

// CLI11's messages can run over several lines; the bench's errors are one line.
std::string first_line(const std::string& what) { return what.substr(0, what.find('\n')); }

int usage(std::ostream& err, std::string_view command, std::string_view what) {
  fmt::print(err, "{}: error: {}\n", command, what);
  return exit_status(ExitCode::Usage);
}

struct Commands {
  CLI::App app{"linksim: runs firmware images on virtual boards that share a simulated radio channel", "linksim"};
  RunOptions run_options;
  ScenarioOptions scenario_options;
  fuzz::FuzzOptions fuzz_options;
  ReportOptions report_options;
  CLI::App* run = nullptr;
  CLI::App* scenario = nullptr;
  CLI::App* fuzz = nullptr;
  CLI::App* report = nullptr;

  Commands() {
    app.set_version_flag("--version", std::string("linksim ") + LINKSIM_VERSION, "Print linksim's version");
    run = app.add_subcommand("run", "Boot each image on its own board and run them over one air");
    add_run_options(*run, run_options);
    scenario = app.add_subcommand("scenario", "Run the set-up a scenario file describes and check its expectations");
    add_scenario_options(*scenario, scenario_options);
    fuzz = app.add_subcommand("fuzz", "Run a seeded campaign of hostile receptions against a receiving image");
    fuzz::add_fuzz_options(*fuzz, fuzz_options);
    report = app.add_subcommand(
        "report", "Print what a run printed, and exit with its code, from its events file; draw its views from it");
    add_report_options(*report, report_options);
    app.add_subcommand("help", "Show the help of linksim or of one subcommand (linksim help run)");
    app.require_subcommand(0, 1);
    // Words no option takes are collected and refused by name below: CLI11's own
    // message would not say that an option takes one value.
    for (CLI::App* cmd : {run, scenario, fuzz, report}) cmd->allow_extras();
  }

  CLI::App* named(std::string_view name) const {
    for (CLI::App* cmd : {run, scenario, fuzz, report})
      if (cmd->get_name() == name) return cmd;
    return nullptr;
  }
};

// `linksim help [SUBCOMMAND]`.
int help(const Commands& c, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() > 2) return usage(err, "linksim help", fmt::format("'{}': help takes one subcommand", args[2]));
  if (args.size() == 1) {
    out << c.app.help();
    return exit_status(ExitCode::Success);
  }
  if (const CLI::App* cmd = c.named(args[1])) {
    out << cmd->help("linksim");
    return exit_status(ExitCode::Success);
  }
  return usage(err, "linksim help", fmt::format("no subcommand '{}' (the subcommands are {})", args[1], kSubcommands));
}

// A word left over after parsing: an unknown option, or a word no option took (an option
// takes one value: `--tx a.elf b.elf` leaves b.elf).
std::string stray(const std::string& word) {
  if (word.starts_with("-")) return fmt::format("unknown option {}", word);
  return fmt::format("'{}' is no option and no option's value (an option takes one value: repeat the option for "
                     "another)",
                     word);
}

}  // namespace

int run_linksim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunHooks& hooks) {
  Commands c;
  if (args.empty()) return usage(err, "linksim", fmt::format("a subcommand is needed: {} (linksim --help)", kSubcommands));
  if (args[0] == "help") return help(c, args, out, err);
  if (!args[0].starts_with("-") && !c.named(args[0]))
    return usage(err, "linksim", fmt::format("no subcommand '{}' (the subcommands are {})", args[0], kSubcommands));
  const std::string command = c.named(args[0]) ? "linksim " + args[0] : "linksim";
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    c.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* cmd = c.named(args[0]);
    out << (cmd ? cmd->help("linksim") : c.app.help());
    return exit_status(ExitCode::Success);
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return exit_status(ExitCode::Success);
  } catch (const CLI::ParseError& e) {
    return usage(err, command, first_line(e.what()));
  }
  CLI::App* cmd = c.named(args[0]);
  if (!cmd) return usage(err, "linksim", fmt::format("a subcommand is needed: {} (linksim --help)", kSubcommands));
  if (const auto left = cmd->remaining(); !left.empty()) return usage(err, command, stray(left.front()));
  // A firmware fault is caught in run(); what arrives here is the bench failing.
  try {
    if (cmd == c.scenario) {
      note_given(*c.scenario, c.scenario_options.run);
      return exit_status(run_scenario(c.scenario_options, hooks, out, err));
    }
    if (cmd == c.fuzz) return fuzz::run_fuzz(c.fuzz_options, out, err);
    if (cmd == c.report) return exit_status(run_report(c.report_options, out, err));
    note_given(*c.run, c.run_options);
    return exit_status(run_boards(c.run_options, hooks, out, err));
  } catch (const std::exception& e) {
    fmt::print(err, "{}: internal error: {}\n", command, e.what());
  } catch (...) {
    fmt::print(err, "{}: internal error: an exception of unknown type\n", command);
  }
  return exit_status(ExitCode::InternalError);
}

}  // namespace sim::app
