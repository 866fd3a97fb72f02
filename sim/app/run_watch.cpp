// The run's watchers besides the text report (see run_watch.h).
#include "sim/app/run_watch.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

#include "sim/app/verdict.h"
#include "sim/board/board.h"

namespace sim::app {
namespace {

// Called inside the try of checks_of(), so a std::invalid_argument from a malformed text becomes a
// RunSetupError.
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

// Runs in RunWatch's initializer list, so a bad text or an unknown node stops the construction
// before anything is watched.
ConsoleChecks checks_of(const RunOptions& o, const std::vector<BoardInfo>& boards) {
  try {
    ConsoleChecks checks(parse_all(o.expect), parse_all(o.fail_on));
    checks.check_nodes(names_of(boards));
    return checks;
  } catch (const std::invalid_argument& e) {
    throw RunSetupError(e.what());
  }
}

// The order of the tests is the precedence: a fault or a signal hides what the checks saw, and a
// fail text outweighs met expectations. has_expectations() keeps a run that expects nothing from
// being labelled as having met everything.
std::string_view how_it_ended(ExitCode ended, const ConsoleChecks& checks) {
  if (ended == ExitCode::FirmwareFault) return "fault";
  if (ended == ExitCode::Interrupted) return "sigint";
  if (ended == ExitCode::Terminated) return "sigterm";
  if (checks.fail_seen()) return "fail-text";
  if (checks.has_expectations() && checks.all_met()) return "expectations-met";
  return "time";
}

}  // namespace

// Only the --pty names are checked here; each pty is opened by watch(), once its board exists.
RunWatch::RunWatch(const RunOptions& o, const std::vector<BoardInfo>& boards, RunRecord& record)
    : strict_(o.strict), checks_(checks_of(o, boards)), pty_nodes_(o.pty) {
  const auto names = names_of(boards);
  for (const auto& node : pty_nodes_) {
    if (std::find(names.begin(), names.end(), node) == names.end())
      throw RunSetupError(fmt::format("--pty names no board '{}' (the boards are {})", node, fmt::join(names, ", ")));
    // watch() opens one pty per board however often it is named, so a repeated name is refused
    // instead of being dropped silently.
    if (std::count(pty_nodes_.begin(), pty_nodes_.end(), node) > 1)
      throw RunSetupError(fmt::format("--pty names board '{}' twice", node));
  }
  // The callback keeps a reference to `record`, which must therefore outlive the checks. It
  // dereferences e.at, so a check has to carry its time before it is reported.
  checks_.on_check([&record](ConsoleChecks::Kind kind, const ConsoleChecks::Entry& e) {
    record.add({*e.at, e.what.node, CheckSeen{kind == ConsoleChecks::Kind::ExpectationMet, e.what.text, e.what.spelled}});
  });
  if (o.realtime) pacer_.emplace();
}

// Lists the ptys opened so far, so it has to come after watch() has been called for the boards.
void RunWatch::announce(std::ostream& out) const {
  for (const auto& p : ptys_) fmt::print(out, "linksim: {} console on {}\n", p->figures().node, p->path());
  out.flush();
}

// Every board feeds the console checks, but only one named by --pty gets a pty. The order of these
// calls is the order of the ptys in announce() and in the summary.
void RunWatch::watch(Board& board) {
  checks_.watch(board);
  if (std::find(pty_nodes_.begin(), pty_nodes_.end(), board.name()) != pty_nodes_.end()) {
    try {
      ptys_.push_back(std::make_unique<PtyConsole>(board));
    } catch (const PtyError& e) {
      throw RunSetupError(e.what());
    }
  }
}

// Pty output is delivered before the pacing, so that it does not sit through a wait for the wall
// clock. The result takes no account of RunOptions::stop_when_met; weighing that is left to the
// caller.
bool RunWatch::after_quantum(Time t) {
  for (auto& p : ptys_) p->flush();
  if (pacer_) pacer_->pace(t);
  return checks_.fail_seen() || (checks_.has_expectations() && checks_.all_met());
}

ExitCode RunWatch::verdict(ExitCode ended, const RunFigures& figures, const std::vector<std::string>& findings) const {
  return decide_verdict(ended, checks_, frames_beyond_bound(figures), findings, strict_);
}

// Flushing each pty first lets its figures include the last output. The ptys are appended, so a
// summary should be filled only once.
void RunWatch::fill(RunSummary& summary, ExitCode ended) {
  summary.ended = how_it_ended(ended, checks_);
  summary.expectations = checks_.expectations();
  summary.fail_on = checks_.fail_on();
  for (auto& p : ptys_) {
    p->flush();
    summary.ptys.push_back(p->figures());
  }
}

}  // namespace sim::app
