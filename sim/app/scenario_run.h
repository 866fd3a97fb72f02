#pragma once
// `linksim scenario FILE.toml`: a set-up kept in a file (sim/scenario/scenario.h) run as
// linksim run would run it: the scenario becomes run options and a node set-up, and the
// same run (run.h) boots the boards, prints the lines and the summary. Each node's
// `expect` and `fail_on` become linksim run's --expect and --fail-on, with the same
// verdict and exit codes, except that a scenario runs its whole length (its fail texts
// are watched to the end).
#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>

#include "sim/app/linksim.h"
#include "sim/app/nodes.h"
#include "sim/app/run_options.h"
#include "sim/cli/exit_codes.h"
#include "sim/scenario/scenario.h"

namespace sim::app {

struct ScenarioOptions {
  std::string file;
  RunOptions run;  // every option of linksim run but the boards: outputs, and overrides of the file
};

void add_scenario_options(CLI::App& cmd, ScenarioOptions& o);

// The scenario as linksim run's options (length, seed, the command line's outputs) and
// the nodes and links it sets up.
RunOptions run_options_for(const scenario::Scenario& s, RunOptions base);
Setup setup_for(const scenario::Scenario& s, const RunOptions& run = {});

// A bad file is a usage error (one line naming the file, line and key).
ExitCode run_scenario(const ScenarioOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err);

}  // namespace sim::app
