#pragma once
// linksim's text output: a reader of the run's record (run_record.h) that prints each
// record as a line stamped with its simulated time and column, in the record's order,
// and the summary and the verdict at its end. `linksim run` and `linksim report` print
// through it alike, so a report of an events file is the run's own text.
//
// What it shows of each record: a console line (marked when the run or the 512-byte cut
// ended it), an expectation met or fail text seen, a configuration, an SPI transaction
// (with --spi-log), a frame or collision on the air, and each report of a board's
// diagnostics channel, the first kShownRepeats of one model and kind on one board only
// (the rest are counted for the summary: a firmware that cannot keep the data clock's
// pace is late on every bit; a fault is always shown).
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/app/run_record.h"
#include "sim/app/summary.h"
#include "sim/cli/printable.h"
#include "sim/core/time.h"

namespace sim::app {

// "[   1.234567 s]"
std::string stamp(Time t);
// 3456789 as "3,456,789"
std::string grouped(std::uint64_t n);

class TextReport final : public RecordReader {
 public:
  static constexpr std::uint64_t kShownRepeats = 5;

  explicit TextReport(std::ostream& out) : out_(out) {}
  // The wall time the run took, for the summary's first line; a report of an events
  // file has none (the record holds no wall clock: a run writes the same file each time).
  void set_wall(const WallFigures& wall) { wall_ = wall; }

  void begin(const RunStart& start) override;
  void read(const Record& record) override;
  void end(const RunSummary& summary) override;

  std::size_t repeat_counters() const { return repeats_.size(); }

 private:
  struct Repeats {
    std::uint64_t count = 0;
    Severity severity = Severity::Warning;
  };
  std::optional<std::string> line_of(const Record& record);
  void print(Time at, std::string_view column, const std::string& text);
  void print_repeats() const;

  std::ostream& out_;
  bool quiet_ = false;
  bool spi_log_ = false;
  std::size_t width_ = 4;
  std::optional<WallFigures> wall_;
  // Per board, model and kind.
  std::map<std::tuple<std::string, std::string, std::string>, Repeats> repeats_;
};

}  // namespace sim::app
