#pragma once
// Several boards sharing one air, each keeping its own time. What couples them is the air
// alone: a bit latched by a transceiver at t reaches the others' demodulators at
// t + lookahead (the modem latency, air::RadioModel::latency). So a board may run as far
// as what it hears is already known: while it listens, to the earliest time any other
// transceiver may still latch a bit (Transceiver::quiet_until, at least that board's own
// time) plus the lookahead, less the overshoot of a run (Board::kOvershoot); while it
// does not listen, as far as the step goes, stopping if it starts to (Board::run_ahead).
// A transmitter that nobody hears runs a whole step at once; receivers run until the
// transmitters they hear could send something new. The air checks every question against
// that promise (air::Air::set_complete_before), so no board ever hears a bit not yet put.
//
// Stepping: run_until(t) goes in steps (step()); a step goes in rounds, until every board
// has reached the step's end. A round takes every board's promise as it stands at the
// round's start, then runs each board behind the step's end as far as it may; the boards
// of a round are independent of each other (the bits put in a round are published to the
// receivers at its end, air::Air::hold_bits), so they run one after the other in the
// step order or all at once on worker threads (set_threads), and which board runs first,
// or on which thread, changes nothing a run shows. A board that faults ends its own run;
// the others finish the round, and the fault of the board that stopped earliest (then
// the first added) is the one thrown. The plain way stays as lockstep, on one thread:
// every board to the same quantum boundary, a quantum at most the lookahead less the
// overshoot, then the next; a board under a debugger (set_board_runner) is always stepped
// that way.
//
// Each board keeps its own exact cycle count; the stepping only paces the interleaving.
//
// Cores: boards of one image share instances of the emulator library (engines,
// sim/core/engine.h), up to cores_per_engine() boards each, each board's core resident in
// its engine while it runs; a board whose options say share_core = false has one of its
// own. The run is the same either way.
// Boards that share an engine must never run at the same time: core_groups() tells which
// they are, so whatever runs boards side by side keeps each group on one thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/board/board.h"
#include "sim/board/workers.h"
#include "sim/core/engine.h"

namespace sim {

class World {
 public:
  explicit World(air::AirSettings settings);
  // The air as linksim's --ber knows it (air::Air's constructor of the same form).
  explicit World(std::uint64_t seed = 1, double bit_error_rate = 0.0);

  // A board on this air, powered on at options.power_on (held in reset until then).
  Board& add_board(std::string name, const Image& image, BoardOptions options = {});
  // How many boards of one image added from now on share an engine (1: none shares).
  static constexpr std::size_t kCoresPerEngine = 8;
  void set_cores_per_engine(std::size_t n);
  std::size_t cores_per_engine() const { return engines_.cores_per_engine(); }
  // The boards (indices of boards()) that share an engine, a group per engine, each in the
  // order the boards were added; groups ordered by their first board. A board with an
  // engine of its own is a group of one.
  std::vector<std::vector<std::size_t>> core_groups() const;
  air::Air& air() { return air_; }
  std::vector<Board*> boards();  // in the order they were added
  // The quantum of lockstep stepping, and the step between two calls of run_until's
  // after_quantum: the quantum in lockstep, else a longer step (a few milliseconds).
  Time quantum() const { return quantum_; }
  Time step() const { return lockstep() ? quantum_ : kStep; }
  // Lockstep: every board to the same quantum boundary in turn (see above). Off by default;
  // always on while a board runner is set.
  void set_lockstep(bool on) { lockstep_ = on; }
  // Whether a board whose firmware waits promises as far as its state lets it (on, the
  // default: see lengthen_promises in world.cpp) or, like any other, its own time and a
  // state change of its transceiver. The same run either way, in fewer rounds.
  void set_promise_ahead(bool on) { promise_ahead_ = on; }
  bool promise_ahead() const { return promise_ahead_; }
  bool lockstep() const { return lockstep_ || static_cast<bool>(runner_); }

  // How many threads run the boards of a round at once (the caller's included), each
  // engine's boards (core_groups()) one after the other on whichever comes free first;
  // more than there are boards are never busy. 1 (the default): one after the other, in
  // the step order. Lockstep runs on the caller's thread whatever this says.
  void set_threads(unsigned threads);
  unsigned threads() const { return threads_; }

