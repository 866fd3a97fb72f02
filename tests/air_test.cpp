// The air channel (carrier, channel separation, noise, seeded bit errors, forgetting) and
// the frame decoder that reads a transmitter's bits as frames.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "sim/air/channel.h"
#include "sim/air/frame_decoder.h"
#include "tests/transceiver_fixture.h"

namespace radio_test {
namespace {

TEST(AirChannel, AReceiverHearsTheCarrierOnlyOnItsChannel) {
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  const int rx = a.attach_receiver("rx");
  a.put_bit(tx, kChannel, us(100), us(125), true);
  a.put_bit(tx, kChannel, us(125), us(150), false);

  const auto first = a.hear(rx, kChannel, us(110));
  EXPECT_TRUE(first.carrier);
  EXPECT_TRUE(first.value);
  ASSERT_TRUE(first.bit);
  EXPECT_EQ(first.bit->start, us(100));
  EXPECT_EQ(first.bit->end, us(125));
  EXPECT_EQ(first.bit->transmitter, tx);
  const auto second = a.hear(rx, kChannel, us(125));  // a bit's interval is [start, end)
  EXPECT_TRUE(second.carrier);
  EXPECT_FALSE(second.value);
  EXPECT_FALSE(a.hear(rx, kChannel, us(150)).carrier);
  EXPECT_FALSE(a.hear(rx, kChannel, us(99)).carrier);
  for (const air::Channel other : {air::Channel{kChannel.frequency_code + 1, 400}, air::Channel{0x23313B, 401}})
    EXPECT_FALSE(a.hear(rx, other, us(110)).carrier);
  EXPECT_EQ(a.transmitter_name(tx), "tx");
}

TEST(AirChannel, TwoTransmittersOnTwoChannelsDoNotMix) {
  air::Air a;
  const int one = a.attach_transmitter("one");
  const int two = a.attach_transmitter("two");
  const int rx = a.attach_receiver("rx");
  const air::Channel other{0x233200, 400};
  put_bits(a, one, kChannel, 0, kBit, std::vector<bool>(40, true));
  put_bits(a, two, other, 0, kBit, std::vector<bool>(40, false));
  for (Time t = kBit / 2; t < 40 * kBit; t += kBit) {
    ASSERT_TRUE(a.hear(rx, kChannel, t).value);
    ASSERT_FALSE(a.hear(rx, other, t).value);
    ASSERT_EQ(a.hear(rx, other, t).bit->transmitter, two);
  }
}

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
  std::size_t ones = 0, changes = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    ones += first[i];
    if (i) changes += first[i] != first[i - 1];
  }
  EXPECT_NEAR(ones, 10000, 300);
  EXPECT_NEAR(changes, 10000, 300);
}

std::vector<bool> heard_with_errors(std::uint64_t seed, double ber, std::size_t n) {
  air::Air a(seed, ber);
  const int tx = a.attach_transmitter("tx");
  const int rx = a.attach_receiver("rx");
  std::vector<bool> sent(n);
  for (std::size_t i = 0; i < n; ++i) sent[i] = i % 3 == 0;
  put_bits(a, tx, kChannel, 0, kBit, sent);
  std::vector<bool> flips;
  for (std::size_t i = 0; i < n; ++i) {
    const auto h = a.hear(rx, kChannel, i * kBit + kBit / 2);
    EXPECT_TRUE(h.carrier);
    flips.push_back(h.value != sent[i]);
  }
  return flips;
}

