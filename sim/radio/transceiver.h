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
#include "sim/core/kept_log.h"
#include "sim/core/net.h"
#include "sim/core/scheduler.h"
#include "sim/core/time.h"

namespace sim {
class Diagnostics;
}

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
  // CS falling to MISO reading high (SPI_READY) in an awake, idle chip. nullopt: never
  // ready. Kept short: the status read clocks without a ready wait, a few microseconds
  // after CS falls, and an awake chip answers it.
  std::optional<Time> ready_latency = 1 * kPicosPerMicro;
  // Time a commanded state change (and the wake from PHY_SLEEP when CS falls) keeps
  // FW_STATE busy and CMD_READY and SPI_READY clear.
  Time transition_time = 50 * kPicosPerMicro;
  // State after power-on.
  PhyState power_on_state = PhyState::Sleep;
  // Bytes the receive path holds before the first byte it clocks out (0 or 1; up to 7
  // accepted): with 1, the first byte after the interrupt is the last sync byte.
  unsigned rx_lead_bytes = 1;
  // Overrides the configured data rate of the data clock (bps), for margin sweeps. The
  // channel on the air keeps the configured rate code, so peers still hear each other.
  std::optional<double> data_rate_override;
  // Channel settings that replace what CMD_CONFIG_DEV takes from BBRAM, for a node set
  // apart from others running the same image (the images share one compiled-in
  // configuration): CHANNEL_FREQ[23:0] and DATA_RATE (units of 100 bps) as the registers
  // hold them. Unlike data_rate_override they move the channel on the air: the data
  // clock, the carrier and the rate a peer must share to hear this node all follow.
  struct ChannelOverride {
    std::optional<std::uint32_t> frequency_code;
    std::optional<std::uint32_t> rate_code;
    bool operator==(const ChannelOverride&) const = default;
  };
  ChannelOverride channel_override;
  // Status bytes to report instead of the real one, in turn (the last one repeats): one
  // is taken for every byte whose MISO carries the status (status reads, command bytes,
  // address and data bytes of memory transactions). The first byte after the ready wait
  // still shows bit 7 high: it is the handshake level.
  std::vector<std::uint8_t> forced_status;
  // Alternating preamble bits that must precede the sync word for it to be detected.
  unsigned preamble_qualify_bits = 16;
  // A gap in the driven TxDATA bits of at most this many clock cycles counts as late
  // bits inside a frame; a longer one ends the run of bits (between frames).
  unsigned late_gap_limit = 16;
  // Entries each log keeps (transactions, diagnostics, late and missed bits); listeners
  // and counts see every one. A long run that only listens keeps none.
  std::size_t keep_logs = kDefaultKept;
  // The transmit data clock computed where something looks at it (a read of its pin, a
  // TxDATA drive, the end of each run) instead of by an event at every edge: the same
  // edges, bits on the air and late bits either way (tx_path.h). Off: an event per edge.
  bool computed_data_clock = true;
  // The receive path, while it searches for the sync word, takes every sample the air
  // already knows at once and wakes only where something happens (rx_path.h) instead of
  // by an event per bit: the same detections, times and collisions either way.
  bool sample_ahead = true;
};

struct Transaction {
  Time start;   // CS fell
  Time end;     // CS rose
  std::vector<std::uint8_t> in;   // bytes on MOSI
  std::vector<std::uint8_t> out;  // bytes on MISO
  // The master read MISO between CS falling and its first clock edge, and that edge came
  // after SPI_READY: a ready handshake (the status read has none).
  bool waited_ready;
  std::string meaning;            // "CMD_PHY_ON", "SPI_MEM_WR BBRAM 0x100..0x13F (64 bytes)", ...
};

