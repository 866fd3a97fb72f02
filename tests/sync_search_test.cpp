// The sync-word search's bound on its next detection (SyncDetector::fewest_to_detect),
// which lets a waiting receiver promise how soon it can possibly hear a frame: against
// every continuation of every short history for small words, where all of them can be
// tried, and for the shipped word after the bits a frame's start brings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/radio/rx_path.h"

namespace {

using sim::radio::detail::SyncDetector;

// The fewest bits after which some continuation completes the word: every continuation
// of each length tried in turn (0: none up to `longest`).
unsigned fewest_by_trying(const SyncDetector& from, unsigned longest) {
  for (unsigned m = 1; m <= longest; ++m)
    for (std::uint32_t bits = 0; bits < (1u << m); ++bits) {
      SyncDetector d = from;
      for (unsigned i = 0; i < m; ++i)
        if (d.push((bits >> (m - 1 - i)) & 1u) && i + 1 == m) return m;
    }
  return 0;
}

// The detector after `heard`, asked for its bound before every bit as a stepping asks it
// between runs: each answer is then one the detector kept from before its newest bit,
// unless that bit made it work the bound out again.
SyncDetector after(std::uint32_t word, unsigned bits, unsigned qualify, const std::string& heard) {
  SyncDetector d;
  d.configure(word, bits, qualify);
  for (char c : heard) {
    (void)d.fewest_to_detect();
    d.push(c == '1');
  }
  return d;
}

TEST(SyncSearch, FewestBitsToDetectionMatchesEveryContinuation) {
  struct Word {
    std::uint32_t word;
    unsigned bits, qualify;
  };
  // Words that overlap themselves (111, 1010, 1001) and one that does not; with and without
  // a preamble to qualify.
  const Word words[] = {{0b111, 3, 0}, {0b111, 3, 2}, {0b1010, 4, 3}, {0b1001, 4, 2}, {0b1101, 4, 0}, {0b11010, 5, 3}};
  for (const Word& w : words)
    for (unsigned length = 0; length <= 9; ++length)
      for (std::uint32_t h = 0; h < (1u << length); ++h) {
        std::string heard;
        for (unsigned i = 0; i < length; ++i) heard += ((h >> (length - 1 - i)) & 1u) ? '1' : '0';
        const SyncDetector d = after(w.word, w.bits, w.qualify, heard);
        EXPECT_EQ(d.fewest_to_detect(), fewest_by_trying(d, w.bits + w.qualify))
            << "word " << w.word << " of " << w.bits << " bits, qualify " << w.qualify << ", heard " << heard;
      }
}

TEST(SyncSearch, FewestBitsToDetectionForTheShippedWord) {
  const std::uint32_t word = 0xFAAAAE;  // 11111010 10101010 10101110
  struct Case {
    const char* what;
    std::string heard;
    unsigned fewest;
  };
  const Case cases[] = {
      {"nothing heard", "", 40},
      {"a run of ones: its last one may start the preamble", std::string(30, '1'), 39},
      {"a preamble long enough", "0101010101010101", 24},
      {"a preamble too short by four", "010101010101", 28},
      {"the preamble and 20 bits of the word", "0101010101010101" "11111010101010101010", 4},
      {"the preamble and the word with its last bit wrong: its alternating part qualifies the ones after it",
       "0101010101010101" "111110101010101010101111", 20},
      {"the preamble and the word: its last two bits start a preamble", "0101010101010101" "111110101010101010101110", 38},
  };
  for (const Case& c : cases) EXPECT_EQ(after(word, 24, 16, c.heard).fewest_to_detect(), c.fewest) << c.what;
}

}  // namespace
