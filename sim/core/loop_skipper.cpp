// Loop fast-forward: watched heads, the poll-loop check, the counted-loop proof. The
// mechanism and why it is exact are described in loop_skipper.h.
#include "sim/core/loop_skipper.h"

#include <algorithm>
#include <bit>

#include "sim/core/cost_model.h"

namespace sim {
namespace {

// Skips never take the clock past this cycle (some 3500 years at 41.78 MHz): a loop with
// no event and no limit ahead must not run the count into overflow.
constexpr Cycles kSkipCeiling = Cycles{1} << 62;

// Whole passes of `period` cycles from `now` up to the horizon (and the ceiling).
std::uint64_t passes_before(Cycles now, Cycles horizon, Cycles period) {
  horizon = std::min(horizon, kSkipCeiling);
  return horizon > now ? (horizon - now) / period : 0;
}
constexpr unsigned kMaxCountedMisses = 256;

bool same_registers(const CoreState& a, const CoreState& b, std::uint16_t mask) {
  for (unsigned m = mask; m != 0; m &= m - 1) {
    const auto n = static_cast<unsigned>(std::countr_zero(m));
    if (a.v[n] != b.v[n]) return false;
  }
  return true;
}
constexpr std::uint8_t kMaxStrikes = 10;

}  // namespace

std::optional<CountedLoop> analyze_counted_loop(std::span<const TracedInstruction> trace, unsigned reg) {
  // Not SP: the bench samples SP after the instructions that write it (stack depth).
  if (trace.empty() || reg > 14 || reg == 13) return std::nullopt;
  CountedLoop loop;
  loop.reg = reg;
  std::uint64_t lowered = 0, reach = 0;
  for (const auto& ins : trace) {
    // The cost model's decoder: a Thumb BL pair comes as one word of two halfwords.
    const Decoded d = ins.thumb ? decode_thumb(ins.word, ins.word > 0xFFFF ? 4 : 2, ins.address)
                                : decode_arm(ins.word, ins.address);
    if (d.op != Op::Branch && d.op_cond != 0xE) return std::nullopt;  // only branches may be conditional
    switch (d.op) {
      case Op::Sub:
      case Op::Subs:
      case Op::Cmp:
        if (d.rn != reg || (d.op != Op::Cmp && d.rd != reg)) return std::nullopt;
        if (d.op != Op::Sub) {
          loop.sets_flags = true;
          reach = std::max<std::uint64_t>(reach, lowered + d.imm);
        }
        if (d.op != Op::Cmp) lowered += d.imm;
        break;
      case Op::Branch:
        if (d.op_cond != 0xE && !loop.sets_flags) loop.reads_entry_flags = true;
        break;
      case Op::Nop:
        break;
      case Op::Other:
        return std::nullopt;
    }
    if (lowered > 0x7FFFFFFFu || reach > 0x7FFFFFFEu) return std::nullopt;
  }
  if (lowered == 0) return std::nullopt;
  loop.step = static_cast<std::uint32_t>(lowered);
  loop.reach = static_cast<std::uint32_t>(reach);
  return loop;
}

LoopSkipper::Skip LoopSkipper::make_skip(std::uint64_t passes, Cycles period, std::uint64_t instructions) {
  Skip s;
  s.passes = passes;
  s.cycles = passes * period;
  s.instructions = passes * instructions;
  return s;
}

bool LoopSkipper::promote(std::uint32_t address, unsigned slot, unsigned heat) {
  heat_[heat] = 0;
  if (watched_[slot] != kNone) {
    if (heads_[slot].misses < 2) return false;  // a head that is skipping keeps its slot
    drop(slot, false);
  }
  heads_[slot] = Head{};
  set_base(slot, false);
  heads_[slot].pc = address;
  watched_[slot] = address;
  return true;
}

void LoopSkipper::drop(unsigned slot, bool strike) {
  const std::uint32_t address = watched_[slot];
  watched_[slot] = kNone;
  heads_[slot].pc = kNone;
  set_base(slot, false);
  if (tracing_ && trace_slot_ == slot) tracing_ = false;
  if (!strike || address == kNone) return;
  // Cool-down: the head must be reached 16 << strikes more times before it is tried again.
  const unsigned h = heat_of(address);
  strikes_[h] = static_cast<std::uint8_t>(std::min<unsigned>(strikes_[h] + 1u, kMaxStrikes));
  heat_[h] = static_cast<std::int16_t>(-std::min(30000, kPromote << strikes_[h]));
}

void LoopSkipper::forget_all() {
  watched_.fill(kNone);
  for (auto& h : heads_) h = Head{};
  based_ = 0;
  heat_.fill(0);
  strikes_.fill(0);
  tracing_ = false;
  idle_effects_ = kNoEffects;
}

bool LoopSkipper::trace(const TracedInstruction& instruction) {
  if (!tracing_) return false;
  if (trace_length_ == kMaxTrace) {
    tracing_ = false;  // not a short pass (or it left the loop): nothing to learn now
    return false;
  }
  trace_[trace_length_++] = instruction;
  return true;
}

void LoopSkipper::finish_trace(Head& head, const Visit& visit, Core& core) {
  tracing_ = false;
  const auto loop = analyze_counted_loop(std::span(trace_.data(), trace_length_), trace_reg_);
  if (!loop) {
    // A pass with other instructions is not a counted loop. An effect during the pass
    // (an IRQ taken inside it) leaves the question open.
    if (visit.effects == trace_effects_) head.counted_tried = true;
    return;
  }
  // The observation must agree with the proof: the counter went down by the pass's
  // decrease, nothing else changed, and the recorded pass ran with its flag-setting
  // instructions in range (so the path recorded is the one every skipped pass takes).
  const CoreState now = core.state(0xFFFF);
  CoreState expected = trace_state_;
  expected.v[loop->reg] -= loop->step;
  const std::uint32_t v = trace_state_.v[loop->reg];
  const std::uint32_t cpsr = trace_state_.v[CoreState::kCpsr];
  const bool in_range = !loop->sets_flags || (v <= 0x7FFFFFFFu && v > loop->reach);
  const bool entry_flags_ok = !loop->sets_flags || !loop->reads_entry_flags || (cpsr >> 28) == CountedLoop::kRangeFlags;
  if (now != expected || !in_range || !entry_flags_ok || visit.now <= trace_cycle_) {
    if (visit.effects == trace_effects_) head.counted_tried = true;
    return;
  }
  head.counted = loop;
  head.check_flags = loop->sets_flags && loop->reads_entry_flags;
  head.period = visit.now - trace_cycle_;
  head.pass_instructions = visit.instructions - trace_instructions_;
  head.code = trace_;
  head.code_length = trace_length_;
  head.code_fixed = std::all_of(trace_.begin(), trace_.begin() + trace_length_,
                                [&](const TracedInstruction& i) { return core.code_fixed(i.address); });
}

LoopSkipper::Skip LoopSkipper::counted_skip(Head& head, const Visit& visit, Core& core) {
  const CountedLoop& loop = *head.counted;
  std::uint64_t passes = passes_before(visit.now, visit.horizon, head.period);
  if (passes == 0) return {};
  // The head's instruction, as the core is about to execute it, is the recorded one.
  if (visit.instruction.word != head.code[0].word || visit.instruction.thumb != head.code[0].thumb) return {};
  if (head.check_flags && (core.reg(CoreState::kCpsr) >> 28) != CountedLoop::kRangeFlags) return {};
  const std::uint32_t v = core.reg(loop.reg);
  passes = std::min(passes, loop.skippable(v));
  if (passes == 0) return {};
  for (unsigned i = 0; i < head.code_length; ++i) {
    const auto& ins = head.code[i];
    if (ins.address == visit.stop_pc || ins.address == visit.stop_alias) return {};
    if (!head.code_fixed && core.code_word(ins.address, ins.thumb) != ins.word) return {};
  }
  Skip s = make_skip(passes, head.period, head.pass_instructions);
  s.counter = static_cast<int>(loop.reg);
  s.counter_value = v - static_cast<std::uint32_t>(passes * loop.step);
  return s;
}

LoopSkipper::Skip LoopSkipper::visit(const Visit& arrival, Core& core) {
  ++stats_.visits;
  // The reads since the last visit belong to the pass of every head that has a base. A
  // base older than an effect compares with nothing any more (the count only grows): it
  // goes, so that the heads the firmware has left cost nothing here.
  // So do the registers written since then.
  if (arrival.reads_stable != ~Cycles{0} || arrival.written != 0)
    for (std::uint64_t m = based_; m != 0; m &= m - 1) {
      const auto slot = static_cast<unsigned>(std::countr_zero(m));
      Head& h = heads_[slot];
      if (h.base_effects != arrival.effects) {
        set_base(slot, false);
      } else {
        h.reads_stable = std::min(h.reads_stable, arrival.reads_stable);
        h.written |= arrival.written;
      }
    }
  const unsigned slot = slot_of(arrival.pc);
  if (watched_[slot] != arrival.pc) return {};
  Head& head = heads_[slot];
  Visit visit = arrival;
  // The reads since the head's base bound a skip only from that base: a base an effect
  // has made stale compares with nothing, and its reads (of an earlier stay in the loop,
  // their changes long past) must not stop this visit from becoming the new base.
  const bool comparable = head.has_base && head.base_effects == visit.effects && visit.now > head.base_cycle;
  if (comparable || head.counted) visit.horizon = std::min(visit.horizon, head.reads_stable);
  const bool timeless_reads = head.reads_stable == ~Cycles{0};
  head.reads_stable = ~Cycles{0};  // this visit is the next pass's start
  if (tracing_) {
    if (trace_slot_ == slot)
      finish_trace(head, visit, core);
    else
      tracing_ = false;  // another head came first: the pass left the loop
  }

  if (head.counted) {
    const Skip s = counted_skip(head, visit, core);
    if (s.passes) {
      head.misses = 0;
      ++stats_.skips;
      ++stats_.counted_skips;
      stats_.passes += s.passes;
      stats_.instructions += s.instructions;
    } else if (++head.misses > kMaxCountedMisses) {
      drop(slot, true);
    }
    return s;
  }

  // Not one more pass fits before the horizon: nothing can be skipped at this visit, so
  // the registers are not worth reading; the next visit starts a new comparison.
  if (comparable && head.poll_period != 0 && visit.horizon - std::min(visit.horizon, visit.now) < head.poll_period) {
    set_base(slot, false);
    if (++head.misses > kMaxMisses) drop(slot, true);
    return {};
  }
  // A pass that wrote a register the base did not read cannot be compared: the set read
  // grows by it, and this visit is the next base.
  const bool covered = comparable && (head.written & ~head.mask) == 0;
  if (!covered && comparable) head.mask |= head.written;
  const std::uint16_t compared = head.mask;
  const CoreState state = core.state(compared);
  Skip result;
  if (covered) {
    // From here on, only what this pass wrote is read (a pass that writes nothing reads
    // nothing); the base below holds every register of `compared`, a superset.
    head.mask = head.written;
    if (same_registers(state, head.base, compared)) {
      if (timeless_reads) idle_effects_ = visit.effects;
      const Cycles period = visit.now - head.base_cycle;
      head.poll_period = period;
      const std::uint64_t passes = passes_before(visit.now, visit.horizon, period);
      if (passes) result = make_skip(passes, period, visit.instructions - head.base_instructions);
    } else if (!head.counted_tried) {
      // One register lower and nothing else changed: perhaps a counted loop. Record a pass.
      int changed = -1;
      for (unsigned n = 0; n < 16; ++n) {
        if (!(compared >> n & 1) || state.v[n] == head.base.v[n]) continue;
        changed = (changed == -1 && n < 15 && state.v[n] < head.base.v[n]) ? static_cast<int>(n) : -2;
      }
      if (changed >= 0) {
        tracing_ = true;
        trace_slot_ = slot;
        trace_reg_ = static_cast<unsigned>(changed);
        trace_state_ = core.state(0xFFFF);  // the proof's check compares every register
        trace_cycle_ = visit.now;
        trace_instructions_ = visit.instructions;
        trace_effects_ = visit.effects;
        trace_[0] = visit.instruction;
        trace_length_ = 1;
        ++stats_.traces;
      }
    }
  }
  set_base(slot, true);
  head.base = state;
  head.written = 0;
  head.base_cycle = visit.now + result.cycles;
  head.base_instructions = visit.instructions + result.instructions;
  head.base_effects = visit.effects;
  if (result.passes) {
    head.misses = 0;
    ++stats_.skips;
    stats_.passes += result.passes;
    stats_.instructions += result.instructions;
  } else if (++head.misses > kMaxMisses && !(tracing_ && trace_slot_ == slot)) {
    drop(slot, true);
  }
  return result;
}

}  // namespace sim