struct Diagnostic {
  Time at;
  std::string text;
  std::uint32_t pc = 0;  // firmware PC when it was seen
  // What part of the firmware's use it concerns, the key the board's channel files it
  // under: "spi-signalling" (the wires: mode, ready handshake, partial bytes),
  // "spi-transaction" (what was sent: unknown command, address outside a region),
  // "command-ignored", "config", "data-clock-pins", "no-data-rate".
  std::string kind;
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

// One reception: the sync word heard with its interrupt enabled, then the data clock
// until the chip leaves PHY_RX.
struct Reception {
  Time start;   // the sync word's last bit sampled: the interrupt rose
  Time end;     // PHY_RX left: the data clock stopped
  std::string transmitter;  // the node whose carrier was heard at the sync word; empty: noise
  std::uint64_t bits_clocked;  // data-clock cycles clocked out on RxDATA
};

// The configuration applied by CMD_CONFIG_DEV, decoded from the BBRAM image.
struct Config {
  bool applied = false;
  std::uint32_t channel_freq_code = 0;
  std::uint32_t data_rate_code = 0;       // units of 100 bps
  std::uint32_t freq_deviation_code = 0;  // units of 100 Hz
  unsigned preamble_bytes = 0;
  unsigned sync_bits = 0;
  // The sync_bits bits of the sync word, right-aligned, the first bit sent in bit
  // sync_bits-1 (0xFAAAAE: SYNC_BYTE_0 0xFA first). A word shorter than 24 bits is the
  // last bits of SYNC_BYTE_0..2, those next to the payload.
  std::uint32_t sync_word = 0;
  std::uint8_t interrupt_mask_0 = 0;
  std::uint8_t interrupt_mask_1 = 0;
  std::uint8_t mode_control = 0;
  std::uint8_t packet_length_control = 0;
  air::Channel channel() const { return {channel_freq_code, data_rate_code}; }
  bool sync_detect_interrupt() const { return interrupt_mask_0 & 0x02; }
  std::string describe() const;  // "915.000 MHz, 40.0 kbps, deviation 20.0 kHz, sync word FA AA AE (24 bits), 8 preamble bytes, interrupts: sync detect"
};

// A receive path's search for the sync word, as a stepping that runs boards apart sees
// it: its one pending event, at `event`, named `what` in the board's scheduler: the next
// sample, or the sample at which a search ahead found the word (`detection`). Otherwise
// `samples` is the fewest samples that can complete the word, whatever they hear (the
// first at `event`; 0: none can), each at least `noise_bit` after the one before over
// noise, and at least half the heard carrier's bit after it on a carrier (a sample locks
// to the centre of the carrier's next bit).
struct SyncSearch {
  Time event;
  const char* what;
  bool detection;
  unsigned samples;
  Time noise_bit;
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
  // `air` may be null (no channel). Built at power-on (reset()).
  Transceiver(std::string node, Pins pins, Scheduler& scheduler, air::Air* air, Settings settings);
  ~Transceiver();
  Transceiver(const Transceiver&) = delete;
  Transceiver& operator=(const Transceiver&) = delete;

  // Where reports get the firmware's program counter from (0 until connected).
  void connect_pc(std::function<std::uint32_t()> pc);

  // Brings everything the model computes from time rather than by events (the transmit
  // data clock, its bits on the air) up to `at`. The board calls it at the end of each run,
  // so nets, listeners and the air hold every edge and bit up to the time it reached.
  void settle(Time at);

  // Power-on: memories cleared, power_on_state, pins at rest, logs and counters cleared
  // (at time 0). Listeners stay.
  void reset();
  void reset(Time at);  // the same, for a reset in the middle of a run

  PhyState state() const;      // the last state reached (the old one while busy)

