// Charging every cycle of the core to the call tree and the execution counts (see recorder.h).
#include "sim/profile/recorder.h"

#include <fmt/format.h>

#include "sim/core/cost_model.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"

namespace sim::profile {
namespace {

// Turns the core's observer callbacks into cycle charges in the call tree and into execution
// counts per code slot. Each executed instruction becomes a Step that account() charges at once
// and keep() stores in a ring. A later refill amends the newest step, and a skip replays the
// newest steps with larger weights, so the ring has to match what was charged. An exception entry
// or a reset empties it.
constexpr std::uint32_t kIrqMode = 0x12;

CycleSplit split(Cycles cycles, const MemoryWaits& w) {
  // Tested before the subtraction below, so the core share cannot drop under zero.
  const Cycles waits = Cycles{w.flash} + w.peripheral;
  if (waits > cycles)
    throw InternalError(fmt::format("profile: {} wait cycles in an instruction of {} cycles", waits, cycles));
  return {cycles - waits, w.flash, w.peripheral};
}

}  // namespace

Recorder::Recorder(Cpu& cpu, const Image& image, Parts parts) : cpu_(cpu), map_(image), steps_(kKeptSteps) {
  if (parts.profile) tree_ = std::make_unique<CallTree>(map_);
  if (parts.coverage) {
    counts_.emplace();
    counts_->image_id = image.identity();
  }
  // Attached last, when the parts that the callbacks test for are in place.
  cpu_.set_observer(this);
}

Recorder::~Recorder() { cpu_.set_observer(nullptr); }

void Recorder::keep(const Step& s) {
  if (kept_ < kKeptSteps) {
    steps_[(first_ + kept_++) % kKeptSteps] = s;
  } else {
    // The ring is full: the oldest step gives way and first_ moves on, so last() still finds the
    // newest. With first_ = 0, slot 0 is written, first_ becomes 1 and last() reads (1 + 4095) %
    // 4096 = 0.
    steps_[first_] = s;
    first_ = (first_ + 1) % kKeptSteps;
  }
}

void Recorder::account(const Step& s, std::uint64_t times) {
  if (tree_) {
    CallTree::Node& n = tree_->node(s.node);
    n.self += s.cycles.times(times);
    if (s.irq) n.irq_cycles += s.cycles.total() * times;
    n.instructions += times;
    if (s.call) n.calls += times;
  }
  if (counts_ && s.slot < kCodeSlots) {
    counts_->executed[s.slot] += times;
    if (s.outcome == 1) counts_->passed[s.slot] += times;
    if (s.outcome == 0) counts_->failed[s.slot] += times;
  }
}

// The refill belongs to the instruction that wrote the PC: the last step.
void Recorder::refilled(std::uint32_t target, bool thumb, Cycles cycles) {
  const CycleSplit c = split(cycles, refill_waits(target, thumb));
  // With no step to amend, after an exception entry or a reset, the refill goes to the tree's
  // current node.
  if (kept_ == 0) {
    if (tree_) tree_->node(tree_->current()).self += c;
    return;
  }
  Step& s = last();
  // The kept step grows too, so a skip that repeats it repeats its refill.
  s.cycles += c;
  if (tree_) {
    CallTree::Node& n = tree_->node(s.node);
    n.self += c;
    if (s.irq) n.irq_cycles += c.total();
  }
}

void Recorder::executed(std::uint32_t address, std::uint32_t size, bool thumb, const Decoded& d, Cycles cycles) {
  const std::uint32_t at = canonical(address);
  std::uint32_t cpsr = 0;
  const bool conditional = d.cond != 0xE || (d.op == Op::Branch && d.op_cond != 0xE);
  if (conditional) cpsr = cpu_.cpsr();
  const auto reg = [&](unsigned n) { return n == 15 ? address + 8 : cpu_.reg(n); };
  Step s{};
  s.slot = code_slot(at);
  s.cycles = split(cycles, memory_waits(d, address, thumb, reg, [cpsr] { return cpsr; }));
  s.outcome = conditional ? static_cast<std::int8_t>(condition_passed(d.cond != 0xE ? d.cond : d.op_cond, cpsr)) : -1;
  s.irq = cpu_.mode() == kIrqMode;
  s.weight = 1;
  if (tree_) {
    s.call = tree_->arrive(address, size);
    // Read after arrive(), so the instruction is charged to the node the tree is in once it has
    // arrived.
    s.node = tree_->current();
  }
  account(s, 1);
  keep(s);
}

void Recorder::skipped(std::uint64_t passes, Cycles cycles, std::uint64_t instructions) {
  const std::uint64_t per_pass = instructions / passes;
  // The pass: the last steps, back to per_pass instructions.
  std::uint64_t seen = 0;
  Cycles pass_cycles = 0;
  std::size_t n = 0;
  while (seen < per_pass && n < kept_) {
    const Step& s = steps_[(first_ + kept_ - 1 - n) % kKeptSteps];
    seen += s.weight;
    pass_cycles += s.cycles.total() * s.weight;
    ++n;
  }
  // Fails when the ring runs out or a weighted step overshoots. For 3 passes of 12 instructions
  // and 30 cycles, the newest weights must add up to exactly 4 and their cycles to 10.
  if (seen != per_pass || pass_cycles * passes != cycles)
    throw InternalError(fmt::format("profile: a skip of {} passes ({} cycles, {} instructions) does not repeat the "
                                    "{} instructions ({} cycles) recorded before it",
                                    passes, cycles, instructions, seen, pass_cycles));
  // Copied out, oldest first, because keep() below overwrites ring slots.
  std::vector<Step> pass;
  pass.reserve(n);
  for (std::size_t i = n; i-- > 0;) pass.push_back(steps_[(first_ + kept_ - 1 - i) % kKeptSteps]);
  for (Step& s : pass) {
    account(s, s.weight * passes);
    // The repeats enter the ring as steps of their own, so an enclosing loop's pass adds up: 2
    // instructions run once and then skipped 9 times weigh 2 + 18 = 20.
    s.weight *= passes;
    keep(s);
  }
}

void Recorder::irq_entered(std::uint32_t interrupted, Cycles cycles) {
  kept_ = 0;  // no pass runs across an exception entry
  if (!tree_) return;
  // Comes before the charge, so the entry cycles land in the node this call makes current.
  tree_->irq_entered(interrupted);
  CallTree::Node& n = tree_->node(tree_->current());
  const CycleSplit c = split(cycles, entry_waits(Cpu::kIrqVector));
  n.self += c;
  n.irq_cycles += c.total();
}

void Recorder::core_reset() {
  kept_ = 0;
  if (tree_) tree_->reset();
}

}  // namespace sim::profile
