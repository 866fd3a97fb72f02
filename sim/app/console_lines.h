#pragma once
// One board's console cut into lines, and what its receiver role reported on it.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sim/core/time.h"
#include "sim/firmware/this_firmware.h"

namespace sim::app {

using firmware::kCountPrefix;
using firmware::kReceivedPrefix;

// The payloads the transmitters put on the air: the latest kMaxKept different ones (a
// firmware that sends one frame over and over holds one), so a report can be matched
// against what was sent without keeping every frame of the run. The transmitters' frames
// come in, and the receivers' reports ask, from the boards' threads while they run at
// once: a lock keeps the two apart (a few calls per frame).
class SentPayloads {
 public:
  static constexpr std::size_t kMaxKept = 256;
  void add(std::string payload);
  bool contains(std::string_view payload) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> order_;  // oldest first, for forgetting
  std::set<std::string, std::less<>> set_;
};

// How a line came to an end.
enum class LineEnd : std::uint8_t {
  LineFeed,      // its own line feed
  Cut,           // it reached ConsoleLines::kMaxLine bytes: the rest follows as a line of its own
  Unterminated,  // the run ended (or faulted) before its line feed
};

// A console line as the report shows it: printable bytes, then a marker if it did not
// end with its line feed.
std::string shown(std::string_view line, LineEnd end);

// Cuts a console into lines and follows the receiver's reports on it. The firmware
// prints the received bytes unchanged, line feeds included, so a report's text runs from
// "The received data:" up to the count line, however many lines that takes.
class ConsoleLines {
 public:
  // A line longer than this is cut: lines are held until the console has passed their
  // time, and a firmware that never sends a line feed must not hold the output forever.
  static constexpr std::size_t kMaxLine = 512;
  // A report's text longer than this cannot be a payload that was sent (frames hold at
  // most 256 bytes); it is counted as a report that matches nothing.
  static constexpr std::size_t kMaxReportText = 1024;

  // `sink` gets each line with the time of its first byte.
  using Sink = std::function<void(Time start, std::string_view line, LineEnd end)>;
  ConsoleLines(const SentPayloads& sent, Sink sink) : sent_(sent), sink_(std::move(sink)) {}

  void byte(std::uint8_t b, Time at);
  // The run is over: a line without its line feed yet goes out, marked.
  void finish();

  // Since when the line in progress has been held (nullopt: none is).
  std::optional<Time> open_since() const {
    return line_.empty() ? std::nullopt : std::optional<Time>(line_start_);
  }
  std::uint64_t reports() const { return reports_; }  // count lines seen
  std::uint64_t matched() const { return matched_; }  // reports whose text a transmitter sent
  std::size_t held_bytes() const { return line_.size() + (report_ ? report_->size() : 0); }

 private:
  void end_line(LineEnd end);
  void follow_report();
  const SentPayloads& sent_;
  Sink sink_;
  std::string line_;
  Time line_start_ = 0;
  bool continued_ = false;             // line_ goes on from a cut line
  std::optional<std::string> report_;  // the text of a report whose count line has not come
  bool report_too_long_ = false;
  std::uint64_t reports_ = 0;
  std::uint64_t matched_ = 0;
};

}  // namespace sim::app
