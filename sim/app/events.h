#pragma once
// Every event of a run as one JSON object, each with its simulated time and board, in
// time order, to the readers the run asked for: the events file (`--events FILE`, one
// object per line) and the views of sim/view (trace, map, page). The schema is the
// README's table (EventLog::kSchema counts its versions: a field is never renamed or
// given another meaning without a new one). The first event is "run", the last the
// "summary".
#include <array>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/app/exit_codes.h"
#include "sim/app/expectations.h"
#include "sim/app/summary.h"
#include "sim/core/time.h"
#include "sim/view/event_reader.h"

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
  std::array<double, 3> position{};  // metres on the air
};

// `--events FILE`: the events as JSON lines. Creates `path` ("-": writes to `std_out`);
// the "run" event is written through to it, so a file that takes no bytes (/dev/full,
// /proc/version) is refused before the run. Throws view::OutputError naming the path.
std::unique_ptr<view::EventReader> events_file(const std::string& path, std::ostream& std_out);

class EventLog {
 public:
  static constexpr int kSchema = 3;

  // Gives the readers the "run" event (a reader refusing it throws, before the run).
  EventLog(std::vector<std::unique_ptr<view::EventReader>> readers, const std::vector<BoardInfo>& boards,
           double seconds, double ber, std::uint64_t seed);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Console lines, transceiver configurations and PHY states, SPI transactions,
  // receptions, IRQ handlers and every report of the board's diagnostics channel.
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
  // Console text not ended by a line feed, the "summary" event; then finishes every
  // reader. Throws EventsError when an output could not be written.
  void finish(Time end, const RunFigures& figures, const std::vector<std::string>& findings,
              const ConsoleChecks& checks, ExitCode verdict, std::string_view ended,
              const std::vector<PtyFigures>& ptys);

 private:
  struct Pending {
    Time at;
    std::string board;
    std::uint64_t seq;
    view::Json event;
  };
  struct ConsoleLine {
    std::string board;
    std::string text;
    Time start = 0;
    Time end = 0;  // the end of its last byte so far
  };
  struct OpenIrq {
    Time entered;
    std::uint32_t interrupted;
  };
  void add(Time at, std::string_view board, view::Json event);
  void emit(const view::Json& event);

  std::vector<std::unique_ptr<view::EventReader>> readers_;
  std::vector<Pending> pending_;
  std::uint64_t seq_ = 0;
  std::vector<std::unique_ptr<ConsoleLine>> lines_;  // one per watched board, at stable addresses
  std::vector<std::unique_ptr<std::optional<OpenIrq>>> irqs_;  // likewise
};

}  // namespace sim::app
