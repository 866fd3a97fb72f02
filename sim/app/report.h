#pragma once
// `linksim report FILE.jsonl [--trace FILE] [--map FILE] [--html FILE]`: a recorded run
// from its events file. The file is the run's record (run_record.h, events.h) and the
// text output is one of its readers, so the report prints exactly the text the run
// printed, summary and verdict included (the wall time aside: the record holds none),
// and exits with the run's code; the views (sim/view) are drawn by the same readers the
// run itself feeds, so they are what the run would have written.
#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>

#include "sim/cli/exit_codes.h"

namespace sim::app {

struct ReportOptions {
  std::string events;
  std::string trace, map, html;
};

void add_report_options(CLI::App& cmd, ReportOptions& o);
// One line on `err` and Usage for a file that is not an events file of this linksim.
ExitCode run_report(const ReportOptions& o, std::ostream& out, std::ostream& err);

}  // namespace sim::app
