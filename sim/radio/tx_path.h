#pragma once
// The data-clock transmit path: in PHY_TX the transceiver drives TxRxCLK as a square
// wave at the data rate, starting low, and takes the TxDATA level at each rising edge as
// the bit it sends; the bit goes on the air from that edge to the next rising edge. Edge
// times come from the start time and the edge index, so a long run keeps its rate.
// Late bits are what a firmware that falls behind the clock produces inside a run of
// driven bits: a TxDATA drive while the clock is high (the bit missed its edge), and
// rising edges that took no new drive between two driven ones ("bit taken twice"). A
// gap longer than Settings::late_gap_limit cycles ends the run without a report, as
// between frames, and the drive that starts the next run is never late: the line idled
// at the previous bit's level, which simply goes out once more. Left out: modulation, ramp-up, and the chip's own preamble and sync insertion
// (in this mode the firmware sends every bit itself). The last bit on the air lasts its
// full period even if the clock stops early.
#include <cstdint>
#include <functional>

#include "sim/air/channel.h"
#include "sim/core/net.h"
#include "sim/radio/bit_clock.h"
#include "sim/radio/timer.h"
#include "sim/radio/transceiver.h"

namespace sim::radio::detail {

class TxPath {
 public:
  struct Hooks {
    std::function<std::uint32_t()> pc;
    std::function<void(LateBit)> late;
  };
  TxPath(Scheduler& scheduler, Net& clock, Net& data, air::Air* air, int transmitter, const Settings& settings,
         Hooks hooks);

  void start(Time at, double rate_bps, air::Channel channel);
  void stop(Time at);
  void txdata_drive(Time at);
  bool running() const { return running_; }
  std::uint64_t bits_sent() const { return bits_sent_; }
  void reset_counts() { bits_sent_ = 0; }

 private:
  void edge(Time at);
  Time rise_time(std::uint64_t k) const { return clock_.half_edge(2 * k + 1); }

  Net& clk_;
  Net& data_;
  air::Air* air_;
  int transmitter_;
  const Settings& settings_;
  Hooks hooks_;
  Timer timer_;
  BitClock clock_;
  air::Channel channel_;
  bool running_ = false;
  std::uint64_t half_ = 0;    // index of the next half-period boundary
  std::uint64_t rises_ = 0;   // rising edges since start
  bool driven_ = false;       // a drive seen in this run
  std::uint64_t rises_at_drive_ = 0;
  std::uint64_t bits_sent_ = 0;
};

}  // namespace sim::radio::detail
