// The run's watchers besides the text report (see run_watch.h).
#include "sim/app/run_watch.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

#include "sim/app/verdict.h"
#include "sim/board/board.h"
#include "sim/view/air_map.h"
#include "sim/view/page.h"
#include "sim/view/trace.h"

namespace sim::app {
namespace {

std::vector<ConsoleText> parse_all(const std::vector<std::string>& args) {
  std::vector<ConsoleText> texts;
  for (const auto& a : args) texts.push_back(parse_console_text(a));
  return texts;
}

std::vector<std::string> names_of(const std::vector<BoardInfo>& boards) {
  std::vector<std::string> names;
  for (const auto& b : boards) names.push_back(b.name);
  return names;
}

ConsoleChecks checks_of(const RunOptions& o, const std::vector<BoardInfo>& boards) {
  try {
    ConsoleChecks checks(parse_all(o.expect), parse_all(o.fail_on));
    checks.check_nodes(names_of(boards));
    return checks;
  } catch (const std::invalid_argument& e) {
    throw RunSetupError(e.what());
  }
}

std::string_view how_it_ended(ExitCode ended, const ConsoleChecks& checks) {
  if (ended == ExitCode::FirmwareFault) return "fault";
  if (ended == ExitCode::Interrupted) return "sigint";
  if (ended == ExitCode::Terminated) return "sigterm";
  if (checks.fail_seen()) return "fail-text";
  if (checks.has_expectations() && checks.all_met()) return "expectations-met";
  return "time";
}

}  // namespace

RunWatch::RunWatch(const RunOptions& o, const std::vector<BoardInfo>& boards, TextReport& report,
                   std::ostream& std_out)
    : strict_(o.strict), checks_(checks_of(o, boards)), pty_nodes_(o.pty) {
  const auto names = names_of(boards);
  for (const auto& node : pty_nodes_) {
    if (std::find(names.begin(), names.end(), node) == names.end())
      throw RunSetupError(fmt::format("--pty names no board '{}' (the boards are {})", node, fmt::join(names, ", ")));
    if (std::count(pty_nodes_.begin(), pty_nodes_.end(), node) > 1)
      throw RunSetupError(fmt::format("--pty names board '{}' twice", node));
  }
  // Created before the first instruction runs, so a bad path costs no run. Each file
  // is a reader of the one stream of events.
  try {
    std::vector<std::unique_ptr<view::EventReader>> readers;
    if (!o.events.empty()) readers.push_back(events_file(o.events, std_out));
    if (!o.trace.empty()) readers.push_back(std::make_unique<view::TraceWriter>(o.trace, std_out));
    if (!o.map.empty()) readers.push_back(std::make_unique<view::MapWriter>(o.map, std_out));
    if (!o.html.empty())
      readers.push_back(std::make_unique<view::PageWriter>(o.html, std_out, o.title.empty() ? o.command : o.title));
    if (!readers.empty()) events_ = std::make_unique<EventLog>(std::move(readers), boards, o.seconds, o.ber, o.seed);
  } catch (const std::runtime_error& e) {  // EventsError, view::OutputError
    throw RunSetupError(e.what());
  }
  checks_.on_check([this, &report](ConsoleChecks::Kind kind, const ConsoleChecks::Entry& e) {
    const bool met = kind == ConsoleChecks::Kind::ExpectationMet;
    report.add(*e.at, e.what.node, LineKind::Check, fmt::format("{} \"{}\"", met ? "= expectation met:" : "! fail text seen:", e.what.spelled));
    if (events_) events_->check(kind, e);
  });
  if (o.realtime) pacer_.emplace();
}

void RunWatch::announce(std::ostream& out) const {
  for (const auto& p : ptys_) fmt::print(out, "linksim: {} console on {}\n", p->figures().node, p->path());
  out.flush();
}

void RunWatch::watch(Board& board) {
  checks_.watch(board);
  if (events_) events_->watch(board);
  if (std::find(pty_nodes_.begin(), pty_nodes_.end(), board.name()) != pty_nodes_.end()) {
    try {
      ptys_.push_back(std::make_unique<PtyConsole>(board));
    } catch (const PtyError& e) {
      throw RunSetupError(e.what());
    }
  }
}

void RunWatch::frame(std::string_view transmitter, const air::Frame& frame) {
  if (events_) events_->frame(transmitter, frame);
}

void RunWatch::collision(Time start, std::string_view receiver, const std::vector<std::string>& transmitters,
                         std::string_view heard, std::string_view text) {
  if (events_) events_->collision(start, receiver, transmitters, heard, text);
}

bool RunWatch::after_quantum(Time t, Time settled) {
  if (events_) events_->flush(settled);
  for (auto& p : ptys_) p->flush();
  if (pacer_) pacer_->pace(t);
  return checks_.fail_seen() || (checks_.has_expectations() && checks_.all_met());
}

void RunWatch::fault(std::string_view board, Time at, std::string_view message) {
  if (events_) events_->fault(board, at, message);
}

ExitCode RunWatch::verdict(ExitCode ended, const std::vector<std::string>& findings, std::ostream& out) {
  for (auto& p : ptys_) {
    p->flush();
    const PtyFigures f = p->figures();
    fmt::print(out, "  {:<4} console on {}: {} bytes written, {} dropped\n", f.node, f.path, f.written, f.dropped);
  }
  print_checks(out, checks_);
  ended_ = ended;
  return decide_verdict(ended, checks_, findings, strict_);
}

void RunWatch::record(ExitCode code, Time end, const RunFigures& figures, const std::vector<std::string>& findings) {
  if (!events_) return;
  std::vector<PtyFigures> ptys;
  for (const auto& p : ptys_) ptys.push_back(p->figures());
  try {
    events_->finish(end, figures, findings, checks_, code, how_it_ended(ended_, checks_), ptys);
  } catch (const EventsError& e) {
    throw RunOutputError(e.what());
  }
}

}  // namespace sim::app
