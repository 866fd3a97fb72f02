#pragma once
// linksim's text output: lines stamped with simulated time and node, printed in time
// order once every board has passed that time.
#include <cstdint>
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

// Collects what happens during a quantum and prints it in time order once every board
// has passed that time. Lines of one time come in the order of their sources (the
// boards, as given to set_sources), then in the order each source made them: boards run
// in turn, and the output must not depend on which ran first.
class TextReport {
 public:
  explicit TextReport(std::ostream& out) : out_(out) {}
  // The boards in their order; the node column holds the longest name and a space.
  void set_sources(std::vector<std::string> boards);
  void add(Time at, std::string_view node, std::string text) { add(at, node, node, std::move(text)); }
  // A line in `column` ("air") that the board `source` made.
  void add(Time at, std::string_view source, std::string_view column, std::string text) {
    pending_.push_back({at, rank(source), seq_++, std::string(column), std::move(text)});
  }
  void flush();

 private:
  struct Entry {
    Time at;
    std::size_t rank;
    std::uint64_t seq;
    std::string node;
    std::string text;
  };
  std::size_t rank(std::string_view source) const;
  std::ostream& out_;
  std::vector<std::string> sources_;
  std::size_t width_ = 4;
  std::vector<Entry> pending_;
  std::uint64_t seq_ = 0;
};

}  // namespace sim::app
