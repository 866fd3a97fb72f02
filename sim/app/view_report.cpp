// `linksim report EVENTS` with views (see view_report.h).
#include "sim/app/view_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>
#include <memory>
#include <vector>

#include "sim/app/command_line.h"
#include "sim/view/air_map.h"
#include "sim/view/page.h"
#include "sim/view/replay.h"
#include "sim/view/trace.h"

namespace sim::app {

// CLI11 keeps references to the fields of `o` and fills them during parsing, so `o` must outlive
// the parse. A view option not given leaves its string as it was, and run_view_report takes an
// empty one as not asked for.
void add_view_report_options(CLI::App& cmd, ViewReportOptions& o) {
  cmd.add_option("EVENTS", o.events, "The run's events file (written with --events)")
      ->required()
      ->check(cli::kPath)
      ->type_name("");
  cmd.add_option("--trace", o.trace, "Write the run as a timeline for Perfetto's UI or Chromium's trace viewer")
      ->check(cli::kPath)
      ->type_name("FILE.json");
  cmd.add_option("--map", o.map, "Draw the nodes and the margin of each link on the air in this SVG file")
      ->check(cli::kPath)
      ->type_name("FILE.svg");
  cmd.add_option("--html", o.html, "Write one self-contained page of the run")->check(cli::kPath)->type_name("FILE.html");
}

ExitCode run_view_report(const ViewReportOptions& o, std::ostream& out, std::ostream& err) {
  auto refuse = [&err](const std::string& why) {
    fmt::print(err, "linksim report: error: {}\n", why);
    return ExitCode::Usage;
  };
  if (o.trace.empty() && o.map.empty() && o.html.empty()) return refuse("give --trace, --map or --html");
  std::ifstream in(o.events, std::ios::binary);
  if (!in) return refuse(fmt::format("cannot read the events file {}", o.events));
  cli::Files files;
  files.input("the events file", o.events);
  files.output("--trace", o.trace);
  files.output("--map", o.map);
  files.output("--html", o.html);
  // Checked before any writer is made, so a refused set of paths never reaches one.
  if (auto why = files.check()) return refuse(*why);
  try {
    std::vector<std::unique_ptr<view::EventReader>> readers;
    if (!o.trace.empty()) readers.push_back(std::make_unique<view::TraceWriter>(o.trace, out));
    if (!o.map.empty()) readers.push_back(std::make_unique<view::MapWriter>(o.map, out));
    if (!o.html.empty()) readers.push_back(std::make_unique<view::PageWriter>(o.html, out, o.events));
    // Borrowed pointers in the order trace, map, page; `readers` owns the objects and outlives the
    // replay.
    std::vector<view::EventReader*> each;
    for (auto& r : readers) each.push_back(r.get());
    // One call feeds all the views asked for, and the number replay_events returns becomes this
    // command's exit code.
    return static_cast<ExitCode>(view::replay_events(in, o.events, each));
  } catch (const view::ReplayError& e) {
    return refuse(e.what());
  } catch (const view::OutputError& e) {
    // A failed output has its own exit code, while a replay error ends as Usage like the refusals
    // above, so a caller can tell the two apart.
    fmt::print(err, "linksim report: error: {}\n", e.what());
    return ExitCode::OutputFailed;
  }
}

}  // namespace sim::app
