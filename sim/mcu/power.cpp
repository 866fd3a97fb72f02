// Power and clock control: the POWKEY1 / POWCON / POWKEY2 unlock sequence and the core
// clock divider CD (POWCON bits 2:0), applied to the board's CoreClock the moment the
// second key lands. The sequence is a run of three writes to this block; any other
// access to the block in between (a read of POWCON, a wrong key, an access to an
// unmodelled offset) breaks it. Accesses to other blocks are not seen here, so they
// do not break it.
// Left out: the power-down modes (bits 6:4 are stored and read back, the core never
// sleeps), the settling time of the clock (a new divider takes effect at once).
// The keys are write-only: reading POWKEY1 or POWKEY2 is an unmodelled access, so
// firmware that reads them back is reported rather than handed a made-up value. A key is
// the whole word written: 0x101 is not POWKEY1's key. Only whole 32-bit accesses are
// modelled; any other size is an unmodelled access (and breaks the sequence too).
#include "sim/mcu/power.h"

#include <fmt/format.h>

namespace sim::mcu {
namespace {

constexpr std::uint32_t kCdMask = 0x07;

enum Id : std::uint8_t { kKey1Reg, kPowconReg, kKey2Reg };

constexpr auto W = Access::Write, RW = Access::ReadWrite;
constexpr auto None = Effect::None, Changes = Effect::ChangesState;

// A POWCON read breaks the key sequence: it changes what the next write does.
constexpr Register kRegisters[] = {
    // offset                name       width access reset                       read     write    id
    {PowerControl::kPOWKEY1, "POWKEY1", 8,    W,     0,                          None,    Changes, kKey1Reg},
    {PowerControl::kPOWCON,  "POWCON",  8,    RW,    PowerControl::kResetPOWCON, Changes, Changes, kPowconReg},
    {PowerControl::kPOWKEY2, "POWKEY2", 8,    W,     0,                          None,    Changes, kKey2Reg},
};

}  // namespace

PowerControl::PowerControl(CoreClock& clock) : clock_(clock) {}

RegisterMap PowerControl::registers() const { return kRegisters; }

void PowerControl::ignored(std::string text, Time at) {
  ++state_.ignored;
  if (diagnostics_)
    diagnostics_->report({.model = std::string(name()),
                          .reg = std::string(find_register(kRegisters, kPOWCON, 0)->name),
                          .kind = "ignored-key-write",
                          .text = std::move(text),
                          .severity = Severity::Warning,
                          .at = at});
}

void PowerControl::break_sequence(const std::string& why, Time at) {
  if (state_.stage == 2)  // the pending POWCON value is lost
    ignored(fmt::format("POWCON value 0x{:02X} never reached the clock: {} broke the key sequence before POWKEY2 = "
                        "0x{:02X}",
                        state_.pending, why, kKey2),
            at);
  state_.stage = 0;
}

std::uint32_t PowerControl::read(const Register&, Time at) {
  break_sequence("a read of POWCON", at);
  return state_.powcon;  // POWCON: the only register that can be read
}

// The register without the read: a debugger looking at POWCON leaves a sequence alone.
std::optional<std::uint32_t> PowerControl::peek(const Register&, Time) { return state_.powcon; }

void PowerControl::refused(std::uint32_t offset, Time at) {
  break_sequence(fmt::format("an unmodelled access at offset 0x{:X}", offset), at);
}

void PowerControl::write(const Register& r, std::uint32_t value, Time at) {
  switch (static_cast<Id>(r.id)) {
    case kKey1Reg:
      // A correct first key always (re)starts the sequence, even in the middle of one.
      break_sequence(fmt::format("POWKEY1 written with 0x{:X}", value), at);
      if (value == kKey1) state_.stage = 1;
      return;
    case kPowconReg:
      if (state_.stage == 1) {
        state_.pending = value & r.mask();
        state_.stage = 2;
      } else {
        break_sequence("a second POWCON write", at);
        ignored(fmt::format("POWCON written with 0x{:02X} outside the key sequence (not straight after POWKEY1 = "
                            "0x{:02X}): the clock keeps CD {}",
                            value, kKey1, clock_.divider()),
                at);
      }
      return;
    case kKey2Reg:
      if (state_.stage == 2 && value == kKey2) {
        state_.powcon = state_.pending;
        clock_.set_divider(state_.powcon & kCdMask);
        state_.stage = 0;
      } else {
        break_sequence(fmt::format("POWKEY2 written with 0x{:X}", value), at);
      }
      return;
  }
}

void PowerControl::reset() {
  state_ = {};
  // Keep the clock in step with the register, whichever of the two the board resets first.
  if (clock_.divider() != (state_.powcon & kCdMask)) clock_.set_divider(state_.powcon & kCdMask);
}

}  // namespace sim::mcu
