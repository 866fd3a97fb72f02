// The receive path's search for the sync word taken ahead (a run of samples the air
// already knows, at once) against the same search by an event per sample: the interrupt,
// the data clock and RxDATA, the receptions, the collisions at the receiver and the bits
// a reader takes are the same to the picosecond, on noisy links, with carriers that start
// and stop between samples, overlapping carriers, and a receiver that leaves PHY_RX or
// changes channel in the middle of what it took ahead.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/transceiver_fixture.h"

namespace radio_test {
namespace {

// A receiver brought up and put in PHY_RX after `power_on`, and the remote transmitters
// of a case. Everything the remotes send is put on the air before the run, and the air
// is told it is complete up to the run's end, as the stepping of boards tells it.
struct Scene {
  Scene(std::uint64_t seed, double ber, bool ahead, Time power_on, std::array<std::uint8_t, 64> image)
      : bench(seed, ber), node(bench.add("rx", settings(ahead))), spi(bench, node) {
    bench.advance(power_on);
    bring_up(bench, spi, 0xA2, image);
    spi.transaction({0xB2});
    entered = node.radio->transactions().back().end + node.radio->settings().transition_time;
  }
  static radio::Settings settings(bool ahead) {
    radio::Settings s;
    s.sample_ahead = ahead;
    return s;
  }
  int remote(const std::string& name, air::NodeSettings where = {}) {
    bench.air.add_node(name, where);
    return bench.air.attach_transmitter(name);
  }
  // Bits back to back from `start`, each `period` long; returns the end of the last.
  Time send(int tx, Time start, const std::vector<bool>& bits, Time period = kBit, air::Channel ch = kChannel) {
    return put_bits(bench.air, tx, ch, start, period, bits);
  }
  // The receiver's firmware commands a state (CS rises once `at` is reached).
  void command(Time at, std::uint8_t cmd) {
    bench.run_to(at);
    spi.transaction({cmd});
  }

