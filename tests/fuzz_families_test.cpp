// The campaign's case list: each family puts on the air the stream it is named for, and
// a case is fixed by (seed, index) alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/fuzz/families.h"

namespace {

using namespace sim::fuzz;
using sim::Time;

// Landmarks as a receiver's start gives them (no board needed to draw cases).
const Landmarks kLandmarks{sim::from_seconds(0.15), sim::from_seconds(0.235), sim::from_seconds(1.53)};
// Written as 24 bits with the first bit sent as the highest, so a window shifted in from the left
// compares with it directly.
constexpr std::uint32_t kSyncWord = 0xFAAAAE;

// Drops timing and keeps stream order. Positions in the result match positions in `s.bits` only
// when every bit belongs to `sender`.
std::vector<bool> values(const Stream& s, int sender = 0) {
  std::vector<bool> out;
  for (const auto& b : s.bits)
    if (b.sender == sender) out.push_back(b.value);
  return out;
}
std::vector<bool> usual_frame() {
  std::vector<bool> out;
  for (auto byte : frame_bytes(std::string(kProbeText) + '\xFF'))
    for (int i = 7; i >= 0; --i) out.push_back((byte >> i) & 1);
  return out;
}
// Bit indices just past each sync word, with the alternating run that precedes it.
struct Sync {
  // Also the index of the first payload bit; equals the stream's length when nothing follows the
  // sync word.
  std::size_t end;
  // Counts the bit just before the sync word as the first of the run; 0 when the sync word opens
  // the stream.
  std::size_t preamble;
};
// Tries every bit offset, not just byte boundaries, so a sync word inside a payload or noise is
// found too. Fewer than 24 bits give an empty list.
std::vector<Sync> syncs(const std::vector<bool>& bits) {
  std::vector<Sync> out;
  for (std::size_t i = 24; i <= bits.size(); ++i) {
    std::uint32_t w = 0;
    for (std::size_t j = i - 24; j < i; ++j) w = w << 1 | (bits[j] ? 1u : 0u);
    if (w != kSyncWord) continue;
    std::size_t run = 0;
    // With `i` at 24 nothing precedes the sync word, and `i - 25` would wrap around in the
    // unsigned type.
    if (i > 24) {
      std::size_t j = i - 25;  // the last bit before the sync word
      // Walks back while neighbours differ. Bits 1 1 0 1 0 before the sync word give a run of 4:
      // the walk stops at the two equal ones.
      for (run = 1; j > 0 && bits[j - 1] != bits[j]; --j) ++run;
    }
    out.push_back({i, run});
  }
  return out;
}
// Packs from `from`, first bit highest, and drops an incomplete last byte: 20 remaining bits give
// 2 bytes.
std::vector<std::uint8_t> bytes_from(const std::vector<bool>& bits, std::size_t from) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i + 8 <= bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (std::size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>(b << 1 | (bits[i + j] ? 1 : 0));
    out.push_back(b);
  }
  return out;
}
bool nominal(const Stream& s) {
  return std::all_of(s.bits.begin(), s.bits.end(), [](auto& b) { return b.end - b.start == kBit; });
}
// A zero `t` means no earlier bit of this sender, so its first bit is compared with nothing. The
// other sender's bits are skipped and cannot hide or cause a gap.
bool contiguous(const Stream& s, int sender = 0) {
  Time t = 0;
  for (const auto& b : s.bits) {
    if (b.sender != sender) continue;
    if (t && b.start != t) return false;
    t = b.end;
  }
  return true;
}
// `bit_end` is one past the bit wanted, hence at least 1. It comes from `values()` but indexes
// `s.bits`, so the stream must hold sender 0 alone.
Time sync_end_time(const Stream& s, std::size_t bit_end) { return s.bits[bit_end - 1].end; }
// When the receiver hears that bit end: the air delivers it kLatency after it was put.
Time sync_heard_end(const Stream& s, std::size_t bit_end) { return sync_end_time(s, bit_end) + kLatency; }

struct FamilyCase {
  Family family;
  // Expected `Case::clean`. It is true even for rows with wrong bit values, and false for those
  // that alter bit timing or rate, break the carrier or add a second sender.
  bool clean;
  // The property of the stream the family is for (gtest assertions inside).
  std::function<void(const Case&)> property;
};

// gtest finds this overload by argument type and prints the family's name instead of the object's
// raw bytes.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << family_name(c.family); }

class Families : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Families, EveryDrawHasTheFamilysProperty) {
  const FamilyCase& fc = GetParam();
  // Forty rounds exceed the 34 positions of the TerminatorAt sweep, so each position is drawn at
  // least once.
  for (std::uint64_t round = 0; round < 40; ++round) {
    const std::uint64_t index = round * kFamilyCount + static_cast<std::uint64_t>(fc.family);
    const Case c = make_case(11, index, kLandmarks);
    SCOPED_TRACE(::testing::Message() << "case " << index << ": " << c.detail);
    ASSERT_EQ(c.family, fc.family);
    EXPECT_EQ(c.clean, fc.clean);
    ASSERT_FALSE(c.stream.bits.empty());
    // Two senders may interleave in the list, so time order is checked for each by itself. Gaps
    // pass, overlaps within a sender do not.
    for (int sender : {0, 1}) {
      Time t = 0;
      for (const auto& b : c.stream.bits)
        if (b.sender == sender) {
          ASSERT_LT(b.start, b.end);
          ASSERT_GE(b.start, t) << "a sender's bits in time order";
          t = b.end;
        }
    }
    fc.property(c);
    // A failed ASSERT inside `property` returns only from that lambda, so the loop has to be
    // stopped here.
    if (HasFatalFailure()) return;
  }
}

