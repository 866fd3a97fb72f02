// linksim: the command line. Subcommands parse their options here and run elsewhere
// (run.h); exit codes are the table in exit_codes.h.
#include "sim/app/linksim.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <ostream>

#include "sim/app/run.h"
#include "sim/app/run_options.h"
#include "sim/app/scenario_run.h"
#include "sim/fuzz/campaign.h"

namespace sim::app {
namespace {

// CLI11's messages can run over several lines; the bench's errors are one line.
std::string first_line(const CLI::Error& e) {
  std::string what = e.what();
  if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
  return what;
}

}  // namespace

int run_linksim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunHooks& hooks) {
  CLI::App app{"linksim: runs firmware images on virtual boards that share a simulated radio channel"};
  app.require_subcommand(1);
  RunOptions options;
  CLI::App* run_cmd = app.add_subcommand("run", "Boot each image on its own board and run them over one air");
  add_run_options(*run_cmd, options);
  ScenarioOptions scenario_options;
  CLI::App* scenario_cmd =
      app.add_subcommand("scenario", "Run the set-up a scenario file describes and check its expectations");
  add_scenario_options(*scenario_cmd, scenario_options);
  fuzz::FuzzOptions fuzz_options;
  CLI::App* fuzz_cmd = app.add_subcommand("fuzz", "Run a seeded campaign of hostile receptions against a receiving image");
  fuzz::add_fuzz_options(*fuzz_cmd, fuzz_options);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << (app.got_subcommand(run_cmd)        ? run_cmd->help()
            : app.got_subcommand(scenario_cmd) ? scenario_cmd->help()
            : app.got_subcommand(fuzz_cmd)     ? fuzz_cmd->help()
                                               : app.help());
    return exit_status(ExitCode::Success);
  } catch (const CLI::ParseError& e) {
    fmt::print(err, "linksim: error: {}\n", first_line(e));
    return exit_status(ExitCode::Usage);
  }
  // A firmware fault is caught in run(); what arrives here is the bench failing.
  try {
    if (app.got_subcommand(scenario_cmd)) return exit_status(run_scenario(scenario_options, hooks, out, err));
    if (app.got_subcommand(fuzz_cmd)) return fuzz::run_fuzz(fuzz_options, out, err);
    return exit_status(run_boards(options, hooks, out, err));
  } catch (const std::exception& e) {
    fmt::print(err, "linksim: internal error: {}\n", e.what());
  } catch (...) {
    fmt::print(err, "linksim: internal error: an exception of unknown type\n");
  }
  return exit_status(ExitCode::InternalError);
}

}  // namespace sim::app
