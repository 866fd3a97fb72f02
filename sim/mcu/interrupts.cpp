// Interrupt controller, IRQ side: IRQSIG shows each source's input level, IRQEN the
// sources allowed through, IRQSTA their AND; the core's IRQ line is high while IRQSTA is
// not zero. Everything is level sensitive, so there is nothing to acknowledge: a source
// stops interrupting when its input falls or when IRQCLR disables it. IRQEN bits are set
// by writing 1s to IRQEN and cleared only by writing 1s to IRQCLR; writing 0s to either
// changes nothing, so drivers can enable or disable one source without a read-modify-write.
// Left out: FIQ (offsets 0x100 and up), the software interrupt (SWICFG), the priority
// and vectored-interrupt registers of later parts, and every source but the inputs the
// board drives through set_input. IRQSTA and IRQSIG are read-only and IRQCLR write-only:
// the other direction is an unmodelled access. Only whole 32-bit accesses are modelled.
#include "sim/mcu/interrupts.h"

#include <stdexcept>
#include <utility>

namespace sim::mcu {

InterruptController::InterruptController(std::function<void(bool)> core_irq) : core_irq_(std::move(core_irq)) {}

std::optional<std::uint32_t> InterruptController::read(std::uint32_t offset, unsigned size, Time) {
  if (size != 4) return std::nullopt;
  switch (offset) {
    case kIRQSTA: return signals_ & enabled_;
    case kIRQSIG: return signals_;
    case kIRQEN: return enabled_;
    default: return std::nullopt;
  }
}

bool InterruptController::write(std::uint32_t offset, std::uint32_t value, unsigned size, Time) {
  if (size != 4) return false;
  switch (offset) {
    case kIRQEN: enabled_ |= value; break;
    case kIRQCLR: enabled_ &= ~value; break;
    default: return false;
  }
  update();
  return true;
}

void InterruptController::set_input(std::uint32_t source_bit, bool level) {
  if (source_bit == 0) throw std::invalid_argument("interrupt controller: set_input with no source bit");
  signals_ = level ? signals_ | source_bit : signals_ & ~source_bit;
  update();
}

void InterruptController::reset() {
  // The inputs are wires from outside and keep their levels; only the enables reset.
  enabled_ = 0;
  update();
}

void InterruptController::update() {
  const bool line = (signals_ & enabled_) != 0;
  if (line == line_) return;
  line_ = line;
  if (core_irq_) core_irq_(line_);
}

}  // namespace sim::mcu
