#pragma once
// Power and clock control: POWKEY1, POWCON, POWKEY2 at 0xFFFF0404..0xFFFF040C.
// POWCON takes a value only when written straight after POWKEY1 = 0x01 and is applied
// by POWKEY2 = 0xF4 written straight after it; any other order leaves the clock as it
// was. CD (bits 2:0) divides the 41.78 MHz clock by 2^CD; the reset value of CD is 3.
// The power-down modes (bits 6:4) are not modelled: writing one is recorded, not slept.
#include <cstdint>
#include <string>

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

namespace sim::mcu {

class PowerControl final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xFFFF0400;
  static constexpr std::uint32_t kSize = 0x100;
  static constexpr std::uint32_t kPOWKEY1 = 0x04, kPOWCON = 0x08, kPOWKEY2 = 0x0C;
  static constexpr std::uint32_t kKey1 = 0x01, kKey2 = 0xF4;
  static constexpr std::uint32_t kResetPOWCON = 0x03;

  explicit PowerControl(CoreClock& clock);

  std::string_view name() const override { return "power control"; }
  RegisterMap registers() const override;
  std::uint32_t read(const Register& r, Time at) override;
  void write(const Register& r, std::uint32_t value, Time at) override;
  void refused(std::uint32_t offset, Time at) override;
  std::optional<std::uint32_t> peek(const Register& r, Time at) override;

  std::uint32_t powcon() const { return state_.powcon; }
  // POWCON writes that never reached the clock: written outside the key sequence, or
  // left pending when the sequence was broken before POWKEY2. Firmware that gets the
  // sequence wrong shows up here instead of silently running at the reset clock.
  unsigned ignored_powcon_writes() const { return state_.ignored; }
  // Each of them is also reported to the board's diagnostics channel, once attached
  // (model "power control", register POWCON, kind "ignored-key-write", a warning).
  void attach(Diagnostics& diagnostics) { diagnostics_ = &diagnostics; }
  void reset();

  // What a run changes: POWCON, the key sequence and the count of ignored writes. save()
  // copies it whole and restore() puts it back whole, so a member added here is restored
  // with the others; the clock is the board's to put back.
  struct State {
    std::uint32_t powcon = kResetPOWCON;
    int stage = 0;  // key sequence progress: 0 idle, 1 after POWKEY1, 2 after POWCON
    std::uint32_t pending = 0;  // POWCON's value while the sequence waits for POWKEY2
    unsigned ignored = 0;
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  void break_sequence(const std::string& why, Time at);
  void ignored(std::string text, Time at);
  // Wiring, set up once and never restored.
  CoreClock& clock_;
  Diagnostics* diagnostics_ = nullptr;
  State state_;
};

}  // namespace sim::mcu
