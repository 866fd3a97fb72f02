// `linksim report` (see report.h).
#include "sim/app/report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <vector>

#include "sim/app/events.h"
#include "sim/app/text_report.h"
#include "sim/cli/command_line.h"
#include "sim/view/air_map.h"
#include "sim/view/page.h"
#include "sim/view/replay.h"
#include "sim/view/trace.h"

namespace sim::app {
namespace {

// The text of the run, from its events decoded back into records. It prints once the
// replay has seen the whole file, so a file that is not one is refused before a line.
class TextOfEvents final : public view::EventReader {
 public:
  TextOfEvents(std::ostream& out, std::string name) : text_(out), name_(std::move(name)) {}
  // Copies every event, so memory grows with the length of the file until finish() prints.
  void event(const view::Json& e) override { events_.push_back(e); }
  void finish() override {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      try {
        // Position alone decides an event's part: of four events, the first begins the report, the
        // next two are read as records and the last ends it with the summary.
        if (i == 0)
          text_.begin(run_start_of(events_[i]));
        else if (i + 1 == events_.size())
          text_.end(summary_of(events_[i]));
        else
          text_.read(record_of(events_[i]));
      } catch (const EventsError& e) {
        throw view::ReplayError(fmt::format("{}:{}: {}", name_, i + 1, e.what()));
      }
    }
  }

 private:
  TextReport text_;
  std::string name_;
  std::vector<view::Json> events_;
};

}  // namespace

void add_report_options(CLI::App& cmd, ReportOptions& o) {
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

ExitCode run_report(const ReportOptions& o, std::ostream& out, std::ostream& err) {
  auto refuse = [&err](const std::string& why) {
    fmt::print(err, "linksim report: error: {}\n", why);
    return ExitCode::Usage;
  };
  std::ifstream in(o.events, std::ios::binary);
  if (!in) return refuse(fmt::format("cannot read the events file {}", o.events));
  cli::Files files;
  files.input("the events file", o.events);
  files.output("--trace", o.trace);
  files.output("--map", o.map);
  files.output("--html", o.html);
  // Checked before any view is constructed, so a refused combination of paths leaves the output
  // files untouched.
  if (auto why = files.check()) return refuse(*why);
  try {
    // A view on standard output takes it; the text goes to stderr then, as in a run.
    TextOfEvents text(files.stdout_taken() ? err : out, o.events);
    std::vector<std::unique_ptr<view::EventReader>> views;
    if (!o.trace.empty()) views.push_back(std::make_unique<view::TraceWriter>(o.trace, out));
    if (!o.map.empty()) views.push_back(std::make_unique<view::MapWriter>(o.map, out));
    if (!o.html.empty()) views.push_back(std::make_unique<view::PageWriter>(o.html, out, o.events));
    // The replay borrows plain pointers; `text` and `views` own the readers and outlive the call.
    // The text reader stands first in the list.
    std::vector<view::EventReader*> each{&text};
    for (auto& v : views) each.push_back(v.get());
    // The replay's result becomes the exit status unchanged, so it must be a value of the ExitCode
    // table.
    return static_cast<ExitCode>(view::replay_events(in, o.events, each));
  } catch (const view::ReplayError& e) {
    return refuse(e.what());
  } catch (const view::OutputError& e) {
    // Kept apart from refuse(): the events file may be fine and only the writing failed, which
    // scripts can tell by OutputFailed instead of Usage.
    fmt::print(err, "linksim report: error: {}\n", e.what());
    return ExitCode::OutputFailed;
  }
}

}  // namespace sim::app
