#include "sim/board/world.h"

#include <algorithm>

namespace sim {

World::World(std::uint64_t seed, double bit_error_rate) : air_(seed, bit_error_rate) {}

Board& World::add_board(std::string name, Role role, const Image& image, BoardOptions options) {
  auto board = std::make_unique<Board>(std::move(name), image, &air_, std::move(options));
  Board& ref = *board;
  // Keep transmitters ahead of receivers in the running order.
  auto pos = role == Role::Transmitter
                 ? std::find_if(members_.begin(), members_.end(), [](const Member& m) { return m.role == Role::Receiver; })
                 : members_.end();
  members_.insert(pos, Member{role, std::move(board)});
  return ref;
}

std::vector<Board*> World::boards() {
  std::vector<Board*> out;
  for (auto& m : members_) out.push_back(m.board.get());
  return out;
}

Role World::role_of(const Board& board) const {
  for (const auto& m : members_)
    if (m.board.get() == &board) return m.role;
  return Role::Receiver;
}

void World::reverse_step_order() {
  const auto receivers =
      std::find_if(members_.begin(), members_.end(), [](const Member& m) { return m.role == Role::Receiver; });
  std::reverse(members_.begin(), receivers);
  std::reverse(receivers, members_.end());
}

bool World::step_to(Time t) {
  for (auto& m : members_) {
    if (!runner_)
      m.board->run_until(t);
    else if (!runner_(*m.board, t))
      return false;
  }
  now_ = t;
  // Bits that every receiver has already passed can go.
  const Time keep_from = t > 10 * kPicosPerMicro * 1000 ? t - 10 * kPicosPerMicro * 1000 : 0;
  air_.forget_before(keep_from);
  return true;
}

}  // namespace sim
