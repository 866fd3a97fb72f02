#include "sim/board/world.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "sim/core/cpu.h"
#include "sim/core/fault.h"

namespace sim {
namespace {

// Bits kept on the air behind the slowest board: far more than the lookahead, so a
// receiver's question never reaches a forgotten bit.
constexpr Time kAirMemory = 10 * kPicosPerMicro * 1000;

// Lockstep: a board stops at the first instruction boundary at or after a quantum's end
// and runs the events due there, so it may end up to Board::kOvershoot past it. The
// quantum leaves that much of the lookahead for the overshoot (half of a lookahead
// shorter than twice it), and is otherwise as long as the lookahead allows.
Time quantum_for(Time lookahead) {
  return std::max<Time>(lookahead - std::min(Board::kOvershoot, lookahead / 2), 1);
}

// While the boards step, the air checks each question against the stepping's promise;
// after it, whoever drives the air by hand is not checked.
struct AirChecked {
  air::Air& air;
  ~AirChecked() { air.set_complete_before(kNever); }
};

}  // namespace

World::World(air::AirSettings settings) : air_(std::move(settings)), quantum_(quantum_for(air_.lookahead())) {}

World::World(std::uint64_t seed, double bit_error_rate)
    : air_(seed, bit_error_rate), quantum_(quantum_for(air_.lookahead())) {}

Board& World::add_board(std::string name, const Image& image, BoardOptions options) {
  std::shared_ptr<Engine> engine =
      cores_per_engine() > 1 && options.share_core ? engines_.engine_for(image) : nullptr;
  boards_.push_back(std::make_unique<Board>(std::move(name), image, &air_, std::move(options), std::move(engine)));
  return *boards_.back();
}

void World::set_cores_per_engine(std::size_t n) {
  if (n == 0) throw std::invalid_argument("cores per engine: at least 1");
  engines_ = EnginePool(n);  // the engines already given out stay with their boards
}

std::vector<std::vector<std::size_t>> World::core_groups() const {
  std::vector<std::vector<std::size_t>> groups;
  std::vector<const Engine*> engines;  // of each group
  for (std::size_t i = 0; i < boards_.size(); ++i) {
    const Engine* e = &boards_[i]->cpu().engine();
    const auto at = std::find(engines.begin(), engines.end(), e);
    if (at == engines.end()) {
      engines.push_back(e);
      groups.push_back({i});
    } else {
      groups[static_cast<std::size_t>(at - engines.begin())].push_back(i);
    }
  }
  return groups;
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
  if (lockstep()) {
    if (!lockstep_to(t)) return false;
  } else {
    run_ahead_to(t);
  }
  now_ = t;
  air_.forget_before(t > kAirMemory ? t - kAirMemory : 0);
  return true;
}

Time World::complete_before(std::size_t self) const {
  Time complete = kNever;
  for (std::size_t j = 0; j < boards_.size(); ++j) {
    if (j == self) continue;
    Board& b = *boards_[j];
    complete = std::min(complete, b.transceiver().quiet_until(b.now()));
  }
  return complete;
}

void World::run_ahead_to(Time t) {
  const AirChecked checked{air_};
  // Every round runs at least the board furthest behind: all promises are at or after
  // its time, so its limit is a lookahead less an overshoot ahead of it.
  for (bool behind = true; behind;) {
    behind = false;
    for (std::size_t i : order_for(quanta_++)) {
      Board& b = *boards_[i];
      if (b.now() >= t) continue;
      behind = true;
      const Time complete = complete_before(i);
      air_.set_complete_before(complete);
      // The lookahead less the overshoot, as in lockstep: the quantum.
      b.run_ahead(t, complete >= kNever - quantum_ ? kNever : complete + quantum_);
    }
  }
}

bool World::lockstep_to(Time t) {
  // A board may end a step past t by its last instruction and the events due by then;
  // the lookahead left over after the quantum is what keeps that harmless.
  const Time slack = air_.lookahead() - quantum_;
  const AirChecked checked{air_};
  for (std::size_t i : order_for(quanta_)) {
    Board& b = *boards_[i];
    air_.set_complete_before(complete_before(i));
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
  return true;
}

}  // namespace sim
