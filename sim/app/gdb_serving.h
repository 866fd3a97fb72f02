#pragma once
// `linksim run --gdb NODE:PORT`: a GDB server for each board named, on 127.0.0.1, and
// the World's board runner that lets the debuggers hold the run.
//
// Each served board waits for its debugger before its first instruction. The World
// steps the boards in quanta, in its order; a served board's turn lasts until it has
// reached the quantum's end, which it does only while its debugger lets it run. So a
// board that its debugger holds holds the whole World at that point: the boards before
// it in the order are at the quantum's end, those after it at the quantum's start, and
// the air and every model wait with them (they only move with their board). Every
// server is looked at between the held board's slices, and while it is held (every
// debugger can read its board, ask `monitor time`, or interrupt it meanwhile; a board
// that its debugger resumed runs once its turn comes).
//
// A debugger that detaches or goes away lets its board run free: the run goes on to its
// own end. Once no board is debugged (no debugger attached or still awaited, no board
// stopped at a fault), the World steps its boards apart again, loops skipped, at the
// speed of a run nobody debugged; between steps every server still looks for a debugger,
// and one that comes stops its board where it stands and puts the World back in
// lockstep. A board that faulted stays stopped at the fault while its debugger is there;
// once the debugger has gone, the run ends with that fault, as an undebugged one does at
// once. A kill from a debugger ends the run at the next quantum boundary of the World's
// order (the summary follows). At the run's end, each debugger that is waiting for its
// board hears that it exited (code 0). SIGINT or SIGTERM (stop_signals.h) ends a run
// held by a debugger, or waiting for one, as it ends any other: the summary follows.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/app/summary.h"
#include "sim/core/time.h"

namespace sim {
class Board;
class World;
}  // namespace sim

namespace sim::app {

struct GdbRequest {
  std::string node;
  std::uint16_t port = 0;
};

// "rx:3333" -> {rx, 3333}; nullopt and `error` set for anything else.
std::optional<GdbRequest> parse_gdb_request(std::string_view text, std::string& error);

class GdbServing {
 public:
  // Opens every server (the requests checked against the World's boards first) and
  // becomes the World's board runner. Throws std::invalid_argument for a bad request (no
  // such board, a board or a port named twice) and debug::GdbServerError for a port that
  // cannot be opened; one line each. Says on `err` where each board waits. Each board's
  // debug unit has the board's two comparators, or no limit with `unlimited_comparators`.
  GdbServing(World& world, const std::vector<GdbRequest>& requests, std::ostream& err,
             bool unlimited_comparators = false);
  ~GdbServing();
  GdbServing(const GdbServing&) = delete;
  GdbServing& operator=(const GdbServing&) = delete;

  // The World's board runner (World::set_board_runner), while any board is debugged.
  // Throws sim::Fault when a board faulted and its debugger has gone; returns false when
  // a debugger killed the run or a stop signal came.
  bool run_board(Board& board, Time t);
  // Between two steps of the World: every server takes what its debugger sent (a new
  // one among them), and the World is stepped through run_board while any board is
  // debugged, apart once none is.
  void between_steps();
  // A debugger attached or awaited, or a board stopped at a fault or killed.
  bool debugging() const;
  // How long the World was debugged so far (simulated time of the steps taken while
  // debugging, wall time from this server's start), for the summary.
  WallFigures::Debugged debugged();
  // The run reached its end: the debuggers of running boards are told it exited.
  void finish();
  // The board whose debugger killed the run, if one did.
  std::optional<std::string> killed_by() const;
  // Wall time the run stood held by a debugger since the last call (for --realtime).
  std::chrono::steady_clock::duration take_held() { return std::exchange(held_, {}); }

 private:
  struct Served;
  Served* served(const Board& board);
  void poll_all(const Served* waiting);
  bool any_killed() const;

  // How long the loop waits for a held board's debugger before looking at the others.
  static constexpr std::chrono::milliseconds kHeldWait{10};

  World& world_;
  std::vector<std::unique_ptr<Served>> served_;
  // The debugged part of the run: whether the last steps were, since when.
  bool debugging_ = true;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  Time since_simulated_ = 0;
  WallFigures::Debugged debugged_{};
  std::chrono::steady_clock::duration held_{};
};

}  // namespace sim::app