  Bench bench;
  Node& node;
  SpiMaster spi;
  Time entered = 0;
};

std::vector<bool> ones(std::size_t n) { return std::vector<bool>(n, true); }
std::vector<bool> frame() { return bits_of(frame_bytes()); }
std::vector<bool> idle_frame_idle() {
  auto bits = ones(40);
  const auto f = frame();
  bits.insert(bits.end(), f.begin(), f.end());
  bits.insert(bits.end(), 60, true);
  return bits;
}

struct AheadCase {
  const char* name;
  std::uint64_t seed = 1;
  double ber = 0.0;
  Time power_on = 0;
  std::array<std::uint8_t, 64> image = kImage;
  // Puts the remotes' bits on the air and commands the receiver through the run; returns
  // the run's end.
  std::function<Time(Scene&)> play;
};
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

// Edges as (time, level), comparable.
using Edges = std::vector<std::pair<Time, bool>>;
Edges edges(const Net& net) {
  Edges out;
  for (const auto& e : net.edges()) out.emplace_back(e.at, e.level);
  return out;
}

struct Seen {
  Edges irq, clock, data;
  std::vector<std::tuple<Time, Time, std::string, std::uint64_t>> receptions;
  std::vector<std::string> collisions;
  std::vector<bool> read;
  std::vector<Time> missed;
  std::uint64_t events = 0;
};

// The case played, then PHY_ON: the firmware's handler ends the reception (if any).
Seen run(const AheadCase& c, bool ahead) {
  Scene scene(c.seed, c.ber, ahead, c.power_on, c.image);
  Seen seen;
  scene.node.radio->on_reception([&seen](const radio::Reception& r) {
    seen.receptions.emplace_back(r.start, r.end, r.transmitter, r.bits_clocked);
  });
  RxReader reader(scene.bench, scene.node);
  scene.command(c.play(scene), 0xB1);
  seen.irq = edges(scene.node.irq);
  seen.clock = edges(scene.node.txrxclk);
  seen.data = edges(scene.node.rxdata);
  for (const auto& col : scene.bench.air.collisions())
    seen.collisions.push_back(fmt::format("{} {} {} by {} of {}", col.receiver, col.start, col.last, col.captured_by,
                                          fmt::join(col.transmitters, ",")));
  seen.read = reader.bits;
  for (const auto& m : scene.node.radio->missed_bits()) seen.missed.push_back(m.at);
  seen.events = scene.bench.scheduler.scheduled();
  return seen;
}

// The air promised complete to well past the run's end (the closing PHY_ON included).
constexpr Time kPromiseAfter = 10'000 * sim::kPicosPerMicro;
void promise(Scene& s, Time end) { s.bench.air.set_complete_before(end + kPromiseAfter); }
// The case's bits all put before the run.
std::function<Time(Scene&)> promised(std::function<Time(Scene&)> play) {
  return [play = std::move(play)](Scene& s) {
    const Time end = play(s);
    promise(s, end);
    return end;
  };
}

const AheadCase kCases[] = {
    {.name = "NoisyFrameAfterAnOddPowerOn",
     .seed = 5,
     .ber = 0.01,
     .power_on = us(37.3),
     .play = promised([](Scene& s) {
       const int tx = s.remote("remote");
       const Time sent = s.send(tx, s.entered + us(1003.3), idle_frame_idle());
       return sent + us(300);
     })},
    {.name = "CarrierBurstsStartAndStopBetweenSamples",
     .seed = 9,
     .play = promised([](Scene& s) {
       const int tx = s.remote("remote");
       // Bursts of a few bits at a rate a little off the receiver's, with gaps that are
       // not whole bits: the path locks to each and falls back to its own clock between.
       Time t = s.entered + us(211.7);
       const Time period = kBit + 317;
       for (std::size_t n : {3u, 17u, 1u, 8u, 40u}) {
         std::vector<bool> burst;
         for (std::size_t i = 0; i < n; ++i) burst.push_back(i % 2 == 0);
         t = s.send(tx, t, burst, period) + us(61.9) + n * 1013;
       }
       return s.send(tx, t, idle_frame_idle(), period) + us(400);
     })},
    {.name = "OverlappingCarriersCapturedAndCorrupted",
     .seed = 3,
     .play = promised([](Scene& s) {
       const int near = s.remote("near");
       const int twin = s.remote("twin");
       const int far = s.remote("far", {.position = {120.0, 0.0, 0.0}, .tx_power_dbm = 10.0, .ber = {}});
       // An equal-power twin corrupts a stretch of noise-free idle bits, then the far
       // node's carrier is captured by the near one's frame (and again after it).
       const Time start = s.entered + us(500.1);
       s.send(twin, start + us(400.3), ones(12));
       s.send(far, start + 60 * kBit + us(3.1), ones(30));
       s.send(far, start + 300 * kBit, ones(20));
       return s.send(near, start, idle_frame_idle()) + us(500);
     })},
    {.name = "LeavesRxWhileHuntingThenReturns",
     .seed = 11,
     .ber = 0.002,
     .play = promised([](Scene& s) {
       const int tx = s.remote("remote");
       const Time first = s.entered + us(700.9);
       const Time second = s.send(tx, first, idle_frame_idle()) + us(900.2);
       const Time end = s.send(tx, second, idle_frame_idle()) + us(300);
       promise(s, end);
       // PHY_ON in the first frame's preamble, PHY_RX again before the second frame.
       s.command(first + 50 * kBit, 0xB1);
       s.command(second - 30 * kBit, 0xB2);
       return end;
     })},
    {.name = "ChangesChannelWhileHunting",
     .seed = 13,
     .play = promised([](Scene& s) {
       const air::Channel other{0x23313C, 400};
       const int a = s.remote("a"), b = s.remote("b");
       const Time start = s.entered + us(333.3);
       s.send(a, start, idle_frame_idle());
       const Time end = s.send(b, start + us(9000.7), idle_frame_idle(), kBit, other) + us(300);
       promise(s, end);
       // Out of PHY_RX while `a` is still idle, onto the other channel, back in time for `b`.
       s.command(start + 20 * kBit, 0xB1);
       s.node.radio->settings().channel_override.frequency_code = other.frequency_code;
       s.spi.transaction({0xBB});
       s.command(start + us(8000), 0xB2);
       return end;
     })},
    {.name = "SyncWordFoundWithItsInterruptMasked",
     .seed = 17,
     .image =
         [] {
           auto image = kImage;
           image[0x00] = 0x00;  // INTERRUPT_MASK_0: no sync-detect interrupt
           return image;
         }(),
     .play = promised([](Scene& s) {
       const int tx = s.remote("remote");
       return s.send(tx, s.entered + us(250.4), idle_frame_idle()) + us(200);
     })},
};

class ReceiveAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(ReceiveAhead, GivesWhatAnEventPerSampleGives) {
  const Seen per_sample = run(GetParam(), false), ahead = run(GetParam(), true);
  EXPECT_EQ(ahead.irq, per_sample.irq);
  EXPECT_EQ(ahead.clock, per_sample.clock);
  EXPECT_EQ(ahead.data, per_sample.data);
  EXPECT_EQ(ahead.receptions, per_sample.receptions);
  EXPECT_EQ(ahead.collisions, per_sample.collisions);
  EXPECT_EQ(ahead.read, per_sample.read);
  EXPECT_EQ(ahead.missed, per_sample.missed);
  // Hundreds of samples of noise and idle carrier before each frame: taken ahead, they
  // cost no event each.
  EXPECT_LT(ahead.events + 100, per_sample.events) << "the search still took an event per sample";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveAhead, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The comparison has teeth: the cases receive what they are meant to.
TEST(ReceiveAhead, CasesReceiveAndCollideAsIntended) {
  const auto by_name = [](std::string_view name) {
    for (const auto& c : kCases)
      if (c.name == name) return run(c, true);
    throw std::logic_error("no such case");
  };
  const Seen noisy = by_name("NoisyFrameAfterAnOddPowerOn");
  ASSERT_EQ(noisy.receptions.size(), 1u);
  EXPECT_EQ(std::get<2>(noisy.receptions[0]), "remote");
  const Seen bursts = by_name("CarrierBurstsStartAndStopBetweenSamples");
  EXPECT_EQ(bursts.receptions.size(), 1u);
  EXPECT_GT(bursts.read.size(), 150u);
  const Seen overlaps = by_name("OverlappingCarriersCapturedAndCorrupted");
  ASSERT_GE(overlaps.collisions.size(), 3u);
  EXPECT_NE(overlaps.collisions[0].find("by -1"), std::string::npos) << "the twins corrupt each other";
  EXPECT_EQ(overlaps.receptions.size(), 1u) << "the frame is captured through the far carrier";
  const Seen left = by_name("LeavesRxWhileHuntingThenReturns");
  EXPECT_EQ(left.receptions.size(), 1u) << "only the second frame is heard";
  const Seen moved = by_name("ChangesChannelWhileHunting");
  ASSERT_EQ(moved.receptions.size(), 1u);
  EXPECT_EQ(std::get<2>(moved.receptions[0]), "b") << "the frame on the other channel";
  const Seen masked = by_name("SyncWordFoundWithItsInterruptMasked");
  EXPECT_TRUE(masked.irq.empty());
  EXPECT_TRUE(masked.clock.empty());
}

// Without a promise from the stepping (an air driven by hand, or a single board) nothing
// can be known ahead: the path samples by an event per bit, as before.
TEST(ReceiveAhead, WithoutAPromiseSamplesEveryBitAtItsTime) {
  const AheadCase c{.name = "unpromised", .play = [](Scene& s) {
                      const int tx = s.remote("remote");
                      return s.send(tx, s.entered + us(400.2), idle_frame_idle()) + us(300);
                    }};
  const Seen per_sample = run(c, false), ahead = run(c, true);
  EXPECT_EQ(ahead.irq, per_sample.irq);
  EXPECT_EQ(ahead.data, per_sample.data);
  EXPECT_EQ(ahead.events, per_sample.events);
  EXPECT_EQ(ahead.receptions.size(), 1u);
}

}  // namespace
}  // namespace radio_test
