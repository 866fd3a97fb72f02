#pragma once
// Loop fast-forward: the firmware spends nearly all its time in busy loops (delay counts,
// polls of a pin, of the UART's THRE, of a flag in SRAM). When the core comes round such
// a loop and every further pass would be identical up to the next scheduled event, the
// CPU adds the passes' cycles and instructions at once instead of emulating them. The
// result is exact: the same cycle counts, the same instruction boundary for every event,
// the same register and memory contents as emulating every pass.
//
// Where it looks. A loop head is an address reached by a taken backward jump (the CPU
// already sees every taken jump, as the pipeline refill it charges). A head that is
// reached often is watched; at each arrival at a watched head (a "visit", after the
// due events have run and the core's own checks passed, before the instruction at the
// head executes) the CPU hands the visit here.
//
// Poll loops (a pass changes nothing). Between two consecutive visits A and B of a head:
//  - the architectural state r0-r14 and CPSR at B equals that at A (PC is the head), and
//  - nothing outside the registers changed or was looked at with consequences: no
//    instruction with Decoded::kEffect (stores, MSR, mode changes, SWI), no register
//    write, no register read declared Effect::ChangesState (the Bus counts those from
//    the models' declarations, bus.h), no event run (but one that declared itself quiet:
//    it changed nothing anyone can see, Scheduler::quiet), no IRQ entry, no intervention of
//    the bench (the effect count did not move).
// Then memory is as it was at A, and the models are as they were after the reads of A..B.
// Every other read is declared Effect::None or Effect::Observed: it returns a value that
// only events and writes change, and a second read with no event or write between changes
// nothing (GPxDAT: the transceiver notes that MISO or RxDATA was looked at in the current
// clock phase; the first read of the phase does that, later ones find it done). A pin a
// model computes from time (the transmit data clock, Net::Source) is the one value that
// changes with no event: each read says until when its value stands, and the horizon is
// kept where every skipped pass makes each such read before its value's change (a read
// m cycles before its change lets a pass end up to m - 1 cycles after the visit that
// closes A..B, the CPU works that out, cpu.cpp), so every skipped read sees what the
// read of A..B saw. So the
// pass from B reads the same values, takes the same path, pays the same cycles (they
// depend on registers and addresses only) and ends in the same state, and so on for every
// pass until an event runs or the run ends. With T the cycles and N the instructions of
// A..B, the CPU skips k = floor((horizon - now) / T) passes, where horizon is the first
// cycle at which the core must look again: the next event, the run's limit (time or
// cycle budget), or the change of a value read (above). Every check the core makes inside a pass sees a clock below the pass's
// end (a pass ends with the refill of the jump back to the head), so no event falls inside
// the skipped passes; after the skip the core is at the head at exactly the cycle it would
// have reached there, and normal emulation meets the event at the same instruction
// boundary. Nothing in a pass can raise IRQ (the line moves only with events and writes)
// nor unmask it (MSR and exception returns are effects). A stop address inside the loop
// would have stopped the pass A..B, which ran with the same stop address (A and B may lie
// in different runs of the core; a run with another stop address moves the effect count,
// cpu.h). SP repeats pass after pass, so the stack watermark is already what the skipped
// passes would have made it.
//
// Counted loops (my_delay: `subs r0, #1; cmp r0, #0; bne`). Consecutive visits differ in
// one register that went down, and in nothing else. The CPU then records the instructions
// of one pass, and analyze_counted_loop() proves what the passes do from the instructions
// themselves, as the cost model's decoder reads them (Decoded::op, cost_model.h): every
// one must be a decrement of the counter by an immediate (SUB/SUBS), a compare of the
// counter with an immediate (CMP), a branch (B, Bcc) or a no-op (MOV Rd, Rd). Such a pass
// reads no memory and no other register, so it depends on the counter and the flags only.
// While every flag-setting instruction sees a counter x and immediate i with i < x <=
// INT32_MAX, it leaves N=0 Z=0 C=1 V=0 whatever x is, so each conditional branch goes the
// way it went in the recorded pass, and the pass is the recorded one with the counter
// lowered by the pass's total decrement. The skip is bounded by the horizon as above (so
// no event, and with it no IRQ, falls inside), by that range, and by one more pass of
// margin, so the loop's exit (wherever the firmware's condition puts it) is always
// emulated normally; a run's stop address inside the pass prevents the skip. Code words in
// SRAM are checked against memory at every skip, so code rewritten there is never skipped
// on stale knowledge (flash changes only through the bench, which makes the skipper forget
// everything); the head's own word and state come with the visit. Nothing in such a pass
// depends on the mode or the I bit; the flags it starts with matter only when a branch
// reads them before the first flag-setting instruction, and are then checked. The cycles
// and instructions of a pass are those measured over the recorded pass.
//
// Registers a pass does not write cannot differ between A and B (nothing else changes
// them without an effect), so a poll loop's visit reads only the registers its passes
// write (Decoded::writes, summed by the CPU since the previous visit): a head starts by
// reading all of them, and after each pass compared reads only what that pass wrote. A
// pass that wrote a register outside the set read at its start is not compared; the set
// grows by it and the visit becomes the new base.
//
// Cost: a watched head costs one register snapshot (uc_reg_read_batch, the registers its
// passes write) per visit for a poll loop, one register read for a known counted loop. A head that keeps failing is
// dropped and may come back only after a cool-down that grows each time it is dropped.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sim/core/time.h"

