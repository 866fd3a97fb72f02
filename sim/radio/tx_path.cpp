#include "sim/radio/tx_path.h"

namespace sim::radio::detail {

TxPath::TxPath(Scheduler& scheduler, Net& clock, Net& data, air::Air* air, int transmitter, const Settings& settings,
               Hooks hooks)
    : clk_(clock), data_(data), air_(air), transmitter_(transmitter), settings_(settings), hooks_(std::move(hooks)),
      timer_(scheduler) {}

void TxPath::start(Time at, double rate_bps, air::Channel channel) {
  clock_ = BitClock(at, rate_bps);
  channel_ = channel;
  running_ = true;
  half_ = 1;
  rises_ = 0;
  driven_ = false;
  if (clk_.level()) clk_.drive(false, at);
  timer_.start(clock_.half_edge(half_), [this](Time t) { edge(t); }, "transceiver tx: data clock edge");
}

void TxPath::stop(Time at) {
  timer_.stop();
  running_ = false;
  if (clk_.level()) clk_.drive(false, at);
}

void TxPath::edge(Time at) {
  const bool rising = half_ % 2 == 1;
  if (rising) {
    const std::uint64_t k = rises_++;
    const bool bit = data_.level();
    ++bits_sent_;
    clk_.drive(true, at);
    if (air_) air_->put_bit(transmitter_, channel_, rise_time(k), rise_time(k + 1), bit);
  } else {
    clk_.drive(false, at);
  }
  ++half_;
  timer_.start(clock_.half_edge(half_), [this](Time t) { edge(t); }, "transceiver tx: data clock edge");
}

void TxPath::txdata_drive(Time at) {
  if (!running_) return;
  const std::uint32_t pc = hooks_.pc();
  // Rises since the previous drive that took no new bit. The first rise after a drive
  // took that drive's bit; any further one took it again.
  const std::uint64_t stale = driven_ && rises_ > rises_at_drive_ ? rises_ - rises_at_drive_ - 1 : 0;
  const bool in_run = driven_ && stale <= settings_.late_gap_limit;
  // A drive that starts a run after idle line (the first bit of a frame) may land while
  // the clock is high without losing anything: the idle level goes out once more and the
  // frame begins one clock later. Inside a run the same drive means a bit missed its edge.
  if (in_run && clk_.level()) hooks_.late({at, pc, "TxDATA changed while TxRxCLK high"});
  if (in_run)
    for (std::uint64_t k = rises_at_drive_ + 1; k < rises_; ++k) hooks_.late({rise_time(k), pc, "bit taken twice"});
  driven_ = true;
  rises_at_drive_ = rises_;
}

}  // namespace sim::radio::detail
