// Power and clock control: the POWKEY1 / POWCON / POWKEY2 unlock sequence and the core
// clock divider CD (POWCON bits 2:0), applied to the board's CoreClock the moment the
// second key lands. The sequence is a run of three writes to this block; any other
// access to the block in between (a read of POWCON, a wrong key, an access to an
// unmodelled offset) breaks it. Accesses to other blocks are not seen here, so they
// do not break it.
// Left out: the power-down modes (bits 6:4 are stored and read back, the core never
// sleeps), the settling time of the clock (a new divider takes effect at once).
// The keys are write-only: reading POWKEY1 or POWKEY2 is an unmodelled access (nullopt),
// so firmware that reads them back is reported rather than handed a made-up value.
// Only whole 32-bit accesses are modelled; any other size is an unmodelled access.
#include "sim/mcu/power.h"

namespace sim::mcu {
namespace {

constexpr std::uint32_t kPowconMask = 0xFF;  // an 8-bit register
constexpr std::uint32_t kCdMask = 0x07;

}  // namespace

PowerControl::PowerControl(CoreClock& clock) : clock_(clock) {}

void PowerControl::break_sequence() {
  if (stage_ == 2) ++ignored_;  // the pending POWCON value is lost
  stage_ = 0;
}

std::optional<std::uint32_t> PowerControl::read(std::uint32_t offset, unsigned size, Time) {
  break_sequence();
  if (size != 4 || offset != kPOWCON) return std::nullopt;
  return powcon_;
}

bool PowerControl::write(std::uint32_t offset, std::uint32_t value, unsigned size, Time) {
  if (size != 4) {
    break_sequence();
    return false;
  }
  switch (offset) {
    case kPOWKEY1:
      // A correct first key always (re)starts the sequence, even in the middle of one.
      break_sequence();
      if (value == kKey1) stage_ = 1;
      return true;
    case kPOWCON:
      if (stage_ == 1) {
        pending_ = value & kPowconMask;
        stage_ = 2;
      } else {
        break_sequence();
        ++ignored_;
      }
      return true;
    case kPOWKEY2:
      if (stage_ == 2 && value == kKey2) {
        powcon_ = pending_;
        clock_.set_divider(powcon_ & kCdMask);
        stage_ = 0;
      } else {
        break_sequence();
      }
      return true;
    default:
      break_sequence();
      return false;
  }
}

void PowerControl::reset() {
  powcon_ = kResetPOWCON;
  stage_ = 0;
  pending_ = 0;
  ignored_ = 0;
  // Keep the clock in step with the register, whichever of the two the board resets first.
  if (clock_.divider() != (powcon_ & kCdMask)) clock_.set_divider(powcon_ & kCdMask);
}

}  // namespace sim::mcu
