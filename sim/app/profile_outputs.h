#pragma once
// --profile and --coverage for a run: a recorder on every board's core while the run goes
// (sim/profile/recorder.h), and at its end the files and the summary's lines. Without either
// option nothing is attached and the cores run their plain hook.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/app/run_options.h"
#include "sim/app/run_record.h"
#include "sim/profile/recorder.h"

namespace sim {
class Board;
}

namespace sim::app {

class ProfileOutputs {
 public:
  ProfileOutputs(const RunOptions& o, const std::vector<Board*>& boards);
  bool active() const { return !recorders_.empty(); }
  // Each board's top functions (with --profile) and the files, for the summary's readers.
  void fill(RunSummary& summary) const;
  // Writes the files ("-": to std_out); throws std::runtime_error (one line) when one
  // cannot be written.
  void write(std::ostream& std_out) const;

 private:
  std::string profile_, coverage_;
  std::vector<Board*> boards_;
  std::vector<std::unique_ptr<profile::Recorder>> recorders_;
};

}  // namespace sim::app
