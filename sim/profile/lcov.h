#pragma once
// Line and branch coverage of source files, from what ran of an image (coverage_counts.h)
// through its line table (source_lines.h), written as an lcov tracefile (what genhtml and
// `lcov -a` read). A line's count is the most any of its instructions ran (a line runs
// when its code does; its other instructions are the branches' business). A branch is one
// conditional instruction: block n of its line (in address order), branch 0 the way its
// condition passed, branch 1 the way it failed, "-" when the instruction never ran. A
// function's count is how often its first instruction ran.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/profile/coverage_counts.h"
#include "sim/profile/source_lines.h"

namespace sim {
class Image;
}

namespace sim::profile {

struct FileCoverage {
  std::map<std::uint32_t, std::uint64_t> lines;
  struct Function {
    std::uint32_t line;
    std::uint64_t calls;
  };
  std::map<std::string, Function> functions;
  using BranchKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // line, block, branch
  std::map<BranchKey, std::optional<std::uint64_t>> branches;
};
using LineCoverage = std::map<std::string, FileCoverage>;  // by source path

LineCoverage line_coverage(const SourceLines& source, const ExecutionCounts& counts);
// Adds `from` (of another image, or another run) into `into`, as `lcov -a` does.
void merge(LineCoverage& into, const LineCoverage& from);
void write_lcov(std::ostream& out, const LineCoverage& coverage);

// The counts of a run's boards by image: boards of one image add up.
class ImageCoverage {
 public:
  void add(const Image& image, const ExecutionCounts& counts);
  LineCoverage lines() const;  // throws CoverageError for an image without a line table

 private:
  std::map<std::string, std::pair<std::string, ExecutionCounts>> by_image_;  // identity: path, counts
};

}  // namespace sim::profile
