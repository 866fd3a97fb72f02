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
// a + b (+ c), kNever once that passes it.
Time saturated(Time a, Time b, Time c = 0) {
  if (a >= kNever - b) return kNever;
  const Time ab = a + b;
  return ab >= kNever - c ? kNever : ab + c;
}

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

// The promises of waiting boards (Board::waiting), lengthened. Such a board transmits
// only after its firmware commands it, and its firmware, going round a poll loop, moves
// only after an event: the board's own next one (`wake`), or its receive path's detection
// of a sync word. That detection needs `samples` more samples, and until a bit of unknown
// timing can reach the receiver they come at least the receiver's own bit time apart over
// noise, and half a bit apart on a carrier: a bit no shorter than the shortest any board
// has sent so far. Bits of unknown timing: those of boards that do not wait, from their
// promise on (a board transmitting now changes its rate only after a command and a state
// change), and those of waiting boards. The earliest bit of any waiting board comes after
// a state change that follows an event of its own or a detection that comes before every
// waiting board's bit reached it: so after the earliest of the waiting boards' bounds, and
// a state change. Each
// waiting board's bit then comes a state change after its own bound, or after any waiting
// board's bit reached it.
//
// A search need not count its samples from the pending one, though: the bits that do not
// wait are on the air up to those boards' promises, so the samples they answer can be
// taken ahead (Transceiver::search_ahead) as far as the waiting boards' bits may be
// taken not to have come, here the step's end: the detection among them, else the count
// from the first sample after them. Had a waiting board's bit arrived before that end,
// every search would have heard what the air now says until then, and the bit would come
// after the earliest bound so found, a state change and the latency: later than it came.
// So no waiting board's bit arrives before the earliest bound so found and a state change
// either way.
void World::lengthen_promises(Time t) {
  const Time latency = air_.lookahead();
  Time unknown = kNever;     // the earliest arrival at a receiver of a bit of unknown timing from a board that does not wait
  Time known = kNever;       // the latch time before which every bit of those boards is on the air
  Time half_bit = kNever;    // half the shortest bit any board has sent
  Time changes = kNever;     // the shortest state change of a waiting board
  std::size_t waiting = 0;
  for (const Turn& turn : turns_) {
    const Standing& s = turn.standing;
    half_bit = std::min(half_bit, s.half_bit);
    if (s.waiting) {
      ++waiting;
      changes = std::min(changes, s.change);
      continue;
    }
    known = std::min(known, turn.quiet);
    if (s.transmitting) {
      unknown = std::min(unknown, saturated(s.now, s.change, latency));
    } else {
      unknown = std::min(unknown, saturated(turn.quiet, latency));
    }
  }
  if (waiting == 0) return;
  const Time ahead = std::min(known, t > latency ? t - latency : 0);  // the latch times the searches take ahead
  Time earliest = kNever;
  for (std::size_t j = 0; j < turns_.size(); ++j) {
    Turn& turn = turns_[j];
    const auto& waits = turn.standing.waiting;
    if (!waits) continue;
    Time bound = waits->wake;
    if (waits->search) {
      auto search = waits->search;
      if (!search->detection) {
        const radio::Transceiver& radio = boards_[j]->transceiver();
        air_.set_complete_before(radio.air_receiver(), ahead);
        if (auto taken = radio.search_ahead()) search = taken;
      }
      Time detection = search->event;
      if (!search->detection) {
        const Time spacing = std::min(search->noise_bit > 1 ? search->noise_bit - 1 : 0, half_bit);
        detection = search->samples == 0 ? kNever : saturated(search->event, (search->samples - 1) * spacing);
      }
      bound = std::min({bound, detection, unknown});
    }
    turn.bound = bound;
    earliest = std::min(earliest, bound);
  }
  const Time reached = saturated(earliest, changes, latency);  // the first waiting board's bit at a receiver
  for (Turn& turn : turns_) {
    if (!turn.standing.waiting) continue;
    turn.quiet = std::max(turn.quiet, saturated(std::min(turn.bound, reached), turn.standing.change));
  }
}

void World::take_stock(std::size_t board) {
  Board& b = *boards_[board];
  radio::Transceiver& radio = b.transceiver();
  Standing& s = turns_[board].standing;
  s.now = b.now();
  s.quiet = radio.quiet_until(s.now);
  s.waiting = s.now >= b.power_on_time() ? b.waiting() : std::nullopt;
  s.transmitting = radio.transmitting();
  s.half_bit = radio.shortest_bit() / 2;
  s.change = radio.settings().transition_time;
}

void World::set_threads(unsigned threads) {
  threads_ = std::max(threads, 1u);
  workers_.reset();
}

