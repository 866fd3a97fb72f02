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
// has passed that time.
class TextReport {
 public:
  explicit TextReport(std::ostream& out) : out_(out) {}
  void add(Time at, std::string_view node, std::string text) {
    pending_.push_back({at, seq_++, std::string(node), std::move(text)});
  }
  void flush();

 private:
  struct Entry {
    Time at;
    std::uint64_t seq;
    std::string node;
    std::string text;
  };
  std::ostream& out_;
  std::vector<Entry> pending_;
  std::uint64_t seq_ = 0;
};

}  // namespace sim::app
