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
namespace {

enum Id : std::uint8_t { kStatus, kSignals, kEnable, kClear };

constexpr auto R = Access::Read, W = Access::Write, RW = Access::ReadWrite;
constexpr auto None = Effect::None, Changes = Effect::ChangesState;

// Reads are side-effect free: nothing is acknowledged by reading (level sensitive).
constexpr Register kRegisters[] = {
    // offset                    name      width access reset read  write    id
    {InterruptController::kIRQSTA, "IRQSTA", 32,   R,     0,    None, None,    kStatus},
    {InterruptController::kIRQSIG, "IRQSIG", 32,   R,     0,    None, None,    kSignals},
    {InterruptController::kIRQEN,  "IRQEN",  32,   RW,    0,    None, Changes, kEnable},
    {InterruptController::kIRQCLR, "IRQCLR", 32,   W,     0,    None, Changes, kClear},
};

}  // namespace

InterruptController::InterruptController(std::function<void(bool)> core_irq) : core_irq_(std::move(core_irq)) {}

RegisterMap InterruptController::registers() const { return kRegisters; }

std::uint32_t InterruptController::read(const Register& r, Time) {
  switch (static_cast<Id>(r.id)) {
    case kStatus: return state_.signals & state_.enabled;
    case kSignals: return state_.signals;
    case kEnable: return state_.enabled;
    case kClear: break;  // write-only: the bus never reads it
  }
  return 0;
}

void InterruptController::write(const Register& r, std::uint32_t value, Time) {
  if (r.id == kEnable)
    state_.enabled |= value;
  else
    state_.enabled &= ~value;  // IRQCLR: the only other writable register
  update();
}

void InterruptController::set_input(std::uint32_t source_bit, bool level) {
  if (source_bit == 0) throw std::invalid_argument("interrupt controller: set_input with no source bit");
  state_.signals = level ? state_.signals | source_bit : state_.signals & ~source_bit;
  update();
}

void InterruptController::reset() {
  // The inputs are wires from outside and keep their levels; only the enables reset.
  state_.enabled = 0;
  update();
}

void InterruptController::update() {
  const bool line = (state_.signals & state_.enabled) != 0;
  if (line == state_.line) return;
  state_.line = line;
  if (core_irq_) core_irq_(state_.line);
}

}  // namespace sim::mcu
