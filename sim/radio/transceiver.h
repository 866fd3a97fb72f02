#pragma once
// The transceiver on the far side of the board's wires. It sees only its pins: the SPI
// slave (SCLK, MOSI, CS in; MISO out), the data-clock interface (TxRxCLK and RxDATA
// out, TxDATA in) and its interrupt output. Public face of the model; the parts live in
// their own files (SPI slave and decoder, memories, state machine, configuration,
// data-clock transmit and receive paths).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/core/net.h"
#include "sim/core/scheduler.h"
#include "sim/core/time.h"

namespace sim::radio {

enum class PhyState : std::uint8_t { Sleep, Off, On, Rx, Tx };

// FW_STATE codes of the status byte.
constexpr std::uint8_t kFwBusy = 0x00;  // reported while a transition is under way
constexpr std::uint8_t fw_state_code(PhyState s) {
  switch (s) {
    case PhyState::Off: return 0x11;
    case PhyState::On: return 0x12;
    case PhyState::Rx: return 0x13;
    case PhyState::Tx: return 0x14;
    case PhyState::Sleep: return 0x15;
  }
  return kFwBusy;
}

struct Settings {
  // CS falling to MISO reading high (SPI_READY). nullopt: never ready.
  std::optional<Time> ready_latency = 5 * kPicosPerMicro;
  // Time a commanded state change keeps FW_STATE busy and CMD_READY clear.
  Time transition_time = 50 * kPicosPerMicro;
  // State after power-on.
  PhyState power_on_state = PhyState::Sleep;
  // Bytes the receive path holds before the first byte it clocks out (0 or 1): with 1,
  // the first byte after the interrupt is the last sync byte.
  unsigned rx_lead_bytes = 1;
  // Overrides the configured data rate of the data clock (bps), for margin sweeps.
  std::optional<double> data_rate_override;
  // Status bytes to report instead of the real one, in turn (the last one repeats).
  std::vector<std::uint8_t> forced_status;
  // Alternating preamble bits that must precede the sync word for it to be detected.
  unsigned preamble_qualify_bits = 16;
  // A gap in the driven TxDATA bits of at most this many clock cycles counts as late
  // bits inside a frame; a longer one ends the run of bits (between frames).
  unsigned late_gap_limit = 16;
};

struct Transaction {
  Time start;   // CS fell
  Time end;     // CS rose
  std::vector<std::uint8_t> in;   // bytes on MOSI
  std::vector<std::uint8_t> out;  // bytes on MISO
  bool waited_ready;              // MISO was sampled low after CS fell (a ready wait)
  std::string meaning;            // "CMD_PHY_ON", "SPI_MEM_WR BBRAM 0x100..0x13F (64 bytes)", ...
};

struct Diagnostic {
  Time at;
  std::string text;
};

struct LateBit {
  Time at;            // the rising edge that took a stale bit, or the late drive
  std::uint32_t pc;   // firmware PC at the moment it was detected
  std::string what;   // "TxDATA changed while TxRxCLK high", "bit taken twice"
};

struct MissedBit {
  Time at;            // the falling edge that ended an unsampled high phase
  std::uint32_t pc;
};

// The configuration applied by CMD_CONFIG_DEV, decoded from the BBRAM image.
struct Config {
  bool applied = false;
  std::uint32_t channel_freq_code = 0;
  std::uint32_t data_rate_code = 0;       // units of 100 bps
  std::uint32_t freq_deviation_code = 0;  // units of 100 Hz
  unsigned preamble_bytes = 0;
  unsigned sync_bits = 0;
  std::uint32_t sync_word = 0;            // first byte sent in the top byte
  std::uint8_t interrupt_mask_0 = 0;
  std::uint8_t interrupt_mask_1 = 0;
  std::uint8_t mode_control = 0;
  std::uint8_t packet_length_control = 0;
  air::Channel channel() const { return {channel_freq_code, data_rate_code}; }
  bool sync_detect_interrupt() const { return interrupt_mask_0 & 0x02; }
  std::string describe() const;  // "915.000 MHz, 40.0 kbps, deviation 20.0 kHz, sync word FA AA AE (24 bits), 8 preamble bytes, interrupts: sync detect"
};

struct Pins {
  Net& sclk;
  Net& miso;
  Net& mosi;
  Net& cs;
  Net& txrxclk;
  Net& txdata;
  Net& rxdata;
  Net& irq;
};

class Transceiver {
 public:
  // `pc` tells the firmware's program counter for reports; `air` may be null (no channel).
  Transceiver(std::string node, Pins pins, Scheduler& scheduler, air::Air* air, Settings settings,
              std::function<std::uint32_t()> pc);
  ~Transceiver();
  Transceiver(const Transceiver&) = delete;
  Transceiver& operator=(const Transceiver&) = delete;

  void reset();  // power-on: memories cleared, power_on_state, pins at rest

  PhyState state() const;
  bool busy() const;           // a transition is under way
  std::uint8_t status_byte() const;
  const Config& config() const;
  Settings& settings();

  std::uint8_t memory(std::uint16_t address) const;  // 11-bit transceiver address
  void set_memory(std::uint16_t address, std::uint8_t value);
  bool data_clock_enabled() const;  // GPIO_CONFIGURE written with 0xA2

  const std::vector<Transaction>& transactions() const;
  const std::vector<Diagnostic>& diagnostics() const;
  const std::vector<LateBit>& late_bits() const;
  const std::vector<MissedBit>& missed_bits() const;
  std::uint64_t bits_sent() const;      // bits taken from TxDATA in PHY_TX
  std::uint64_t bits_clocked_out() const;  // bits presented on RxDATA in PHY_RX

  void on_transaction(std::function<void(const Transaction&)> listener);
  void on_diagnostic(std::function<void(const Diagnostic&)> listener);
  void on_late_bit(std::function<void(const LateBit&)> listener);
  void on_missed_bit(std::function<void(const MissedBit&)> listener);
  void on_config(std::function<void(const Config&, Time)> listener);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::radio
