// The run's profile and coverage files (see profile_outputs.h).
#include "sim/app/profile_outputs.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>
#include <stdexcept>

#include "sim/board/board.h"
#include "sim/profile/lcov.h"
#include "sim/profile/profile_report.h"

namespace sim::app {
namespace {

// Attaches one recorder to each board's core when a profile or coverage was asked for, then reads
// the recorders back for the summary and the output files. recorders_[i] belongs to boards_[i],
// and fill and write depend on that pairing. The recorders have to be in place before the run and
// read after it.
constexpr std::size_t kTopFunctions = 5;

// The file at `path` (standard output for "-") written by `put`.
template <typename Put>
void write_file(const std::string& path, std::ostream& std_out, Put&& put) {
  if (path == "-") {
    put(std_out);
    std_out.flush();
    return;
  }
  // A failed open skips `put` and reaches the same check. Closing first flushes the buffer, so a
  // disk that fills at the last moment is reported too.
  std::ofstream out(path);
  if (out) put(out);
  out.close();
  if (!out) throw std::runtime_error(fmt::format("{}: cannot write it", path));
}

}  // namespace

ProfileOutputs::ProfileOutputs(const RunOptions& o, const std::vector<Board*>& boards)
    : profile_(o.profile), coverage_(o.coverage), boards_(boards) {
  if (profile_.empty() && coverage_.empty()) return;
  for (Board* b : boards_)
    recorders_.push_back(std::make_unique<profile::Recorder>(
        b->cpu(), b->image(), profile::Recorder::Parts{.profile = !profile_.empty(), .coverage = !coverage_.empty()}));
}

void ProfileOutputs::fill(RunSummary& summary) const {
  summary.profile = profile_;
  summary.coverage = coverage_;
  if (profile_.empty()) return;
  for (std::size_t i = 0; i < boards_.size(); ++i) {
    auto figures = profile::function_figures(*recorders_[i]->calls());
    // Keeps the front of the list, so function_figures must put the costliest first. The total
    // beside it still covers all functions.
    if (figures.size() > kTopFunctions) figures.resize(kTopFunctions);
    summary.profiles.push_back({boards_[i]->name(), profile::total_cycles(*recorders_[i]->calls()), std::move(figures)});
  }
}

void ProfileOutputs::write(std::ostream& std_out) const {
  if (!profile_.empty()) {
    std::vector<profile::BoardProfile> boards;
    for (std::size_t i = 0; i < boards_.size(); ++i) boards.push_back({boards_[i]->name(), recorders_[i]->calls()});
    write_file(profile_, std_out, [&](std::ostream& o) { profile::write_speedscope(o, boards); });
    if (const std::string folded = folded_path(profile_); !folded.empty())
      write_file(folded, std_out, [&](std::ostream& o) { profile::write_folded(o, boards); });
  }
  if (!coverage_.empty()) {
    profile::ImageCoverage all;
    // Coverage of all boards is merged into one report, unlike the profile, which keeps boards
    // apart.
    for (std::size_t i = 0; i < boards_.size(); ++i) all.add(boards_[i]->image(), *recorders_[i]->counts());
    const profile::LineCoverage lines = all.lines();
    write_file(coverage_, std_out, [&](std::ostream& o) { profile::write_lcov(o, lines); });
  }
}

}  // namespace sim::app
