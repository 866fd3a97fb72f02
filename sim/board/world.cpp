#include "sim/board/world.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "sim/core/fault.h"

namespace sim {
namespace {

// Bits kept on the air behind the slowest board: far more than the lookahead, so a
// receiver's question never reaches a forgotten bit.
constexpr Time kAirMemory = 10 * kPicosPerMicro * 1000;

}  // namespace

World::World(air::AirSettings settings) : air_(std::move(settings)), quantum_(std::max<Time>(air_.lookahead() / 2, 1)) {}

World::World(std::uint64_t seed, double bit_error_rate)
    : air_(seed, bit_error_rate), quantum_(std::max<Time>(air_.lookahead() / 2, 1)) {}

Board& World::add_board(std::string name, const Image& image, BoardOptions options) {
  boards_.push_back(std::make_unique<Board>(std::move(name), image, &air_, std::move(options)));
  return *boards_.back();
}

std::vector<Board*> World::boards() {
  std::vector<Board*> out;
  for (auto& b : boards_) out.push_back(b.get());
  return out;
}

std::vector<std::size_t> World::order_for(std::uint64_t q) const {
  std::vector<std::size_t> order(boards_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!step_order_) return order;
  auto given = step_order_(q);
  auto sorted = given;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != order)
    throw std::invalid_argument(fmt::format("step order for quantum {} is not a permutation of the {} boards", q,
                                            boards_.size()));
  return given;
}

void World::reverse_step_order() {
  const std::size_t n = boards_.size();
  set_step_order([n](std::uint64_t) {
    std::vector<std::size_t> order(n);
    std::iota(order.rbegin(), order.rend(), std::size_t{0});
    return order;
  });
}

bool World::step_to(Time t) {
  // A board may end a step past t by its last instruction and the events due by then;
  // the lookahead left over after the quantum is what keeps that harmless.
  const Time slack = air_.lookahead() - quantum_;
  for (std::size_t i : order_for(quanta_)) {
    Board& b = *boards_[i];
    if (!runner_)
      b.run_until(t);
    else if (!runner_(b, t))
      return false;
    if (t > b.power_on_time() && b.now() > t + slack)
      throw InternalError(fmt::format("board {} ran to {} ps, past the quantum's end at {} ps by more than the {} ps "
                                      "the air's lookahead leaves",
                                      b.name(), b.now(), t, slack));
  }
  ++quanta_;
  now_ = t;
  air_.forget_before(t > kAirMemory ? t - kAirMemory : 0);
  return true;
}

}  // namespace sim
