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

  std::uint32_t powcon() const { return powcon_; }
  // POWCON writes that never reached the clock: written outside the key sequence, or
  // left pending when the sequence was broken before POWKEY2. Firmware that gets the
  // sequence wrong shows up here instead of silently running at the reset clock.
  unsigned ignored_powcon_writes() const { return ignored_; }
  // Each of them is also reported to the board's diagnostics channel, once attached
  // (model "power control", register POWCON, kind "ignored-key-write", a warning).
  void attach(Diagnostics& diagnostics) { diagnostics_ = &diagnostics; }
  void reset();

  // POWCON and the key sequence as they stand, to put this same block back there.
  struct Saved {
    std::uint32_t powcon;
    int stage;
    std::uint32_t pending;
    unsigned ignored;
  };
  Saved save() const { return {powcon_, stage_, pending_, ignored_}; }
  void restore(const Saved& s) {
    powcon_ = s.powcon;
    stage_ = s.stage;
    pending_ = s.pending;
    ignored_ = s.ignored;
  }

 private:
  void break_sequence(const std::string& why, Time at);
  void ignored(std::string text, Time at);
  CoreClock& clock_;
  Diagnostics* diagnostics_ = nullptr;
  std::uint32_t powcon_ = kResetPOWCON;
  // Key sequence progress: 0 idle, 1 after POWKEY1, 2 after POWCON.
  int stage_ = 0;
  std::uint32_t pending_ = 0;
  unsigned ignored_ = 0;
};

}  // namespace sim::mcu
