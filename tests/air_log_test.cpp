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

}  // namespace
}  // namespace radio_test
