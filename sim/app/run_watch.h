#pragma once
// What watches a run besides its record's readers, each asked for by an option: the
// console checks (--expect, --fail-on), the consoles on ptys (--pty) and the pacing
// (--realtime). The run loop calls it at a few points: a board
// built, a frame decoded, a step done, a fault, the end.
#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/app/expectations.h"
#include "sim/app/pacing.h"
#include "sim/app/pty.h"
#include "sim/app/run_options.h"
#include "sim/app/run_record.h"
#include "sim/app/summary.h"
#include "sim/cli/exit_codes.h"

namespace sim::app {

// A set-up the user got wrong: one line, exit code Usage, before the first instruction.
class RunSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RunWatch {
 public:
  // Checks that every node named is a board and opens the ptys; throws RunSetupError.
  // Expectations met and fail texts seen go into `record`.
  RunWatch(const RunOptions& o, const std::vector<BoardInfo>& boards, RunRecord& record);

  // The pty paths, one line each, for the user to point a terminal at.
  void announce(std::ostream& out) const;
  void watch(Board& board);
  // After each step: pty output delivered, the wall clock caught up with. True when the
  // run may stop: every expectation met, or a fail text seen.
  bool after_quantum(Time t);
  // Wall time during which a debugger held the run: the pacing leaves it out.
  void held(std::chrono::steady_clock::duration d) {
    if (pacer_) pacer_->discount(d);
  }
  // The verdict from how the run `ended` (verdict.h), and what the checks and the ptys
  // give the summary (its exit is the caller's to decide).
  ExitCode verdict(ExitCode ended, const RunFigures& figures, const std::vector<std::string>& findings) const;
  void fill(RunSummary& summary, ExitCode ended);

 private:
  bool strict_;
  ConsoleChecks checks_;
  std::vector<std::string> pty_nodes_;
  std::vector<std::unique_ptr<PtyConsole>> ptys_;
  std::optional<Pacer> pacer_;
};

}  // namespace sim::app
