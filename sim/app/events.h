#pragma once
// `--events FILE`: every event of a run as one JSON object per line, each with its
// simulated time and board; the schema is the README's table (EventLog::kSchema counts
// its versions: a field is never renamed or given another meaning without a new one).
// The first line is a "run" event, the last the "summary".
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/app/exit_codes.h"
#include "sim/app/expectations.h"
#include "sim/app/summary.h"
#include "sim/core/time.h"

namespace sim {
class Board;
namespace air {
struct Frame;
}
}  // namespace sim

namespace sim::app {

struct PtyFigures;

class EventsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BoardInfo {
  std::string name;
  std::string role;  // as --tx or --rx gave it; empty for a node whose firmware will show it
  std::string image;
};

class EventLog {
 public:
  static constexpr int kSchema = 2;

  // Creates `path` ("-": writes to `std_out`) and writes the "run" event through to it,
  // so a file that takes no bytes (/dev/full, /proc/version) is refused before the run;
  // throws EventsError naming the path.
  EventLog(const std::string& path, std::ostream& std_out, const std::vector<BoardInfo>& boards, double seconds,
           double ber, std::uint64_t seed);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Console lines, transceiver configurations, SPI transactions and every report of the
  // board's diagnostics channel.
  void watch(Board& board);
  void frame(std::string_view transmitter, const air::Frame& frame);
  // Carriers found overlapping at `receiver` from `start` on: `heard` is the one
  // captured, empty when the bits were corrupted; `text` the line the text output gives.
  void collision(Time start, std::string_view receiver, const std::vector<std::string>& transmitters,
                 std::string_view heard, std::string_view text);
  void check(ConsoleChecks::Kind kind, const ConsoleChecks::Entry& entry);
  void fault(std::string_view board, Time at, std::string_view message);

  // Writes, in time order, what happened before `before`: the run passes the earliest
  // time any board may still stamp an event with (a console line is stamped at its first
  // byte, an SPI transaction at CS falling), so the file is in time order across quanta.
  // Events of the same time go by board, then in the order that board made them, so the
  // file does not depend on the order the boards are stepped in.
  void flush(Time before = kNever);
  // Console text not ended by a line feed, the "summary" event; then closes the file.
  // Throws EventsError when the file could not be written.
  void finish(Time end, const RunFigures& figures, const std::vector<std::string>& findings,
              const ConsoleChecks& checks, ExitCode verdict, std::string_view ended,
              const std::vector<PtyFigures>& ptys);

 private:
  struct Pending {
    Time at;
    std::string board;
    std::uint64_t seq;
    std::string line;
  };
  struct ConsoleLine {
    std::string board;
    std::string text;
    Time start = 0;
  };
  void add(Time at, std::string_view board, std::string line);

  std::string path_;
  std::ofstream file_;
  std::ostream* out_;
  std::vector<Pending> pending_;
  std::uint64_t seq_ = 0;
  std::vector<std::unique_ptr<ConsoleLine>> lines_;  // one per watched board, at stable addresses
};

}  // namespace sim::app
