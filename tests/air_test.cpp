// The air (carrier, channel separation, nodes, noise and bit errors as a function of time,
// the radio model's figures, capture and collisions, the lookahead that lets boards step
// in any order, forgetting) and the frame decoder that reads a transmitter's bits as frames.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/air/channel.h"
#include "sim/air/frame_decoder.h"
#include "tests/transceiver_fixture.h"

namespace radio_test {
namespace {

// Drives the simulated air and the frame decoder from outside. A typical test builds an Air,
// attaches or places nodes, puts bits with start and end times, then asks hear what a receiver
// gets at one moment. Bits are put in transmit time and arrive kLatency later, so queries for a
// given bit add kLatency, often plus half a bit to land in its middle. Noise and bit errors come
// from the seed, so the statistical bounds give the same verdict on every run. The lookahead tests
// replay scripted boards in several orders, and the decoder tests call listen before the bits are
// put.
constexpr Time kLatency = 50 * sim::kPicosPerMicro;  // the model's modem latency

TEST(AirChannel, AReceiverHearsTheCarrierOnlyOnItsChannelOneLatencyLater) {
  air::Air a;
  ASSERT_EQ(a.lookahead(), kLatency);
  const int tx = a.attach_transmitter("tx");
  const int rx = a.attach_receiver("rx");
  // Two adjoining bits of opposite value, so that the hand-over between them can be seen. On
  // arrival they occupy 150 to 175 us and 175 to 200 us.
  a.put_bit(tx, kChannel, us(100), us(125), true);
  a.put_bit(tx, kChannel, us(125), us(150), false);

  EXPECT_FALSE(a.hear(rx, kChannel, us(110)).carrier) << "latched, not yet arrived";
  const auto first = a.hear(rx, kChannel, us(110) + kLatency);
  EXPECT_TRUE(first.carrier);
  EXPECT_TRUE(first.value);
  ASSERT_TRUE(first.bit);
  EXPECT_EQ(first.bit->start, us(100) + kLatency) << "the interval as it arrives";
  EXPECT_EQ(first.bit->end, us(125) + kLatency);
  EXPECT_EQ(first.bit->transmitter, tx);
  const auto second = a.hear(rx, kChannel, us(125) + kLatency);  // a bit's interval is [start, end)
  EXPECT_TRUE(second.carrier);
  EXPECT_FALSE(second.value);
  // 200 us is the end of the second bit and already outside it, while the next check, at 149 us,
  // lies 1 us before the first bit arrives. Together they pin both edges of the carrier.
  EXPECT_FALSE(a.hear(rx, kChannel, us(150) + kLatency).carrier);
  EXPECT_FALSE(a.hear(rx, kChannel, us(99) + kLatency).carrier);
  // Channels must match exactly: a frequency one code away carries nothing, although the sample
  // time is one at which kChannel has a carrier.
  for (const air::Channel other : {air::Channel{kChannel.frequency_code + 1, 400}, air::Channel{0x23313B, 401}})
    EXPECT_FALSE(a.hear(rx, other, us(110) + kLatency).carrier);
  EXPECT_EQ(a.transmitter_name(tx), "tx");
}

TEST(AirChannel, TwoTransmittersOnTwoChannelsDoNotMix) {
  air::Air a;
  const int one = a.attach_transmitter("one");
  const int two = a.attach_transmitter("two");
  const int rx = a.attach_receiver("rx");
  const air::Channel other{0x233200, 400};
  // One carrier is all ones and the other all zeros over the same 40 bits, so any leak between the
  // channels would show up as a wrong value.
  put_bits(a, one, kChannel, 0, kBit, std::vector<bool>(40, true));
  put_bits(a, two, other, 0, kBit, std::vector<bool>(40, false));
  for (Time t = kLatency + kBit / 2; t < kLatency + 40 * kBit; t += kBit) {
    ASSERT_TRUE(a.hear(rx, kChannel, t).value);
    ASSERT_FALSE(a.hear(rx, other, t).value);
    ASSERT_EQ(a.hear(rx, other, t).bit->transmitter, two);
    ASSERT_FALSE(a.hear(rx, other, t).captured) << "carriers on other channels do not overlap";
  }
  // The two carriers overlap in time for their whole length, yet only overlap on one channel
  // counts as a collision.
  EXPECT_TRUE(a.collisions().empty());
}

// A transceiver attaches both ends under its node name and gets one id; one that was set
// up by name first takes that node; two boards of one name stay two nodes; a node never
// hears itself.
TEST(AirChannel, EveryTransceiverIsOneNodeWithBothEnds) {
  air::Air a;
  // Placing the node by name before anything attaches is what the next two calls depend on: the
  // first transmitter and receiver named "far" must take over this node, position and power
  // included.
  const int placed = a.add_node("far", {.position = {3000, 0, 0}, .tx_power_dbm = 0, .ber = std::nullopt});
  const int tx = a.attach_transmitter("far");
  const int rx = a.attach_receiver("far");
  EXPECT_EQ(tx, placed);
  EXPECT_EQ(rx, placed);
  // Both ends of the first "far" are taken by now, so the same name opens a second node here, and
  // the receiver attached next joins that one.
  const int twin_tx = a.attach_transmitter("far");
  const int twin_rx = a.attach_receiver("far");
  EXPECT_NE(twin_tx, placed);
  EXPECT_EQ(twin_tx, twin_rx);
  EXPECT_EQ(a.node_count(), 2);
  EXPECT_EQ(a.node(placed).position, (air::Position{3000, 0, 0}));
  // With two nodes of one name, the lookup returns the first.
  EXPECT_EQ(a.find_node("far"), placed);
  EXPECT_FALSE(a.find_node("near"));

  put_bits(a, tx, kChannel, 0, kBit, std::vector<bool>(8, true));
  EXPECT_FALSE(a.hear(rx, kChannel, kLatency + kBit).carrier) << "its own carrier";
  EXPECT_FALSE(a.hear(twin_rx, kChannel, kLatency + kBit).carrier) << "3 km at 0 dBm is out of range";
  // The bits were put before this change and the next query repeats the earlier time, so range is
  // judged with the settings in force when a receiver listens, not when the bit was sent.
  a.configure(placed, {});  // back to the origin at +10 dBm: the twin now hears it
  EXPECT_TRUE(a.hear(twin_rx, kChannel, kLatency + kBit).carrier);
}

// Samples a receiver n times, one bit time apart from time 0, and keeps only the values. The
// result is pure noise only as long as nobody has transmitted on kChannel.
std::vector<bool> noise(air::Air& a, int rx, std::size_t n) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(a.hear(rx, kChannel, i * kBit).value);
  return out;
}

TEST(AirChannel, NoiseIsBalancedAndReproducibleBySeedAndReceiver) {
  air::Air a(42), b(42), c(43);
  const int a0 = a.attach_receiver("r0"), a1 = a.attach_receiver("r1");
  const int b0 = b.attach_receiver("r0");
  const int c0 = c.attach_receiver("r0");
  const auto first = noise(a, a0, 20000);
  EXPECT_EQ(first, noise(b, b0, 20000)) << "same seed, same receiver: same noise";
  EXPECT_NE(first, noise(c, c0, 20000)) << "another seed";
  EXPECT_NE(first, noise(a, a1, 20000)) << "another receiver";
  // Two counts are needed: a strictly alternating stream would have the right number of ones but
  // 19999 changes. For fair independent bits both expect about 10000 with a standard deviation
  // near 71, so 300 is roughly four deviations.
  std::size_t ones = 0, changes = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    ones += first[i];
    if (i) changes += first[i] != first[i - 1];
  }
  EXPECT_NEAR(ones, 10000, 300);
  EXPECT_NEAR(changes, 10000, 300);
}

