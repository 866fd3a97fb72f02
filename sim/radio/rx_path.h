#pragma once
// The data-clock receive path. In PHY_RX the transceiver listens to the air on its
// channel once per bit: with a carrier it samples at the centre of the carrier's bits
// (its bit clock recovered from the bit interval), with none it hears noise at its own
// bit clock. A shift register looks for the sync word preceded by at least
// Settings::preamble_qualify_bits alternating bits. On detection, with the sync-detect
// interrupt enabled, the sync interrupt is raised (interrupt(); the glue drives the pin
// from it) and stays raised until the chip leaves PHY_RX (that is how the request ends:
// the handler's CMD_PHY_ON), and the data clock
// starts: one TxRxCLK cycle per bit heard, RxDATA changing while the clock is low, a
// quarter period before the rising edge, the clock high for the middle half of the bit.
// The bits come out through a byte-wide deserialiser Settings::rx_lead_bytes bytes deep:
// with 1, the first byte clocked out is the last sync byte, then the payload. With the
// interrupt masked a detection does nothing and the search goes on.
// Missed bits: a clock cycle whose high phase saw no read of RxDATA, or, once the
// firmware has shown that it polls through the low phases too, whose preceding low phase
// saw none (a poller that misses a whole low phase takes the next high phase for the one
// it already sampled, and loses that bit). Counted once per cycle, and only when the
// firmware reads RxDATA again in the same reception (the phases after it stopped
// reading, before it leaves PHY_RX, are not). Left out: RSSI, AFC, timing drift, and the packet modes;
// without an air the path hears nothing at all.
// While it searches, a sample has no effect but on the search: with Setup::ahead the path
// takes at once every sample the air can answer ahead, reading the air's stretches of
// noise or of one carrier's run of bits (Air::hear_ahead) rather than asking per sample,
// and wakes only at the sync word, at an overlap of carriers or where the air's knowledge
// ends, instead of at every bit: the same samples, detections and collisions at the same
// times.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "sim/air/channel.h"
#include "sim/core/net.h"
#include "sim/radio/bit_clock.h"
#include "sim/radio/timer.h"
#include "sim/radio/transceiver.h"

namespace sim::radio::detail {

// The sync-word search over the bits heard.
class SyncDetector {
 public:
  void configure(std::uint32_t word, unsigned bits, unsigned qualify);
  bool push(bool bit);  // true when this bit completes a qualified sync word
  // The fewest further bits, whatever they are, after which push() can return true: 1 to
  // bits + qualify (0 with no sync word: never). A stepping that knows how far apart the
  // samples must come can then tell the earliest a detection may fall.
  unsigned fewest_to_detect() const;
  // The last n (<= 64) bits heard, oldest first.
  std::vector<bool> last_bits(unsigned n) const;

