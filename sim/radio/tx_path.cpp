#include "sim/radio/tx_path.h"

namespace sim::radio::detail {

TxPath::TxPath(Scheduler& scheduler, Net& clock, Net& data, air::Air* air, int transmitter, const Settings& settings,
               Hooks hooks)
    : clk_(clock), data_(data), air_(air), transmitter_(transmitter), settings_(settings), hooks_(std::move(hooks)),
      timer_(scheduler, timer_state_) {}

void TxPath::restore(const State& s) {
  static_cast<State&>(*this) = s;
  // The reads' bound is the net's, outside the state: taken afresh from the edge restored.
  sync_settle_due();
  // The clock net's level is this path's to compute exactly while it runs.
  if (running_)
    clk_.set_source(this);
  else if (clk_.source() == this)
    clk_.set_source(nullptr);
}

TxPath::~TxPath() {
  if (clk_.source() == this) clk_.set_source(nullptr);
}

void TxPath::start(Time at, double rate_bps, air::Channel channel) {
  clock_ = BitClock(at, rate_bps);
  // Edges are rounded to the picosecond: a bit may come out one shorter.
  shortest_bit_ = std::min(shortest_bit_, clock_.bit_start(1) - at - 1);
  edge_ = EdgeWalker(clock_, 1);
  channel_ = channel;
  running_ = true;
  computed_ = settings_.computed_data_clock;
  rises_ = 0;
  driven_ = false;
  data_level_ = data_.level();
  sync_settle_due();
  if (clk_.level()) clk_.drive(false, at);
  // A read settles first either way, so one at an edge's very time sees the edge as
  // happened, whatever the order of events due at that time.
  clk_.set_source(this);
  if (!computed_) timer_.start(edge_.time(), [this](Time t) { edge_event(t); }, "transceiver tx: data clock edge");
}

// Edges at the very time of the stop still happen: as at a register access, whatever is
// due at or before a moment has happened by then.
void TxPath::stop(Time at) {
  settle(at);
  timer_.stop();
  running_ = false;
  sync_settle_due();
  if (clk_.source() == this) clk_.set_source(nullptr);
  if (clk_.level()) clk_.drive(false, at);
}

void TxPath::edge_event(Time at) {
  settle(at);
  timer_.start(edge_.time(), [this](Time t) { edge_event(t); }, "transceiver tx: data clock edge");
}

void TxPath::settle(Time at) {
  if (!running_ || edge_.time() > at) return;
  // An event per edge (the straightforward path) or an observed net: edge by edge.
  if (!computed_ || clk_.observed()) return settle_each(at);
  // Nobody sees the clock's drives: only its level and last change must come out as if
  // each edge had been driven. The edges are taken in runs of at most kRun bits. Edges
  // alternate, so from the second edge of a run on each one changes the level; the run's
  // last two drives leave the net as all of them would (the first of the two may find
  // the level already there, as it would in turn). Every rising edge still gives the air
  // its bit, of the one TxDATA level that stands through the settle (a drive settles
  // first), so the walk goes from rise to rise and looks at the falls only at the run's
  // end. It runs on local copies, stored back before the net is driven and the air hears
  // the run, so that anything they set off finds the path up to date.
  while (edge_.time() <= at) {
    const std::uint64_t first = edge_.index();
    EdgeWalker rise = edge_;  // odd boundaries are rising edges
    if (rise.index() % 2 == 0) rise.next();
    std::size_t rises = 0;
    for (; rise.time() <= at && rises < kRun; rise.next_period()) rises_buf_[rises++] = rise.time();
    // `rise` is the first rise not taken; the fall before it ends the run if it is due
    // (it is the run's only edge when the run took no rise). The walker is copied back
    // once: times of the edges before it are computed where it stands.
    const Time next_rise = rise.time();
    const Time fall = rise.earlier(1);
    const bool fell = fall <= at;
    if (!fell) rise.previous();
    edge_ = rise;
    sync_settle_due();
    rises_ += rises;
    bits_sent_ += rises;
    const bool last_high = !fell;
    // The edge before the last: the last rise before a fall, or the fall before the last rise.
    if (edge_.index() - first >= 2) clk_.drive(!last_high, fell ? rises_buf_[rises - 1] : edge_.earlier(2));
    clk_.drive(last_high, fell ? fall : rises_buf_[rises - 1]);
    if (air_ && rises > 0) {
      // The last bit lasts to the next rising edge.
      rises_buf_[rises] = next_rise;
      air_->put_bits(transmitter_, channel_, std::span(rises_buf_).first(rises + 1), data_level_);
    }
  }
}

void TxPath::settle_each(Time at) {
  for (; edge_.time() <= at; edge_.next()) {
    const Time t = edge_.time();
    if (edge_.index() % 2 == 0) {
      clk_.drive(false, t);
      continue;
    }
    ++rises_;
    ++bits_sent_;
    clk_.drive(true, t);
    if (air_) {
      EdgeWalker next_rise = edge_;
      next_rise.next();
      next_rise.next();
      air_->put_bit(transmitter_, channel_, t, next_rise.time(), data_level_);
    }
  }
  // Inside the walk the bound stays at an edge already processed: a read that a drive
  // sets off settles and finds nothing more to do.
  sync_settle_due();
}

void TxPath::txdata_drive(Time at) {
  if (!running_) return;
  // The edges up to now took the level this drive replaces.
  settle(at);
  data_level_ = data_.level();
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