  // What the air may expect of this transceiver, for boards stepped apart (World), as of
  // its board's time `now` (the board settled to it). Every bit it has yet to put on the
  // air latches at or after quiet_until: the next edge of a running data clock, the end
  // of a change to PHY_TX under way, or else a command at `now` and a transition after it.
  Time quiet_until(Time now) const;
  // It asks the air what it hears at no time before deaf_until: 0 while it listens in
  // PHY_RX, the end of a change to PHY_RX under way, kNever otherwise (or without an air).
  Time deaf_until() const;
  // A transceiver that only a command can set transmitting: none under way, no change of
  // state under way (as of its board's time). `search`: its receive path's while it
  // searches for the sync word; nullopt when it is receiving a frame instead, or not
  // waiting as above.
  struct Waiting {
    std::optional<SyncSearch> search;
  };
  std::optional<Waiting> waiting() const;
  // waiting()'s search as it will stand once the receive path has taken every sample the
  // air already answers for it (RxPath::search_ahead); the transceiver is left as it is.
  std::optional<SyncSearch> search_ahead() const;
  // Whether the data clock runs in PHY_TX (its rate stays until the chip leaves PHY_TX),
  // and the shortest bit it has ever sent (kNever: none): no bit of it on the air is shorter.
  bool transmitting() const;
  Time shortest_bit() const;
  // A change to PHY_RX began; the listener gets the time it will start listening. A board
  // running ahead of the others stops there, before it hears what they have not sent.
  void on_listen(std::function<void(Time from)> listener);
  bool busy() const;           // a transition is under way
  std::uint8_t status_byte() const;  // the real status now (forced_status aside)
  const Config& config() const;        // in force: the image's, with channel_override applied
  const Config& image_config() const;  // as the image's BBRAM gave it
  Settings& settings();
  const Settings& settings() const;

  // 11-bit transceiver address; std::out_of_range outside packet RAM, BBRAM and MCR.
  std::uint8_t memory(std::uint16_t address) const;
  void set_memory(std::uint16_t address, std::uint8_t value);  // not logged, no side effect
  bool data_clock_enabled() const;  // GPIO_CONFIGURE written with 0xA2

  const std::string& node() const;
  int air_transmitter() const;  // ids on the air (-1 without one), for frame decoders
  int air_receiver() const;

  // The logs. Each keeps its first Settings::keep_logs entries (kMaxKept unless set: a
  // failing margin sweep can make a late bit every clock cycle, and a long run a
  // transaction every few milliseconds); listeners hear every one and the counts below
  // count every one.
  static constexpr std::size_t kMaxKept = kDefaultKept;
  const std::vector<Transaction>& transactions() const;
  std::uint64_t transaction_count() const;
  const std::vector<Diagnostic>& diagnostics() const;
  const std::vector<LateBit>& late_bits() const;
  const std::vector<MissedBit>& missed_bits() const;
  std::uint64_t diagnostic_count() const;
  std::uint64_t late_bit_count() const;
  std::uint64_t missed_bit_count() const;
  std::uint64_t bits_sent() const;      // bits taken from TxDATA in PHY_TX
  std::uint64_t bits_clocked_out() const;  // TxRxCLK cycles clocking RxDATA out in PHY_RX

  void on_transaction(std::function<void(const Transaction&)> listener);
  void on_diagnostic(std::function<void(const Diagnostic&)> listener);
  void on_late_bit(std::function<void(const LateBit&)> listener);
  void on_missed_bit(std::function<void(const MissedBit&)> listener);
  void on_config(std::function<void(const Config&, Time)> listener);  // the config in force
  // Every PHY state reached (after its transition), with the time it was reached.
  void on_state(std::function<void(PhyState, Time)> listener);
  // Every reception, once it has ended.
  void on_reception(std::function<void(const Reception&)> listener);
  // The board's diagnostics channel: every diagnostic (severity Warning, model
  // "transceiver"), late bit (kind "late-bit") and missed bit ("missed-bit") is also
  // reported there, at the time the model saw it. The channel must outlive the model.
  void attach(Diagnostics& channel);

  // Every part's state as it stands (memories, configuration, logs, the PHY, SPI and data
  // paths, their timers), to put this same transceiver back there (restore): its pending
  // events are the scheduler's to put back, its listeners and air stay.
  struct Saved;
  std::shared_ptr<const Saved> save() const;
  void restore(const Saved& saved);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One line each, for logs and test failures: times in µs or ms, bytes in hex.
std::string describe(const Transaction& t);  // "1.234 ms .. 1.301 ms  in [B1]  out [B2]  CMD_PHY_ON"
std::string describe(const Diagnostic& d);
std::string describe(const LateBit& b);
std::string describe(const MissedBit& b);
std::string format_time(Time t);              // "523.400 µs", "12.345 ms"
const char* state_name(PhyState s);           // "PHY_ON", ...
// The name the status report gives a FW_STATE value ("PHY_RX", or "busy").
const char* fw_state_name(std::uint8_t fw_state);

}  // namespace sim::radio
