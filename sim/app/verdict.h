#pragma once
// A run's verdict: one exit code from how the run ended, the console checks and, with
// `--strict`, the summary's findings. The first that applies wins: a firmware fault, a
// fail text seen, an expectation not met, a finding under --strict; else success.
#include <iosfwd>
#include <string>
#include <vector>

#include "sim/app/expectations.h"
#include "sim/cli/exit_codes.h"

namespace sim::app {

// `ended` is how the run itself ended: Success or FirmwareFault.
// `frames_beyond_bound`: a node heard more than its frames_at_most (an expectation too).
ExitCode decide_verdict(ExitCode ended, const ConsoleChecks& checks, bool frames_beyond_bound,
                        const std::vector<std::string>& findings, bool strict);

// The checks' lines of the summary: each expectation met (when) or not, each fail text
// seen (when). Nothing when no check was asked for.
void print_checks(std::ostream& out, const std::vector<ConsoleChecks::Entry>& expectations,
                  const std::vector<ConsoleChecks::Entry>& fail_on);

// "verdict: expectation not met (exit 3)"
void print_verdict(std::ostream& out, ExitCode verdict);

}  // namespace sim::app
