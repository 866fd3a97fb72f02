/*
 * Turns level changes on CS and SCLK into whole bytes for the hooks, and drives MISO with the
 * bytes the hooks supply. A CS fall opens a transaction and arms the ready moment, at once or
 * through the timer; a CS rise closes it and hands over the collected bytes. In between, rising
 * SCLK edges sample both data lines and falling edges put out the next bit. The count bits_ gives
 * the place: bits_ / 8 is the byte, bits_ % 8 the bit within it.
 */
#include "sim/radio/spi_slave.h"

#include <fmt/format.h>

#include "sim/radio/transceiver.h"

namespace sim::radio::detail {

SpiSlave::SpiSlave(Scheduler& scheduler, Net& miso, Net& mosi, Net& sclk, Hooks hooks)
    : miso_(miso), mosi_(mosi), sclk_(sclk), hooks_(std::move(hooks)), ready_timer_(scheduler, ready_timer_state_) {}

void SpiSlave::reset(Time at) {
  ready_timer_.stop();
  selected_ = ready_ = polled_ = early_reported_ = false;
  bits_ = 0;
  current_ = {};
  present(false, at);
}

void SpiSlave::present(bool level, Time at) {
  if (miso_.level() != level) miso_.drive(level, at);
}

void SpiSlave::cs_drive(bool level, bool changed, Time at) {
  if (!changed) return;
  if (!level) {
    if (sclk_.level())
      hooks_.diagnose(at, "CS fell with SCLK high (mode 0 wants SCLK low before CS falls)");
    selected_ = true;
    ready_ = polled_ = early_reported_ = false;
    bits_ = 0;
    in_shift_ = out_shift_ = out_byte_ = 0;
    current_ = {};
    current_.start = at;
    present(false, at);
    hooks_.selected(at);
    // Comes after selected_ is set, since become_ready() gives up without it, and after the
    // selected hook, whose wake can start the transition that ready_at waits for.
    arm_ready(at);
    return;
  }
  if (!selected_) return;  // a CS that was low at power-on began no transaction
  // A ready event left pending could otherwise fire in the next transaction, where selected_ is
  // true again.
  ready_timer_.stop();
  if (const unsigned partial = bits_ % 8; partial != 0)
    hooks_.diagnose(at, fmt::format("CS rose after {} bit{} of byte {}: the partial byte is dropped", partial,
                                    partial == 1 ? "" : "s", bits_ / 8));
  selected_ = ready_ = false;
  present(false, at);
  current_.end = at;
  hooks_.deselected(std::move(current_), at);
  current_ = {};
}

void SpiSlave::arm_ready(Time at) {
  ready_time_ = hooks_.ready_at(at);
  if (ready_time_ == kNever) return;
  if (ready_time_ <= at) {
    become_ready(at);
  } else {
    ready_timer_.start(ready_time_, [this](Time t) { become_ready(t); }, "transceiver spi: ready");
  }
}

void SpiSlave::become_ready(Time at) {
  if (!selected_) return;
  if (!hooks_.can_be_ready()) {
    // A transition still under way: try again when it ends. A transition ending now has
    // already run (its event was scheduled before this one), so a time not in the future
    // means nothing will change while CS stays low.
    const Time again = hooks_.ready_at(current_.start);
    ready_time_ = again > at ? again : kNever;
    if (ready_time_ != kNever) ready_timer_.start(again, [this](Time t) { become_ready(t); }, "transceiver spi: ready");
    return;
  }
  ready_ = true;
  ready_time_ = at;
  // Clocks before ready count too: after 9 early bits, byte 1 is fetched here.
  out_byte_ = hooks_.out_byte(bits_ / 8);
  present(true, at);
}

void SpiSlave::miso_read(Time) {
  if (selected_ && bits_ == 0) polled_ = true;
}

void SpiSlave::sclk_drive(bool level, bool changed, Time at) {
  if (!changed || !selected_) return;
  if (level) {
    if (bits_ == 0) current_.waited_ready = polled_ && ready_;
    if (!ready_ && !early_reported_) {
      early_reported_ = true;
      const Time since = at - current_.start;
      hooks_.diagnose(at, ready_time_ == kNever
                              ? fmt::format("SCLK clocked {} after CS fell, but the transceiver never signals ready",
                                            format_time(since))
                              : fmt::format("SCLK clocked before SPI_READY: {} after CS fell, ready at {}",
                                            format_time(since), format_time(ready_time_ - current_.start)));
    }
    in_shift_ = static_cast<std::uint8_t>(in_shift_ << 1 | (mosi_.level() ? 1 : 0));
    out_shift_ = static_cast<std::uint8_t>(out_shift_ << 1 | (miso_.level() ? 1 : 0));
    ++bits_;
    if (bits_ % 8 == 0) {
      current_.in.push_back(in_shift_);
      current_.out.push_back(out_shift_);
      hooks_.byte_in(bits_ / 8 - 1, in_shift_, at);
    }
    return;
  }
  // Falling edge: the next bit goes out.
  if (!ready_ || bits_ == 0) return;
  const unsigned done = bits_ % 8;
  // After 8 rising edges done is 0 and byte 1 is fetched, byte_in having already seen byte 0;
  // after 11, done is 3 and bit 4 goes out.
  if (done == 0) out_byte_ = hooks_.out_byte(bits_ / 8);
  present((out_byte_ >> (7 - done)) & 1u, at);
}

}  // namespace sim::radio::detail
