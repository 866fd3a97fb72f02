#pragma once
// Fixture for the transceiver model's tests: boards reduced to their radio nets, all on
// one scheduler and one air; a bit-banged SPI master that toggles the nets the way the
// firmware does; the firmware's configuration image and bring-up; helpers that put a
// frame on the air, feed TxDATA on the transmit clock and read RxDATA on the receive
// clock. Time only moves through Bench::run_to, which runs the events due first, as the
// board does before each register access, and settles the transceivers as a board does at
// the end of each run.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/core/net.h"
#include "sim/core/scheduler.h"
#include "sim/radio/transceiver.h"

namespace radio_test {

using sim::Net;
using sim::Time;
namespace radio = sim::radio;
namespace air = sim::air;

constexpr Time us(double v) { return static_cast<Time>(v * 1e6 + 0.5); }

// The firmware's 64-byte BBRAM image.
constexpr std::array<std::uint8_t, 64> kImage = {
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x3B, 0x31, 0x23, 0x90, 0x01, 0xC8, 0xA2,
    0x0F, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x09, 0x37, 0x00, 0x00, 0x40, 0x0C, 0x00, 0x08, 0x00, 0x00,
    0x18, 0xFA, 0xAA, 0xAE, 0x10, 0x10, 0xD4, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr air::Channel kChannel{0x23313B, 400};  // 915 MHz, 40 kbps
constexpr Time kBit = 25 * sim::kPicosPerMicro;  // one bit at 40 kbps
inline const std::string kText = "I am get the data";

inline std::vector<bool> bits_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<bool> bits;
  for (std::uint8_t b : bytes)
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  return bits;
}
inline std::vector<std::uint8_t> bytes_of(const std::vector<bool>& bits) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (std::size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>(b << 1 | bits[i + j]);
    bytes.push_back(b);
  }
  return bytes;
}
// The over-the-air frame: 8 x 0x55, FA AA AE, the text, FF.
inline std::vector<std::uint8_t> frame_bytes(unsigned preamble_bytes = 8, const std::string& text = kText) {
  std::vector<std::uint8_t> f(preamble_bytes, 0x55);
  f.insert(f.end(), {0xFA, 0xAA, 0xAE});
  f.insert(f.end(), text.begin(), text.end());
  f.push_back(0xFF);
  return f;
}

class Bench;

// One board's radio: its nets and its transceiver.
struct Node {
  Node(Bench& bench, std::string name, radio::Settings settings, bool with_air);
  sim::NetList nets;
  Net& sclk = nets.add("SCLK", false);
  Net& miso = nets.add("MISO", false);
  Net& mosi = nets.add("MOSI", false);
  Net& cs = nets.add("CS", true);
  Net& txrxclk = nets.add("TxRxCLK", false);
  Net& txdata = nets.add("TxDATA", false);
  Net& rxdata = nets.add("RxDATA", false);
  Net& irq = nets.add("IRQ0", false);
  std::unique_ptr<radio::Transceiver> radio;
};

class Bench {
 public:
  explicit Bench(std::uint64_t seed = 1, double ber = 0.0) : air(seed, ber) {}
  Node& add(std::string name, radio::Settings settings = {}, bool with_air = true) {
    return nodes.emplace_back(*this, std::move(name), std::move(settings), with_air);
  }
  // As a board's run: the events due, then whatever the transceivers compute from time
  // (the transmit data clock) brought up to t.
  void run_to(Time t) {
    if (t < now) throw std::logic_error("test time went backwards");
    scheduler.run_due(t);
    for (auto& node : nodes) node.radio->settle(t);
    now = t;
  }
  void advance(Time dt) { run_to(now + dt); }

  sim::Scheduler scheduler;
  air::Air air;
  Time now = 0;
  std::uint32_t pc = 0x00080100;  // what the "firmware PC" reads in reports
  std::deque<Node> nodes;
};

inline Node::Node(Bench& bench, std::string name, radio::Settings settings, bool with_air)
    : radio(std::make_unique<radio::Transceiver>(std::move(name),
                                                 radio::Pins{sclk, miso, mosi, cs, txrxclk, txdata, rxdata, irq},
                                                 bench.scheduler, with_air ? &bench.air : nullptr,
                                                 std::move(settings))) {
  radio->connect_pc([&bench] { return bench.pc; });
  nets.keep_history(true);  // the tests look back at pin levels
}

// The firmware's side of the SPI link, edge for edge: MOSI set while SCLK is low, SCLK
// high after a half period, MISO read at once, SCLK low after another half period.
class SpiMaster {
 public:
  SpiMaster(Bench& bench, Node& node) : bench_(bench), node_(node) {}
  Time half = us(2);
  Time gap = us(10);  // CS high between transactions

