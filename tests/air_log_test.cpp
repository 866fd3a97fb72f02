// The air keeps each transmitter's bits as the runs they were put in, and a receiver's
// questions walk on from where its last answer was: the answers are those of a plain list
// of every bit put, whatever the order of the questions and whatever was forgotten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "tests/transceiver_fixture.h"

namespace radio_test {
namespace {

constexpr Time kLatency = 50 * sim::kPicosPerMicro;  // the model's modem latency

struct PutBit {
  Time start, end;
  bool value;
  air::Channel channel;
};

// What the air's answer must be: the last bit starting at or before the latch time, when
// it covers it on the receiver's channel.
std::optional<PutBit> covering(const std::vector<PutBit>& bits, Time latched) {
  const PutBit* last = nullptr;
  for (const auto& b : bits)
    if (b.start <= latched) last = &b;
  if (!last || latched >= last->end || !(last->channel == kChannel)) return std::nullopt;
  return *last;
}

// A transmitter's runs, put with put_bits (several bits of one level) or put_bit.
struct Shape {
  const char* name;
  std::function<std::vector<std::vector<PutBit>>()> runs;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

std::vector<PutBit> run_of(Time start, std::size_t n, Time period, bool value, air::Channel ch = kChannel) {
  std::vector<PutBit> run;
  for (std::size_t i = 0; i < n; ++i) run.push_back({start + i * period, start + (i + 1) * period, value, ch});
  return run;
}

const Shape kShapes[] = {
    {"LongRunsBackToBack",
     [] {
       std::vector<std::vector<PutBit>> runs;
       Time t = us(3.3);
       for (std::size_t n : {1000u, 3u, 700u, 1u, 1024u}) {
         runs.push_back(run_of(t, n, kBit, runs.size() % 2 == 0));
         t = runs.back().back().end;
       }
       return runs;
     }},
    {"SingleBitsWithGaps",
     [] {
       std::vector<std::vector<PutBit>> runs;
       for (std::size_t i = 0; i < 300; ++i) runs.push_back(run_of(i * (kBit + 7919) + (i % 3) * 5003, 1, kBit, i % 2));
       return runs;
     }},
    {"RunsOverlappingTheLastBitAndStartingWithIt",
     [] {
       std::vector<std::vector<PutBit>> runs;
       Time t = 0;
       for (std::size_t i = 0; i < 60; ++i) {
         runs.push_back(run_of(t, 5 + i % 7, kBit + 13 * i, i % 2));
         const auto& last = runs.back().back();
         // The next run starts inside the last bit, or exactly at its start.
         t = i % 2 ? last.start + (last.end - last.start) / 3 : last.start;
       }
       return runs;
     }},
    {"RunsOnTwoChannels",
     [] {
       std::vector<std::vector<PutBit>> runs;
       Time t = us(1);
       for (std::size_t i = 0; i < 80; ++i) {
         const air::Channel ch = i % 3 == 1 ? air::Channel{kChannel.frequency_code + 1, 400} : kChannel;
         runs.push_back(run_of(t, 1 + (i * 37) % 50, kBit, i % 2, ch));
         t = runs.back().back().end + (i % 4 == 0 ? us(40.7) : 0);
       }
       return runs;
     }},
};

class AirRunLog : public ::testing::TestWithParam<Shape> {};

// Questions at every few microseconds, in rising, falling and shuffled order, with the
// oldest bits forgotten halfway: each answer is the plain list's.
TEST_P(AirRunLog, AnswersAsAPlainListOfBitsInAnyOrderOfQuestions) {
  const auto runs = GetParam().runs();
  std::vector<PutBit> all;
  for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
  const Time end = all.back().end + kBit;

  std::vector<Time> times;
  for (Time t = 0; t < end; t += us(3.7)) times.push_back(t);
  std::vector<Time> falling(times.rbegin(), times.rend()), shuffled = times;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
  const Time forget_at = end / 2;

  struct Order {
    const char* label;
    const std::vector<Time>& times;
    bool held;  // put while boards run at once: held aside, then published
  };
  for (const Order& o : {Order{"rising", times, false}, Order{"falling", falling, false},
                         Order{"shuffled", shuffled, false}, Order{"rising, put while held", times, true}}) {
    SCOPED_TRACE(o.label);
    const auto& order = o.times;
    air::Air a;
    const int tx = a.attach_transmitter("tx");
    const int rx = a.attach_receiver("rx");
    if (o.held) a.hold_bits();
    for (const auto& r : runs) {
      std::vector<Time> bounds;
      for (const auto& b : r) bounds.push_back(b.start);
      bounds.push_back(r.back().end);
      if (r.size() == 1)
        a.put_bit(tx, r[0].channel, r[0].start, r[0].end, r[0].value);
      else
        a.put_bits(tx, r[0].channel, bounds, r[0].value);
    }
    if (o.held) {
      EXPECT_FALSE(a.hear(rx, kChannel, all.front().start + kLatency).carrier) << "held bits are not heard";
      a.publish();
    }
    // Forgotten bits are those that ended by then, oldest first: what the plain list keeps.
    std::vector<PutBit> kept = all;
    for (int pass = 0; pass < 2; ++pass) {
      std::size_t asked = 0, carriers = 0;
      for (Time latched : order) {
        if (pass == 1 && latched < forget_at + kBit) continue;  // no board asks that far back
        const auto heard = a.hear(rx, kChannel, latched + kLatency);
        const auto want = covering(kept, latched);
        ++asked;
        ASSERT_EQ(heard.carrier, want.has_value()) << "at " << latched << " ps";
        if (!want) continue;
        ++carriers;
        ASSERT_TRUE(heard.bit);
        EXPECT_EQ(heard.bit->start, want->start + kLatency);
        EXPECT_EQ(heard.bit->end, want->end + kLatency);
        EXPECT_EQ(heard.value, want->value) << "at " << latched << " ps";
      }
      EXPECT_GT(carriers, asked / 4) << "most questions should find a carrier";
      a.forget_before(forget_at);
      auto first_live = std::find_if(kept.begin(), kept.end(), [&](const PutBit& b) { return b.end > forget_at; });
      kept.erase(kept.begin(), first_live);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AirRunLog, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A noisy link's answers depend on the seed, the names and the time alone: the same
// bits heard through runs answer as put bit by bit, noise and errors included.
TEST(AirRunLog, NoiseAndBitErrorsAreTheSameWhateverTheRunsTheBitsCameIn) {
  const auto answers = [](bool as_runs) {
    air::Air a(99, 0.05);
    const int tx = a.attach_transmitter("tx");
    const int rx = a.attach_receiver("rx");
    Time t = us(10);
    std::vector<Time> bounds;
    for (std::size_t i = 0; i <= 400; ++i) bounds.push_back(t + i * kBit);
    if (as_runs) {
      a.put_bits(tx, kChannel, std::span(bounds).first(201), true);
      a.put_bits(tx, kChannel, std::span(bounds).subspan(200), false);
    } else {
      for (std::size_t i = 0; i < 400; ++i) a.put_bit(tx, kChannel, bounds[i], bounds[i + 1], i < 200);
    }
    std::vector<std::pair<bool, bool>> out;
    for (Time s = 0; s < bounds.back() + us(200); s += us(2.9)) {
      const auto h = a.hear(rx, kChannel, s + kLatency);
      out.emplace_back(h.carrier, h.value);
    }
    return out;
  };
  const auto runs = answers(true), bits = answers(false);
  EXPECT_EQ(runs, bits);
  // Errors and noise both show: some carrier samples flipped, noise of both values.
  std::size_t flipped = 0, noise_ones = 0, noise = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Time s = static_cast<Time>(i) * us(2.9);
    if (!runs[i].first) {
      ++noise;
      noise_ones += runs[i].second;
    } else if (runs[i].second != (s < us(10) + 200 * kBit)) {
      ++flipped;
    }
  }
  EXPECT_GT(flipped, 0u);
  EXPECT_GT(noise_ones, 0u);
  EXPECT_LT(noise_ones, noise);
}

// A receive path taking samples ahead reads stretches of the air (hear_ahead) instead of
// asking at each sample: every sample it can take so hears what hear() answers at that
// time, up to the promise, over runs of each shape with a second transmitter on the
// channel (overlapping, and not), a third on another channel, and bit errors; where a
// stretch cannot be had, hear() finds an overlap or the promise is past.
TEST_P(AirRunLog, StretchesTakenAheadAnswerAsHearAtEachSample) {
  const auto runs = GetParam().runs();
  const Time end = runs.back().back().end;
  const Time promise = end - end / 5;
  const air::Channel other{kChannel.frequency_code + 1, 400};
  const auto setup = [&](air::Air& a) {
    const int rx = a.attach_receiver("rx");
    const int tx = a.attach_transmitter("tx");
    const int second = a.attach_transmitter("second");
    const int elsewhere = a.attach_transmitter("elsewhere");
    // "second" in bursts of a few bits now and then: over some of tx's bits, beside
    // others, some on the other channel.
    for (Time t = us(97.1); t + 4 * kBit < end; t += us(1499.3)) {
      const Time bounds[] = {t, t + kBit, t + 2 * kBit, t + 4 * kBit};
      a.put_bits(second, (t / us(1499.3)) % 3 == 2 ? other : kChannel, bounds, true);
    }
    for (const auto& r : runs) {
      std::vector<Time> bounds;
      for (const auto& b : r) bounds.push_back(b.start);
      bounds.push_back(r.back().end);
      a.put_bits(tx, r[0].channel, bounds, r[0].value);
    }
    const Time far[] = {us(5), end};
    a.put_bits(elsewhere, other, far, false);
    a.set_complete_before(promise);
    return rx;
  };
  air::Air asked(3, 0.02), ahead(3, 0.02);
  const int rx = setup(asked);
  setup(ahead);

  std::optional<air::Air::Stretch> known;
  std::size_t samples = 0, taken = 0, stretches = 0;
  for (Time t = us(1.3); t < promise + kLatency + us(100); t += us(3.7) + (t / kBit % 5) * 1009) {
    ++samples;
    if (!known || t >= known->until()) {
      known = ahead.hear_ahead(rx, kChannel, t);
      stretches += known.has_value();
    }
    if (!known) {
      if (t >= promise + kLatency) break;  // hear() would throw: nothing is known there yet
      const auto h = asked.hear(rx, kChannel, t);
      EXPECT_TRUE(h.captured || h.collided) << "no stretch at " << t << " ps without an overlap";
      continue;
    }
    ++taken;
    const auto want = asked.hear(rx, kChannel, t);
    const auto got = known->at(t);
    ASSERT_EQ(got.carrier, want.carrier) << "at " << t << " ps";
    EXPECT_EQ(got.value, want.value) << "at " << t << " ps";
    EXPECT_EQ(got.power_dbm, want.power_dbm) << "at " << t << " ps";
    EXPECT_FALSE(want.captured || want.collided) << "a stretch over an overlap at " << t << " ps";
    ASSERT_EQ(got.bit.has_value(), want.bit.has_value());
    if (!want.bit) continue;
    EXPECT_EQ(got.bit->start, want.bit->start);
    EXPECT_EQ(got.bit->end, want.bit->end);
    EXPECT_EQ(got.bit->value, want.bit->value);
    EXPECT_EQ(got.bit->transmitter, want.bit->transmitter);
  }
  EXPECT_GT(taken, samples / 2) << "most samples come before the promise, away from overlaps";
  EXPECT_LT(stretches, taken / 2) << "a stretch should hold several samples";
}

}  // namespace
}  // namespace radio_test
