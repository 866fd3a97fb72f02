#pragma once
// linksim's text output: lines stamped with simulated time and node, printed in time
// order. A line is often made well after the time it is stamped with (a console line at
// its first byte, seen whole at its line feed; a frame at its first preamble bit, seen
// whole at its terminator; an SPI transaction at CS falling, seen whole at CS rising),
// so lines are held until every source has passed their time: the run flushes only
// what is older than the earliest time any board may still report.
//
// Lines at the same simulated time come out in a fixed order: by the column (the board,
// or "air"), then by kind, then by the board that made them, then in the order that
// board made them. So the output does not depend on the order the boards are stepped in.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/time.h"

namespace sim::app {

// Bytes as text: printable ASCII as is, anything else (and the backslash) as \xNN.
std::string printable(std::string_view bytes);
// "[   1.234567 s]"
std::string stamp(Time t);
// 3456789 as "3,456,789"
std::string grouped(std::uint64_t n);

// What a line is; its place among lines of the same time and column.
enum class LineKind : std::uint8_t { Console, Check, Config, Spi, Frame, Diagnostic };

class TextReport {
 public:
  explicit TextReport(std::ostream& out) : out_(out) {}
  // The boards' names: the node column holds the longest and a space ("tx", "rx0": 4).
  void set_columns(const std::vector<std::string>& boards);

  // A line shown in `column`, made by board `source` (the column too, unless a line of
  // the air: "air", made by the transmitter's board).
  void add(Time at, std::string_view column, LineKind kind, std::string text, std::string_view source = {});
  // Prints, in order, every line stamped before `before`; returns how many.
  std::size_t flush(Time before);
  std::size_t flush_all() { return flush(kNever); }
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Entry {
    Time at;
    std::string column;
    LineKind kind;
    std::string source;
    std::uint64_t seq;  // order within its source
    std::string text;
  };
  std::ostream& out_;
  std::size_t width_ = 4;
  std::vector<Entry> pending_;
  std::map<std::string, std::uint64_t, std::less<>> made_;  // lines made per source
};

}  // namespace sim::app
