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
  timer_.start(clock_.half_edge(half_), [this](Time t) { edge(t); });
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
  timer_.start(clock_.half_edge(half_), [this](Time t) { edge(t); });
}

void TxPath::txdata_drive(Time at) {
  if (!running_) return;
  const std::uint32_t pc = hooks_.pc();
  if (clk_.level()) hooks_.late({at, pc, "TxDATA changed while TxRxCLK high"});
  // The first rise after the previous drive took that drive's bit; any further rise
  // before this drive took it again.
  if (driven_ && rises_ >= rises_at_drive_ + 2) {
    const std::uint64_t stale = rises_ - rises_at_drive_ - 1;
    if (stale <= settings_.late_gap_limit)
      for (std::uint64_t k = rises_at_drive_ + 1; k < rises_; ++k) hooks_.late({rise_time(k), pc, "bit taken twice"});
  }
  driven_ = true;
  rises_at_drive_ = rises_;
}

}  // namespace sim::radio::detail
