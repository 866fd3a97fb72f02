#pragma once
// Several boards sharing one air. Boards run in turn, a short quantum of simulated time
// each: transmitting boards first, so that by the time a receiving board reaches time t
// every bit on the air up to t has been sent. The quantum only paces the interleaving;
// each board keeps its own exact cycle count.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/board/board.h"

namespace sim {

enum class Role { Transmitter, Receiver };

class World {
 public:
  static constexpr Time kDefaultQuantum = 100 * kPicosPerMicro;

  explicit World(std::uint64_t seed = 1, double bit_error_rate = 0.0);

  Board& add_board(std::string name, Role role, const Image& image, BoardOptions options = {});
  air::Air& air() { return air_; }
  std::vector<Board*> boards();
  Role role_of(const Board& board) const;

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
  bool run_until(Time t, F&& after_quantum, Time quantum = kDefaultQuantum) {
    while (now_ < t) {
      const Time next = std::min(t, now_ + quantum);
      if (!step_to(next)) return false;
      after_quantum(next);
    }
    return true;
  }
  void run_until(Time t) {
    run_until(t, [](Time) {});
  }
  Time now() const { return now_; }

  // Steps the boards of each role in the reverse of the order they were added
  // (transmitters still before receivers, so the air is heard as before). What a run
  // shows must not depend on this order; tests turn it around to show it does not.
  void reverse_step_order();

 private:
  struct Member {
    Role role;
    std::unique_ptr<Board> board;
  };
  bool step_to(Time t);
  air::Air air_;
  std::vector<Member> members_;  // transmitters before receivers
  BoardRunner runner_;
  Time now_ = 0;
};

}  // namespace sim