void World::run_ahead_to(Time t) {
  const AirChecked checked{air_};
  // Between steps anything may have changed a board (a test, a debugger's reset, a board
  // added): every figure afresh; within the step each board's own run keeps its own.
  turns_.resize(boards_.size());
  for (std::size_t j = 0; j < boards_.size(); ++j) take_stock(j);
  // Every round runs at least the board furthest behind: all promises are at or after
  // its time, so its limit is a lookahead less an overshoot ahead of it.
  while (run_round(t)) {
  }
}

bool World::run_round(Time t) {
  const std::size_t n = boards_.size();
  // A step is over once every board has reached its end: no promise is needed then.
  if (std::none_of(turns_.begin(), turns_.end(), [t](const Turn& turn) { return turn.standing.now < t; }))
    return false;
  // Every board's promise as the round starts, and the two earliest: a board's limit
  // comes from the earliest of the others.
  for (Turn& turn : turns_) turn.quiet = turn.standing.quiet;
  if (promise_ahead_) lengthen_promises(t);
  std::size_t first = n, second = n;
  for (std::size_t j = 0; j < n; ++j) {
    const Time quiet = turns_[j].quiet;
    if (first == n || quiet < turns_[first].quiet) {
      second = first;
      first = j;
    } else if (second == n || quiet < turns_[second].quiet) {
      second = j;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    Board& b = *boards_[j];
    Turn& turn = turns_[j];
    turn.failed = nullptr;
    turn.runs = turn.standing.now < t;
    if (!turn.runs) continue;
    const std::size_t other = j == first ? second : first;
    const Time complete = other == n ? kNever : turns_[other].quiet;
    if (const int receiver = b.transceiver().air_receiver(); receiver >= 0) air_.set_complete_before(receiver, complete);
    if (const int transmitter = b.transceiver().air_transmitter(); transmitter >= 0)
      air_.set_promised(transmitter, turn.quiet);
    // The lookahead less the overshoot, as in lockstep: the quantum.
    turn.limit = complete >= kNever - quantum_ ? kNever : complete + quantum_;
  }
  // The boards that the earliest promise holds short of the step's end sit this round out
  // when the board that made it runs to the end in it: its promise then moves on, and
  // theirs with the bits it puts, so in the next round they go in one run (one entry into
  // the emulator) as far as they would have gone in two, or further. The round still runs
  // that board, so every round moves on.
  if (first != n && turns_[first].runs && boards_[first]->run_ahead_until(t, turns_[first].limit) >= t)
    for (std::size_t j = 0; j < n; ++j)
      if (j != first && turns_[j].runs && boards_[j]->run_ahead_until(t, turns_[j].limit) < t) turns_[j].runs = false;
  const auto order = order_for(quanta_++);

  const auto run_board = [&](std::size_t i) {
    Turn& turn = turns_[i];
    try {
      boards_[i]->run_ahead(t, turn.limit);
      take_stock(i);
    } catch (...) {
      turn.failed = std::current_exception();
    }
  };
  air_.hold_bits();
  if (threads_ > 1 && n > 1 && !workers_)
    workers_ = std::make_unique<Workers>(static_cast<unsigned>(std::min<std::size_t>(threads_, n)));
  if (workers_) {
    // A job per engine: the boards that share one run one after the other, in the step
    // order, on one thread; an engine goes first to the same thread every round.
    if (group_of_.size() != n) {
      group_of_.assign(n, 0);
      const auto groups = core_groups();
      members_.assign(groups.size(), {});
      for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::size_t i : groups[g]) group_of_[i] = g;
    }
    for (auto& m : members_) m.clear();
    for (std::size_t i : order)
      if (turns_[i].runs) members_[group_of_[i]].push_back(i);
    jobs_.clear();
    homes_.clear();
    for (std::size_t g = 0; g < members_.size(); ++g)
      if (!members_[g].empty()) {
        jobs_.push_back(g);
        homes_.push_back(static_cast<unsigned>(g));
      }
    workers_->run(homes_, [&](std::size_t job) {
      for (std::size_t i : members_[jobs_[job]]) run_board(i);
    });
  } else {
    for (std::size_t i : order)
      if (turns_[i].runs) run_board(i);
  }
  air_.publish();

  // The fault of the board that stopped earliest, whatever ran on which thread.
  std::size_t failed = n;
  for (std::size_t j = 0; j < n; ++j)
    if (turns_[j].failed && (failed == n || boards_[j]->now() < boards_[failed]->now())) failed = j;
  if (failed != n) std::rethrow_exception(turns_[failed].failed);
  return true;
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