TEST(AirChannel, BitErrorsFollowTheRateAndTheSeed) {
  const auto flips = heard_with_errors(7, 0.1, 10000);
  std::size_t count = 0;
  for (bool f : flips) count += f;
  EXPECT_NEAR(count, 1000, 150);
  EXPECT_EQ(flips, heard_with_errors(7, 0.1, 10000));
  EXPECT_NE(flips, heard_with_errors(8, 0.1, 10000));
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
  for (std::size_t i = 0; i < kBits; ++i) times.push_back(i * kBit + kBit / 3);
  const auto hear_all = [&](const std::vector<std::size_t>& order, bool warm_up) {
    air::Air a(5, 0.2);
    const int tx = a.attach_transmitter("tx");
    const int rx0 = a.attach_receiver("r0"), rx1 = a.attach_receiver("r1");
    put_bits(a, tx, kChannel, 0, kBit, std::vector<bool>(sent.begin(), sent.begin() + kBits / 2));
    if (warm_up)  // extra questions, by the other receiver and at other times, change nothing
      for (Time t = 0; t < kBits * kBit; t += kBit / 7) a.hear(rx1, kChannel, t);
    std::vector<int> heard(kBits, -1);
    for (std::size_t i : order) heard[i] = a.hear(rx0, kChannel, times[i]).value;
    return heard;
  };
  std::vector<std::size_t> forward(kBits), backward(kBits), strided;
  for (std::size_t i = 0; i < kBits; ++i) forward[i] = i, backward[i] = kBits - 1 - i;
  for (std::size_t s = 0; s < 13; ++s)
    for (std::size_t i = s; i < kBits; i += 13) strided.push_back(i);
  const auto reference = hear_all(forward, false);
  EXPECT_EQ(reference, hear_all(backward, false));
  EXPECT_EQ(reference, hear_all(strided, true));
  // The same bit sampled at another phase keeps its error decision; noise does not repeat.
  air::Air a(5, 0.2);
  const int tx = a.attach_transmitter("tx");
  const int rx0 = a.attach_receiver("r0");
  put_bits(a, tx, kChannel, 0, kBit, std::vector<bool>(sent.begin(), sent.begin() + kBits / 2));
  std::size_t flips = 0;
  for (std::size_t i = 0; i < kBits / 2; ++i) {
    ASSERT_EQ(a.hear(rx0, kChannel, i * kBit + 2 * kBit / 3).value, reference[i]) << "bit " << i;
    flips += reference[i] != sent[i];
  }
  EXPECT_NEAR(flips, 40, 20);
}

TEST(AirChannel, ForgetBeforeDropsOnlyBitsThatEnded) {
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  const int rx = a.attach_receiver("rx");
  put_bits(a, tx, kChannel, 0, kBit, std::vector<bool>(100, true));
  a.forget_before(50 * kBit + kBit / 2);  // bit 50 has not ended yet
  EXPECT_FALSE(a.hear(rx, kChannel, 49 * kBit + kBit / 2).carrier);
  EXPECT_TRUE(a.hear(rx, kChannel, 50 * kBit + 1).carrier);
  EXPECT_TRUE(a.hear(rx, kChannel, 99 * kBit).carrier);
}

TEST(AirChannel, BadUseThrowsWithOneLine) {
  EXPECT_THROW(air::Air(1, 1.5), std::invalid_argument);
  EXPECT_THROW(air::Air(1, -0.1), std::invalid_argument);
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  EXPECT_THROW(a.put_bit(tx + 1, kChannel, 0, kBit, true), std::out_of_range);
  EXPECT_THROW(a.put_bit(tx, kChannel, kBit, kBit, true), std::invalid_argument);
  a.put_bit(tx, kChannel, 2 * kBit, 3 * kBit, true);
  EXPECT_THROW(a.put_bit(tx, kChannel, kBit, 2 * kBit, true), std::invalid_argument);
  EXPECT_THROW(a.hear(3, kChannel, 0), std::out_of_range);
}

// --- frame decoder --------------------------------------------------------------------

struct Decoded {
  std::vector<air::Frame> frames;
};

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

TEST(AirFrameDecoder, FramesBetweenIdleOnesAreEachReported) {
  const std::vector<bool> idle(100, true);
  const auto d = decode(cat({bits_of(frame_bytes()), idle, bits_of(frame_bytes(2, "ok")), idle}));
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[1].describe(), "preamble 16 bits, sync FA AA AE, payload \"ok\" (6F 6B), terminator FF");
}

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
  bits.resize(64 + 24 + 8 * 4 + 3);  // four text bytes and three bits of the fifth
  const Time end = put_bits(a, tx, kChannel, 0, kBit, bits);
  a.put_bit(tx, kChannel, end + 10 * kBit, end + 11 * kBit, true);  // the transmitter stopped in between
  ASSERT_EQ(decoder.frames().size(), 1u);
  EXPECT_EQ(decoder.frames()[0].describe(),
            "preamble 64 bits, sync FA AA AE, payload \"I am\" (49 20 61 6D), no terminator (ended after 4 bytes)");
  EXPECT_FALSE(decoder.frames()[0].terminated);
}

TEST(AirFrameDecoder, OutlivedByTheAirIsHarmless) {
  air::Air a;
  const int tx = a.attach_transmitter("tx");
  {
    air::FrameDecoder decoder(0xFAAAAE, 24);
    decoder.listen(a, tx);
  }
  put_bits(a, tx, kChannel, 0, kBit, bits_of(frame_bytes()));  // must not touch the dead decoder
  EXPECT_THROW(air::FrameDecoder(0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace radio_test
