// The transceiver model's data-clock paths: the transmit clock and the bits it takes,
// late bits, the receive path's sync detection, interrupt, RxDATA stream and missed bits,
// and the GPIO_CONFIGURE gate on the data-clock pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <tuple>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "sim/air/frame_decoder.h"
#include "sim/radio/bit_clock.h"
#include "tests/transceiver_fixture.h"

namespace radio_test {
namespace {

// A node brought up as the firmware does and commanded into `state_command`; returns the
// time the state is reached (the data clock starts from there).
Time start_node(Bench& bench, Node& node, SpiMaster& spi, std::uint8_t state_command, std::uint8_t gpio = 0xA2,
                const std::array<std::uint8_t, 64>& image = kImage) {
  bring_up(bench, spi, gpio, image);
  spi.transaction({state_command});
  return node.radio->transactions().back().end + node.radio->settings().transition_time;
}

std::vector<Net::Edge> edges_after(const Net& net, Time t) {
  std::vector<Net::Edge> out;
  for (const auto& e : net.edges())
    if (e.at >= t) out.push_back(e);
  return out;
}

std::string late_list(const radio::Transceiver& t) {
  std::string out;
  for (const auto& b : t.late_bits()) out += radio::describe(b) + "\n";
  return out;
}

// --- transmit -------------------------------------------------------------------------

TEST(RadioTransmitClock, RunsAtTheConfiguredRateWithExactEdges) {
  Bench bench;
  Node& node = bench.add("tx");
  SpiMaster spi(bench, node);
  const Time t0 = start_node(bench, node, spi, 0xB5);
  bench.run_to(t0 + us(100'000));  // 4000 bit periods
  const auto edges = edges_after(node.txrxclk, t0);
  ASSERT_EQ(edges.size(), 8000u);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    ASSERT_EQ(edges[i].at, t0 + (i + 1) * us(12.5)) << i;
    ASSERT_EQ(edges[i].level, i % 2 == 0) << i;
  }
  EXPECT_EQ(node.radio->bits_sent(), 4000u);
}

// The edges one after another, by additions (forward by half periods or by periods, and
// back), are each exactly the rounded quotient the clock gives for that edge: for rates
// that divide the period evenly and rates that do not, from the origin and from far into
// a long run.
TEST(RadioTransmitClock, EdgeWalkerMatchesEveryBoundaryOfTheClock) {
  for (double rate : {40000.0, 38400.0, 939000.0, 1.0, 12345.678, 2e6, 100.3}) {
    const radio::detail::BitClock clock(us(123.456789), rate);
    for (std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 33, std::uint64_t{987654321987}}) {
      radio::detail::EdgeWalker walk(clock, from);
      for (std::uint64_t h = from; h < from + 5000; ++h, walk.next()) {
        ASSERT_EQ(walk.index(), h);
        ASSERT_EQ(walk.time(), clock.half_edge(h)) << "rate " << rate << " edge " << h;
      }
      // By whole periods, and back one boundary at a time.
      radio::detail::EdgeWalker by_period(clock, from + 1);
      for (std::uint64_t h = from + 1; h < from + 5000; h += 2, by_period.next_period())
        ASSERT_EQ(by_period.time(), clock.half_edge(h)) << "rate " << rate << " edge " << h << " by periods";
      for (std::uint64_t h = by_period.index(); h-- > from + 1;) {
        for (std::uint64_t k = 1; k <= 3 && k <= h + 1; ++k)
          ASSERT_EQ(by_period.earlier(k), clock.half_edge(h + 1 - k)) << "rate " << rate << " edge " << h + 1 - k;
        by_period.previous();
        ASSERT_EQ(by_period.index(), h);
        ASSERT_EQ(by_period.time(), clock.half_edge(h)) << "rate " << rate << " edge " << h << " going back";
      }
    }
  }
}

// The same transmit clock two ways: an event at every edge, and computed where it is
// looked at. A reader samples TxRxCLK and a writer drives TxDATA at awkward times (some on
// an edge's very picosecond), and the PHY leaves and re-enters PHY_TX between: the same
// edges, the same levels seen, the same bits on the air and the same late bits.
TEST(RadioTransmitClock, ComputedWhereReadGivesWhatAnEventPerEdgeGives) {
  struct Seen {
    std::vector<std::pair<Time, bool>> edges;
    std::vector<std::pair<Time, bool>> samples;
    std::vector<std::tuple<Time, Time, bool>> air;
    std::vector<std::pair<Time, std::string>> late;
    std::uint64_t bits_sent = 0;
    std::uint64_t events = 0;
  };
  auto run = [](bool computed) {
    radio::Settings settings;
    settings.computed_data_clock = computed;
    Bench bench;
    Node& node = bench.add("tx", settings);
    SpiMaster spi(bench, node);
    Seen seen;
    bench.air.on_bit([&](const air::Channel&, const air::AirBit& b) { seen.air.emplace_back(b.start, b.end, b.value); });
    const Time t0 = start_node(bench, node, spi, 0xB5);
    // Reads and writes: a prime stride, and some exactly on edges (t0 + n * 12.5 us).
    Time t = t0;
    for (int i = 0; i < 3000; ++i) {
      t += (i % 7 == 0) ? us(12.5) - (t - t0) % us(12.5) : 3'337'171;
      if (i % 3 == 0)
        bench.scheduler.at(t, [&node, &seen](Time at) { seen.samples.emplace_back(at, node.txrxclk.sample(at)); });
      else
        bench.scheduler.at(t, [&node, i](Time at) { node.txdata.drive((i / 3) % 2 == 0, at); });
    }
    bench.run_to(t0 + us(20'000));
    spi.transaction({0xB1});  // PHY_ON: the clock stops
    bench.advance(us(3'000));
    spi.transaction({0xB5});  // and starts again, from a new origin
    bench.advance(us(5'000));
    for (const auto& e : node.txrxclk.edges()) seen.edges.emplace_back(e.at, e.level);
    for (const auto& b : node.radio->late_bits()) seen.late.emplace_back(b.at, b.what);
    seen.bits_sent = node.radio->bits_sent();
    seen.events = bench.scheduler.scheduled();
    return seen;
  };
  const Seen events = run(false), computed = run(true);
  EXPECT_GT(events.bits_sent, 800u);
  EXPECT_FALSE(events.late.empty()) << "the writer drives while the clock is high too";
  EXPECT_EQ(computed.edges, events.edges);
  EXPECT_EQ(computed.samples, events.samples);
  EXPECT_EQ(computed.air, events.air);
  EXPECT_EQ(computed.late, events.late);
  EXPECT_EQ(computed.bits_sent, events.bits_sent);
  EXPECT_LE(computed.events + events.bits_sent, events.events) << "edges were still scheduled";
}

// A poll of TxRxCLK with nobody observing the net: a read before the next edge takes the
// level as it stands without settling, one at or after it settles. Reads a picosecond
// before, at and after edges (falls and rises, the first and far ones, two at one time)
// give the square wave and its next change as an event per edge gives them.
TEST(RadioTransmitClock, ReadsAroundAnEdgeSeeTheLevelAnEventPerEdgeGives) {
  struct Read {
    std::int64_t edge;   // half-period boundary after the clock's start (12.5 us each)
    std::int64_t delta;  // picoseconds from it
  };
  const std::vector<Read> reads = {{1, -1}, {1, 0},  {1, 0},   {1, 1},   {2, -1},  {2, 0},   {3, 1},
                                   {6, -1}, {6, 1},  {7, -1},  {7, 0},   {9, 0},   {10, -1}, {10, 0},
                                   {10, 1}, {501, -1}, {501, 0}, {502, 1}, {4001, -1}, {4001, 0}};
  struct Seen {
    std::vector<std::tuple<Time, bool, Time>> reads;  // time, level, stable until
    std::optional<Time> last_change;
  };
  auto run = [&reads](bool computed) {
    radio::Settings settings;
    settings.computed_data_clock = computed;
    Bench bench;
    Node& node = bench.add("tx", settings);
    node.txrxclk.keep_history(false);
    SpiMaster spi(bench, node);
    const Time t0 = start_node(bench, node, spi, 0xB5);
    Seen seen;
    for (const Read& r : reads) {
      const Time at = static_cast<Time>(static_cast<std::int64_t>(t0 + r.edge * us(12.5)) + r.delta);
      bench.scheduler.at(at, [&node, &seen](Time t) {
        const bool level = node.txrxclk.sample(t);
        seen.reads.emplace_back(t, level, node.txrxclk.stable_until());
      });
    }
    bench.run_to(t0 + 4002 * us(12.5));
    seen.last_change = node.txrxclk.last_change();
    for (std::size_t i = 0; i < reads.size(); ++i) {
      // Boundary h drives the clock high when odd, low when even; it stands until h + 1.
      const std::int64_t h = reads[i].delta < 0 ? reads[i].edge - 1 : reads[i].edge;
      EXPECT_EQ(std::get<1>(seen.reads[i]), h % 2 == 1) << "read " << i << (computed ? " computed" : " per edge");
      EXPECT_EQ(std::get<2>(seen.reads[i]), t0 + (h + 1) * us(12.5)) << "read " << i;
    }
    return seen;
  };
  const Seen per_edge = run(false), computed = run(true);
  ASSERT_EQ(computed.reads.size(), reads.size());
  EXPECT_EQ(computed.reads, per_edge.reads);
  EXPECT_EQ(computed.last_change, per_edge.last_change);
}

// Settles of one span, long and short, with the TxRxCLK net unobserved (no history, no
// drive listener: the edges between a settle's last two are not driven) and observed
// (every edge driven): the same level, time of the last change, bits sent, bits on the
// air and late bits. TxDATA is written by events at times fixed from the clock's start:
// a frame with bits written while the clock is high and cycles left without a write,
// then a long idle, then the frame again; some rows leave PHY_TX between and come back.
struct SettleCase {
  const char* name;
  std::vector<Time> steps;             // the lengths of the settles in turn, cycled
  std::optional<double> rate_bps;      // a data rate override
  bool restart = false;                // PHY_ON and PHY_TX again after the first frame
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class RadioUnobservedClock : public ::testing::TestWithParam<SettleCase> {};

TEST_P(RadioUnobservedClock, SettlesAsEdgeByEdge) {
  const SettleCase& c = GetParam();
  struct Seen {
    bool level = false;
    std::optional<Time> last_change;
    std::uint64_t bits_sent = 0;
    std::vector<std::tuple<Time, Time, bool>> air;
    std::vector<std::tuple<Time, std::uint32_t, std::string>> late;
    std::vector<std::tuple<Time, bool, std::optional<Time>>> levels;  // TxRxCLK after each settle, its last change
    bool observed = false;
    std::size_t longest_run = 0;  // bits the air took in one put
  };
  auto run = [&c](bool observed) {
    radio::Settings settings;
    settings.data_rate_override = c.rate_bps;
    Bench bench;
    Node& node = bench.add("tx", settings);
    if (!observed) node.txrxclk.keep_history(false);
    SpiMaster spi(bench, node);
    Seen seen;
    seen.observed = node.txrxclk.observed();
    bench.air.on_bit([&](const air::Channel&, const air::AirBit& b) { seen.air.emplace_back(b.start, b.end, b.value); });
    bench.air.on_runs_of(node.radio->air_transmitter(), [&](const air::Channel&, std::span<const Time> bounds, bool) {
      seen.longest_run = std::max(seen.longest_run, bounds.size() - 1);
    });
    Time t0 = start_node(bench, node, spi, 0xB5);
    const Time bit = static_cast<Time>(1e12 / c.rate_bps.value_or(40000.0) + 0.5);
    // Bit i written `bit / 10` after the fall that ends cycle i, half a bit later (while
    // the clock is high) for every 13th; every 17th cycle takes no write.
    const std::vector<bool> frame = bits_of(frame_bytes());
    auto schedule_frame = [&](Time from) {
      for (std::size_t i = 0; i < frame.size(); ++i) {
        if (i % 17 == 16) continue;
        const Time when = from + (i + 1) * bit + bit / 10 + (i % 13 == 12 ? bit / 2 : 0);
        bench.scheduler.at(when, [&node, v = frame[i]](Time at) { node.txdata.drive(v, at); });
      }
      return from + (frame.size() + 2) * bit;
    };
    std::size_t step = 0;
    auto settle_to = [&](Time until) {
      while (bench.now < until) {
        bench.run_to(std::min(until, bench.now + c.steps[step++ % c.steps.size()]));
        seen.levels.emplace_back(bench.now, node.txrxclk.level(), node.txrxclk.last_change());
      }
    };
    Time end = schedule_frame(t0);
    settle_to(end + 3000 * bit);  // a long idle: TxDATA stands
    if (c.restart) {
      spi.transaction({0xB1});
      bench.advance(us(3'000));
      spi.transaction({0xB5});
      t0 = node.radio->transactions().back().end + node.radio->settings().transition_time;
      settle_to(t0);
    }
    end = schedule_frame(bench.now);
    settle_to(end + 500 * bit);
    seen.level = node.txrxclk.level();
    seen.last_change = node.txrxclk.last_change();
    seen.bits_sent = node.radio->bits_sent();
    for (const auto& b : node.radio->late_bits()) seen.late.emplace_back(b.at, b.pc, b.what);
    return seen;
  };
  const Seen each = run(true), batched = run(false);
  ASSERT_TRUE(each.observed);
  ASSERT_FALSE(batched.observed) << "the unobserved run must leave the clock net unobserved";
  EXPECT_GT(each.bits_sent, 3000u);
  EXPECT_FALSE(each.late.empty()) << "the frames have late writes and skipped cycles";
  EXPECT_EQ(batched.level, each.level);
  EXPECT_EQ(batched.last_change, each.last_change);
  EXPECT_EQ(batched.bits_sent, each.bits_sent);
  EXPECT_EQ(batched.air.size(), each.bits_sent);
  EXPECT_TRUE(batched.air == each.air) << "bits on the air differ";
  EXPECT_EQ(batched.late, each.late);
  EXPECT_EQ(batched.levels, each.levels);
  // The unobserved clock took the batch way: a settle over two bits or more puts them on
  // the air at once, where the observed one puts each bit at its own edge.
  EXPECT_EQ(each.longest_run, 1u);
  const Time bit = static_cast<Time>(1e12 / c.rate_bps.value_or(40000.0) + 0.5);
  if (*std::max_element(c.steps.begin(), c.steps.end()) >= 2 * bit) {
    EXPECT_GT(batched.longest_run, 1u);
  }
}

// Steps: one settle per edge and less, two edges, odd lengths, a whole second, one just longer than
// the air runs a settle is cut into (1024 bits), and settles ending on an edge's very time.
INSTANTIATE_TEST_SUITE_P(
    Spans, RadioUnobservedClock,
    ::testing::Values(SettleCase{"half_bits", {us(12.5)}, std::nullopt},
                      SettleCase{"whole_bits_and_a_bit_more", {kBit, kBit + 1, kBit - 1}, std::nullopt},
                      SettleCase{"less_than_an_edge_apart", {us(5), us(3.3), us(0.7)}, std::nullopt},
                      SettleCase{"odd_lengths", {3'337'171, 41'000'003, 250'000'001}, std::nullopt},
                      SettleCase{"one_second", {sim::kPicosPerSecond}, std::nullopt},
                      SettleCase{"just_over_a_run", {1025 * kBit + us(12.5), 7 * kBit}, std::nullopt},
                      SettleCase{"override_rate", {3'337'171, 900 * us(26.04)}, 38400.0},
                      SettleCase{"restarted", {us(12.5), 2'000 * kBit + 1}, std::nullopt, true},
                      SettleCase{"restarted_long", {sim::kPicosPerSecond}, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RadioTransmitClock, AnOverrideRateKeepsItsPhaseOverALongRun) {
  radio::Settings settings;
  settings.data_rate_override = 38400.0;  // a period of 26.041666... µs
  Bench bench;
  Node& node = bench.add("tx", settings);
  SpiMaster spi(bench, node);
  const Time t0 = start_node(bench, node, spi, 0xB5);
  bench.run_to(t0 + us(1'000'000));  // 38400 bits
  const auto edges = edges_after(node.txrxclk, t0);
  ASSERT_EQ(edges.size(), 76800u);
  for (std::size_t i = 0; i < edges.size(); i += 97) {
    const long double exact = static_cast<long double>(t0) + (i + 1) * (1e12L / 76800.0L);
    ASSERT_LE(std::fabs(static_cast<long double>(edges[i].at) - exact), 1.0L) << i;
  }
}

TEST(RadioTransmitClock, BitsAreTakenAtRisingEdgesAndPutOnTheAir) {
  Bench bench;
  Node& node = bench.add("tx");
  SpiMaster spi(bench, node);
  std::vector<air::AirBit> sent;
  bench.air.on_bit([&](const air::Channel& ch, const air::AirBit& b) {
    EXPECT_EQ(ch, kChannel);
    if (b.transmitter == node.radio->air_transmitter()) sent.push_back(b);
  });
  air::FrameDecoder decoder(0xFAAAAE, 24);
  decoder.listen(bench.air, node.radio->air_transmitter());

  const Time t0 = start_node(bench, node, spi, 0xB5);
  const std::vector<bool> frame = bits_of(frame_bytes());
  TxFeeder feeder(bench, node, frame);
  bench.run_to(t0 + 300 * kBit);

  // Rise 0 takes the idle level; the feeder's first bit goes out at rise 1.
  ASSERT_GE(sent.size(), frame.size() + 1);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    ASSERT_EQ(sent[k].start, t0 + us(12.5) + k * kBit) << k;
    ASSERT_EQ(sent[k].end, sent[k].start + kBit) << k;
  }
  for (std::size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(sent[i + 1].value, frame[i]) << i;
  for (std::size_t k = frame.size() + 1; k < sent.size(); ++k) ASSERT_TRUE(sent[k].value) << "TxDATA left high";
  EXPECT_EQ(node.radio->bits_sent(), sent.size());
  EXPECT_TRUE(node.radio->late_bits().empty()) << late_list(*node.radio);
  ASSERT_EQ(decoder.frames().size(), 1u);
  EXPECT_EQ(decoder.frames()[0].describe(),
            "preamble 64 bits, sync FA AA AE, payload \"I am get the data\" (49 20 61 6D ...), terminator FF");
}

TEST(RadioTransmitClock, AFirmwareLateEveryCycleIsCountedInFullButKeptBounded) {
  Bench bench;
  Node& node = bench.add("tx");
  SpiMaster spi(bench, node);
  const Time t0 = start_node(bench, node, spi, 0xB5);
  std::size_t heard = 0;
  node.radio->on_late_bit([&](const radio::LateBit&) { ++heard; });
  std::vector<bool> bits(12000);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = i % 2;
  TxFeeder feeder(bench, node, bits);
  for (std::size_t i = 0; i < bits.size(); ++i) feeder.late.insert(i);  // every drive while the clock is high
  bench.run_to(t0 + (bits.size() + 4) * kBit);
  ASSERT_TRUE(feeder.done());
  // Every drive but the first, which starts the run on an idle line.
  EXPECT_EQ(node.radio->late_bit_count(), bits.size() - 1);
  EXPECT_EQ(heard, bits.size() - 1);
  EXPECT_EQ(node.radio->late_bits().size(), radio::Transceiver::kMaxKept);
}

TEST(RadioTransmitClock, LeavingTransmitStopsTheClockLow) {
  Bench bench;
  Node& node = bench.add("tx");
  SpiMaster spi(bench, node);
  const Time t0 = start_node(bench, node, spi, 0xB5);
  bench.run_to(t0 + us(981));  // the command's CS rises 5 µs after rising edge 40
  spi.transaction({0xB1});
  const Time stopped = node.radio->transactions().back().end;
  ASSERT_TRUE(node.txrxclk.level_at(stopped - 1)) << "the clock was high when the command came";
  const std::uint64_t bits = node.radio->bits_sent();
  bench.advance(us(2000));
  const auto after = edges_after(node.txrxclk, stopped);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at, stopped);
  EXPECT_FALSE(after[0].level);
  EXPECT_EQ(node.radio->bits_sent(), bits);
}

struct LateCase {
  const char* name;
  std::set<std::size_t> pause;  // feeder cycles without a drive
  std::set<std::size_t> late;   // bits driven while the clock is high
  std::vector<std::pair<const char*, Time>> expected;  // what, time after t0
};

class RadioLateBits : public ::testing::TestWithParam<LateCase> {};

// Feeder cycle c falls at t0 + 25(c+1) µs; with no pause before it, bit c is driven 2 µs
// later and taken at rise c+1, t0 + 12.5 + 25(c+1) µs.
constexpr Time rise_after_t0(std::size_t k) { return us(12.5) + k * kBit; }

TEST_P(RadioLateBits, AreFoundWhereTheFirmwareFellBehind) {
  const LateCase& c = GetParam();
  Bench bench;
  Node& node = bench.add("tx");
  SpiMaster spi(bench, node);
  const Time t0 = start_node(bench, node, spi, 0xB5);
  bench.pc = 0x000801F0;
  TxFeeder feeder(bench, node, bits_of(frame_bytes()));
  feeder.pause = c.pause;
  feeder.late = c.late;
  bench.run_to(t0 + 320 * kBit);
  ASSERT_TRUE(feeder.done());
  std::vector<std::pair<std::string, Time>> got;
  for (const auto& b : node.radio->late_bits()) {
    got.emplace_back(b.what, b.at - t0);
    EXPECT_EQ(b.pc, 0x000801F0u);
  }
  std::vector<std::pair<std::string, Time>> want;
  for (const auto& [what, at] : c.expected) want.emplace_back(what, at);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << late_list(*node.radio);
}

std::set<std::size_t> range(std::size_t first, std::size_t count) {
  std::set<std::size_t> s;
  for (std::size_t i = 0; i < count; ++i) s.insert(first + i);
  return s;
}
std::vector<std::pair<const char*, Time>> repeated(std::size_t first_rise, std::size_t count) {
  std::vector<std::pair<const char*, Time>> v;
  for (std::size_t i = 0; i < count; ++i) v.emplace_back("bit taken twice", rise_after_t0(first_rise + i));
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, RadioLateBits,
    ::testing::Values(
        LateCase{"OnTime", {}, {}, {}},
        // Bit 100 driven 14.5 µs after its falling edge: after rise 101, which took bit 99 again.
        LateCase{"DriveWhileClockHigh",
                 {},
                 {100},
                 {{"TxDATA changed while TxRxCLK high", 101 * kBit + us(14.5)},
                  {"bit taken twice", rise_after_t0(101)}}},
        LateCase{"FirstBitOfARunWhileClockHighIsNotLate", {}, {0}, {}},
        LateCase{"OneSkippedCycle", {100}, {}, repeated(101, 1)},
        LateCase{"GapAtTheLimit", range(100, 16), {}, repeated(101, 16)},
        LateCase{"LongerGapEndsTheRunSilently", range(100, 17), {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- GPIO_CONFIGURE gate ----------------------------------------------------------------

struct GateCase {
  const char* name;
  std::uint8_t command;
  std::uint8_t gpio;
  bool clock;
};

class RadioDataClockGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(RadioDataClockGate, DrivesTheClockOnlyWithA2) {
  const GateCase& c = GetParam();
  Bench bench;
  Node& node = bench.add("n");
  SpiMaster spi(bench, node);
  const int remote = bench.air.attach_transmitter("remote");
  const Time t0 = start_node(bench, node, spi, c.command, c.gpio);
  std::vector<bool> on_air(64, true);
  const auto frame = bits_of(frame_bytes());
  on_air.insert(on_air.end(), frame.begin(), frame.end());
  on_air.insert(on_air.end(), 64, true);
  put_bits(bench.air, remote, kChannel, t0 + us(300), kBit, on_air);
  bench.run_to(t0 + us(300) + on_air.size() * kBit);

  EXPECT_EQ(node.radio->data_clock_enabled(), c.gpio == 0xA2);
  EXPECT_EQ(!edges_after(node.txrxclk, t0).empty(), c.clock);
  EXPECT_TRUE(edges_after(node.rxdata, t0).empty() || c.clock);
  const bool reported = !node.radio->diagnostics().empty() &&
                        node.radio->diagnostics().back().text.find("the data-clock pins stay idle") != std::string::npos;
  EXPECT_EQ(reported, !c.clock);
  if (c.command == 0xB2) {
    EXPECT_TRUE(node.irq.level()) << "the interrupt does not depend on the gate";
  }
}

INSTANTIATE_TEST_SUITE_P(Pins, RadioDataClockGate,
                         ::testing::Values(GateCase{"TransmitA2", 0xB5, 0xA2, true},
                                           GateCase{"TransmitUnset", 0xB5, 0x00, false},
                                           GateCase{"TransmitOtherValue", 0xB5, 0xA3, false},
                                           GateCase{"ReceiveA2", 0xB2, 0xA2, true},
                                           GateCase{"ReceiveUnset", 0xB2, 0x00, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- receive --------------------------------------------------------------------------

// A receiver in PHY_RX and a frame from a remote transmitter: 40 ones (a transmitter idle
// between frames), the frame, 80 ones.
struct Reception {
  explicit Reception(radio::Settings settings = {}, const std::array<std::uint8_t, 64>& image = kImage,
                     unsigned preamble_bytes = 8)
      : node(bench.add("rx", std::move(settings))), spi(bench, node), remote(bench.air.attach_transmitter("remote")) {
    entered = start_node(bench, node, spi, 0xB2, 0xA2, image);
    std::vector<bool> bits(40, true);
    const auto frame = bits_of(frame_bytes(preamble_bytes));
    bits.insert(bits.end(), frame.begin(), frame.end());
    bits.insert(bits.end(), 80, true);
    frame_start = entered + us(1003.3);  // not aligned with the receiver's own bit clock
    last_sync_bit = frame_start + (40 + 8 * preamble_bytes + 23) * kBit;
    frame_end = put_bits(bench.air, remote, kChannel, frame_start, kBit, bits);
  }
  Bench bench;
  Node& node;
  SpiMaster spi;
  int remote;
  Time entered = 0, frame_start = 0, last_sync_bit = 0, frame_end = 0;
};

struct LeadCase {
  const char* name;
  unsigned lead;
  std::vector<std::uint8_t> first;  // the bytes the handler assembles, up to the 0xFF
};

class RadioReceiveFrame : public ::testing::TestWithParam<LeadCase> {};

TEST_P(RadioReceiveFrame, RaisesTheInterruptAndClocksTheBytesOut) {
  radio::Settings settings;
  settings.rx_lead_bytes = GetParam().lead;
  Reception r(settings);
  RxReader reader(r.bench, r.node);
  r.bench.run_to(r.last_sync_bit + 52 * 8 * kBit);
  reader.reading = false;  // the handler has its 0xFF and stops reading

  const auto irq = edges_after(r.node.irq, r.entered);
  ASSERT_EQ(irq.size(), 1u);
  EXPECT_EQ(irq[0].at, r.last_sync_bit + r.bench.air.lookahead() + kBit / 2)
      << "raised at the centre of the last sync bit as it arrives, one modem latency after it was sent";
  const auto bytes = reader.bytes();
  const auto& want = GetParam().first;
  ASSERT_GE(bytes.size(), want.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + want.size()), want);

  // The status shows IRQ_STATUS; the handler's CMD_PHY_ON lowers the line and stops the clock.
  r.bench.advance(us(200));
  EXPECT_EQ(r.spi.status_read(), 0xF3);
  r.spi.transaction({0xB1});
  const Time left = r.node.radio->transactions().back().end;
  EXPECT_FALSE(r.node.irq.level());
  EXPECT_EQ(edges_after(r.node.irq, r.entered).back().at, left);
  const std::uint64_t clocked = r.node.radio->bits_clocked_out();
  EXPECT_EQ(clocked, reader.cycles());
  r.bench.advance(us(1000));
  EXPECT_EQ(r.node.radio->bits_clocked_out(), clocked);
  EXPECT_FALSE(r.node.txrxclk.level());
  EXPECT_TRUE(r.node.radio->missed_bits().empty()) << "phases after the handler stopped reading are not misses";
  EXPECT_TRUE(r.node.radio->diagnostics().empty()) << radio::describe(r.node.radio->diagnostics()[0]);
}

std::vector<std::uint8_t> with_lead(std::vector<std::uint8_t> lead) {
  lead.insert(lead.end(), kText.begin(), kText.end());
  lead.push_back(0xFF);
  return lead;
}

INSTANTIATE_TEST_SUITE_P(Lead, RadioReceiveFrame,
                         ::testing::Values(LeadCase{"LastSyncByteFirst", 1, with_lead({0xAE})},
                                           LeadCase{"PayloadFirst", 0, with_lead({})}),
                         [](const auto& info) { return std::string(info.param.name); });

// IRQ_STATUS is the model's interrupt, not whatever the IRQ net reads: a firmware that
// makes P0.4 a GPIO output drives the same net, and the chip's status must not follow it.
TEST(RadioInterrupt, StatusBitComesFromTheModelNotFromTheNet) {
  Reception r;
  const auto irq_status = [&r] { return r.node.radio->status_byte() & 0x40; };
  r.node.irq.drive(true, r.bench.now);
  EXPECT_EQ(irq_status(), 0) << "no sync detected yet";
  r.node.irq.drive(false, r.bench.now);

  r.bench.run_to(r.last_sync_bit + kBit + r.bench.air.lookahead());
  ASSERT_TRUE(r.node.irq.level()) << "the model raised its line";
  r.node.irq.drive(false, r.bench.now);
  EXPECT_EQ(irq_status(), 0x40) << "the detection still stands";

  r.spi.transaction({0xB1});  // leaving PHY_RX ends the request
  r.bench.advance(us(100));
  EXPECT_EQ(irq_status(), 0);
  EXPECT_FALSE(r.node.irq.level());
}

TEST(RadioReceivePath, RxDataChangesOnlyWhileTheClockIsLow) {
  Reception r;
  RxReader reader(r.bench, r.node);
  r.bench.run_to(r.frame_end);
  ASSERT_GT(reader.cycles(), 100u);
  for (const auto& e : edges_after(r.node.rxdata, r.entered))
    ASSERT_FALSE(r.node.txrxclk.level_at(e.at)) << "RxDATA changed at " << e.at << " with the clock high";
}

struct MissCase {
  const char* name;
  std::set<std::size_t> skip;
  std::vector<std::size_t> missed;  // cycles reported
};

class RadioMissedBits : public ::testing::TestWithParam<MissCase> {};

TEST_P(RadioMissedBits, AreHighPhasesTheFirmwareLetPass) {
  Reception r;
  RxReader reader(r.bench, r.node);
  reader.skip = GetParam().skip;
  r.bench.pc = 0x00080280;
  r.bench.run_to(r.frame_end);
  std::vector<Time> falls;
  for (const auto& e : edges_after(r.node.txrxclk, r.entered))
    if (!e.level) falls.push_back(e.at);
  std::vector<Time> want;
  for (std::size_t c : GetParam().missed) want.push_back(falls.at(c));
  std::vector<Time> got;
  for (const auto& m : r.node.radio->missed_bits()) {
    got.push_back(m.at);
    EXPECT_EQ(m.pc, 0x00080280u);
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Receive, RadioMissedBits,
                         ::testing::Values(MissCase{"NoneWhenEveryPhaseIsRead", {}, {}},
                                           MissCase{"BeforeTheFirstRead", {0}, {0}},
                                           MissCase{"TwoInsideTheFrame", {30, 31}, {30, 31}},
                                           MissCase{"OneAfterAByteEnds", {80}, {80}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RadioReceivePath, APollerThatMissesALowPhaseLosesTheNextBit) {
  Reception r;
  RxReader reader(r.bench, r.node);
  reader.poll_low = true;
  reader.skip_low = {40};
  r.bench.run_to(r.frame_end);
  std::vector<Time> falls;
  for (const auto& e : edges_after(r.node.txrxclk, r.entered))
    if (!e.level) falls.push_back(e.at);
  ASSERT_EQ(r.node.radio->missed_bits().size(), 1u);
  EXPECT_EQ(r.node.radio->missed_bits()[0].at, falls.at(41));
}

TEST(RadioReceivePath, PhasesLeftUnreadDoNotCarryOverToTheNextReception) {
  Reception r;
  RxReader reader(r.bench, r.node);
  r.bench.run_to(r.last_sync_bit + 30 * kBit);
  reader.reading = false;  // a handler that gave up early, then CMD_PHY_ON
  r.bench.advance(10 * kBit);
  r.spi.transaction({0xB1});
  r.bench.advance(us(500));
  r.spi.transaction({0xB2});  // re-armed; a second frame is read in full
  const Time second = r.frame_end + us(1000);  // after the first frame's trailing bits
  std::vector<bool> bits(40, true);
  const auto frame = bits_of(frame_bytes());
  bits.insert(bits.end(), frame.begin(), frame.end());
  bits.insert(bits.end(), 40, true);
  const Time end = put_bits(r.bench.air, r.remote, kChannel, second, kBit, bits);
  reader.reading = true;
  r.bench.run_to(end);
  EXPECT_TRUE(r.node.irq.level());
  EXPECT_TRUE(r.node.radio->missed_bits().empty());
}

struct SyncCase {
  const char* name;
  unsigned preamble_bytes;
  std::uint8_t interrupt_mask_0;
  bool interrupt;
};

class RadioSyncDetect : public ::testing::TestWithParam<SyncCase> {};

TEST_P(RadioSyncDetect, NeedsAQualifyingPreambleAndTheInterruptEnabled) {
  std::array<std::uint8_t, 64> image = kImage;
  image[0x00] = GetParam().interrupt_mask_0;
  Reception r({}, image, GetParam().preamble_bytes);
  r.bench.run_to(r.frame_end + us(100));
  EXPECT_EQ(r.node.irq.level(), GetParam().interrupt);
  EXPECT_EQ(r.node.radio->bits_clocked_out() > 0, GetParam().interrupt);
}

INSTANTIATE_TEST_SUITE_P(Receive, RadioSyncDetect,
                         ::testing::Values(SyncCase{"EightPreambleBytes", 8, 0x02, true},
                                           SyncCase{"TwoPreambleBytesQualify", 2, 0x02, true},
                                           SyncCase{"OnePreambleByteIsTooShort", 1, 0x02, false},
                                           SyncCase{"NoPreamble", 0, 0x02, false},
                                           SyncCase{"SyncDetectMasked", 8, 0x00, false},
                                           SyncCase{"OtherInterruptsOnly", 8, 0xFD, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RadioReceivePath, NoiseAloneNeverSyncsInALongRun) {
  Bench bench(12345);
  Node& node = bench.add("rx");
  SpiMaster spi(bench, node);
  radio::Settings& s = node.radio->settings();
  s.preamble_qualify_bits = 4;  // weaker than the default, so the test has teeth
  const Time t0 = start_node(bench, node, spi, 0xB2);
  bench.run_to(t0 + us(2'000'000));  // 80 000 bits of noise
  EXPECT_TRUE(edges_after(node.irq, t0).empty());
  EXPECT_EQ(node.radio->bits_clocked_out(), 0u);
}

TEST(RadioReceivePath, ChannelMismatchHearsOnlyNoise) {
  for (const air::Channel other : {air::Channel{0x23313C, 400}, air::Channel{0x23313B, 384}}) {
    Bench bench;
    Node& node = bench.add("rx");
    SpiMaster spi(bench, node);
    const int remote = bench.air.attach_transmitter("remote");
    const Time t0 = start_node(bench, node, spi, 0xB2);
    std::vector<bool> bits(40, true);
    const auto frame = bits_of(frame_bytes());
    bits.insert(bits.end(), frame.begin(), frame.end());
    const Time end = put_bits(bench.air, remote, other, t0 + us(500), kBit, bits);
    bench.run_to(end + us(100));
    EXPECT_FALSE(node.irq.level()) << other.frequency_code << " " << other.rate_code;
  }
}

// TX path, air and RX path together: one transceiver's frame into another's handler.
TEST(RadioLink, OneTransceiversFrameReachesAnothersRxData) {
  Bench bench;
  // Both nodes on one scheduler: the receiver hears the air at events of its own, so the
  // transmitter's bits must be on the air as its clock goes, by an event per edge.
  radio::Settings per_edge;
  per_edge.computed_data_clock = false;
  Node& tx = bench.add("tx", per_edge);
  Node& rx = bench.add("rx");
  SpiMaster tx_spi(bench, tx);
  SpiMaster rx_spi(bench, rx);
  start_node(bench, rx, rx_spi, 0xB2);
  const Time t0 = start_node(bench, tx, tx_spi, 0xB5);
  bench.run_to(t0 + us(1000));
  TxFeeder feeder(bench, tx, bits_of(frame_bytes()));
  RxReader reader(bench, rx);
  bench.run_to(t0 + us(1000) + 260 * kBit);
  ASSERT_TRUE(feeder.done());
  EXPECT_TRUE(rx.irq.level());
  const auto bytes = reader.bytes();
  ASSERT_GE(bytes.size(), 19u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 19), with_lead({0xAE}));
  EXPECT_TRUE(tx.radio->late_bits().empty());
  EXPECT_TRUE(rx.radio->missed_bits().empty());
}

}  // namespace
}  // namespace radio_test