// Sends n bits through a fresh Air and returns a mask that is true where the heard value differs
// from the sent one. Returning the errors rather than the values lets callers count them and
// compare their positions between seeds.
std::vector<bool> heard_with_errors(std::uint64_t seed, double ber, std::size_t n) {
  air::Air a(seed, ber);
  const int tx = a.attach_transmitter("tx");
  const int rx = a.attach_receiver("rx");
  std::vector<bool> sent(n);
  for (std::size_t i = 0; i < n; ++i) sent[i] = i % 3 == 0;
  put_bits(a, tx, kChannel, 0, kBit, sent);
  std::vector<bool> flips;
  for (std::size_t i = 0; i < n; ++i) {
    const auto h = a.hear(rx, kChannel, kLatency + i * kBit + kBit / 2);
    EXPECT_TRUE(h.carrier);
    flips.push_back(h.value != sent[i]);
  }
  return flips;
}

TEST(AirChannel, BitErrorsFollowTheRateAndTheSeed) {
  const auto flips = heard_with_errors(7, 0.1, 10000);
  std::size_t count = 0;
  for (bool f : flips) count += f;
  // 10000 bits at a rate of 0.1 give 1000 expected errors with a standard deviation of 30, so the
  // bound is five deviations wide.
  EXPECT_NEAR(count, 1000, 150);
  EXPECT_EQ(flips, heard_with_errors(7, 0.1, 10000));
  EXPECT_NE(flips, heard_with_errors(8, 0.1, 10000));
  // A rate of exactly 0 must flip nothing, which also shows that the errors counted above come
  // from the rate and not from the sampling.
  for (bool f : heard_with_errors(7, 0.0, 2000)) ASSERT_FALSE(f);
}

// Boards stepped in any order, and receivers that sample noise at their own phase, must
// hear the same: what a receiver hears at t may depend only on (seed, receiver, t).
TEST(AirChannel, NoiseAndErrorsAreAFunctionOfTimeNotOfCallOrder) {
  constexpr std::size_t kBits = 400;
  std::vector<bool> sent(kBits);
  for (std::size_t i = 0; i < kBits; ++i) sent[i] = (i * 7) % 5 < 2;
  // Half the times fall in the carrier (bits 0..199, with errors), half after it (noise).
  std::vector<Time> times;
  for (std::size_t i = 0; i < kBits; ++i) times.push_back(kLatency + i * kBit + kBit / 3);
  // Asks the same questions of a newly built Air in the given order. Each answer is stored under
  // its bit index, not its position in the order, so results from different orders compare element
  // by element.
  const auto hear_all = [&](const std::vector<std::size_t>& order, bool warm_up) {
    air::Air a(5, 0.2);
    const int tx = a.attach_transmitter("tx");
    const int rx0 = a.attach_receiver("r0"), rx1 = a.attach_receiver("r1");
    put_bits(a, tx, kChannel, 0, kBit, std::vector<bool>(sent.begin(), sent.begin() + kBits / 2));
    // The step of a seventh of a bit makes these extra samples fall at many phases, through both
    // the carrier and the silence after it.
    if (warm_up)  // extra questions, by the other receiver and at other times, change nothing
      for (Time t = 0; t < kBits * kBit; t += kBit / 7) a.hear(rx1, kChannel, t);
    // -1 is neither bit value, so an index the order left out could not pass for an answer.
    std::vector<int> heard(kBits, -1);
    for (std::size_t i : order) heard[i] = a.hear(rx0, kChannel, times[i]).value;
    return heard;
  };
  std::vector<std::size_t> forward(kBits), backward(kBits), strided;
  for (std::size_t i = 0; i < kBits; ++i) forward[i] = i, backward[i] = kBits - 1 - i;
  // Visits 0, 13, 26 and so on, then 1, 14, 27 and so on: each index exactly once, with jumps
  // forward and back in time.
  for (std::size_t s = 0; s < 13; ++s)
    for (std::size_t i = s; i < kBits; i += 13) strided.push_back(i);
  const auto reference = hear_all(forward, false);
  EXPECT_EQ(reference, hear_all(backward, false));
  EXPECT_EQ(reference, hear_all(strided, true));
  // The same bit sampled at another phase keeps its error decision.
  air::Air a(5, 0.2);
  const int tx = a.attach_transmitter("tx");
  const int rx0 = a.attach_receiver("r0");
  put_bits(a, tx, kChannel, 0, kBit, std::vector<bool>(sent.begin(), sent.begin() + kBits / 2));
  std::size_t flips = 0;
  // Only the first 200 bits are compared, because they have a carrier. The reference sampled them
  // a third of the way in and this loop samples at two thirds; in the silent half a different time
  // may give different noise.
  for (std::size_t i = 0; i < kBits / 2; ++i) {
    ASSERT_EQ(a.hear(rx0, kChannel, kLatency + i * kBit + 2 * kBit / 3).value, reference[i]) << "bit " << i;
    flips += reference[i] != sent[i];
  }
  // 200 bits at a rate of 0.2 expect 40 errors, with a standard deviation of about 5.7.
  EXPECT_NEAR(flips, 40, 20);
}

