#pragma once
// The one record of a run. Every fact a run observes (a console line, a transceiver
// configuration, an SPI transaction, a frame on the air, a collision, a report of a
// board's diagnostics channel, an expectation met or a fail text seen, the fault that
// stopped it) is one typed Record with its time and board, in one time-ordered stream;
// the run's start (RunStart) and its summary (RunSummary) open and close it. The text
// output, the events file and `linksim report` are readers of that stream
// (RecordReader): the text of a run and the text `linksim report` prints from its
// events file come from the same records through the same reader.
//
// The order: a record is stamped with the time it is about (a console line: its first
// byte; a frame: its first preamble bit; an SPI transaction: CS falling), which is often
// well before it is complete, so the stream holds records until every source has passed
// their time (RunRecord::flush with the earliest time any board may still stamp one).
// Records of the same time go by column (the board, or "air" for frames and collisions),
// then kind (console, check, configuration, SPI, frame, diagnostic), then the board that
// made them, then the order that board made them, so the stream does not depend on the
// order the boards are stepped in, nor on the threads they run on: every record about a
// board is made while that board runs (a frame by its transmitter, a collision by its
// receiver), so its order among that board's records is the board's own, and add() takes
// a lock for the boards that run at once.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/air/frame_decoder.h"
#include "sim/app/console_lines.h"
#include "sim/app/expectations.h"
#include "sim/app/pty.h"
#include "sim/app/summary.h"
#include "sim/cli/exit_codes.h"
#include "sim/core/diagnostics.h"
#include "sim/core/time.h"
#include "sim/profile/profile_report.h"
#include "sim/radio/transceiver.h"

namespace sim::app {

// ---- the facts ----

struct ConsoleLine {
  std::string bytes;  // the line without its line feed
  LineEnd end = LineEnd::LineFeed;
  Time end_at = 0;    // the end of its last byte on the line
};
struct ConfigApplied {
  std::string text;       // the configuration as the transceiver holds it
  std::string in_force;   // the same with each override beside what the image configured
};
struct CheckSeen {
  bool expectation = true;  // an --expect met; else a --fail-on text seen
  std::string text;         // the bytes
  std::string spelled;      // as given
};
struct CollisionSeen {
  std::vector<std::string> transmitters;  // strongest first
  std::string heard;                      // the one captured; empty: bits corrupted
  std::string text;
};
struct PhyStateReached {
  radio::PhyState state;  // the first of a board: the state it is in at power-on
};
struct ReceptionSeen {  // stamped when the sync word was heard and the interrupt rose
  Time end = 0;         // PHY_RX left: the data clock stopped
  std::string transmitter;  // whose carrier was heard at the sync word; empty: noise
  std::uint64_t bits = 0;   // data-clock cycles clocked out
};
struct IrqRun {     // stamped at the exception's entry
  Time end = 0;     // the return to the interrupted code
  std::string function;     // the handler that returned
  std::string interrupted;  // where the core was
};
struct FaultStop {
  std::string message;
  std::string registers;  // the faulting board's registers as a line; empty when unknown
};
// For std::visit over a Fact: one lambda per kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using Fact = std::variant<ConsoleLine, ConfigApplied, CheckSeen, radio::Transaction, air::Frame, CollisionSeen,
                          Diagnostic, FaultStop, PhyStateReached, ReceptionSeen, IrqRun>;

// What a line is; its place among lines of the same time and column.
enum class LineKind : std::uint8_t { Console, Check, Config, Spi, Frame, Diagnostic };

struct Record {
  Time at = 0;
  std::string board;  // the board it is about (a frame's transmitter, a collision's receiver)
  Fact fact;

  // The events file's "type" of it.
  std::string_view type() const;
  LineKind kind() const;
  // Where the text shows it: the board's column, or "air" for frames and collisions.
  std::string_view column() const;
};

// ---- the run's start and end ----

struct BoardInfo {
  std::string name;
  std::string role;  // as --tx or --rx gave it; empty for a node whose firmware will show it
  std::string image;
  std::array<double, 3> position{};  // metres on the air
};

struct RunStart {
  double seconds = 0;
  double ber = 0;
  std::uint64_t seed = 0;
  std::vector<BoardInfo> boards;
  bool spi_log = false;  // the text shows the SPI transactions
  bool quiet = false;    // the text shows only the summary
};

struct RunSummary {
  Time end = 0;
  std::string ended;  // "time", "expectations-met", "fail-text", "fault", "sigint", "sigterm"
  ExitCode exit = ExitCode::Success;
  RunFigures figures;  // its wall_seconds are no part of the record (a run is reproducible)
  std::vector<std::string> findings;
  std::vector<ConsoleChecks::Entry> expectations, fail_on;
  std::vector<PtyFigures> ptys;
  std::string vcd;  // the waveform written, if one was
  // --profile and --coverage (profile_outputs.h): each board's top functions, the files.
  struct BoardProfile {
    std::string board;
    Cycles total = 0;
    std::vector<profile::FunctionFigures> top;  // most own cycles first
  };
  std::vector<BoardProfile> profiles;
  std::string profile, coverage;  // the files written ("-": standard output)
};

// ---- the stream and its readers ----

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual void begin(const RunStart&) {}
  // Each record once, in the stream's order.
  virtual void read(const Record& record) = 0;
  virtual void end(const RunSummary&) {}
};

class RunRecord {
 public:
  void add_reader(RecordReader& reader) { readers_.push_back(&reader); }
  void begin(const RunStart& start);
  void add(Record record);
  // Hands every record stamped before `before` to the readers, in order; returns how many.
  std::size_t flush(Time before);
  std::size_t flush_all() { return flush(kNever); }
  void end(const RunSummary& summary);
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Held {
    Record record;
    std::uint64_t seq;  // order within its board
  };
  std::vector<RecordReader*> readers_;
  std::mutex adding_;  // add() from the boards' threads
  std::vector<Held> pending_;
  std::map<std::string, std::uint64_t, std::less<>> made_;  // records made per board
};

}  // namespace sim::app