namespace sim {

// r0-r14 of the current mode and the CPSR at a loop head (the PC is the head itself).
struct CoreState {
  static constexpr unsigned kCpsr = 15;  // index of the CPSR
  std::array<std::uint32_t, 16> v{};
  bool operator==(const CoreState&) const = default;
};

// One instruction of a recorded pass: its address, its code word (a Thumb halfword in
// the low 16 bits) and its state.
struct TracedInstruction {
  std::uint32_t address = 0;
  std::uint32_t word = 0;
  bool thumb = false;
};

// What one pass of a counted loop does, proven from its instructions.
struct CountedLoop {
  unsigned reg = 0;          // the counter
  std::uint32_t step = 0;    // its decrease per pass
  std::uint32_t reach = 0;   // largest (decrease so far + immediate) at a flag-setting instruction
  bool sets_flags = false;   // the pass has a flag-setting instruction
  bool reads_entry_flags = false;  // a conditional branch comes before the first of them

  // Passes that can be skipped from counter value v at the head: every flag-setting
  // instruction of every skipped pass, and of the pass after them, sees the counter
  // above its immediate and at most INT32_MAX.
  std::uint64_t skippable(std::uint32_t v) const {
    if (!sets_flags) return ~std::uint64_t{0};
    if (v > 0x7FFFFFFFu || v <= reach) return 0;
    return (v - reach - 1) / step;
  }
  // The flags a flag-setting instruction leaves in range, in CPSR bits 31:28.
  static constexpr std::uint32_t kRangeFlags = 0x2;  // N=0 Z=0 C=1 V=0
};

// The pass must run from `trace[0]` (the head) back to it; nullopt when any instruction
// is outside the forms above, the pass does not lower `reg`, or `reg` is SP or PC.
std::optional<CountedLoop> analyze_counted_loop(std::span<const TracedInstruction> trace, unsigned reg);

class LoopSkipper {
 public:
  // The CPU's registers and code, as the skipper needs them at a visit.
  class Core {
   public:
    virtual std::uint32_t reg(unsigned n) = 0;  // 0-14, CoreState::kCpsr for the CPSR
    // The registers in `mask` (bit n for v[n]); the others read as 0.
    virtual CoreState state(std::uint16_t mask) = 0;
    virtual std::optional<std::uint32_t> code_word(std::uint32_t address, bool thumb) = 0;
    // Code that changes only when the bench rewrites it (and then calls forget_all).
    virtual bool code_fixed(std::uint32_t address) = 0;

   protected:
    ~Core() = default;
  };

  struct Visit {
    std::uint32_t pc = 0;
    Cycles now = 0;
    Cycles horizon = 0;  // first cycle at which the core must look again (event, limit)
    // Latest cycle at which a skipped pass may end so that each value read since the
    // previous visit (of any head) is read before it may differ with no event and no
    // write (a pin whose level a model computes from time).
    Cycles reads_stable = ~Cycles{0};
    std::uint64_t instructions = 0;
    std::uint64_t effects = 0;  // the count of effects (see above; Cpu::effects())
    // The registers (bit n for CoreState::v[n]) that the instructions executed since the
    // previous visit (of any head) may have written (Decoded::writes).
    std::uint16_t written = 0xFFFF;
    TracedInstruction instruction;  // the head's own instruction
    std::uint32_t stop_pc = 0xFFFFFFFF, stop_alias = 0xFFFFFFFF;
  };
  struct Skip {
    std::uint64_t passes = 0;
    Cycles cycles = 0;
    std::uint64_t instructions = 0;
    int counter = -1;  // register to set (counted loop), else -1
    std::uint32_t counter_value = 0;
  };

  void enable(bool on) {
    if (!on) forget_all();
    enabled_ = on;
  }
  bool enabled() const { return enabled_; }

  // Hot path: a taken backward jump arrived at `address`. True when it is a watched head.
  bool arrive(std::uint32_t address) {
    const unsigned slot = slot_of(address);
    if (watched_[slot] == address) return true;
    if (!enabled_) return false;
    const unsigned h = heat_of(address);
    if (++heat_[h] < kPromote) return false;
    return promote(address, slot, h);
  }

  // At a visit of a watched head: the passes to skip (none, often).
  Skip visit(const Visit& visit, Core& core);