  void cs(bool level) { node_.cs.drive(level, bench_.now); }
  // Polls MISO every 0.5 µs until it reads high; false if not within `limit`.
  bool poll_ready(Time limit = us(1000)) {
    const Time until = bench_.now + limit;
    while (!node_.miso.sample(bench_.now)) {
      if (bench_.now >= until) return false;
      bench_.advance(us(0.5));
    }
    return true;
  }
  std::uint8_t bits(std::uint8_t value, unsigned n) {
    std::uint8_t got = 0;
    for (unsigned i = 0; i < n; ++i) {
      node_.mosi.drive((value >> (7 - i)) & 1, bench_.now);
      bench_.advance(half);
      node_.sclk.drive(true, bench_.now);
      got = static_cast<std::uint8_t>(got << 1 | node_.miso.sample(bench_.now));
      bench_.advance(half);
      node_.sclk.drive(false, bench_.now);
    }
    return got;
  }
  std::uint8_t exchange(std::uint8_t value) {
    const std::uint8_t got = bits(value, 8);
    bench_.advance(us(0.5));
    return got;
  }
  // One framed transaction: CS low, a pause, the ready wait, the bytes, CS high.
  std::vector<std::uint8_t> transaction(const std::vector<std::uint8_t>& bytes, bool wait_ready = true) {
    cs(false);
    bench_.advance(us(2));
    if (wait_ready) {
      EXPECT_TRUE(poll_ready()) << "the transceiver never signalled ready";
    }
    std::vector<std::uint8_t> got;
    for (std::uint8_t b : bytes) got.push_back(exchange(b));
    bench_.advance(us(2));
    cs(true);
    bench_.advance(gap);
    return got;
  }
  // The status read: CS low and two SPI_NOP at once, no ready wait.
  std::uint8_t status_read() {
    cs(false);
    exchange(0xFF);
    const std::uint8_t status = exchange(0xFF);
    bench_.advance(us(2));
    cs(true);
    bench_.advance(gap);
    return status;
  }

 private:
  Bench& bench_;
  Node& node_;
};

// The firmware's bring-up: CMD_SYNC, the image into BBRAM, GPIO_CONFIGURE, CMD_CONFIG_DEV,
// CMD_PHY_OFF and a status read, CMD_PHY_ON and a status read, with waits as long as the
// firmware's console lines between a command and its report.
inline void bring_up(Bench& bench, SpiMaster& spi, std::uint8_t gpio_configure = 0xA2,
                     const std::array<std::uint8_t, 64>& image = kImage) {
  spi.transaction({0xA2});
  std::vector<std::uint8_t> load{0x19, 0x00};
  load.insert(load.end(), image.begin(), image.end());
  spi.transaction(load);
  spi.transaction({0x0B, 0xFA, gpio_configure});
  spi.transaction({0xBB});
  spi.transaction({0xB0});
  bench.advance(us(200));
  spi.status_read();
  spi.transaction({0xB1});
  bench.advance(us(200));
  spi.status_read();
}

// Puts bits on the air back to back from `start`, one every `period`.
inline Time put_bits(air::Air& a, int transmitter, const air::Channel& channel, Time start, Time period,
                     const std::vector<bool>& bits) {
  for (bool b : bits) {
    a.put_bit(transmitter, channel, start, start + period, b);
    start += period;
  }
  return start;
}

// The receiver's handler as the pins see it: RxDATA read `delay` after each rising edge
// of TxRxCLK (cycles counted from the first one), except in the cycles listed in `skip`,
// and only while `reading`.
class RxReader {
 public:
  RxReader(Bench& bench, Node& node, Time delay = us(1)) {
    node.txrxclk.on_drive([this, &bench, &node, delay](bool level, bool changed, Time at) {
      if (changed && !level && poll_low && reading && cycles_ > 0 && !skip_low.count(cycles_ - 1))
        bench.scheduler.at(at + delay, [&node](Time t) { node.rxdata.sample(t); });
      if (!changed || !level) return;
      const std::size_t cycle = cycles_++;
      if (!reading || skip.count(cycle)) return;
      bench.scheduler.at(at + delay, [this, &node](Time t) {
        if (reading) bits.push_back(node.rxdata.sample(t));
      });
    });
  }
  std::vector<std::uint8_t> bytes() const { return bytes_of(bits); }
  std::size_t cycles() const { return cycles_; }
  bool reading = true;
  std::set<std::size_t> skip;      // cycles whose high phase is not read
  bool poll_low = false;           // also read in every low phase, as a polling firmware does
  std::set<std::size_t> skip_low;  // cycles whose following low phase is not read
  std::vector<bool> bits;

 private:
  std::size_t cycles_ = 0;
};

// The transmitter's sent_char as the pins see it: after each falling edge of TxRxCLK, the
// next bit is driven on TxDATA `delay` later. Cycles in `pause` drive nothing (the bit
// waits a cycle); bits in `late` are driven half a period later, while the clock is high.
class TxFeeder {
 public:
  TxFeeder(Bench& bench, Node& node, std::vector<bool> bits, Time delay = us(2)) : bits_(std::move(bits)) {
    // It answers each edge with an event of its own, so it needs every edge as it comes,
    // not when something next looks at the pin: the clock by an event per edge (taken
    // when the clock starts, so the feeder is made before the node reaches PHY_TX).
    node.radio->settings().computed_data_clock = false;
    node.txrxclk.on_drive([this, &bench, &node, delay](bool level, bool changed, Time at) {
      if (!changed || level || !running) return;
      const std::size_t cycle = cycles_++;
      if (pause.count(cycle) || next_ >= bits_.size()) return;
      const std::size_t i = next_++;
      const Time when = at + delay + (late.count(i) ? kBit / 2 : 0);
      bench.scheduler.at(when, [this, &node, i](Time t) { node.txdata.drive(bits_[i], t); });
    });
  }
  bool running = true;
  std::set<std::size_t> pause;  // by cycle counted from the first falling edge
  std::set<std::size_t> late;   // by bit index
  bool done() const { return next_ >= bits_.size(); }

 private:
  std::vector<bool> bits_;
  std::size_t next_ = 0;
  std::size_t cycles_ = 0;
};

}  // namespace radio_test