  // For tests: the order in which the boards are run in round q (a quantum in lockstep,
  // one turn of every board that has not reached the step's end otherwise), as a
  // permutation of the indices of boards(). Any order gives the same run; this is how a
  // test shows it. Without one, boards run in the order they were added.
  using StepOrder = std::function<std::vector<std::size_t>(std::uint64_t q)>;
  void set_step_order(StepOrder order) { step_order_ = std::move(order); }

  // How a board is taken to the end of a quantum: Board::run_until unless set. A board
  // under a debugger (linksim run --gdb) may be held on the way; while its runner has
  // not returned, no board after it in the order runs, so none is more than a quantum
  // ahead of another. The runner returns true once the board has reached t, false when
  // the run is to end there (the debugger killed it).
  using BoardRunner = std::function<bool(Board& board, Time t)>;
  void set_board_runner(BoardRunner runner) { runner_ = std::move(runner); }
  const BoardRunner& board_runner() const { return runner_; }

  // Runs every board to time t; `after_quantum(now)` runs after each step, when every
  // board has reached it (the console printer flushes there, so output stays in
  // simulated-time order). Returns false when a board runner ended the run before t.
  template <typename F>
  bool run_until(Time t, F&& after_quantum) {
    while (now_ < t) {
      const Time next = std::min(t, now_ + step());
      if (!step_to(next)) return false;
      after_quantum(next);
    }
    return true;
  }
  void run_until(Time t) {
    run_until(t, [](Time) {});
  }
  Time now() const { return now_; }
  // Rounds run so far: quanta in lockstep, turns of the boards behind a step's end otherwise.
  std::uint64_t rounds() const { return quanta_; }

  // Steps the boards in the reverse of the order they were added (set_step_order for the
  // boards there are now). What a run shows must not depend on this order; tests turn it
  // around to show it does not.
  void reverse_step_order();

 private:
  // A step of a few milliseconds: observers (the console, the checks of a run) see the
  // boards every step; a board's run costs the host little more per step than per quantum.
  static constexpr Time kStep = 5 * kPicosPerMicro * 1000;

  bool step_to(Time t);
  bool lockstep_to(Time t);
  void run_ahead_to(Time t);
  void lengthen_promises(Time t);
  // One round toward t; false when every board has reached it.
  bool run_round(Time t);
  // The earliest time any board but `self` may still latch a bit (kNever: no other board).
  Time complete_before(std::size_t self) const;
  std::vector<std::size_t> order_for(std::uint64_t q) const;

  air::Air air_;
  Time quantum_;
  EnginePool engines_{kCoresPerEngine};  // before the boards: their cores hold seats on its engines
  std::vector<std::unique_ptr<Board>> boards_;
  StepOrder step_order_;
  BoardRunner runner_;
  bool lockstep_ = false;
  bool promise_ahead_ = true;
  unsigned threads_ = 1;
  std::unique_ptr<Workers> workers_;  // while threads_ > 1, made at the first round
  // What the promises are worked out from, per board, as its last run left it: taken on
  // the thread that ran it, right after the run, so the part of a round that runs on one
  // thread only compares figures. Nothing but its own run changes a board within a step.
  struct Standing {
    Time now = 0;
    Time quiet = 0;                         // its transceiver's quiet_until(now)
    std::optional<Board::Waiting> waiting;  // its firmware waits (lengthen_promises)
    bool transmitting = false;
    Time half_bit = kNever;  // half its transceiver's shortest bit so far
    Time change = 0;         // its transceiver's transition time
  };
  void take_stock(std::size_t board);
  // A round's figures per board: the earliest time it may latch a bit as the round
  // starts, whether it runs (it has not reached the step's end) and how far it may, and
  // what its run threw. A cache line each: the boards' threads write their own.
  struct alignas(64) Turn {
    Standing standing;
    Time quiet = 0;
    Time bound = 0;  // nothing moves on a waiting board before this
    bool runs = false;
    Time limit = 0;
    std::exception_ptr failed;
  };
  std::vector<Turn> turns_;
  // On worker threads: each board's engine group (core_groups()), the boards of each group
  // that run in this round in the step order, the groups that have any (the round's jobs)
  // and the thread each is offered to first.
  std::vector<std::size_t> group_of_;
  std::vector<std::vector<std::size_t>> members_;
  std::vector<std::size_t> jobs_;
  std::vector<unsigned> homes_;
  std::uint64_t quanta_ = 0;  // rounds so far
  Time now_ = 0;
};

}  // namespace sim