  // While recording a pass, every instruction the core executes (other than the head's
  // arrival) is handed here; false when recording has stopped.
  bool tracing() const { return tracing_; }
  bool trace(const TracedInstruction& instruction);
  // A pass being recorded is abandoned (a run starts again at an instruction it recorded).
  void cancel_trace() { tracing_ = false; }
  // Code or the whole core changed under the skipper: forget every head.
  void forget_all();

  // The count of effects at the last visit that found a pass of a poll loop identical to
  // the one before it, with no value read that changes by itself: while the count still
  // stands there, the core is going round that loop, each pass the same, and so it stays
  // until an event that is not quiet runs. kNoEffects: no such visit yet.
  static constexpr std::uint64_t kNoEffects = ~std::uint64_t{0};
  std::uint64_t idle_effects() const { return idle_effects_; }

  // Counters for diagnosis and tests.
  struct Stats {
    std::uint64_t visits = 0, skips = 0, passes = 0, counted_skips = 0, traces = 0;
    std::uint64_t instructions = 0;  // instructions skipped
  };
  const Stats& stats() const { return stats_; }

 private:
  static constexpr unsigned kSlots = 64;          // watched heads, direct-mapped by address
  static constexpr unsigned kHeatSlots = 1024;    // arrival counts, hashed by address
  static constexpr std::int16_t kPromote = 16;    // arrivals before a head is watched
  static constexpr unsigned kMaxMisses = 8;       // visits without a skip before a head is dropped
  static constexpr unsigned kMaxTrace = 16;       // instructions of a recorded pass
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  struct Head {
    std::uint32_t pc = kNone;
    unsigned misses = 0;
    // The previous visit (poll loops).
    bool has_base = false;
    CoreState base;
    Cycles base_cycle = 0;
    std::uint64_t base_instructions = 0;
    std::uint64_t base_effects = 0;
    Cycles reads_stable = ~Cycles{0};  // of the reads since the previous visit
    std::uint16_t written = 0;         // registers written since the previous visit
    // The registers read at each visit: a pass compares only these with its base, and
    // only when it wrote no others. Learned from the last pass compared (see visit).
    std::uint16_t mask = 0xFFFF;
    Cycles poll_period = 0;            // of the last pass found identical (0: none yet)
    // A proven counted loop.
    bool counted_tried = false;
    std::optional<CountedLoop> counted;
    bool check_flags = false;  // the pass reads the flags it starts with
    bool code_fixed = false;   // every instruction of the pass is in fixed code
    Cycles period = 0;
    std::uint64_t pass_instructions = 0;
    std::array<TracedInstruction, kMaxTrace> code{};
    unsigned code_length = 0;
  };

  // Multiplicative hashes of the halfword address: every address bit moves the slot, so
  // code and its copy 64 KB away (flash and SRAM, the flash mirror) do not share one.
  static unsigned slot_of(std::uint32_t a) { return (a >> 1) * 0x9E3779B1u >> (32 - 6); }
  static unsigned heat_of(std::uint32_t a) { return (a >> 1) * 0x85EBCA77u >> (32 - 10); }
  static_assert(kSlots == 1u << 6 && kHeatSlots == 1u << 10);
  void set_base(unsigned slot, bool on) {
    heads_[slot].has_base = on;
    based_ = on ? based_ | std::uint64_t{1} << slot : based_ & ~(std::uint64_t{1} << slot);
  }
  bool promote(std::uint32_t address, unsigned slot, unsigned heat);
  void drop(unsigned slot, bool strike);
  Skip counted_skip(Head& head, const Visit& visit, Core& core);
  void finish_trace(Head& head, const Visit& visit, Core& core);
  static Skip make_skip(std::uint64_t passes, Cycles period, std::uint64_t instructions);

  bool enabled_ = true;
  std::uint64_t idle_effects_ = kNoEffects;
  std::array<std::uint32_t, kSlots> watched_ = filled(kNone);
  std::array<Head, kSlots> heads_{};
  std::uint64_t based_ = 0;  // slots whose head has a base (bit n: heads_[n])
  std::array<std::int16_t, kHeatSlots> heat_{};
  std::array<std::uint8_t, kHeatSlots> strikes_{};

  // The pass being recorded.
  bool tracing_ = false;
  unsigned trace_slot_ = 0;
  unsigned trace_reg_ = 0;
  CoreState trace_state_;
  Cycles trace_cycle_ = 0;
  std::uint64_t trace_instructions_ = 0;
  std::uint64_t trace_effects_ = 0;
  std::array<TracedInstruction, kMaxTrace> trace_{};
  unsigned trace_length_ = 0;

  Stats stats_;

  static constexpr std::array<std::uint32_t, kSlots> filled(std::uint32_t v) {
    std::array<std::uint32_t, kSlots> a{};
    a.fill(v);
    return a;
  }
};

}  // namespace sim
