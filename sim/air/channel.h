#pragma once
// The air between transceivers. A transmitter puts each bit it sends on the air as an
// interval of time on a channel (carrier frequency code and data rate); a receiver
// listening on a channel at time t hears the bit of the transmitter whose interval
// covers t on the same channel, flipped with the set bit error rate, or, with no such
// carrier, noise. Noise and bit errors are a function of (seed, receiver, time), so the
// same seed gives the same run whatever the order or number of questions asked. Propagation delay is not modelled, nor are
// collisions: where two carriers on one channel overlap, the one attached first is heard.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace sim::air {

struct Channel {
  std::uint32_t frequency_code = 0;  // CHANNEL_FREQ[23:0]: 26 MHz x code / 2^16
  std::uint32_t rate_code = 0;       // DATA_RATE: units of 100 bps
  bool operator==(const Channel&) const = default;
  double frequency_hz() const { return 26e6 * frequency_code / 65536.0; }
  double rate_bps() const { return rate_code * 100.0; }
};

struct AirBit {
  Time start;
  Time end;
  bool value;
  int transmitter;
};

struct Heard {
  bool value;
  bool carrier;                 // false: noise
  std::optional<AirBit> bit;    // the carrier's bit interval when there is one
};

class Air {
 public:
  // Throws std::invalid_argument for a bit error rate outside 0..1.
  explicit Air(std::uint64_t seed = 1, double bit_error_rate = 0.0);

  int attach_transmitter(std::string node);
  int attach_receiver(std::string node);
  const std::string& transmitter_name(int id) const;

  // A transmitter's bit on the air, in time order per transmitter (throws
  // std::invalid_argument for a bit out of order or empty, std::out_of_range for an
  // unknown transmitter).
  void put_bit(int transmitter, const Channel& channel, Time start, Time end, bool value);
  // What a receiver hears at time t on a channel (std::out_of_range: unknown receiver).
  Heard hear(int receiver, const Channel& channel, Time t);

  // Every bit put on the air, with its channel, as it is put (frame decoders, VCD).
  void on_bit(std::function<void(const Channel&, const AirBit&)> listener);
  // Forgets bits that ended before t (a long run keeps memory bounded).
  void forget_before(Time t);

  double bit_error_rate() const { return ber_; }
  std::uint64_t seed() const { return seed_; }

 private:
  struct Transmission {
    Channel channel;
    AirBit bit;
  };
  std::uint64_t seed_;
  double ber_;
  std::vector<std::string> transmitters_;
  int receivers_ = 0;
  std::vector<std::deque<Transmission>> recent_;  // per transmitter, in time order
  std::vector<std::function<void(const Channel&, const AirBit&)>> listeners_;
};

}  // namespace sim::air
