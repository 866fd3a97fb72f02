#include "sim/radio/rx_path.h"

#include <utility>

namespace sim::radio::detail {

void SyncDetector::configure(std::uint32_t word, unsigned bits, unsigned qualify) {
  *this = {};
  word_ = word;
  bits_ = bits;
  qualify_ = qualify;
}

namespace {
// The search's events (search() names its pending one by these).
constexpr const char* kSampleEvent = "transceiver rx: bit sample";
constexpr const char* kSyncEvent = "transceiver rx: sync word";
}  // namespace

bool SyncDetector::push(bool bit) {
  alt_run_ = (count_ > 0 && bit != prev_) ? alt_run_ + 1 : 1;
  prev_ = bit;
  shift_ = shift_ << 1 | (bit ? 1u : 0u);
  runs_[count_ % runs_.size()] = alt_run_;
  ++count_;
  fewest_.reset();
  if (bits_ == 0 || count_ < bits_ + qualify_) return false;
  const std::uint64_t mask = (std::uint64_t{1} << bits_) - 1;
  if ((shift_ & mask) != word_) return false;
  if (qualify_ == 0) return true;
  // The alternating run that ended on the bit just before the sync word.
  const std::uint64_t before = count_ - 1 - bits_;
  return runs_[before % runs_.size()] >= qualify_;
}

unsigned SyncDetector::fewest_to_detect() const {
  if (!fewest_) fewest_ = count_fewest();
  return *fewest_;
}

// A detection at the m-th bit from now needs the last bits + qualify bits then to be a
// qualified sync word. With m >= bits the word is all new, and the alternating run before
// it is the one heard so far carried on by the m - bits new bits before the word (an
// alternation can always be continued); with m < bits the word's first bits - m bits must
// be the newest heard, and the run before them the one that ended there.
unsigned SyncDetector::count_fewest() const {
  if (bits_ == 0) return 0;
  if (bits_ >= runs_.size()) return 1;  // longer than the runs kept: no bound
  const unsigned total = bits_ + qualify_;
  const auto enough = [&](unsigned m) { return count_ + m >= total; };
  for (unsigned m = 1; m < bits_; ++m) {
    const unsigned old = bits_ - m;  // of the word, already heard
    if (!enough(m) || count_ < old) continue;
    const std::uint64_t mask = (std::uint64_t{1} << old) - 1;
    if ((shift_ & mask) != (word_ >> m)) continue;
    if (qualify_ == 0) return m;
    if (count_ == old) continue;  // nothing heard before the word's first bit
    if (runs_[(count_ - 1 - old) % runs_.size()] >= qualify_) return m;
  }
  for (unsigned m = bits_; m < total; ++m) {
    const unsigned carried = (count_ > 0 ? alt_run_ : 0) + (m - bits_);
    if (enough(m) && carried >= qualify_) return m;
  }
  return total;
}

std::vector<bool> SyncDetector::last_bits(unsigned n) const {
  std::vector<bool> out;
  for (unsigned i = n; i-- > 0;) out.push_back((shift_ >> i) & 1u);
  return out;
}

RxPath::RxPath(Scheduler& scheduler, Net& clock, Net& data, air::Air* air, int receiver, Hooks hooks)
    : scheduler_(scheduler),
      clk_(clock),
      data_(data),
      air_(air),
      receiver_(receiver),
      hooks_(std::move(hooks)),
      timer_(scheduler, timer_state_) {}

void RxPath::start(Time at, const Setup& setup) {
  setup_ = setup;
  detector_.configure(setup.sync_word, setup.sync_bits, setup.qualify_bits);
  running_ = hunting_ = true;
  clocking_ = samples_.noise_anchored = high_ = false;
  fifo_.clear();
  unsampled_.clear();
  if (!air_) return;
  timer_.start(at, [this](Time t) { sample(t); }, kSampleEvent);
}

void RxPath::stop(Time at) {
  if (reception_since_ && hooks_.received)
    hooks_.received(*reception_since_, at, reception_from_, bits_clocked_out_ - reception_bits_);
  reception_since_.reset();
  timer_.stop();
  running_ = hunting_ = clocking_ = high_ = false;
  unsampled_.clear();  // the firmware stopped reading: those phases are not misses
  fifo_.clear();
  set(clk_, false, at);
  set(data_, false, at);
  set_interrupt(false, at);
}

std::optional<SyncSearch> RxPath::search() const {
  if (!air_ || !running_ || !hunting_ || clocking_ || interrupt_ || !timer_.pending()) return std::nullopt;
  // hunt_ahead puts the detection it found before the next sample; any other event
  // falls on the next sample. Taking a sample for a detection only brings the bound in.
  const bool detection = timer_.when() != samples_.next;
  return SyncSearch{.event = timer_.when(),
                .what = detection ? kSyncEvent : kSampleEvent,
                .detection = detection,
                .samples = detection ? 0 : detector_.fewest_to_detect(),
                .noise_bit = BitClock(0, setup_.rate_bps).bit_start(1)};
}

void RxPath::set_interrupt(bool raised, Time at) {
  if (interrupt_ == raised) return;
  interrupt_ = raised;
  if (hooks_.interrupt_changed) hooks_.interrupt_changed(at);
}

void SampleClock::follow(const air::Heard& heard, Time at, double rate_bps) {
  carrier = heard.carrier && heard.bit && !heard.collided ? heard.bit->transmitter : -1;
  if (heard.carrier && heard.bit) {
    // Lock to the carrier: the next sample falls at the centre of its next bit.
    next = heard.bit->end + (heard.bit->end - heard.bit->start) / 2;
    noise_anchored = false;
  } else {
    if (!noise_anchored) {
      noise_clock = BitClock(at, rate_bps);
      noise_k = 0;
      noise_anchored = true;
    }
    next = noise_clock.bit_start(++noise_k);
  }
}

void RxPath::sample(Time at) {
  const air::Heard heard = air_->hear(receiver_, setup_.channel, at);
  samples_.follow(heard, at, setup_.rate_bps);
  if (!clocking_) {
    if (hunting_ && detector_.push(heard.value)) {
      detected(at);
      timer_.start(samples_.next, [this](Time t) { sample(t); }, kSampleEvent);
      return;
    }
    // A sample that found no sync word changed nothing the firmware can see: the pins
    // stay low and the interrupt as it was.
    if (setup_.ahead)
      hunt_ahead();
    else
      timer_.start(samples_.next, [this](Time t) { sample(t); }, kSampleEvent);
    scheduler_.quiet();
    return;
  }
  fifo_.push_back(heard.value);
  const bool out = fifo_.front();
  fifo_.pop_front();
  set(data_, out, at);
  const Time period = samples_.next - at;
  fall_at_ = at + 3 * period / 4;
  timer_.start(at + period / 4, [this](Time t) { rise(t); }, "transceiver rx: data clock rises");
}

// Until a sync word is found the samples have no effect but on the search itself, so
// those the air already knows for certain are taken now, in order, each as it would be
// at its own time. The path wakes again at the first that completes a sync word (its
// detection happens at that sample's time), else at the first sample the air cannot
// answer ahead (not known yet, or an overlap of carriers, which hear() notes as a
// collision at its time). A stop or a restart before then drops what was taken ahead:
// the search starts afresh either way.
void RxPath::hunt_ahead() {
  if (const auto at = take_known_samples(hunting_, samples_, detector_)) {
    timer_.start(*at, [this](Time t) { detected_ahead(t); }, kSyncEvent);
    return;
  }
  timer_.start(samples_.next, [this](Time t) { sample(t); }, kSampleEvent);
}

std::optional<Time> RxPath::take_known_samples(bool hunting, SampleClock& clock, SyncDetector& detector) const {
  std::optional<air::Air::Stretch> known;
  for (unsigned n = 0; n < kAheadSamples; ++n) {
    const Time t = clock.next;
    if (!known || t >= known->until()) {
      known = air_->hear_ahead(receiver_, setup_.channel, t);
      if (!known) break;
    }
    const air::Heard heard = known->at(t);
    clock.follow(heard, t, setup_.rate_bps);
    if (hunting && detector.push(heard.value)) return t;
  }
  return std::nullopt;
}

std::optional<SyncSearch> RxPath::search_ahead() const {
  auto search = this->search();
  if (!search || search->detection) return search;
  SampleClock clock = samples_;
  SyncDetector detector = detector_;
  if (const auto at = take_known_samples(true, clock, detector)) {
    search->event = *at;
    search->what = kSyncEvent;
    search->detection = true;
    search->samples = 0;
  } else {
    search->event = clock.next;
    search->samples = detector.fewest_to_detect();
  }
  return search;
}

void RxPath::detected_ahead(Time at) {
  detected(at);
  timer_.start(samples_.next, [this](Time t) { sample(t); }, kSampleEvent);
}

void RxPath::detected(Time at) {
  if (hooks_.detected) hooks_.detected(at);
  if (!setup_.interrupt) return;  // masked: nothing happens, the search goes on
  hunting_ = false;
  reception_since_ = at;
  reception_from_ = samples_.carrier;
  reception_bits_ = bits_clocked_out_;
  set_interrupt(true, at);
  if (!setup_.data_clock) return;
  clocking_ = true;
  polls_low_ = low_read_ = false;
  low_before_read_ = true;
  for (bool b : detector_.last_bits(8 * setup_.lead_bytes)) fifo_.push_back(b);
}

void RxPath::rise(Time at) {
  set(clk_, true, at);
  ++bits_clocked_out_;
  high_ = true;
  phase_sampled_ = false;
  low_before_read_ = low_read_;
  timer_.start(fall_at_, [this](Time t) { fall(t); }, "transceiver rx: data clock falls");
}

void RxPath::fall(Time at) {
  set(clk_, false, at);
  high_ = false;
  if (!phase_sampled_ || (polls_low_ && !low_before_read_)) unsampled_.push_back(at);
  low_read_ = false;
  timer_.start(samples_.next, [this](Time t) { sample(t); }, kSampleEvent);
}

void RxPath::rxdata_read(Time at) {
  (void)at;
  if (!clocking_) return;
  if (high_) {
    phase_sampled_ = true;
  } else {
    low_read_ = polls_low_ = true;
  }
  if (unsampled_.empty()) return;
  // The firmware is still reading: the phases it let pass were bits lost.
  const std::uint32_t pc = hooks_.pc();
  for (Time fall_time : unsampled_) hooks_.missed({fall_time, pc});
  unsampled_.clear();
}

}  // namespace sim::radio::detail
