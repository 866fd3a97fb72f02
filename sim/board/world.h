#pragma once
// Several boards sharing one air, stepped in turn through quanta of simulated time: every
// board to the same quantum boundary, then the next quantum. No board needs to run before
// another: a bit latched by a transceiver at t reaches the others' demodulators at
// t + lookahead (the modem latency, air::RadioModel::latency), and a quantum is shorter
// than that, so a receiver running anywhere in the quantum (b, b + quantum] asks only
// about bits latched before b, which every transmitter has put on the air while stepping
// to b. The quantum is half the lookahead: a board stops at the first instruction
// boundary at or after the quantum's end, and its events run there, so it may run a
// little past the boundary; the other half covers that overshoot, and stepping checks it.
// A board whose firmware transmits and receives is stepped like any other.
//
// Each board keeps its own exact cycle count; the quantum only paces the interleaving.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/board/board.h"

namespace sim {

class World {
 public:
  explicit World(air::AirSettings settings);
  // The air as linksim's --ber knows it (air::Air's constructor of the same form).
  explicit World(std::uint64_t seed = 1, double bit_error_rate = 0.0);

  // A board on this air, powered on at options.power_on (held in reset until then).
  Board& add_board(std::string name, const Image& image, BoardOptions options = {});
  air::Air& air() { return air_; }
  std::vector<Board*> boards();  // in the order they were added
  Time quantum() const { return quantum_; }

  // For tests: the order in which the boards are stepped through quantum number q, as a
  // permutation of the indices of boards(). Any order gives the same run; this is how a
  // test shows it. Without one, boards step in the order they were added.
  using StepOrder = std::function<std::vector<std::size_t>(std::uint64_t q)>;
  void set_step_order(StepOrder order) { step_order_ = std::move(order); }

  // How a board is taken to the end of a quantum: Board::run_until unless set. A board
  // under a debugger (linksim run --gdb) may be held on the way; while its runner has
  // not returned, no board after it in the order runs, so none is more than a quantum
  // ahead of another. The runner returns true once the board has reached t, false when
  // the run is to end there (the debugger killed it).
  using BoardRunner = std::function<bool(Board& board, Time t)>;
  void set_board_runner(BoardRunner runner) { runner_ = std::move(runner); }

  // Runs every board to time t; `after_quantum(now)` runs after each quantum (the
  // console printer flushes there, so output stays in simulated-time order). Returns
  // false when a board runner ended the run before t.
  template <typename F>
  bool run_until(Time t, F&& after_quantum) {
    while (now_ < t) {
      const Time next = std::min(t, now_ + quantum_);
      if (!step_to(next)) return false;
      after_quantum(next);
    }
    return true;
  }
  void run_until(Time t) {
    run_until(t, [](Time) {});
  }
  Time now() const { return now_; }

  // Steps the boards in the reverse of the order they were added (set_step_order for the
  // boards there are now). What a run shows must not depend on this order; tests turn it
  // around to show it does not.
  void reverse_step_order();

 private:
  bool step_to(Time t);
  std::vector<std::size_t> order_for(std::uint64_t q) const;

  air::Air air_;
  Time quantum_;
  std::vector<std::unique_ptr<Board>> boards_;
  StepOrder step_order_;
  BoardRunner runner_;
  std::uint64_t quanta_ = 0;
  Time now_ = 0;
};

}  // namespace sim