 private:
  std::uint32_t word_ = 0;
  unsigned bits_ = 0;
  unsigned qualify_ = 0;
  std::uint64_t shift_ = 0;  // newest bit in bit 0
  std::uint64_t count_ = 0;
  bool prev_ = false;
  unsigned alt_run_ = 0;                 // alternating run ending at the newest bit
  std::array<unsigned, 32> runs_{};      // alt_run_ after each of the last 32 bits
  // fewest_to_detect() as of the last bit, once asked: a stepping asks it of every
  // waiting receiver every round, and most have heard nothing new since the last.
  mutable std::optional<unsigned> fewest_;
  unsigned count_fewest() const;
};

// What a reception is set up with (RxPath::Setup).
struct RxPathSetup {
  double rate_bps = 0;
  air::Channel channel;
  std::uint32_t sync_word = 0;
  unsigned sync_bits = 0;
  bool interrupt = false;   // sync-detect interrupt enabled
  bool data_clock = false;  // GPIO_CONFIGURE lets the data-clock pins be driven
  unsigned lead_bytes = 1;
  unsigned qualify_bits = 16;
  bool ahead = false;       // the search takes the samples the air knows ahead at once (hunt_ahead)
};

// Where the receive path's samples fall: at the centre of the carrier's next bit, or on
// the receiver's own bit clock over noise, anchored at the first sample that heard noise.
struct SampleClock {
  Time next = 0;     // the next sample
  int carrier = -1;  // the transmitter of the last sample, -1: noise
  bool noise_anchored = false;
  BitClock noise_clock;
  std::uint64_t noise_k = 0;
  // The next sample after one at `at` that heard `heard`.
  void follow(const air::Heard& heard, Time at, double rate_bps);
};

// What a run changes in the receive path: the search, the deserialiser, the data clock and
// the reception under way. RxPath holds it as its base, so its code names the members as
// its own; save() copies it whole and restore() puts it back whole, and a member added
// here is restored with the others. The nets, the air, the hooks and the timer's handle
// are wiring.
struct RxPathState {
  TimerState timer_state_;
  RxPathSetup setup_;
  SyncDetector detector_;
  bool running_ = false;
  bool hunting_ = false;
  bool clocking_ = false;
  bool interrupt_ = false;
  SampleClock samples_;
  std::deque<bool> fifo_;      // the deserialiser between the air and RxDATA
  Time fall_at_ = 0;
  bool high_ = false;
  bool phase_sampled_ = false;
  bool low_read_ = false;          // the current or last low phase saw a read
  bool low_before_read_ = true;    // the low phase before the current high phase did
  bool polls_low_ = false;         // this reception's reader has read during a low phase
  std::vector<Time> unsampled_;  // falling edges ending unsampled phases, not yet counted
  std::uint64_t bits_clocked_out_ = 0;
  std::optional<Time> reception_since_;       // the interrupt was raised at this detection
  int reception_from_ = -1;
  std::uint64_t reception_bits_ = 0;          // bits_clocked_out_ at the detection
};

class RxPath : private RxPathState {
 public:
  using Setup = RxPathSetup;
  struct Hooks {
    std::function<std::uint32_t()> pc;
    std::function<void(MissedBit)> missed;
    std::function<void(Time)> detected;
    std::function<void(Time)> interrupt_changed;  // interrupt() has a new value
    // A reception that raised the interrupt, once the path stops (transmitter: the air's
    // id of the carrier heard at the sync word, -1 for noise).
    std::function<void(Time start, Time end, int transmitter, std::uint64_t bits)> received;
  };
  RxPath(Scheduler& scheduler, Net& clock, Net& data, air::Air* air, int receiver, Hooks hooks);

  void start(Time at, const Setup& setup);
  void stop(Time at);
  void rxdata_read(Time at);
  bool running() const { return running_; }
  bool clocking() const { return clocking_; }
  // The sync-detect interrupt: raised at a detection with the interrupt enabled, lowered
  // when the reception stops.
  bool interrupt() const { return interrupt_; }
  std::uint64_t bits_clocked_out() const { return bits_clocked_out_; }

  // While the path searches for the sync word (running, nothing detected): what bounds
  // its next detection (transceiver.h, SyncSearch). nullopt otherwise.
  std::optional<SyncSearch> search() const;
  // The same search as it will stand once it has taken every sample the air already
  // answers for this receiver (Air::hear_ahead), worked out on a copy: the pending
  // sample then or the detection among them. The path itself is left as it is.
  std::optional<SyncSearch> search_ahead() const;
  void reset_counts() { bits_clocked_out_ = 0; }

  // The search, the deserialiser and the reception under way, to put this same path
  // back there.
  using State = RxPathState;
  State save() const { return *this; }
  void restore(const State& s) { static_cast<State&>(*this) = s; }

 private:
  void sample(Time at);
  void hunt_ahead();
  // Takes, from clock.next on, each sample the air already answers, in order, as it
  // would be at its own time, into `detector` while `hunting`: the time of the one that
  // completes a sync word, else nullopt where the air's knowledge ends (or after
  // kAheadSamples), clock.next then the first sample not taken.
  std::optional<Time> take_known_samples(bool hunting, SampleClock& clock, SyncDetector& detector) const;
  void detected_ahead(Time at);  // the sample hunt_ahead found the sync word at: its time has come
  // At most this many samples ahead per wake-up: a bound on the work of one event when
  // the air is known far ahead.
  static constexpr unsigned kAheadSamples = 4096;
  void detected(Time at);
  void rise(Time at);
  void fall(Time at);
  void set_interrupt(bool raised, Time at);
  static void set(Net& net, bool level, Time at) {
    if (net.level() != level) net.drive(level, at);
  }

  Scheduler& scheduler_;
  Net& clk_;
  Net& data_;
  air::Air* air_;
  int receiver_;
  Hooks hooks_;
  Timer timer_;  // on timer_state_
};

}  // namespace sim::radio::detail
