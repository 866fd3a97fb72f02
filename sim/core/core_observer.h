#pragma once
// What the core tells one observer about the firmware's execution, for a cycle profile or
// coverage (sim/profile). Every cycle the core's clock advances by while it runs reaches
// the observer through exactly one of these calls, in the order it was charged, so an
// observer that adds them up has the board's cycle count:
//  - refilled: the pipeline refill after a transfer of control, charged as the core
//    arrives at the target, before that instruction's own cycles; it belongs to the
//    instruction that transferred (the branch, the return, the load of PC);
//  - executed: one instruction, its own cycles (the condition decided, the memory of
//    every access known);
//  - skipped: busy-loop passes the fast-forward added at once (loop_skipper.h). They
//    repeat the pass that ended at this visit of the loop's head: the last instructions
//    executed (and passes skipped) whose instruction count is instructions / passes and
//    whose cycles are cycles / passes;
//  - irq_entered: the IRQ exception's entry (2S+1N), taken before the instruction at
//    `interrupted`, which the handler's return comes back to.
// The calls come from inside the emulator's hooks: an observer may read the core's
// registers (Cpu::reg, Cpu::cpsr, Cpu::mode) but never runs it, stops it or changes it.
#include <cstdint>

#include "sim/core/time.h"

namespace sim {

struct Decoded;

class CoreObserver {
 public:
  virtual void refilled(std::uint32_t target, bool thumb, Cycles cycles) = 0;
  virtual void executed(std::uint32_t address, std::uint32_t size, bool thumb, const Decoded& d, Cycles cycles) = 0;
  virtual void skipped(std::uint64_t passes, Cycles cycles, std::uint64_t instructions) = 0;
  virtual void irq_entered(std::uint32_t interrupted, Cycles cycles) = 0;
  // The core was reset: no call in progress returns.
  virtual void core_reset() = 0;

 protected:
  ~CoreObserver() = default;
};

}  // namespace sim
