#pragma once
// The bit level of the transceiver's SPI port, mode 0, most significant bit first. MOSI
// is sampled at each rising SCLK edge while CS is low; the bit returned is on MISO before
// each rising edge: bit 7 of a byte from the moment the byte starts (the eighth falling
// edge of the byte before, or the ready moment for the first), each later bit from the
// falling edge before it. After CS falls MISO stays low until the chip is ready, then
// goes high (SPI_READY, which is also bit 7 of the first status byte: the first byte's
// MSB is the handshake level itself). One CS-low period is one transaction; MISO idles
// low while CS is high (the pin's high impedance is not modelled). SCLK edges with CS
// high are not addressed to the chip and are ignored. Misuse is reported: clocking before
// ready (the bits still count, MISO reads 0), CS rising mid-byte (the partial byte is
// dropped), CS falling with SCLK high.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/net.h"
#include "sim/radio/timer.h"

namespace sim::radio::detail {

struct RawTransaction {
  Time start = 0;
  Time end = 0;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;  // MISO as sampled at each rising edge
  bool waited_ready = false;
};

// What a run changes in the SPI port: the transaction under way. SpiSlave holds it as its
// base, so its code names the members as its own; save() copies it whole and restore()
// puts it back whole, and a member added here is restored with the others. The nets, the
// hooks and the timer's handle are wiring.
struct SpiSlaveState {
  TimerState ready_timer_state_;
  bool selected_ = false;
  bool ready_ = false;
  bool polled_ = false;        // MISO read before the first clock edge
  bool early_reported_ = false;
  Time ready_time_ = kNever;
  std::uint64_t bits_ = 0;     // rising edges in this transaction
  std::uint8_t in_shift_ = 0;
  std::uint8_t out_shift_ = 0;
  std::uint8_t out_byte_ = 0;  // byte being presented on MISO
  RawTransaction current_;
};

class SpiSlave : private SpiSlaveState {
 public:
  struct Hooks {
    std::function<void(Time)> selected;                // CS fell (wakes the chip)
    std::function<Time(Time)> ready_at;                // when SPI_READY comes (kNever: never)
    std::function<bool()> can_be_ready;                // re-checked when ready_at comes
    std::function<std::uint8_t(std::size_t)> out_byte;  // MISO content of byte n
    std::function<void(std::size_t, std::uint8_t, Time)> byte_in;
    std::function<void(RawTransaction&&, Time)> deselected;  // CS rose
    std::function<void(Time, std::string)> diagnose;
  };
  SpiSlave(Scheduler& scheduler, Net& miso, Net& mosi, Net& sclk, Hooks hooks);

  void reset(Time at);
  void cs_drive(bool level, bool changed, Time at);
  void sclk_drive(bool level, bool changed, Time at);
  void miso_read(Time at);

  bool selected() const { return selected_; }
  bool ready() const { return ready_; }

  // The transaction under way, to put this same slave back there.
  using State = SpiSlaveState;
  State save() const { return *this; }
  void restore(const State& s) { static_cast<State&>(*this) = s; }

 private:
  void arm_ready(Time at);
  void become_ready(Time at);
  void present(bool level, Time at);

  Net& miso_;
  Net& mosi_;
  Net& sclk_;
  Hooks hooks_;
  Timer ready_timer_;  // on ready_timer_state_
};

}  // namespace sim::radio::detail
