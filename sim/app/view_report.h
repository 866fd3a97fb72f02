#pragma once
// `linksim report EVENTS --trace FILE --map FILE --html FILE`: the views of a recorded
// run, drawn from its events file by the same readers the run itself feeds (sim/view),
// so they are what the run would have written. Exits with the run's exit code.
#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>

#include "sim/app/exit_codes.h"

namespace sim::app {

struct ViewReportOptions {
  std::string events;
  std::string trace, map, html;
};

void add_view_report_options(CLI::App& cmd, ViewReportOptions& o);
// One line on `err` and Usage for a file that is not an events file, or no view asked for.
ExitCode run_view_report(const ViewReportOptions& o, std::ostream& out, std::ostream& err);

}  // namespace sim::app