// The same nodes added in another order hear the same: noise, bit errors and the winner
// between carriers of equal power are the names', not the places' in the list. Two
// transmitters of equal power overlap at a receiver halfway (with no capture margin, so
// the tie decides who is heard) while another receiver hears one of them with errors.
TEST(AirChannel, NodesAddedInAnotherOrderHearTheSame) {
  struct Place {
    const char* name;
    air::Position at;
  };
  const std::vector<Place> places = {{"tx_b", {100, 0, 0}}, {"rx_far", {-300, 0, 0}}, {"tx_a", {-100, 0, 0}},
                                     {"rx_mid", {0, 0, 0}}};
  struct Heard {
    std::map<std::string, std::vector<std::pair<bool, std::string>>> by_receiver;  // value and whose timing
    std::vector<std::tuple<Time, std::string, std::vector<std::string>, std::string>> collisions;
    bool operator==(const Heard&) const = default;
  };
  const auto hear_all = [&](const std::vector<std::size_t>& order) {
    air::AirSettings s{.seed = 9, .ber = std::nullopt, .model = {}};
    s.model.capture_margin_db = 0;
    air::Air a(s);
    std::map<std::string, int> id;
    for (std::size_t i : order)
      id[places[i].name] = a.add_node(places[i].name, {.position = places[i].at, .tx_power_dbm = 10, .ber = {}});
    a.set_link(id["tx_a"], id["rx_far"], {.ber = 0.2, .extra_loss_db = 0});
    // tx_a sends 0101... for 300 bits, tx_b 0011... over bits 100..199; then both are silent.
    std::vector<bool> a_bits(300), b_bits(100);
    for (std::size_t i = 0; i < a_bits.size(); ++i) a_bits[i] = i % 2;
    for (std::size_t i = 0; i < b_bits.size(); ++i) b_bits[i] = i / 2 % 2;
    put_bits(a, id["tx_a"], kChannel, 0, kBit, a_bits);
    put_bits(a, id["tx_b"], kChannel, 100 * kBit, kBit, b_bits);
    Heard h;
    for (const char* rx : {"rx_far", "rx_mid"})
      for (std::size_t i = 0; i < 400; ++i) {
        const auto got = a.hear(id[rx], kChannel, kLatency + i * kBit + kBit / 2);
        h.by_receiver[rx].emplace_back(got.value, got.bit ? a.node_name(got.bit->transmitter) : "");
      }
    for (const auto& c : a.collisions()) {
      std::vector<std::string> names;
      for (int t : c.transmitters) names.push_back(a.node_name(t));
      h.collisions.emplace_back(c.start, a.node_name(c.receiver), names,
                                c.captured_by >= 0 ? a.node_name(c.captured_by) : "");
    }
    return h;
  };
  const Heard reference = hear_all({0, 1, 2, 3});
  // Worth comparing: rx_far (tx_a 9 dB above tx_b there) has bit errors, noise after the
  // carriers, and the tie at rx_mid went to the first name; both overlaps start at once and
  // come by receiver name.
  std::size_t errors = 0;
  for (std::size_t i = 0; i < 300; ++i) errors += reference.by_receiver.at("rx_far")[i].first != (i % 2 == 1);
  EXPECT_NEAR(errors, 60, 25);
  ASSERT_EQ(reference.collisions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::get<1>(reference.collisions[i]), i == 0 ? "rx_far" : "rx_mid");
    EXPECT_EQ(std::get<2>(reference.collisions[i]), (std::vector<std::string>{"tx_a", "tx_b"}));
    EXPECT_EQ(std::get<3>(reference.collisions[i]), "tx_a");
  }
  EXPECT_EQ(reference.by_receiver.at("rx_mid")[150].second, "tx_a");
  for (const auto& order : {std::vector<std::size_t>{3, 2, 1, 0}, std::vector<std::size_t>{1, 3, 0, 2},
                            std::vector<std::size_t>{2, 0, 3, 1}}) {
    const Heard h = hear_all(order);
    EXPECT_TRUE(h == reference) << "order " << order[0] << order[1] << order[2] << order[3];
  }
}

TEST(AirChannel, ForgetBeforeDropsOnlyBitsThatEnded) {
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  const int rx = a.attach_receiver("rx");
  put_bits(a, tx, kChannel, 0, kBit, std::vector<bool>(100, true));
  // The cut is in transmit time, with no latency added. Bit 49 ended at 50 bit times, before the
  // cut at 50.5, and goes; bit 50 ends at 51 and must stay whole, including the half that lies
  // before the cut.
  a.forget_before(50 * kBit + kBit / 2);  // bit 50 has not ended yet
  EXPECT_FALSE(a.hear(rx, kChannel, kLatency + 49 * kBit + kBit / 2).carrier);
  // One time unit after bit 50 arrives, so the check falls in the part of the bit that precedes
  // the cut.
  EXPECT_TRUE(a.hear(rx, kChannel, kLatency + 50 * kBit + 1).carrier);
  EXPECT_TRUE(a.hear(rx, kChannel, kLatency + 99 * kBit).carrier);
}

// A long stream while its past is forgotten behind it, at lags either side of the
// point where the transmitter's log moves its live bits down: every bit still kept is
// heard with its value and its own interval, every forgotten one is silence.
class AirForgetting : public ::testing::TestWithParam<unsigned> {};

