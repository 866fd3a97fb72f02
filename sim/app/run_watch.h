#pragma once
// What watches a run besides the text report, each asked for by an option: the console
// checks (--expect, --fail-on), the events file (--events), the consoles on ptys
// (--pty) and the pacing (--realtime). The run loop calls it at a few points: a board
// built, a frame decoded, a step done, a fault, the end.
#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/app/events.h"
#include "sim/app/exit_codes.h"
#include "sim/app/expectations.h"
#include "sim/app/pacing.h"
#include "sim/app/pty.h"
#include "sim/app/run_options.h"
#include "sim/app/summary.h"
#include "sim/app/text_report.h"

namespace sim::app {

// A set-up the user got wrong: one line, exit code Usage, before the first instruction.
class RunSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output that failed during the run (the events file on a full disk): one line, exit
// code OutputFailed.
class RunOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RunWatch {
 public:
  // Checks that every node named is a board, creates the events file (on `std_out` for
  // "-") and opens the ptys; throws RunSetupError. Expectations met and fail texts seen go
  // to `report` as lines.
  RunWatch(const RunOptions& o, const std::vector<BoardInfo>& boards, TextReport& report, std::ostream& std_out);

  // The pty paths, one line each, for the user to point a terminal at.
  void announce(std::ostream& out) const;
  void watch(Board& board);
  void frame(std::string_view transmitter, const air::Frame& frame);
  void collision(Time start, std::string_view receiver, const std::vector<std::string>& transmitters,
                 std::string_view heard, std::string_view text);
  // After each step: the events before `settled` written (no board can still stamp
  // one earlier), pty output delivered, the wall clock caught up with. True when the run
  // may stop: every expectation met, or a fail text seen.
  bool after_quantum(Time t, Time settled);
  // Wall time during which a debugger held the run: the pacing leaves it out.
  void held(std::chrono::steady_clock::duration d) {
    if (pacer_) pacer_->discount(d);
  }
  void fault(std::string_view board, Time at, std::string_view message);
  // The checks' and the ptys' lines of the summary; returns the verdict from how the run
  // `ended` (verdict.h).
  ExitCode verdict(ExitCode ended, const std::vector<std::string>& findings, std::ostream& out);
  // The events file's summary with `code`, the code the process returns; closes the file.
  // Throws RunOutputError when the events file could not be written.
  void record(ExitCode code, Time end, const RunFigures& figures, const std::vector<std::string>& findings);

 private:
  ExitCode ended_ = ExitCode::Success;
  bool strict_;
  ConsoleChecks checks_;
  std::unique_ptr<EventLog> events_;
  std::vector<std::string> pty_nodes_;
  std::vector<std::unique_ptr<PtyConsole>> ptys_;
  std::optional<Pacer> pacer_;
};

}  // namespace sim::app
