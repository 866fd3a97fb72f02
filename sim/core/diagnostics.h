#pragma once
// One channel per board for everything the firmware does wrong or oddly: an access to a
// register the board does not model, misuse of the transceiver, a UART overrun, a power
// key sequence that was ignored, a trap. Models report what they saw (model, register,
// kind, text, severity); the channel stamps each report with the board's name, the
// simulated time and the firmware's PC and function, and hands it to every listener
// (linksim's text, its JSON events, the tests). A report of severity Fault also ends the
// run: the core stops at the next instruction boundary and the run throws sim::Fault.
//
// A bug of the bench itself is not a diagnostic: it is sim::InternalError (fault.h).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/time.h"

namespace sim {

enum class Severity : std::uint8_t {
  Note,     // worth a line, nothing is wrong (a configuration applied)
  Warning,  // the firmware did something a real chip would not do what it expects with
  Fault,    // the firmware cannot go on: the run stops here
};

const char* severity_name(Severity s);  // "note", "warning", "fault"

struct Diagnostic {
  Time at = 0;
  std::string board;     // node name
  std::uint32_t pc = 0;  // firmware PC at the report
  std::string function;  // "put_char+0x8", or "?"
  std::string model;     // "UART", "transceiver", "core", "power control", ...
  std::string reg;       // register name where one is involved ("COMTX"), else empty
  std::string kind;      // short stable key: "overrun", "unmodelled-access", "trap", ...
  std::string text;      // one line for a person
  Severity severity = Severity::Warning;
};

// "0.123456 s rx core: fault unmodelled-access: ... (PC 0x00080124 in put_char+0x8)"
std::string describe(const Diagnostic& d);
// The same without the time and the board, for a printer whose lines show both already:
// "core: fault unmodelled-access: ... (PC 0x00080124 in put_char+0x8)"
std::string describe_at_board(const Diagnostic& d);

class Diagnostics {
 public:
  // Where the board stands when a model reports (filled in by the board).
  struct Context {
    std::function<Time()> now;
    std::function<std::uint32_t()> pc;
    std::function<std::string(std::uint32_t)> function_at;
  };

  explicit Diagnostics(std::string board = {}) : board_(std::move(board)) {}
  Diagnostics(const Diagnostics&) = delete;  // listeners and models hold on to it
  Diagnostics& operator=(const Diagnostics&) = delete;
  void set_context(Context context) { context_ = std::move(context); }
  const std::string& board() const { return board_; }

  // What a model fills in: model, reg, kind, text, severity (and `at` when it knows the
  // time better than the board's clock: the core runs ahead of the events it has passed,
  // so a model reporting from an event gives the event's time).
  // Every field has a default, so a report names only what it knows ({.model, .kind, .text}).
  struct Report {
    std::string model = {};
    std::string reg = {};
    std::string kind = {};
    std::string text = {};
    Severity severity = Severity::Warning;
    std::optional<Time> at = {};
  };
  void report(Report r);

  // Listeners hear every report as it is made, in the order they were added (the core's
  // own listener, which stops the run on a Fault, is one of them).
  void on_report(std::function<void(const Diagnostic&)> listener) { listeners_.push_back(std::move(listener)); }

  // The first kMaxKept reports are kept for tests and summaries; counts count every one.
  static constexpr std::size_t kMaxKept = 10000;
  const std::vector<Diagnostic>& kept() const { return state_.kept; }
  std::uint64_t count() const { return state_.count; }
  std::uint64_t count(Severity s) const { return state_.by_severity[static_cast<unsigned>(s)]; }
  std::uint64_t count_kind(std::string_view kind) const;
  void clear();  // at a board reset; listeners stay

  // The reports and counts: everything the board's run adds, copied whole by save() and
  // put back whole by restore(), so a member added here is restored with the others.
  // The board's name, its context and the listeners are set up once and stay.
  struct State {
    std::vector<Diagnostic> kept;
    std::uint64_t count = 0;
    std::array<std::uint64_t, 3> by_severity{};
    std::map<std::string, std::uint64_t, std::less<>> by_kind;
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  std::string board_;
  Context context_;
  std::vector<std::function<void(const Diagnostic&)>> listeners_;
  State state_;
};

}  // namespace sim