TEST_P(AirForgetting, KeepsEveryLiveBitInOrder) {
  const unsigned lag = GetParam();
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  const int rx = a.attach_receiver("rx");
  std::uint32_t lfsr = 0xACE1u;
  std::vector<bool> sent;
  for (unsigned k = 0; k < 1500; ++k) {
    lfsr = (lfsr >> 1) ^ (-(lfsr & 1u) & 0xB400u);
    sent.push_back(lfsr & 1u);
    a.put_bit(tx, kChannel, k * kBit, (k + 1) * kBit, sent.back());
    if (k >= lag) a.forget_before((k - lag) * kBit + 1);  // bits up to k - lag - 1 have ended
    const air::Heard now = a.hear(rx, kChannel, kLatency + k * kBit + kBit / 2);
    ASSERT_TRUE(now.carrier && now.bit) << "bit " << k;
    ASSERT_EQ(now.value, sent[k]) << "bit " << k;
    ASSERT_EQ(now.bit->start, kLatency + k * kBit) << "bit " << k;
    if (k >= lag) {
      const unsigned oldest = k - lag;  // the oldest still kept
      const air::Heard kept = a.hear(rx, kChannel, kLatency + oldest * kBit + kBit / 2);
      ASSERT_TRUE(kept.carrier) << "bit " << oldest << " at " << k;
      ASSERT_EQ(kept.value, sent[oldest]) << "bit " << oldest << " at " << k;
      if (oldest > 0) {
        ASSERT_FALSE(a.hear(rx, kChannel, kLatency + (oldest - 1) * kBit + kBit / 2).carrier) << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lags, AirForgetting, ::testing::Values(0u, 1u, 63u, 64u, 65u, 130u, 400u));

// Runs of bits put at once give what putting each bit gives: every listener (of every
// bit and of one transmitter, and a frame decoder) hears the same bits in the same order,
// and a receiver hears the same at every sample, collisions included. Runs of one bit and
// of many, two transmitters on one channel and on two, a run after a gap, a run that
// starts while the previous bit lasts, forgetting between runs (the log compacts), and
// runs with an empty or out-of-order bit, which put nothing.
struct BitRun {
  int transmitter;  // 0 or 1
  bool other_channel;
  std::vector<Time> bounds;
  bool value;
  bool throws = false;
  std::optional<Time> forget_after;  // forget_before(this) after the run
};
BitRun run_of(int transmitter, std::vector<Time> bounds, bool value, bool other_channel = false, bool throws = false,
              std::optional<Time> forget_after = std::nullopt) {
  return {transmitter, other_channel, std::move(bounds), value, throws, forget_after};
}
struct RunCase {
  const char* name;
  std::vector<BitRun> runs;
  std::size_t frames = 0;  // decoded from transmitter 0
};
std::string fmt_frame(const air::Frame& f) {
  return f.describe() + " from " + std::to_string(f.start) + " to " + std::to_string(f.end);
}
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::vector<Time> evenly(Time from, std::size_t bits, Time period = kBit) {
  std::vector<Time> bounds;
  for (std::size_t i = 0; i <= bits; ++i) bounds.push_back(from + i * period);
  return bounds;
}
std::vector<Time> joined(std::vector<Time> a, const std::vector<Time>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AirBitRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(AirBitRuns, AreHeardAsTheirBitsOneByOne) {
  const air::Channel other{kChannel.frequency_code + 0x100, 400};
  struct Seen {
    std::vector<std::tuple<char, Time, Time, bool, int, std::uint32_t>> heard_by_listeners;
    std::vector<std::tuple<Time, bool, bool, bool, bool, Time>> samples;
    std::vector<std::tuple<int, Time, Time, int>> collisions;
    std::vector<std::string> frames, plain_frames;
    std::vector<std::optional<Time>> pending, plain_pending;  // earliest_pending after each run
    std::size_t throws = 0;
  };
  auto run = [&](bool at_once) {
    air::Air a(3, 0.01);
    const int tx[] = {a.attach_transmitter("one"), a.attach_transmitter("two")};
    const int rx = a.attach_receiver("rx");
    Seen seen;
    a.on_bit([&](const air::Channel& ch, const air::AirBit& b) {
      seen.heard_by_listeners.emplace_back('a', b.start, b.end, b.value, b.transmitter, ch.frequency_code);
    });
    a.on_bit_of(tx[0], [&](const air::Channel& ch, const air::AirBit& b) {
      seen.heard_by_listeners.emplace_back('0', b.start, b.end, b.value, b.transmitter, ch.frequency_code);
    });
    air::FrameDecoder decoder(0xFAAAAE, 24);
    decoder.listen(a, tx[0]);  // takes the runs
    air::FrameDecoder plain(0xFAAAAE, 24);  // takes each bit by itself
    a.on_bit([&](const air::Channel& ch, const air::AirBit& b) {
      if (b.transmitter == tx[0]) plain.push(ch, b);
    });
    for (const BitRun& r : GetParam().runs) {
      const air::Channel& ch = r.other_channel ? other : kChannel;
      const int id = tx[r.transmitter];
      try {
        if (at_once) {
          a.put_bits(id, ch, r.bounds, r.value);
        } else {
          // One by one the bits before a bad one go out; a run put at once puts none, so the
          // reference checks the whole run first.
          for (std::size_t i = 0; i + 1 < r.bounds.size(); ++i)
            if (r.bounds[i + 1] <= r.bounds[i]) throw std::invalid_argument("empty bit");
          for (std::size_t i = 0; i + 1 < r.bounds.size(); ++i) a.put_bit(id, ch, r.bounds[i], r.bounds[i + 1], r.value);
        }
      } catch (const std::invalid_argument&) {
        ++seen.throws;
      }
      if (r.forget_after) a.forget_before(*r.forget_after);
      seen.pending.push_back(decoder.earliest_pending());
      seen.plain_pending.push_back(plain.earliest_pending());
    }
    for (Time t = kLatency; t < kLatency + 1200 * kBit; t += kBit / 3) {
      const air::Heard h = a.hear(rx, kChannel, t);
      seen.samples.emplace_back(t, h.value, h.carrier, h.captured, h.collided, h.bit ? h.bit->start : -1);
    }
    for (const auto& c : a.collisions()) seen.collisions.emplace_back(c.receiver, c.start, c.last, c.captured_by);
    for (const auto& f : decoder.frames()) seen.frames.push_back(fmt_frame(f));
    for (const auto& f : plain.frames()) seen.plain_frames.push_back(fmt_frame(f));
    return seen;
  };
  const Seen single = run(false), runs = run(true);
  std::size_t expected_throws = 0;
  for (const BitRun& r : GetParam().runs) expected_throws += r.throws;
  EXPECT_EQ(runs.throws, expected_throws);
  EXPECT_EQ(single.throws, expected_throws);
  EXPECT_FALSE(runs.heard_by_listeners.empty());
  EXPECT_TRUE(runs.heard_by_listeners == single.heard_by_listeners) << "the listeners heard other bits";
  EXPECT_TRUE(runs.samples == single.samples) << "the receiver heard otherwise";
  EXPECT_EQ(runs.collisions, single.collisions);
  EXPECT_EQ(runs.frames, single.frames);
  EXPECT_EQ(runs.frames, runs.plain_frames) << "a decoder taking runs reads other frames than one taking bits";
  EXPECT_EQ(single.frames, single.plain_frames);
  EXPECT_EQ(runs.pending, runs.plain_pending);
  EXPECT_EQ(single.pending, single.plain_pending);
  EXPECT_EQ(runs.frames.size(), GetParam().frames);
}

// Frames between stretches of idle line (high), each stretch of equal bits one run.
std::vector<BitRun> joined_runs(std::vector<BitRun> a, const std::vector<BitRun>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<BitRun> frames_as_runs(Time from, std::size_t frames) {
  std::vector<bool> bits(300, true);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::vector<bool> frame = bits_of(frame_bytes(4 + f));
    bits.insert(bits.end(), frame.begin(), frame.end());
    bits.insert(bits.end(), 70 + 30 * f, true);
  }
  std::vector<BitRun> runs;
  for (std::size_t i = 0; i < bits.size();) {
    std::size_t j = i;
    while (j < bits.size() && bits[j] == bits[i]) ++j;
    runs.push_back(run_of(0, evenly(from + i * kBit, j - i), bits[i]));
    i = j;
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AirBitRuns,
    ::testing::Values(
        RunCase{"one_long_run", {run_of(0, evenly(0, 1000), true)}, 0},
        RunCase{"single_bits_and_empty_runs",
                {run_of(0, evenly(0, 1), true), run_of(0, {}, false), run_of(0, {kBit}, false),
                 run_of(0, evenly(kBit, 1), false), run_of(0, evenly(2 * kBit, 3), true)},
                0},
        RunCase{"frames_in_runs", frames_as_runs(10 * kBit, 3), 3},
        RunCase{"frames_after_a_gap", joined_runs({run_of(0, evenly(0, 500), true)}, frames_as_runs(600 * kBit, 2)),
                2},
        RunCase{"gap_and_overlap",
                {run_of(0, evenly(0, 50), true), run_of(0, evenly(60 * kBit, 40, kBit / 2 + 7), false),
                 run_of(0, evenly(80 * kBit, 30), true)},  // starts while the last bit lasts
                0},
        RunCase{"two_transmitters_collide",
                {run_of(0, evenly(0, 300), true), run_of(1, evenly(100 * kBit + 5, 300), false),
                 run_of(0, evenly(300 * kBit, 300), false), run_of(1, evenly(400 * kBit + 5, 300), true, true)},
                0},
        RunCase{"forgetting_between_runs",
                {run_of(0, evenly(0, 200), true, false, false, 150 * kBit),
                 run_of(0, evenly(200 * kBit, 100), false, false, false, 290 * kBit),
                 run_of(0, evenly(300 * kBit, 1), true, false, false, 300 * kBit),
                 run_of(0, evenly(301 * kBit, 500), false)},
                0},
        RunCase{"bad_runs_put_nothing",
                {run_of(0, evenly(100 * kBit, 10), true),
                 run_of(0, evenly(50 * kBit, 10), false, false, true),                         // before the last bit
                 run_of(0, joined(evenly(110 * kBit, 5), {115 * kBit}), false, false, true),  // an empty bit at the end
                 run_of(0, joined({110 * kBit}, evenly(109 * kBit, 3)), false, false, true),  // going back inside
                 run_of(0, evenly(110 * kBit, 10), false)},
                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AirChannel, BadUseThrowsWithOneLine) {
  EXPECT_THROW(air::Air(1, 1.5), std::invalid_argument);
  EXPECT_THROW(air::Air(1, -0.1), std::invalid_argument);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Each entry spoils one setting of an otherwise default model, so a throw can be put down to
  // that setting. NaN has its own entry because every ordered comparison with it is false, and a
  // plain "not positive" test would let it through.
  const std::vector<std::pair<const char*, std::function<void(air::RadioModel&)>>> bad_models = {
      {"exponent 0", [](auto& m) { m.path_loss_exponent = 0; }},
      {"exponent NaN", [&](auto& m) { m.path_loss_exponent = nan; }},
      {"no minimum distance", [](auto& m) { m.min_distance_m = 0; }},
      {"empty curve", [](auto& m) { m.sensitivity.clear(); }},
      {"rates falling", [](auto& m) { m.sensitivity = {{10e3, -110}, {1e3, -116}}; }},
      {"infinite power", [&](auto& m) { m.sensitivity = {{1e3, -inf}}; }},
      {"reference rate 0.5", [](auto& m) { m.reference_ber = 0.5; }},
      {"negative capture margin", [](auto& m) { m.capture_margin_db = -1; }},
      {"negative floor", [](auto& m) { m.floor_db = -1; }},
  };
  for (const auto& [what, change] : bad_models) {
    air::AirSettings s;
    change(s.model);
    EXPECT_THROW(air::Air{s}, std::invalid_argument) << what;
  }
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  // Only one node exists, so the next id is unknown. The next check has start equal to end, an
  // interval that contains no moment.
  EXPECT_THROW(a.put_bit(tx + 1, kChannel, 0, kBit, true), std::out_of_range);
  EXPECT_THROW(a.put_bit(tx, kChannel, kBit, kBit, true), std::invalid_argument);
  // This valid bit sets up the check after it: a transmitter's bits must be put in time order, so
  // one that starts earlier is refused even though it would only touch this bit's start.
  a.put_bit(tx, kChannel, 2 * kBit, 3 * kBit, true);
  EXPECT_THROW(a.put_bit(tx, kChannel, kBit, 2 * kBit, true), std::invalid_argument);
  EXPECT_THROW(a.hear(3, kChannel, 0), std::out_of_range);
  EXPECT_THROW(a.add_node("n", {.position = {nan, 0, 0}, .tx_power_dbm = 10, .ber = {}}), std::invalid_argument);
  EXPECT_THROW(a.configure(tx, {.position = {}, .tx_power_dbm = inf, .ber = {}}), std::invalid_argument);
  EXPECT_THROW(a.configure(tx, {.position = {}, .tx_power_dbm = 10, .ber = 2.0}), std::invalid_argument);
  EXPECT_THROW(a.set_link(tx, tx, {.ber = std::nullopt, .extra_loss_db = -3}), std::invalid_argument);
  EXPECT_THROW(a.set_link(tx, 7, {}), std::out_of_range);
}

// --- the radio model: path loss, sensitivity, bit errors, range ---------------------------

TEST(AirModel, PathLossSensitivityAndErrorRateFigures) {
  // The figures are for the default model, so changing any default that enters them means working
  // out these tables again. The 0.2 m row equals the 1 m row because distances below the minimum
  // are raised to it; 10 m adds one decade, 31.68 + 30 = 61.68 dB.
  const air::RadioModel m;
  constexpr double f915 = 915e6, f433 = 433.92e6;
  struct Loss {
    double metres, hz, db;
  };
  // Free space at 1 m is 31.68 dB at 915 MHz, 25.20 dB at 433.92 MHz; 30 dB per decade after.
  for (const Loss& c : {Loss{1, f915, 31.68}, Loss{0.2, f915, 31.68}, Loss{10, f915, 61.68}, Loss{100, f915, 91.68},
                        Loss{500, f915, 112.65}, Loss{100, f433, 85.20}})
    EXPECT_NEAR(air::Air::path_loss_db(m, c.metres, c.hz), c.db, 0.01) << c.metres << " m at " << c.hz << " Hz";
  struct Sens {
    double bps, dbm;
  };
  // The curve is held flat beyond its ends: 500 bps gets the figure of 1 kbps, and 2 Mbps that of
  // 300 kbps.
  for (const Sens& c : {Sens{500, -116}, Sens{1e3, -116}, Sens{10e3, -110}, Sens{40e3, -105.18}, Sens{300e3, -96},
                        Sens{2e6, -96}})
    EXPECT_NEAR(air::Air::sensitivity_dbm(m, c.bps), c.dbm, 0.01) << c.bps << " bps";
  struct Ber {
    double margin, ber;
  };
  // The rows fit 0.5 * exp(-k * 10^(margin/10)) with k = ln 500, about 6.21. At 0 dB that is 0.5 /
  // 500 = 1e-3; at 3 dB the exponent doubles to about 12.4, giving 2.06e-6. The tolerance is 2 %
  // of the figure, and the added 1e-12 keeps it above zero for the row that expects 0.
  for (const Ber& c : {Ber{0, 1e-3}, Ber{3, 2.06e-6}, Ber{-3, 2.22e-2}, Ber{-10, 0.268}, Ber{20, 0.0}})
    EXPECT_NEAR(air::Air::ber_at_margin(m, c.margin), c.ber, c.ber * 0.02 + 1e-12) << c.margin << " dB";
}

// Bits heard from a transmitter at a distance: clean close by, errors at the edge of
// range at the rate the model gives, nothing at all beyond the floor.
TEST(AirModel, AReceiverAtADistanceHearsWhatItsLinkBudgetGives) {
  struct Case {
    double metres;
    // Bounds around the expected count: 20000 bits at 1e-3 give about 20 flips at 608 m, and at
    // 2.2e-2 about 440 at 765 m. At 10 m not a single flip is allowed.
    double min_flips, max_flips;  // of 20000 bits
    bool carrier;
  };
  // 40 kbps at 915 MHz, +10 dBm: margin 0 (BER 1e-3) at 608 m; -3 dB (2.2e-2) at 765 m.
  for (const Case& c : {Case{10, 0, 0, true}, Case{608, 5, 45, true}, Case{765, 340, 560, true},
                        Case{3000, 0, 20000, false}}) {
    air::Air a;
    const int tx = a.add_node("tx");
    const int rx = a.add_node("rx", {.position = {0, c.metres, 0}, .tx_power_dbm = 10, .ber = {}});
    // The budget is checked first and the bits after it, so a failure shows whether the
    // calculation or its use in hear is wrong.
    const air::LinkBudget b = a.link(tx, rx, kChannel);
    EXPECT_NEAR(b.distance_m, c.metres, 1e-9);
    EXPECT_NEAR(b.power_dbm, 10 - air::Air::path_loss_db(a.model(), c.metres, kChannel.frequency_hz()), 1e-9);
    EXPECT_EQ(b.audible, c.carrier);
    std::vector<bool> sent(20000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = i % 2;
    put_bits(a, tx, kChannel, 0, kBit, sent);
    std::size_t flips = 0, carriers = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto h = a.hear(rx, kChannel, kLatency + i * kBit + kBit / 2);
      carriers += h.carrier;
      flips += h.value != sent[i];
    }
    // The carrier is all or nothing over a fixed link: a poor margin costs bit errors, and only
    // falling below the floor removes the carrier.
    EXPECT_EQ(carriers, c.carrier ? sent.size() : 0u) << c.metres << " m";
    if (c.carrier) {
      EXPECT_GE(flips, c.min_flips) << c.metres << " m, budget BER " << b.ber;
      EXPECT_LE(flips, c.max_flips) << c.metres << " m, budget BER " << b.ber;
    }
  }
}

// The most particular fixed rate wins (link, then the receiving node, then the air), and a
// link's extra loss moves it out of range.
TEST(AirModel, FixedErrorRatesAndExtraLossOverrideTheModelPerLink) {
  struct Case {
    const char* what;
    // An empty optional means "not fixed here, ask the next level", which differs from 0.0, a
    // fixed rate of no errors. The row with a link rate of 0 depends on that difference.
    std::optional<double> air, node, link;
    double extra_loss;
    double ber;
    bool audible;
  };
  for (const Case& c : {Case{"model, close by", {}, {}, {}, 0, 0.0, true},
                        Case{"the air's", 0.1, {}, {}, 0, 0.1, true},
                        Case{"the node's before the air's", 0.1, 0.2, {}, 0, 0.2, true},
                        Case{"the link's before all", 0.1, 0.2, 0.3, 0, 0.3, true},
                        Case{"a link's 0 silences the air's", 0.1, {}, 0.0, 0, 0.0, true},
                        Case{"120 dB of wall", {}, {}, {}, 120, 0.5, false}}) {
    air::Air a(air::AirSettings{.seed = 1, .ber = c.air, .model = {}});
    const int tx = a.add_node("tx");
    const int rx = a.add_node("rx", {.position = {10, 0, 0}, .tx_power_dbm = 10, .ber = c.node});
    // Stands at the same place as tx but has no link settings of its own, so it shows that
    // set_link affects one pair only.
    const int other = a.add_node("other");
    a.set_link(tx, rx, {.ber = c.link, .extra_loss_db = c.extra_loss});
    const auto b = a.link(tx, rx, kChannel);
    // An audible link must give the fixed rate exactly. For the inaudible one the wide tolerance
    // only asks for a rate between 0.2 and 0.8, that is, near guessing.
    EXPECT_NEAR(b.ber, c.ber, c.audible ? 1e-12 : 0.3) << c.what;
    EXPECT_EQ(b.audible, c.audible) << c.what;
    // For this link the node's rate comes first, then the air's, and otherwise the model's, which
    // is 0 at 10 m. In the row with 0.1, 0.2 and 0.3 it must therefore be 0.2.
    EXPECT_EQ(a.link(other, rx, kChannel).ber, c.node ? *c.node : c.air.value_or(0.0)) << c.what << ": other link";
  }
}

// --- collisions and capture -----------------------------------------------------------------

struct Overlap {
  const char* what;
  double weaker_by_db;  // the second transmitter's power below the first's
  double capture_margin_db;
  bool captured;
};

class AirCapture : public ::testing::TestWithParam<Overlap> {};

// Overlaps two transmitters for 200 bits in the middle of a longer stream and checks every bit:
// undisturbed outside the overlap, and inside it either the stronger signal intact or noise,
// depending on the margin.
TEST_P(AirCapture, TheStrongerIsHeardOnlyByTheMargin) {
  const Overlap& c = GetParam();
  air::AirSettings s;
  s.model.capture_margin_db = c.capture_margin_db;
  air::Air a(s);
  std::vector<air::Collision> reported;
  a.on_collision([&](const air::Collision& col) { reported.push_back(col); });
  // Both transmitters are 50 m from the receiver, on opposite sides, so path loss cancels and the
  // received difference equals the difference in transmit power. The weak one is added first, so
  // listing the strongest first cannot come from the order of adding.
  const int weak = a.add_node("weak", {.position = {50, 0, 0}, .tx_power_dbm = 10 - c.weaker_by_db, .ber = {}});
  const int strong = a.add_node("strong", {.position = {-50, 0, 0}, .tx_power_dbm = 10, .ber = {}});
  const int rx = a.add_node("rx");
  // The strong one sends 0101..., the weak one 0011...; they overlap for bits 100..299.
  constexpr std::size_t kN = 400;
  std::vector<bool> a_bits(kN), b_bits(200);
  for (std::size_t i = 0; i < kN; ++i) a_bits[i] = i % 2;
  // Against 0101 the pattern 0011 agrees in two places out of four, so hearing the weak
  // transmitter by mistake would give about 100 agreements out of 200 and fail the captured case.
  for (std::size_t i = 0; i < b_bits.size(); ++i) b_bits[i] = i / 2 % 2;
  put_bits(a, strong, kChannel, 0, kBit, a_bits);
  put_bits(a, weak, kChannel, 100 * kBit, kBit, b_bits);
  std::size_t strong_agrees = 0, collided = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    const Time t = kLatency + i * kBit + kBit / 2;
    const auto h = a.hear(rx, kChannel, t);
    ASSERT_TRUE(h.carrier) << "bit " << i;
    ASSERT_EQ(h.bit->transmitter, strong) << "the strongest's timing";
    const bool overlapping = i >= 100 && i < 300;
    if (!overlapping) {
      ASSERT_EQ(h.value, a_bits[i]) << "bit " << i;
      continue;
    }
    strong_agrees += h.value == a_bits[i];
    collided += h.collided;
    EXPECT_EQ(h.captured, c.captured) << "bit " << i;
  }
  // When captured, all 200 overlapped bits must be the strong one's. Otherwise noise agrees with
  // it about half the time: 100 expected, a standard deviation near 7, and a bound of 30.
  if (c.captured) {
    EXPECT_EQ(strong_agrees, 200u) << c.what;
    EXPECT_EQ(collided, 0u);
  } else {
    EXPECT_NEAR(strong_agrees, 100, 30) << c.what << ": corrupted bits are noise";
    EXPECT_EQ(collided, 200u);
  }
  // One overlap, reported once as it began and recorded with its extent.
  ASSERT_EQ(reported.size(), 1u);
  // A captured overlap is recorded as well, although no sample in it was marked collided; the
  // record differs only in captured_by, which is -1 when nobody won.
  const auto all = a.collisions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].receiver, rx);
  EXPECT_EQ(all[0].channel, kChannel);
  // The extent runs from the first to the last sample that met the overlap, not between the bit
  // edges. Sampling in mid-bit therefore puts start half a bit after the weak carrier arrives.
  EXPECT_EQ(all[0].start, kLatency + 100 * kBit + kBit / 2);
  EXPECT_EQ(all[0].last, kLatency + 299 * kBit + kBit / 2);
  EXPECT_EQ(all[0].transmitters, (std::vector<int>{strong, weak})) << "strongest first";
  EXPECT_EQ(all[0].captured_by, c.captured ? strong : -1);
  EXPECT_EQ(reported[0].start, all[0].start);
}

// 6.5 and 5.5 dB straddle the 6 dB margin, and 4 dB passes only because its margin is lowered to
// 3, so the setting and not a fixed figure decides.
INSTANTIATE_TEST_SUITE_P(Margins, AirCapture,
                         ::testing::Values(Overlap{"ten dB apart", 10, 6, true}, Overlap{"6.5 dB apart", 6.5, 6, true},
                                           Overlap{"5.5 dB apart", 5.5, 6, false},
                                           Overlap{"four dB with a 3 dB margin", 4, 3, true},
                                           Overlap{"half a dB apart", 0.5, 6, false}),
                         [](const auto& info) {
                           // GoogleTest wants parameter names that are unique and free of spaces
                           // and punctuation, so only letters and digits are kept: "6.5 dB apart"
                           // becomes "65dBapart". New entries must still differ after this.
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// --- the lookahead: boards stepped in any order within a quantum ---------------------------

// A board reduced to what it does on the air: bits it latches (put at their start time) and
// samples it takes, each at its own time. Boards are stepped to the end of each quantum in
// some order; within a board, in time order.
struct AirBoard {
  struct Step {
    Time at;
    bool put;  // else a sample
    bool value;
    air::Channel channel;
  };
  int id;
  std::vector<Step> steps;
  // The first step not yet done. It survives between calls, so each step runs once however the
  // time is cut into quanta.
  std::size_t next = 0;
  std::vector<std::tuple<bool, bool, Time, bool>> heard;  // value, carrier, bit start, collided
  void run_to(air::Air& a, Time end) {
    // The end is excluded: a step exactly at the boundary belongs to the next quantum. The loop
    // stops at the first step that is not due, so the steps must be sorted by time.
    for (; next < steps.size() && steps[next].at < end; ++next) {
      const Step& s = steps[next];
      if (s.put) {
        a.put_bit(id, s.channel, s.at, s.at + kBit, s.value);
      } else {
        const auto h = a.hear(id, s.channel, s.at);
        // With no bit to report, kNever stands in for its start, so that silence compares equal
        // between runs.
        heard.emplace_back(h.value, h.carrier, h.bit ? h.bit->start : sim::kNever, h.collided);
      }
    }
  }
};

// All that a run can observe: what each board heard, in board order, and the recorded collisions.
// The default comparison covers both, so a single differing sample makes two runs unequal.
struct StepResult {
  std::vector<std::vector<std::tuple<bool, bool, Time, bool>>> heard;
  std::vector<std::tuple<int, Time, Time, std::vector<int>, int>> collisions;
  bool operator==(const StepResult&) const = default;
};

// Four nodes: two transmit frames that partly overlap (a collision), one transmits on
// another channel, and one transmits first and then listens; three listen, each at its own
// phase and with its own noise.
StepResult step_boards(Time quantum, const std::vector<std::size_t>& order, double ber) {
  air::Air a(air::AirSettings{.seed = 3, .ber = ber, .model = {}});
  const air::Channel other{0x233200, 400};
  std::vector<AirBoard> boards;
  const auto add = [&](const char* name, air::Position at) {
    boards.push_back({.id = a.add_node(name, {.position = at, .tx_power_dbm = 10, .ber = {}}), .steps = {}, .next = 0,
                      .heard = {}});
  };
  add("a", {0, 0, 0});
  add("b", {30, 0, 0});
  add("c", {0, 40, 0});
  add("d", {20, 20, 0});
  // The pattern multiplies the index and takes bit 2 of the product. With 3 the stream begins 0,
  // 0, 1, 0, 1, 1, 0, 1; a different multiplier per board keeps their streams apart.
  const auto send = [&](AirBoard& b, Time from, std::size_t n, air::Channel ch, unsigned pattern) {
    for (std::size_t i = 0; i < n; ++i) b.steps.push_back({from + i * kBit, true, ((i * pattern) >> 2) % 2 == 1, ch});
  };
  const auto listen = [&](AirBoard& b, Time from, Time to, Time phase) {
    for (Time t = from + phase; t < to; t += kBit) b.steps.push_back({t, false, false, kChannel});
  };
  send(boards[0], us(10), 300, kChannel, 3);
  // Starts 200 bits into the first board's 300, so the two overlap for 100 bits while the fourth
  // board is listening.
  send(boards[1], us(10) + 200 * kBit, 200, kChannel, 5);
  send(boards[2], us(3), 500, other, 7);
  send(boards[3], us(7), 40, kChannel, 11);
  // By now the other transmissions have ended, the last around bit 400, so this board hears only
  // its own noise. The fourth board listens across the overlap, and the second one before its own
  // frame starts.
  listen(boards[2], 500 * kBit + us(3), 900 * kBit, us(4));
  listen(boards[3], 45 * kBit, 900 * kBit, us(11));
  listen(boards[1], 0, 190 * kBit, us(17));
  for (auto& b : boards)
    std::stable_sort(b.steps.begin(), b.steps.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
  // The extra quantum in the bound makes sure the last steps run even when the quantum does not
  // divide 900 bits evenly.
  for (Time q = 0; q < 900 * kBit + quantum; q += quantum)
    for (std::size_t i : order) boards[i].run_to(a, q + quantum);
  StepResult r;
  for (const auto& b : boards) r.heard.push_back(b.heard);
  for (const auto& c : a.collisions())
    r.collisions.emplace_back(c.receiver, c.start, c.last, c.transmitters, c.captured_by);
  return r;
}

TEST(AirLookahead, TheOrderOfBoardsWithinAQuantumChangesNothing) {
  const air::Air probe;
  // A bit latched inside a quantum is heard one latency later at the earliest. With the quantum no
  // longer than that, it arrives at or after the quantum's end, so no board can miss it by being
  // stepped first.
  const Time quantum = probe.lookahead();
  const std::vector<std::vector<std::size_t>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 0, 2}};
  for (double ber : {0.0, 0.05}) {
    const StepResult reference = step_boards(quantum, orders[0], ber);
    // Without collisions and carriers the comparisons below would pass on empty or trivial
    // results, so both are required first.
    ASSERT_FALSE(reference.collisions.empty()) << "the set-up must make the boards collide";
    std::size_t carriers = 0;
    for (const auto& h : reference.heard)
      for (const auto& [value, carrier, start, collided] : h) carriers += carrier;
    ASSERT_GT(carriers, 300u) << "and hear carriers";
    // The reference order is run again along with the others, which also checks that a repeated
    // run gives the same result.
    for (const auto& order : orders) EXPECT_EQ(step_boards(quantum, order, ber), reference) << "ber " << ber;
    EXPECT_EQ(step_boards(quantum / 3, orders[1], ber), reference) << "shorter quanta too";
  }
  // The bound is real: in quanta longer than the latency, listeners stepped first miss bits.
  EXPECT_NE(step_boards(4 * quantum, {3, 2, 1, 0}, 0.0), step_boards(4 * quantum, {0, 1, 2, 3}, 0.0));
}

// --- frame decoder --------------------------------------------------------------------

struct Decoded {
  std::vector<air::Frame> frames;
};

// Feeds one bit stream through a decoder and returns its frames. The same bits go out from a
// second transmitter first, so callers that expect one frame also check that the decoder follows
// only the transmitter it was given.
Decoded decode(const std::vector<bool>& bits, std::uint32_t sync = 0xFAAAAE, unsigned sync_bits = 24) {
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  const int other = a.attach_transmitter("other");
  air::FrameDecoder decoder(sync, sync_bits);
  decoder.listen(a, tx);
  put_bits(a, other, kChannel, 0, kBit, bits);  // another transmitter's frames are not ours
  put_bits(a, tx, kChannel, 0, kBit, bits);
  return {decoder.frames()};
}

std::vector<bool> cat(std::initializer_list<std::vector<bool>> parts) {
  std::vector<bool> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The idle ones on both sides must not count as part of the frame. It has 8 preamble, 3 sync, 17
// text and 1 terminator bytes, 29 in all or 232 bits, hence the end at 30 + 232. The description
// lists the first four payload bytes and then dots.
TEST(AirFrameDecoder, ReadsACleanFrame) {
  const auto d = decode(cat({std::vector<bool>(30, true), bits_of(frame_bytes()), std::vector<bool>(30, true)}));
  ASSERT_EQ(d.frames.size(), 1u);
  const air::Frame& f = d.frames[0];
  EXPECT_EQ(f.describe(),
            "preamble 64 bits, sync FA AA AE, payload \"I am get the data\" (49 20 61 6D ...), terminator FF");
  EXPECT_EQ(f.payload, std::vector<std::uint8_t>(kText.begin(), kText.end()));
  EXPECT_TRUE(f.terminated);
  EXPECT_EQ(f.start, 30 * kBit);
  EXPECT_EQ(f.end, (30 + 232) * kBit);
  EXPECT_EQ(f.channel, kChannel);
}

// The first frame starts with the very first bit and the second has a shorter preamble, so neither
// leading idle bits nor a fixed preamble length may be assumed. The long run of ones after a
// terminator must not become a frame.
TEST(AirFrameDecoder, FramesBetweenIdleOnesAreEachReported) {
  const std::vector<bool> idle(100, true);
  const auto d = decode(cat({bits_of(frame_bytes()), idle, bits_of(frame_bytes(2, "ok")), idle}));
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[1].describe(), "preamble 16 bits, sync FA AA AE, payload \"ok\" (6F 6B), terminator FF");
}

// The quoted text escapes the line feed and the quote with a backslash and shows 0x80 in hex,
// while the list in brackets gives all four raw bytes, with no dots because nothing is left out.
TEST(AirFrameDecoder, EscapesBytesThatAreNotPrintable) {
  const auto d = decode(bits_of(frame_bytes(1, std::string("a\n\"\x80", 4))));
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].describe(),
            "preamble 8 bits, sync FA AA AE, payload \"a\\n\\\"\\x80\" (61 0A 22 80), terminator FF");
}

TEST(AirFrameDecoder, AFrameCutOffIsReportedWithoutTerminator) {
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  air::FrameDecoder decoder(0xFAAAAE, 24);
  decoder.listen(a, tx);
  auto bits = bits_of(frame_bytes());
  // 64 + 24 + 32 + 3 = 123 bits. The last three do not fill a byte and must not appear in the
  // payload.
  bits.resize(64 + 24 + 8 * 4 + 3);  // four text bytes and three bits of the fifth
  const Time end = put_bits(a, tx, kChannel, 0, kBit, bits);
  // Starts ten bit times after the previous bit ended. The break in the stream ends the frame, and
  // this lone bit must not be joined to the three left over.
  a.put_bit(tx, kChannel, end + 10 * kBit, end + 11 * kBit, true);  // the transmitter stopped in between
  ASSERT_EQ(decoder.frames().size(), 1u);
  EXPECT_EQ(decoder.frames()[0].describe(),
            "preamble 64 bits, sync FA AA AE, payload \"I am\" (49 20 61 6D), no terminator (ended after 4 bytes)");
  EXPECT_FALSE(decoder.frames()[0].terminated);
}

// The decoder is destroyed at the end of the inner block while the air it listened to lives on and
// then receives a whole frame. There is nothing to compare afterwards: the test passes if putting
// those bits does no harm.
TEST(AirFrameDecoder, OutlivedByTheAirIsHarmless) {
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  {
    air::FrameDecoder decoder(0xFAAAAE, 24);
    decoder.listen(a, tx);
  }
  put_bits(a, tx, kChannel, 0, kBit, bits_of(frame_bytes()));  // must not touch the dead decoder
  // A sync word of zero bits would match everywhere, so the constructor refuses it.
  EXPECT_THROW(air::FrameDecoder(0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace radio_test
