// The run's verdict (see verdict.h).
#include "sim/app/verdict.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

#include "sim/app/text_report.h"

namespace sim::app {

ExitCode decide_verdict(ExitCode ended, const ConsoleChecks& checks, bool frames_beyond_bound,
                        const std::vector<std::string>& findings, bool strict) {
  // A fault outranks the checks: a run that met every expectation and then faulted still returns
  // FirmwareFault.
  if (ended != ExitCode::Success) return ended;
  // Fail text comes before expectations, so a run with both a fail text seen and an expectation
  // missed returns FailTextSeen.
  if (checks.fail_seen()) return ExitCode::FailTextSeen;
  if (!checks.all_met() || frames_beyond_bound) return ExitCode::ExpectationNotMet;
  // Findings alone change the verdict only under strict; otherwise the run still succeeds.
  if (strict && !findings.empty()) return ExitCode::StrictFinding;
  return ExitCode::Success;
}

void print_checks(std::ostream& out, const std::vector<ConsoleChecks::Entry>& expect,
                  const std::vector<ConsoleChecks::Entry>& fail_on) {
  // An entry's `at` holds the time its text was seen and is empty otherwise, so the count and the
  // lines below rest on the same test.
  const auto met = std::count_if(expect.begin(), expect.end(), [](const auto& e) { return e.at.has_value(); });
  if (!expect.empty()) fmt::print(out, "  expectations met: {} of {}\n", met, expect.size());
  for (const auto& e : expect) {
    if (e.at)
      fmt::print(out, "    {} \"{}\" met at {:.6f} s\n", e.what.node, e.what.spelled, to_seconds(*e.at));
    else
      fmt::print(out, "    {} \"{}\" NOT MET\n", e.what.node, e.what.spelled);
  }
  for (const auto& f : fail_on) {
    if (f.at)
      fmt::print(out, "  fail text {} \"{}\" SEEN at {:.6f} s\n", f.what.node, f.what.spelled, to_seconds(*f.at));
    else
      fmt::print(out, "  fail text {} \"{}\" not seen\n", f.what.node, f.what.spelled);
  }
}

void print_verdict(std::ostream& out, ExitCode verdict) {
  fmt::print(out, "verdict: {} (exit {})\n", exit_code_meaning(verdict), exit_status(verdict));
}

}  // namespace sim::app