const FamilyCase kFamilies[] = {
    {Family::BitErrors, true,
     [](const Case& c) {
       const auto bits = values(c.stream), usual = usual_frame();
       ASSERT_EQ(bits.size(), usual.size());
       int flipped = 0;
       for (std::size_t i = 0; i < bits.size(); ++i) flipped += bits[i] != usual[i];
       EXPECT_GE(flipped, 1);  // two draws may hit the same bit and undo each other, rarely
       EXPECT_LE(flipped, 4);
       EXPECT_TRUE(nominal(c.stream) && contiguous(c.stream));
     }},
    {Family::NoTerminator, true,
     [](const Case& c) {
       const auto bits = values(c.stream);
       const auto found = syncs(bits);
       ASSERT_FALSE(found.empty());
       const auto payload = bytes_from(bits, found[0].end);
       EXPECT_GE(payload.size(), 29u) << "past the 30-byte buffer with the lead byte";
       // Looks at bytes aligned to the sync word; eight ones straddling two bytes do not count as
       // a terminator.
       EXPECT_EQ(std::count(payload.begin(), payload.end(), 0xFF), 0);
     }},
    {Family::TerminatorAt, true,
     [](const Case& c) {
       const auto bits = values(c.stream);
       const auto found = syncs(bits);
       ASSERT_FALSE(found.empty());
       const auto payload = bytes_from(bits, found[0].end);
       const auto ff = std::find(payload.begin(), payload.end(), 0xFF);
       ASSERT_NE(ff, payload.end());
       // Round 0 puts 0xFF first in the payload, round 33 at index 33, and round 34 starts over at
       // 0. An earlier 0xFF would fail, since `find` stops at the first.
       EXPECT_EQ(static_cast<std::uint64_t>(ff - payload.begin()), (c.index / kFamilyCount) % 34) << "the sweep's position";
     }},
    {Family::FalseSync, true,
     [](const Case& c) {
       for (const auto& s : syncs(values(c.stream))) EXPECT_LT(s.preamble, 16u) << "a qualified sync word";
     }},
    {Family::DamagedSync, true,
     [](const Case& c) {
       const auto bits = values(c.stream), usual = usual_frame();
       ASSERT_EQ(bits.size(), usual.size());
       int in_sync = 0, elsewhere = 0;
       // The preamble takes bits 0 to 63 and the sync word 64 to 87, so a flip at 70 counts as in
       // the sync word and one at 88 as elsewhere.
       for (std::size_t i = 0; i < bits.size(); ++i)
         (i >= 64 && i < 88 ? in_sync : elsewhere) += bits[i] != usual[i];
       EXPECT_GE(in_sync, 1);
       EXPECT_LE(in_sync, 3);
       EXPECT_EQ(elsewhere, 0);
     }},
    {Family::SyncThenSilence, true,
     [](const Case& c) {
       const auto bits = values(c.stream);
       const auto found = syncs(bits);
       ASSERT_FALSE(found.empty());
       EXPECT_LE(bits.size() - found[0].end, 15u);
       EXPECT_TRUE(nominal(c.stream) && contiguous(c.stream));
     }},
    {Family::SyncThenStuck, true,
     [](const Case& c) {
       const auto bits = values(c.stream);
       const auto found = syncs(bits);
       ASSERT_EQ(found.size(), 1u);
       const std::vector<bool> tail(bits.begin() + static_cast<long>(found[0].end), bits.end());
       EXPECT_GE(tail.size(), 16u);
       EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [&](bool b) { return b == tail.front(); }));
     }},
    {Family::Jitter, false,
     [](const Case& c) {
       EXPECT_EQ(values(c.stream), usual_frame());
       EXPECT_FALSE(nominal(c.stream));
       EXPECT_TRUE(contiguous(c.stream));
       for (const auto& b : c.stream.bits) EXPECT_NEAR(static_cast<double>(b.end - b.start), kBit, 0.35 * kBit);
     }},
    {Family::WrongRate, false,
     [](const Case& c) {
       EXPECT_EQ(values(c.stream), usual_frame());
       const auto& b0 = c.stream.bits.front();
       const bool other_length = b0.end - b0.start != kBit && b0.rate_code == kChannel.rate_code;
       const bool other_channel = b0.rate_code != kChannel.rate_code;
       // The two flags cannot both be true, as they disagree on the rate code. This fails when the
       // first bit has the usual length and the usual rate code.
       EXPECT_NE(other_length, other_channel);
       for (const auto& b : c.stream.bits) EXPECT_EQ(b.end - b.start, b0.end - b0.start);
     }},
    {Family::DropOut, false,
     [](const Case& c) {
       const auto bits = values(c.stream);
       // Losing whole bits breaks contiguity; cutting a bit short breaks the nominal length.
       // Either one shows the gap.
       EXPECT_TRUE(!contiguous(c.stream) || !nominal(c.stream)) << "a carrier gap";
       EXPECT_LE(bits.size(), usual_frame().size() + 3) << "a cut bit is at most two pieces";
     }},
    {Family::BackToBack, true,
     [](const Case& c) {
       const auto found = syncs(values(c.stream));
       ASSERT_GE(found.size(), 2u);
       EXPECT_LE(found.size(), 4u);
       for (const auto& s : found) EXPECT_GE(s.preamble, 64u);
       EXPECT_TRUE(nominal(c.stream));
       // Neighbours within a frame have a gap of 0, which satisfies both checks, so frame
       // boundaries need not be located.
       for (std::size_t i = 1; i < c.stream.bits.size(); ++i) {
         const Time gap = c.stream.bits[i].start - c.stream.bits[i - 1].end;
         EXPECT_EQ(gap % kBit, 0u) << "whole bit times between frames";
         EXPECT_LE(gap, 16 * kBit);
       }
     }},
    {Family::ArmingPhase, true,
     [](const Case& c) {
       const auto found = syncs(values(c.stream));
       ASSERT_EQ(found.size(), 2u);
       // Bit 87 is the last of 64 preamble bits and 24 sync bits.
       EXPECT_EQ(sync_end_time(c.stream, found[0].end), reference_frame(kLandmarks).bits[87].end) << "the reference frame first";
       const Time second = sync_end_time(c.stream, found[1].end);
       // Bit 231 ends the first frame. The second needs its own 64 + 24 = 88 bits before its sync
       // word can end.
       EXPECT_GE(second, c.stream.bits[231].end + 88 * kBit) << "on the air after the first frame";
       EXPECT_LE(sync_heard_end(c.stream, found[1].end), kLandmarks.rearm + sim::from_seconds(0.02));
     }},
    {Family::FirstArming, true,
     [](const Case& c) {
       const auto found = syncs(values(c.stream));
       ASSERT_EQ(found.size(), 1u);
       const Time heard = sync_heard_end(c.stream, found[0].end);
       // 16 + 24 = 40 bit times must pass after the receiver turns on. The heard time is used
       // because the landmarks are the receiver's.
       EXPECT_GE(heard, kLandmarks.rx_on + 40 * kBit) << "the receiver has heard 16 preamble bits and the sync word";
       EXPECT_LE(heard, kLandmarks.first_armed + 8 * kBit);
     }},
    {Family::Overlap, false,
     [](const Case& c) {
       // These starting values make a silent sender fail the overlap check: its first start stays
       // at `kNever`, which is not before the other's end.
       Time first[2] = {sim::kNever, sim::kNever}, last[2] = {0, 0};
       for (const auto& b : c.stream.bits) {
         first[b.sender] = std::min(first[b.sender], b.start);
         last[b.sender] = std::max(last[b.sender], b.end);
       }
       EXPECT_TRUE(first[0] < last[1] && first[1] < last[0]) << "the two senders' frames overlap";
       // Sender 0's bits stay the usual frame; the case disturbs it only by what sender 1 sends at
       // the same time.
       EXPECT_EQ(values(c.stream, 0), usual_frame());
     }},
};
// gtest accepts only letters, digits and underscores in these suffixes, and they must be unique,
// which binds what `family_name` may return.
INSTANTIATE_TEST_SUITE_P(Each, Families, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(family_name(info.param.family)); });

TEST(CaseList, ACaseIsFixedBySeedAndIndexAloneAndTheFamiliesTakeTurns) {
  ASSERT_EQ(std::size(kFamilies), kFamilyCount) << "a row per family";
  for (std::uint64_t k = 0; k < 3 * kFamilyCount; ++k) {
    const Case a = make_case(5, k, kLandmarks), again = make_case(5, k, kLandmarks);
    EXPECT_EQ(a.stream, again.stream);
    EXPECT_EQ(a.detail, again.detail);
    EXPECT_EQ(a.air_seed, again.air_seed);
    EXPECT_EQ(a.family, static_cast<Family>(k % kFamilyCount));
    EXPECT_NE(a.air_seed, make_case(6, k, kLandmarks).air_seed) << "another seed, another list";
  }
  // The draws differ from case to case within a family.
  EXPECT_NE(make_case(5, 0, kLandmarks).stream, make_case(5, kFamilyCount, kLandmarks).stream);
  // The round trip also proves the names distinct: two families sharing one could not both be read
  // back.
  for (std::uint64_t k = 0; k < kFamilyCount; ++k)
    EXPECT_EQ(family_from_name(family_name(static_cast<Family>(k))), static_cast<Family>(k));
}

}  // namespace
