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
// at the previous bit's level, which simply goes out once more. Left out: modulation,
// ramp-up, and the chip's own preamble and sync insertion (in this mode the firmware
// sends every bit itself). The last bit on the air lasts its full period even if the
// clock stops early.
//
// Each edge is processed by settle(t), which handles every edge at or before t in order:
// drives TxRxCLK with the edge's own time, and at a rising edge counts the bit and puts it
// on the air with the TxDATA level that stood at that edge. The path is the TxRxCLK net's
// Source, so every read of the pin settles it first, and so does every TxDATA drive and
// the stop: whatever is due at or before a moment has happened by then. Two ways to have
// the rest of the edges settled, the same result:
// - an event at every edge (Settings::computed_data_clock off): the plain way;
// - on demand (on, the default): only the reads, drives and stop above, and the board at
//   the end of each run. Nothing else depends on the edges: the level is read only
//   through the net, the bit of an edge is the TxDATA level before any drive after it
//   (a drive settles first, with the level it replaces), and the air is given every bit
//   up to the time the board reached, in order, before other boards read it. A poll of
//   the pin is skipped by the fast-forward only while each skipped read comes before the
//   next edge (Net::stable_until).
// On demand, and while nobody observes the TxRxCLK net (no drive listener, no history:
// Net::observed), a settle drives only the last two edges of each run of up to kRun
// bits, which leave the level and the time of its last change as every edge would, and
// puts the run's bits on the air at once (Air::put_bits): within one settle TxDATA stands
// still, so they all carry one level.
#include <array>
#include <cstdint>
#include <functional>

#include "sim/air/channel.h"
#include "sim/core/net.h"
#include "sim/radio/bit_clock.h"
#include "sim/radio/timer.h"
#include "sim/radio/transceiver.h"

namespace sim::radio::detail {

// What a run changes in the transmit path: the clock, the bits under way and the counts.
// TxPath holds it as its base, so its code names the members as its own; save() copies it
// whole and restore() puts it back whole, and a member added here is restored with the
// others. The nets, the air, the settings, the hooks and the timer's handle are wiring.
struct TxPathState {
  TimerState timer_state_;
  BitClock clock_;
  EdgeWalker edge_;            // the next half-period boundary not yet processed
  air::Channel channel_;
  bool running_ = false;
  bool computed_ = false;      // settled on demand, not by an event per edge
  bool data_level_ = false;    // TxDATA as of the last settle
  std::uint64_t rises_ = 0;    // rising edges since start
  bool driven_ = false;        // a drive seen in this run
  std::uint64_t rises_at_drive_ = 0;
  std::uint64_t bits_sent_ = 0;
  Time shortest_bit_ = kNever;
};

class TxPath final : public Net::Source, private TxPathState {
 public:
  struct Hooks {
    std::function<std::uint32_t()> pc;
    std::function<void(LateBit)> late;
  };
  TxPath(Scheduler& scheduler, Net& clock, Net& data, air::Air* air, int transmitter, const Settings& settings,
         Hooks hooks);
  TxPath(const TxPath&) = delete;
  TxPath& operator=(const TxPath&) = delete;
  ~TxPath();

  void start(Time at, double rate_bps, air::Channel channel);
  void stop(Time at);
  void txdata_drive(Time at);
  // Every edge at or before `at`, in order (see above).
  void settle(Time at) override;
  Time next_change() const override { return running_ ? edge_.time() : kNever; }
  bool running() const { return running_; }
  // The shortest bit of every clock this path has run (kNever: none yet): its bits on the
  // air, however old, last no less.
  Time shortest_bit() const { return shortest_bit_; }
  std::uint64_t bits_sent() const { return bits_sent_; }
  void reset_counts() { bits_sent_ = 0; }

  // The clock and the bits under way, to put this same path back there.
  using State = TxPathState;
  State save() const { return *this; }
  void restore(const State& s);

 private:
  void edge_event(Time at);
  // The net's bound for reads that need no settle: the next edge not yet processed.
  void sync_settle_due() { set_settle_due(next_change()); }
  // settle() with every edge driven, for a clock net someone observes.
  void settle_each(Time at);
  Time rise_time(std::uint64_t k) const { return clock_.half_edge(2 * k + 1); }

  Net& clk_;
  Net& data_;
  air::Air* air_;
  int transmitter_;
  const Settings& settings_;
  Hooks hooks_;
  Timer timer_;  // on timer_state_
  // A settle's rising edges and the end of its last bit, put on the air in one go: scratch
  // of one settle, not state.
  static constexpr std::size_t kRun = 1024;
  std::array<Time, kRun + 1> rises_buf_{};
};

}  // namespace sim::radio::detail
