#pragma once
// GPIO ports 0, 1 and 4 (the register block at 0xFFFFF400): GPxCON, GPxDAT, GPxSET,
// GPxCLR. In GPxDAT pin n has its direction in bit 24+n (1 = output), its output level
// in bit 16+n and its input level in bit n. Bits 31:16 read back as written; bits 7:0
// read the level of each pin's net. An output pin whose GPxCON function is 0 (general
// purpose) drives its net on every write that names it, a re-drive of the same level
// included; a pin given to a peripheral (P1.0/P1.1 to the UART) is driven by that
// peripheral instead. Pins with no net read high (the pads' pull-ups are on at reset),
// except general-purpose outputs, which read back the level they drive.
// Ports 2 and 3 and the GPxPAR registers are not modelled. The registers are declared in
// gpio.cpp, from the offsets below.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>  // net.h throws std::out_of_range without including it
#include <vector>

#include "sim/core/net.h"
#include "sim/core/peripheral.h"

namespace sim::mcu {

class Gpio final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xFFFFF400;
  static constexpr std::uint32_t kSize = 0x400;
  // Offsets from kBase.
  static constexpr std::uint32_t kGP0CON = 0x00, kGP1CON = 0x04, kGP4CON = 0x10;
  static constexpr std::uint32_t kGP0DAT = 0x20, kGP1DAT = 0x30, kGP4DAT = 0x60;
  static constexpr std::uint32_t kSetOffset = 0x04, kClrOffset = 0x08;  // from GPxDAT

  Gpio();
  Gpio(const Gpio&) = delete;  // the nets are wired to this one's ports
  Gpio& operator=(const Gpio&) = delete;

  std::string_view name() const override { return "GPIO"; }
  RegisterMap registers() const override;
  std::uint32_t read(const Register& r, Time at) override;
  // GPxDAT: the earliest next edge of a sampled net whose level is computed from time.
  Time read_stable_until() const override { return state_.stable_until; }
  void write(const Register& r, std::uint32_t value, Time at) override;
  std::optional<std::uint32_t> peek(const Register& r, Time at) override;

  // Wires pin `pin` of port `port` (0, 1 or 4) to a net, which no other pin may have.
  void connect(unsigned port, unsigned pin, Net& net);
  // Function field of a pin from GPxCON (bits 4n+1:4n).
  unsigned function(unsigned port, unsigned pin) const;
  std::uint32_t con(unsigned port) const;
  std::uint32_t dat(unsigned port) const;  // bits 31:16 as written (no input sampling)
  // Called with (port, time) after every GPxCON write, so peripherals that share a pin
  // (the UART, IRQ0) can follow its function.
  void on_function_change(std::function<void(unsigned port, Time at)> listener);
  void reset();

  // What the firmware set in each port and what the last read left, copied whole by
  // save() and put back whole by restore(); a member added here is restored with the
  // others. The nets each pin is wired to and the listeners are set up once, not state.
  struct PortState {
    std::uint32_t con = 0;
    std::uint32_t dat = 0;  // bits 31:16
    std::uint32_t general = 0xFF;  // bit n: pin n has function 0 (follows con)
  };
  struct State {
    std::array<PortState, 5> ports{};  // by port number: 0, 1 and 4 are used
    Time stable_until = kNever;  // of the last read
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  struct PortWiring {
    std::array<Net*, 8> nets{};
    std::uint32_t wired_mask = 0;  // bit n: pin n has a net
    // The connected nets' levels, kept by the nets, and which of them a read must visit.
    std::shared_ptr<PinWord> word = std::make_shared<PinWord>();
  };
  static bool modelled(unsigned port) { return port == 0 || port == 1 || port == 4; }
  // GPxDAT of `port` at `at`: sampled as the firmware reads it, or only looked at.
  template <bool kSample>
  std::uint32_t dat_value(unsigned port, Time at);
  void drive_outputs(unsigned port, std::uint32_t pins, Time at);
  State state_;
  std::array<PortWiring, 5> wiring_{};
  std::vector<std::function<void(unsigned, Time)>> function_listeners_;
};

}  // namespace sim::mcu
