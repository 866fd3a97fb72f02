// The loop fast-forward changes nothing anyone can observe: each scenario runs twice,
// skipping busy-loop passes and emulating every one, and everything a test, a peer or a
// person at the bench could see must match to the cycle and the picosecond. Each case
// also checks that passes were in fact skipped, so a skipper that never engages cannot
// pass. A register whose read changes state is never skipped over. The clock's fast time
// conversions are held against the 128-bit reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/air/channel.h"
#include "sim/board/world.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"
#include "sim/core/loop_skipper.h"
#include "sim/core/peripheral.h"
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;
using Bytes = std::vector<std::uint8_t>;

// Every drive of a net (re-drives of the same level too: the transceiver counts them).
struct Drive {
  Time at;
  bool level, changed;
  bool operator==(const Drive&) const = default;
};

using DriveLogs = std::vector<std::pair<std::string, std::vector<Drive>>>;

// All a board shows: counters, console, SPI log, transceiver findings, the nets' edges
// and drives, stack depths, SRAM and the PC.
struct Observed {
  std::uint64_t cycles = 0, instructions = 0;
  Time now = 0;
  std::uint32_t pc = 0;
  std::vector<std::tuple<Time, std::uint8_t>> console, overruns;
  std::vector<std::tuple<Time, Time, Bytes, Bytes, bool, std::string>> transactions;
  std::vector<std::tuple<Time, std::string, std::uint32_t>> diagnostics;
  std::vector<std::tuple<Time, std::uint32_t, std::string>> late;
  std::vector<std::tuple<Time, std::uint32_t>> missed;
  std::uint64_t late_count = 0, missed_count = 0, diagnostic_count = 0, bits_sent = 0, bits_clocked_out = 0;
  std::vector<std::tuple<std::string, bool, std::vector<std::tuple<Time, bool>>>> edges;
  std::vector<std::tuple<std::string, bool, std::optional<Time>>> levels;  // every net's, and its last change
  DriveLogs drives;
  std::vector<std::tuple<std::string, std::uint32_t>> stacks;
  Bytes sram;
  std::vector<std::tuple<Time, Time, bool, int>> air;  // bits put on the air (link runs)
};

// Records every drive of every net of a board from the moment it is made, but for the
// net named `unwatched` (no listener, no history: only its level shows).
class DriveLog {
 public:
  explicit DriveLog(sim::Board& board, const char* unwatched = nullptr) {
    board.nets().keep_history(true);  // observe() compares the edge histories too
    for (auto& net : board.nets().all()) {
      if (unwatched && net.name() == unwatched) {
        net.keep_history(false);
        continue;
      }
      auto& log = logs_.emplace_back(net.name(), std::vector<Drive>{});  // a deque: references stay valid
      net.on_drive([&log](bool level, bool changed, Time at) { log.second.push_back({at, level, changed}); });
    }
  }
  DriveLogs logs() const { return {logs_.begin(), logs_.end()}; }

 private:
  std::deque<std::pair<std::string, std::vector<Drive>>> logs_;
};

Observed observe(sim::Board& b, const DriveLog& drives) {
  Observed o;
  o.drives = drives.logs();
  o.cycles = b.cycles();
  o.instructions = b.instructions();
  o.now = b.now();
  o.pc = b.pc();
  for (const auto& c : b.uart().console()) o.console.emplace_back(c.at, c.byte);
  for (const auto& c : b.uart().overruns()) o.overruns.emplace_back(c.at, c.byte);
  auto& t = b.transceiver();
  for (const auto& x : t.transactions()) o.transactions.emplace_back(x.start, x.end, x.in, x.out, x.waited_ready, x.meaning);
  for (const auto& d : t.diagnostics()) o.diagnostics.emplace_back(d.at, d.text, d.pc);
  for (const auto& l : t.late_bits()) o.late.emplace_back(l.at, l.pc, l.what);
  for (const auto& m : t.missed_bits()) o.missed.emplace_back(m.at, m.pc);
  o.late_count = t.late_bit_count();
  o.missed_count = t.missed_bit_count();
  o.diagnostic_count = t.diagnostic_count();
  o.bits_sent = t.bits_sent();
  o.bits_clocked_out = t.bits_clocked_out();
  for (const auto& n : b.nets().all()) {
    std::vector<std::tuple<Time, bool>> e;
    for (const auto& edge : n.edges()) e.emplace_back(edge.at, edge.level);
    o.edges.emplace_back(n.name(), n.initial(), std::move(e));
    o.levels.emplace_back(n.name(), n.level(), n.last_change());
  }
  for (const auto& s : b.stack_use()) o.stacks.emplace_back(s.mode, s.peak_bytes);
  o.sram = b.read_memory(sim::MemoryMap::kSramBase, sim::MemoryMap::kSramSize);
  return o;
}

// Field by field, so a failure names what differs rather than dumping two records.
void expect_same(const Observed& fast, const Observed& slow, const std::string& who) {
  SCOPED_TRACE(who);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.now, slow.now);
  EXPECT_EQ(fast.pc, slow.pc);
  EXPECT_EQ(fast.console, slow.console);
  EXPECT_EQ(fast.overruns, slow.overruns);
  EXPECT_EQ(fast.transactions, slow.transactions);
  EXPECT_EQ(fast.diagnostics, slow.diagnostics);
  EXPECT_EQ(fast.late, slow.late);
  EXPECT_EQ(fast.missed, slow.missed);
  EXPECT_EQ(fast.late_count, slow.late_count);
  EXPECT_EQ(fast.missed_count, slow.missed_count);
  EXPECT_EQ(fast.diagnostic_count, slow.diagnostic_count);
  EXPECT_EQ(fast.bits_sent, slow.bits_sent);
  EXPECT_EQ(fast.bits_clocked_out, slow.bits_clocked_out);
  EXPECT_EQ(fast.edges, slow.edges);
  EXPECT_EQ(fast.levels, slow.levels);
  ASSERT_EQ(fast.drives.size(), slow.drives.size());
  for (std::size_t n = 0; n < fast.drives.size(); ++n)
    EXPECT_TRUE(fast.drives[n] == slow.drives[n]) << "drives of " << fast.drives[n].first << " differ";
  EXPECT_EQ(fast.stacks, slow.stacks);
  EXPECT_TRUE(fast.sram == slow.sram) << "SRAM contents differ";
  EXPECT_TRUE(fast.air == slow.air) << "bits on the air differ";
}

sim::BoardOptions with_fast_forward(bool on) {
  sim::BoardOptions o;
  o.fast_forward = on;
  return o;
}

// ---- whole-firmware scenarios, each mechanism against the straightforward path ----

// Which of the mechanisms run: busy-loop skipping, the transmit data clock and the UART's
// TX line computed where they are looked at instead of an event per edge, and boards on
// one air running
// apart instead of in lockstep. And how a board is taken to a time: in one run of its
// core, or in many short runs (steps of these lengths in turn, in picoseconds), each a
// stop and a start of the core at some boundary of a loop pass, of a visit, of a
// recorded pass. With the clock unwatched, as in a run without a waveform, nothing
// listens to TxRxCLK's drives or keeps its history, so the computed clock drives only the
// last edges of each settle and puts its bits on the air as runs: its level and last
// change are compared, and its edges and drives are left out on both sides. A receive
// path that hunts ahead takes the samples of its sync-word search that the air already
// knows in one go instead of by an event per bit.
struct Mode {
  const char* name;
  bool loop_skip, clock_on_read, run_apart;
  std::span<const Time> slices = {};
  bool clock_unwatched = false;
  bool hunt_ahead = false;
  const char* unwatched() const { return clock_unwatched ? sim::signal::kTxRxClk.data() : nullptr; }
  sim::BoardOptions options(sim::BoardOptions o = {}) const {
    o.fast_forward = loop_skip;
    o.radio.computed_data_clock = clock_on_read;
    o.computed_uart_line = clock_on_read;
    o.radio.sample_ahead = hunt_ahead;
    return o;
  }
  // Takes `board` from where it stands to `until`.
  void run(sim::Board& board, Time until) const {
    if (slices.empty()) return board.run_until(until);
    std::size_t i = 0;
    for (Time t = board.now(); t < until;) {
      t = std::min(until, t + slices[i++ % slices.size()]);
      board.run_until(t);
    }
  }
};
constexpr Mode kStraightforward{"straightforward", false, false, false};
constexpr Mode kFastModes[] = {{"loop skip", true, false, false},
                               {"clock on read", false, true, false},
                               {"run apart", false, false, true},
                               {"hunt ahead", false, false, false, {}, false, true},
                               {"hunt ahead, run apart", false, false, true, {}, false, true},
                               {"all", true, true, true, {}, false, true},
                               {"clock on read, unwatched", false, true, false, {}, true},
                               {"all, clock unwatched", true, true, true, {}, true, true}};

// Odd lengths of a few microseconds; and a mix from less than a cycle (a run that ends
// before its first instruction) and about one cycle up to a millisecond.
constexpr Time kFewMicroseconds[] = {2'999'999, 4'000'037, 6'123'457, 3'333'331};
constexpr Time kTinyToLong[] = {17, 23'937, 100'003, 2'900'011, 45'000'000, 1'000'000'007};
constexpr Mode kSlicedModes[] = {{"loop skip, few-us runs", true, false, false, kFewMicroseconds},
                                 {"both, tiny to long runs", true, true, false, kTinyToLong},
                                 {"both, few-us runs", true, true, false, kFewMicroseconds},
                                 {"both, tiny to long runs, clock unwatched", true, true, false, kTinyToLong, true},
                                 {"all, tiny to long runs, hunting ahead", true, true, false, kTinyToLong, false, true}};

struct Outcome {
  std::vector<Observed> boards;
  std::uint64_t skipped_passes = 0;
  std::uint64_t events = 0;  // scheduled on every board
};

template <typename... Boards>
Outcome outcome_of(std::vector<Observed> observed, Boards&... boards) {
  Outcome o{std::move(observed)};
  ((o.skipped_passes += boards.fast_forward_stats().passes), ...);
  ((o.events += boards.scheduler().scheduled()), ...);
  return o;
}

// The shipped images' keep-pace limits as the bench's sweep finds them: the last rate
// with every bit handled and the first without. There a poll meets the clock's edge within
// a loop turn, where a skip that went one pass too far would show.
constexpr double kTxBelowLimit = 939e3, kTxAboveLimit = 940e3;
constexpr double kRxBelowLimit = 1273e3, kRxAboveLimit = 1274e3;
constexpr Time bit_at(double rate_bps) { return static_cast<Time>(1e12 / rate_bps + 0.5); }

struct Scenario {
  const char* name;
  std::function<Outcome(const Mode&)> run;
  bool skips = true;  // its loops are ones the skipper can skip (the -O0 image keeps its counters in memory)
  // A receiver searches on an air whose boards are stepped (a World), which is what lets
  // it hear ahead; on an air driven by hand nothing is known ahead.
  bool hunts_on_a_stepped_air = false;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// A transmitter image alone from reset, long enough for its start-up lines and two
// frames; or with a data clock at a given rate (around the keep-pace limit, or far too
// fast for its bit loop, so the transceiver finds late bits).
Outcome transmitter_from_reset(const Mode& mode, const sim::Image& image, std::optional<double> rate_bps,
                               double seconds, std::optional<bool> late) {
  sim::BoardOptions options = mode.options();
  options.radio.data_rate_override = rate_bps;
  sim::Board board("tx", image, nullptr, options);
  DriveLog drives(board, mode.unwatched());
  mode.run(board, sim::from_seconds(seconds));
  EXPECT_GE(board.transceiver().bits_sent(), 2u * 232u) << "the run must cover two frames";
  if (late) {
    EXPECT_EQ(board.transceiver().late_bit_count() > 0, *late);
  }
  return outcome_of({observe(board, drives)}, board);
}

// A receiver image alone, a frame put on the air by the test: the IRQ, the handler's bit
// polls, the report on the console. With bits too short for the handler, the
// transceiver's missed-bit tracker (which hears every RxDATA read) has findings too.
Outcome receiver_with_a_reception(const Mode& mode, const sim::Image& image, Time bit, std::optional<bool> misses) {
  sim::air::Air air(7, 0.0);
  const int tx = air.attach_transmitter("fixture");
  sim::Board board("rx", image, &air, mode.options());
  DriveLog drives(board, mode.unwatched());
  const sim::air::Channel channel{0x23313B, 400};
  mode.run(board, sim::from_seconds(0.5));
  Bytes frame(8, 0x55);
  frame.insert(frame.end(), {0xFA, 0xAA, 0xAE});
  for (char c : std::string("fast or slow")) frame.push_back(static_cast<std::uint8_t>(c));
  frame.push_back(0xFF);
  // An awkward start: not a whole number of core cycles or of bits from anything.
  Time t = sim::from_seconds(0.5) + 1'234'567;
  for (auto byte : frame)
    for (int i = 7; i >= 0; --i, t += bit) air.put_bit(tx, channel, t, t + bit, (byte >> i) & 1);
  for (int i = 0; i < 64; ++i, t += bit) air.put_bit(tx, channel, t, t + bit, true);
  mode.run(board, t + sim::from_seconds(0.1));
  if (misses) {
    EXPECT_EQ(board.transceiver().missed_bit_count() > 0, *misses);
  }
  EXPECT_NE(board.uart().text().find(sim::firmware::kReceivedPrefix), std::string::npos) << "the reception must be reported";
  return outcome_of({observe(board, drives)}, board);
}

// Both nodes over one air, clean or noisy, for a couple of seconds, every bit on the air
// recorded. The seed is one whose noisy run lets a whole frame through to the receiver
// (whose console then shows `rx_shows`).
constexpr std::uint64_t kLinkSeed = 1;
Outcome link(const Mode& mode, double bit_error_rate, double seconds, const sim::Image& tx_image,
             const sim::Image& rx_image, std::optional<double> rate_bps = std::nullopt,
             std::string_view rx_shows = sim::firmware::kReceivedPrefix) {
  sim::World world(kLinkSeed, bit_error_rate);
  world.set_lockstep(!mode.run_apart);
  sim::BoardOptions options = mode.options();
  options.radio.data_rate_override = rate_bps;
  sim::Board& tx = world.add_board("tx", tx_image, options);
  sim::Board& rx = world.add_board("rx", rx_image, options);
  DriveLog tx_drives(tx, mode.unwatched()), rx_drives(rx, mode.unwatched());
  std::vector<std::tuple<Time, Time, bool, int>> air_bits;
  world.air().on_bit([&](const sim::air::Channel&, const sim::air::AirBit& b) {
    air_bits.emplace_back(b.start, b.end, b.value, b.transmitter);
  });
  // Each board's share of a quantum (a runner steps the boards in lockstep), in the
  // mode's runs.
  if (!mode.slices.empty())
    world.set_board_runner([&mode](sim::Board& b, Time t) {
      mode.run(b, t);
      return true;
    });
  world.run_until(sim::from_seconds(seconds));
  EXPECT_NE(rx.uart().text().find(rx_shows), std::string::npos) << "the receiver must have taken a frame";
  Outcome o = outcome_of({observe(tx, tx_drives), observe(rx, rx_drives)}, tx, rx);
  // The air's record rides with the transmitter's observations: bits in time order. Each
  // transmitter puts its own in that order; two that run apart interleave theirs
  // differently.
  std::sort(air_bits.begin(), air_bits.end());
  for (const auto& [start, end, value, from] : air_bits) o.boards[0].air.emplace_back(start, end, value, from);
  EXPECT_EQ(o.boards[0].air.size(), tx.transceiver().bits_sent() + rx.transceiver().bits_sent());
  return o;
}

// An observation without the edges and drives of the net `name` (nullptr: as it is).
Observed without(Observed o, const char* name) {
  if (!name) return o;
  std::erase_if(o.edges, [name](const auto& e) { return std::get<0>(e) == name; });
  std::erase_if(o.drives, [name](const auto& d) { return d.first == name; });
  return o;
}

class SameEveryWay : public ::testing::TestWithParam<Scenario> {};

// Changes of the UART's line inside its frames: every change but the start bit's, which
// the frame's start drives at once (at most one per character sent).
std::uint64_t uart_line_changes(const Observed& o) {
  for (const auto& [name, initial, edges] : o.edges)
    if (name == sim::signal::kUartTx) return edges.size() > o.console.size() ? edges.size() - o.console.size() : 0;
  ADD_FAILURE() << "no UART TX net among the edges compared";
  return 0;
}

// Every mechanism alone and both together give what the straightforward path gives, to
// the cycle and the picosecond; each must also have engaged, so a mechanism that never
// does anything cannot pass: the skipper skipped passes, and the computed data clock and
// UART line scheduled no event for an edge (so at least one fewer per bit sent and per
// change of the line inside a frame).
TEST_P(SameEveryWay, EverythingObservableMatches) {
  const Outcome straight = GetParam().run(kStraightforward);
  EXPECT_EQ(straight.skipped_passes, 0u);
  std::uint64_t bits_sent = 0, line_changes = 0;
  for (const auto& b : straight.boards) {
    bits_sent += b.bits_sent;
    line_changes += uart_line_changes(b);
  }
  EXPECT_GT(line_changes, 0u) << "no character on the UART's line: the comparison proves nothing for it";
  for (const Mode& mode : kFastModes) {
    SCOPED_TRACE(mode.name);
    const Outcome fast = GetParam().run(mode);
    if (!mode.loop_skip) {
      EXPECT_EQ(fast.skipped_passes, 0u);
    } else if (GetParam().skips) {
      EXPECT_GT(fast.skipped_passes, 0u) << "the fast-forward never engaged: the comparison proves nothing";
    }
    if (mode.clock_on_read) {
      EXPECT_GE(straight.events, fast.events + bits_sent + line_changes)
          << "data-clock or UART line edges were still scheduled as events";
    } else if (mode.hunt_ahead && GetParam().hunts_on_a_stepped_air) {
      EXPECT_LT(fast.events, straight.events) << "the sync-word search still took an event per sample";
    } else {
      EXPECT_EQ(fast.events, straight.events);
    }
    ASSERT_EQ(fast.boards.size(), straight.boards.size());
    for (std::size_t i = 0; i < fast.boards.size(); ++i)
      expect_same(without(fast.boards[i], mode.unwatched()), without(straight.boards[i], mode.unwatched()),
                  "board " + std::to_string(i));
  }
}

class SlicedRuns : public ::testing::TestWithParam<Scenario> {};

// Many short runs end exactly as the straightforward path's one long run: what the
// skipper knows about a loop survives a stop and a start of the core only as far as it
// stays true. Each must have skipped passes.
TEST_P(SlicedRuns, EndExactlyAsOneLongStraightforwardRun) {
  const Outcome straight = GetParam().run(kStraightforward);
  for (const Mode& mode : kSlicedModes) {
    SCOPED_TRACE(mode.name);
    const Outcome sliced = GetParam().run(mode);
    if (GetParam().skips) {
      EXPECT_GT(sliced.skipped_passes, 0u) << "the fast-forward never engaged: the comparison proves nothing";
    }
    ASSERT_EQ(sliced.boards.size(), straight.boards.size());
    for (std::size_t i = 0; i < sliced.boards.size(); ++i)
      expect_same(without(sliced.boards[i], mode.unwatched()), without(straight.boards[i], mode.unwatched()),
                  "board " + std::to_string(i));
  }
}

const sim::Image& naive_image(const char* name) {
  static std::map<std::string, sim::Image> images;
  auto it = images.find(name);
  if (it == images.end())
    it = images.emplace(name, sim::Image::load(std::string(FIRMWARE_NAIVE_DIR "/") + name)).first;
  return it->second;
}

const Scenario kFirmwareScenarios[] = {
    Scenario{"TransmitterFromResetThroughTwoFrames",
             [](const Mode& m) { return transmitter_from_reset(m, transmitter_image(), std::nullopt, 0.75, false); }},
    Scenario{"NaiveTransmitterThroughTwoFrames",
             [](const Mode& m) {
               return transmitter_from_reset(m, naive_image("transmitter.elf"), std::nullopt, 0.75, false);
             },
             false},
    Scenario{"TransmitterLateBits",
             [](const Mode& m) { return transmitter_from_reset(m, transmitter_image(), 1.2e6, 0.3, true); }},
    // Just below and just above the shipped transmitter's keep-pace limit, where a
    // poll meets the clock edge within a loop turn.
    Scenario{"TransmitterJustBelowItsLimit",
             [](const Mode& m) { return transmitter_from_reset(m, transmitter_image(), kTxBelowLimit, 0.45, false); }},
    Scenario{"TransmitterJustAboveItsLimit",
             [](const Mode& m) { return transmitter_from_reset(m, transmitter_image(), kTxAboveLimit, 0.45, true); }},
    Scenario{"ReceiverJustBelowItsLimit",
             [](const Mode& m) {
               return receiver_with_a_reception(m, receiver_image(), bit_at(kRxBelowLimit), std::nullopt);
             }},
    Scenario{"ReceiverJustAboveItsLimit",
             [](const Mode& m) {
               return receiver_with_a_reception(m, receiver_image(), bit_at(kRxAboveLimit), std::nullopt);
             }},
    Scenario{"ReceiverWithAReception",
             [](const Mode& m) { return receiver_with_a_reception(m, receiver_image(), 25'000'000, false); }},
    Scenario{"ReceiverMissingBits",
             [](const Mode& m) { return receiver_with_a_reception(m, receiver_image(), 400'000, true); }},
    Scenario{"UnmendedReceiverWithAReception",
             [](const Mode& m) { return receiver_with_a_reception(m, receiver_unmended_image(), 25'000'000, false); }},
    Scenario{"CleanLinkTwoSeconds",
             [](const Mode& m) { return link(m, 0.0, 2.0, transmitter_image(), receiver_image()); }, true, true},
    Scenario{"NoisyLinkTwoSeconds",
             [](const Mode& m) { return link(m, 0.02, 2.0, transmitter_image(), receiver_image()); }, true, true},
    // Both nodes with the data clock just below the transmitter's keep-pace limit.
    Scenario{"LinkJustBelowTheTransmittersLimit",
             [](const Mode& m) {
               return link(m, 0.0, 0.45, transmitter_image(), receiver_image(), kTxBelowLimit);
             },
             true, true},
    // A sender that waits for its UART before each frame, a responder that waits for a
    // sync word and answers at once.
    Scenario{"WaitingSenderAndResponder",
             [](const Mode& m) {
               return link(m, 0.0, 0.3, waiting_sender_image(), waiting_responder_image(), std::nullopt, "answered\n");
             },
             true, true},

    Scenario{"NaiveReceiverWithAReception",
             [](const Mode& m) {
               return receiver_with_a_reception(m, naive_image("receiver.elf"), 25'000'000, false);
             },
             false}};

INSTANTIATE_TEST_SUITE_P(Firmware, SameEveryWay, ::testing::ValuesIn(kFirmwareScenarios),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Firmware, SlicedRuns, ::testing::ValuesIn(kFirmwareScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- single functions on a booted board, ended by a scheduled event or the budget ----

// A booted board with the bring-up done, once with and once without the fast-forward.
struct Bench {
  explicit Bench(bool ff) : board("tx", transmitter_image(), nullptr, with_fast_forward(ff)), drives(board) {
    board.run_to("main", 1'000'000);
    board.call("ADuC7026_Initiate", {}, kCallBudget);
    board.call("ADF7023_GPIO_config", {}, kCallBudget);
    before = board.fast_forward_stats();
  }
  // Skips since the bring-up.
  std::uint64_t skips() const { return board.fast_forward_stats().skips - before.skips; }
  std::uint64_t counted_skips() const { return board.fast_forward_stats().counted_skips - before.counted_skips; }
  sim::Board board;
  DriveLog drives;
  sim::LoopSkipper::Stats before;
};

void expect_same_benches(Bench& fast, Bench& slow) {
  expect_same(observe(fast.board, fast.drives), observe(slow.board, slow.drives), "board");
}

struct DelayCase {
  std::int32_t count;
  bool skips;  // long enough for the skipper to find the loop and skip in it
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << "my_delay(" << c.count << ")"; }

class DelayCall : public ::testing::TestWithParam<DelayCase> {};

// my_delay's counted loop, down to its exit, for counts around the skipper's margin and
// the signed edge: the same cycles and instructions to the end of the call.
TEST_P(DelayCall, EndsOnTheSameCycle) {
  Bench fast(true), slow(false);
  const auto count = static_cast<std::uint32_t>(GetParam().count);
  fast.board.call("my_delay", {count}, kCallBudget);
  slow.board.call("my_delay", {count}, kCallBudget);
  expect_same_benches(fast, slow);
  EXPECT_EQ(fast.counted_skips() > 0, GetParam().skips);
}

INSTANTIATE_TEST_SUITE_P(Counts, DelayCall,
                         ::testing::Values(DelayCase{0, false}, DelayCase{1, false}, DelayCase{2, false},
                                           DelayCase{3, false}, DelayCase{40, true}, DelayCase{100'000, true},
                                           DelayCase{1'000'000, true}, DelayCase{-1, false},
                                           DelayCase{std::numeric_limits<std::int32_t>::min(), false}));

// Events at awkward times inside the delay (no whole number of cycles from anything)
// cut the skips short; the run meets each at the same instruction boundary.
TEST(DelayCut, ByEventsAndTheBudgetAtAwkwardCycles) {
  Bench fast(true), slow(false);
  std::vector<std::tuple<Time, std::uint64_t, std::uint64_t>> fast_seen, slow_seen;
  for (auto [bench, seen] : {std::pair{&fast, &fast_seen}, std::pair{&slow, &slow_seen}}) {
    sim::Board& b = bench->board;
    const Time start = b.now();
    for (Time dt : {Time{1'234'567}, Time{98'765'431}, Time{98'765'455}, Time{250'000'001}})
      b.scheduler().at(start + dt, [&b, seen](Time at) { seen->emplace_back(at, b.cycles(), b.instructions()); });
    // The budget runs out in the middle of the loop, far from any event.
    try {
      b.call("my_delay", {1'000'000}, 1'777'777);
      ADD_FAILURE() << "my_delay(1000000) cannot end within 1777777 cycles";
    } catch (const sim::BudgetExceeded&) {
      seen->emplace_back(0, b.cycles(), b.instructions());
    }
  }
  EXPECT_EQ(fast_seen, slow_seen);
  ASSERT_EQ(fast_seen.size(), 5u) << "every event and the budget's end";
  expect_same_benches(fast, slow);
  EXPECT_GE(fast.counted_skips(), 3u) << "skips between the events and up to the budget";
}

// A poll of TxRxCLK (the bit loop of sent_char) waits for edges the test schedules at
// awkward times; every wait ends at the same cycle, every TxDATA write lands at the same
// picosecond.
TEST(PollCut, ByPinEdgesAtAwkwardTimes) {
  Bench fast(true), slow(false);
  for (Bench* bench : {&fast, &slow}) {
    sim::Board& b = bench->board;
    sim::Net& clock = b.net(sim::signal::kTxRxClk);
    Time t = b.now() + 3'141'593;
    for (int bit = 0; bit < 8; ++bit) {
      b.scheduler().at(t, [&clock](Time at) { clock.drive(true, at); });
      t += 47'000'013 + 1'000'003 * bit;
      b.scheduler().at(t, [&clock](Time at) { clock.drive(false, at); });
      t += 61'999'991;
    }
    b.call("sent_char", {0xA5}, kCallBudget);
  }
  expect_same_benches(fast, slow);
  EXPECT_GT(fast.skips(), 8u);
}

// put_char's poll of COMSTA0.THRE ends with the UART's frame-end event. The line's edges
// are no events (computed where looked at), so each of the two waits ('k' behind 'o',
// '\n' behind 'k') is skipped in one go, up to the frame's end.
TEST(PollCut, ByTheUartFrameEnd) {
  Bench fast(true), slow(false);
  for (Bench* bench : {&fast, &slow})
    for (std::uint32_t c : {'o', 'k', '\n'}) bench->board.call("put_char", {c}, kCallBudget);
  expect_same_benches(fast, slow);
  EXPECT_EQ(fast.skips(), 2u);
}

// ---- a register whose read changes state ----

const sim::Image& core_image() {
  static const sim::Image image = sim::Image::load(TEST_IMAGE_DIR "/core.elf");
  return image;
}

// A block of one register, in a gap of the chip's register space, whose read effect each
// case declares. It reads 0 until an event sets it to 7 and counts its reads, as a
// receive FIFO or a clear-on-read status would change with each one.
class Probe final : public sim::Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xFFFF0C00, kSize = 0x100;
  explicit Probe(sim::Effect on_read)
      : map_{{{0x00, "PROBE", 32, sim::Access::Read, 0, on_read, sim::Effect::None, 0}}} {}
  std::string_view name() const override { return "probe"; }
  sim::RegisterMap registers() const override { return map_; }
  std::uint32_t read(const sim::Register&, Time at) override {
    ++reads;
    if (on_read) on_read(at);
    return value;
  }
  void write(const sim::Register&, std::uint32_t, Time) override {}

  std::uint32_t value = 0;
  std::uint64_t reads = 0;
  std::function<void(Time)> on_read;

 private:
  std::array<sim::Register, 1> map_;
};

struct PolledProbe {
  sim::Cycles cycles;
  std::uint64_t instructions, reads, skipped_passes;
  std::uint32_t result;
};

// arm_poll_until_set on the probe (LDR, CMP, BEQ) until the event at an awkward time.
PolledProbe poll_probe(sim::Effect declared, bool fast_forward) {
  sim::Board board("probe", core_image(), nullptr, with_fast_forward(fast_forward));
  Probe probe(declared);
  board.bus().attach(probe, Probe::kBase, Probe::kSize);
  board.scheduler().at(board.now() + 1'234'567'891, [&probe](Time) { probe.value = 7; });
  const sim::Cycles start = board.cycles();
  const std::uint32_t result = board.call("arm_poll_until_set", {Probe::kBase}, 1'000'000);
  return {board.cycles() - start, board.instructions(), probe.reads, board.fast_forward_stats().passes, result};
}

struct ReadEffectCase {
  const char* name;
  sim::Effect declared;
  bool skipped;  // the fast-forward may skip passes of the poll
};
void PrintTo(const ReadEffectCase& c, std::ostream* os) { *os << c.name; }

class DeclaredReadEffect : public ::testing::TestWithParam<ReadEffectCase> {};

// The same poll, the same timing, whatever the declaration; only a read declared side-effect
// free (or merely observed) is skipped over, and then the skipped passes read nothing.
// Declared as changing state, every read happens, exactly as when every pass is emulated.
TEST_P(DeclaredReadEffect, DecidesWhetherThePollIsSkipped) {
  const PolledProbe fast = poll_probe(GetParam().declared, true);
  const PolledProbe slow = poll_probe(GetParam().declared, false);
  EXPECT_EQ(fast.result, 7u);
  EXPECT_EQ(slow.result, 7u);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_GT(slow.reads, 100u) << "the poll must run long enough for the skipper to engage";
  EXPECT_EQ(slow.skipped_passes, 0u);
  if (GetParam().skipped) {
    EXPECT_GT(fast.skipped_passes, 0u);
    EXPECT_LT(fast.reads, slow.reads);
  } else {
    EXPECT_EQ(fast.skipped_passes, 0u);
    EXPECT_EQ(fast.reads, slow.reads);
  }
}

INSTANTIATE_TEST_SUITE_P(Effects, DeclaredReadEffect,
                         ::testing::Values(ReadEffectCase{"None", sim::Effect::None, true},
                                           ReadEffectCase{"Observed", sim::Effect::Observed, true},
                                           ReadEffectCase{"ChangesState", sim::Effect::ChangesState, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A register whose value changes by itself at a known time, with no event: as a pin whose
// level a model computes from time. It reads 0 until `set_at`, 7 from then on, and each
// read tells until when its value stands: the next tick of `tick` (a clock's edges, most
// of which change nothing the poll looks at) or `set_at`, whichever comes first.
class TimedProbe final : public sim::Peripheral {
 public:
  TimedProbe(Time set_at, Time tick)
      : set_at_(set_at),
        tick_(tick),
        map_{{{0x00, "TIMED", 32, sim::Access::Read, 0, sim::Effect::None, sim::Effect::None, 0}}} {}
  std::string_view name() const override { return "timed probe"; }
  sim::RegisterMap registers() const override { return map_; }
  std::uint32_t read(const sim::Register&, Time at) override {
    ++reads;
    stable_ = at >= set_at_ ? sim::kNever : std::min(set_at_, (at / tick_ + 1) * tick_);
    seen.push_back({at, stable_});
    return at >= set_at_ ? 7 : 0;
  }
  Time read_stable_until() const override { return stable_; }
  void write(const sim::Register&, std::uint32_t, Time) override {}

  std::uint64_t reads = 0;
  struct Read {
    Time at, stable;
  };
  std::vector<Read> seen;

 private:
  Time set_at_, tick_;
  Time stable_ = sim::kNever;
  std::array<sim::Register, 1> map_;
};

struct TimedCase {
  const char* name;
  Time set_at, tick;
  bool skips;  // some value stands for longer than a pass of the poll
};
void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }

class SelfChangingRead : public ::testing::TestWithParam<TimedCase> {};

// The skipper may skip the poll only up to the change the read announced: the poll ends
// on the same cycle as when every pass is emulated, and passes were skipped. Nor does it
// stop short: the first read after a skip is the first one at or after that change (the
// last skipped pass may end beyond it, its read came before).
TEST_P(SelfChangingRead, BoundsTheSkip) {
  std::vector<PolledProbe> runs;
  for (bool ff : {true, false}) {
    sim::Board board("probe", core_image(), nullptr, with_fast_forward(ff));
    TimedProbe probe(board.now() + GetParam().set_at, GetParam().tick);
    board.bus().attach(probe, Probe::kBase, Probe::kSize);
    const sim::Cycles start = board.cycles();
    const std::uint32_t result = board.call("arm_poll_until_set", {Probe::kBase}, 1'000'000);
    runs.push_back({board.cycles() - start, board.instructions(), probe.reads, board.fast_forward_stats().passes, result});
    if (!ff) continue;
    const auto& seen = probe.seen;
    ASSERT_GE(seen.size(), 2u);
    Time pass = sim::kNever;  // the shortest gap between two reads: one pass
    for (std::size_t i = 1; i < seen.size(); ++i) pass = std::min(pass, seen[i].at - seen[i - 1].at);
    for (std::size_t i = 1; i < seen.size(); ++i) {
      if (seen[i].at - seen[i - 1].at > 2 * pass) {
        EXPECT_GE(seen[i].at, seen[i - 1].stable) << "read " << i << " after a skip came before the change";
      }
    }
  }
  const PolledProbe& fast = runs[0];
  const PolledProbe& slow = runs[1];
  EXPECT_EQ(fast.result, 7u);
  EXPECT_EQ(slow.result, 7u);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.skipped_passes > 0, GetParam().skips);
  if (GetParam().skips) {
    EXPECT_LT(fast.reads, slow.reads);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SelfChangingRead,
    ::testing::Values(TimedCase{"OnlyTheChange", 1'234'567'891, sim::kNever / 2, true},
                      TimedCase{"TicksThatChangeNothing", 1'234'567'891, 10'000'019, true},
                      TimedCase{"ChangeOnATick", 1'200'000'000, 12'000'000, true},
                      TimedCase{"TickShorterThanAPass", 987'654'321, 7'001, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the bench does between two runs of the core ----

// arm_poll_until_set on the word `scratch` in SRAM, entered by the bench (returning to
// `spin`) and driven by run_until in slices of `slice_passes` poll passes. At `change_at`
// the bench does `change` between two runs; the board then runs on to `end`.
struct SlicedPoll {
  sim::Cycles cycles = 0, at_change = 0;
  std::uint64_t instructions = 0;
  std::uint32_t pc = 0, r0 = 0;
  bool returned = false;  // the PC is in spin
  std::uint64_t poll_skips_before = 0, passes_before = 0, poll_skips = 0;
  bool operator==(const SlicedPoll& o) const {  // all but the skip counts
    return std::tie(cycles, at_change, instructions, pc, r0) == std::tie(o.cycles, o.at_change, o.instructions, o.pc, o.r0);
  }
};

std::uint64_t poll_skips(const sim::Board& b) {
  return b.fast_forward_stats().skips - b.fast_forward_stats().counted_skips;
}

SlicedPoll poll_in_slices(bool ff, double slice_passes, Time change_at, const std::function<void(sim::Board&)>& change,
                          Time end) {
  sim::Board board("poll", core_image(), nullptr, with_fast_forward(ff));
  const std::uint32_t scratch = board.address_of("scratch");
  board.write_u32(scratch, 0);
  sim::Cpu& cpu = board.cpu();
  cpu.set_reg(0, scratch);
  cpu.set_reg(14, board.address_of("spin") | 1);
  cpu.jump(board.address_of("arm_poll_until_set"), false);
  // One pass of the loop (LDR, CMP, BEQ), measured on the board itself over some hundreds.
  const sim::Cycles start = board.cycles();
  const std::uint64_t started = board.instructions();
  cpu.run({.budget_end = start + 3'000});
  const double pass = static_cast<double>(board.cycles() - start) / (static_cast<double>(board.instructions() - started) / 3);
  const sim::CoreClock& clock = board.clock();
  const Time slice = clock.time_at(clock.cycles() + static_cast<sim::Cycles>(pass * slice_passes)) - clock.now();
  SlicedPoll r;
  const sim::LoopSkipper::Stats measured = board.fast_forward_stats();
  bool changed = false;
  for (Time t = board.now(); t < end;) {
    t = std::min(end, t + slice);
    if (!changed && t >= change_at) {
      r.poll_skips_before = poll_skips(board) - (measured.skips - measured.counted_skips);
      r.passes_before = board.fast_forward_stats().passes - measured.passes;
      change(board);
      r.at_change = board.cycles();
      changed = true;
    }
    board.run_until(t);
  }
  r.cycles = board.cycles();
  r.instructions = board.instructions();
  r.pc = board.pc();
  r.returned = r.pc == board.address_of("spin");
  r.r0 = cpu.reg(0);
  r.poll_skips = poll_skips(board);
  return r;
}

// In runs of 3.5 passes, a run that had to compare two visits of its own first could skip
// at most 2 passes (its second visit comes at least 1.5 passes after its start); one that
// compares its first visit with the last visit of the run before skips 2 or 3. So more
// than 2 passes a skip on average shows that what the skipper knew at a stop is still
// known after the start; and the poll ends on the cycle the straightforward path ends it.
TEST(RunBoundaries, APollSkipsFromTheFirstVisitOfEachRun) {
  auto set_flag = [](sim::Board& b) { b.write_u32(b.address_of("scratch"), 3); };
  const Time change = sim::from_seconds(0.002) + 777, end = sim::from_seconds(0.003);
  const SlicedPoll fast = poll_in_slices(true, 3.5, change, set_flag, end);
  const SlicedPoll slow = poll_in_slices(false, 3.5, change, set_flag, end);
  EXPECT_EQ(fast, slow);
  EXPECT_EQ(fast.r0, 3u);
  EXPECT_TRUE(fast.returned);
  EXPECT_EQ(slow.poll_skips, 0u);
  EXPECT_GT(fast.poll_skips_before, 100u);
  EXPECT_GT(fast.passes_before, 2 * fast.poll_skips_before) << "each run starts its comparisons afresh";
}

struct BetweenRuns {
  const char* name;
  std::function<void(sim::Board&)> change;
  bool returns;                         // the core ends in spin
  std::optional<std::uint32_t> result;  // what the poll returns in r0
};
void PrintTo(const BetweenRuns& c, std::ostream* os) { *os << c.name; }

class BenchBetweenRuns : public ::testing::TestWithParam<BetweenRuns> {};

// What the bench changes between two runs, while the poll is being skipped, is never
// skipped over: the sliced fast-forward ends where the sliced straightforward path ends.
TEST_P(BenchBetweenRuns, IsNeverSkippedOver) {
  const Time change = sim::from_seconds(0.001) + 4'321, end = sim::from_seconds(0.002);
  const SlicedPoll fast = poll_in_slices(true, 2.7, change, GetParam().change, end);
  const SlicedPoll slow = poll_in_slices(false, 2.7, change, GetParam().change, end);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.at_change, slow.at_change);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.pc, slow.pc);
  EXPECT_EQ(fast.r0, slow.r0);
  EXPECT_GT(fast.poll_skips_before, 0u) << "the poll must be skipped before the change";
  EXPECT_EQ(fast.returned, GetParam().returns);
  if (GetParam().result) {
    EXPECT_EQ(fast.r0, *GetParam().result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BenchBetweenRuns,
    ::testing::Values(
        BetweenRuns{"SramWrittenThroughTheBoard", [](sim::Board& b) { b.write_u32(b.address_of("scratch"), 7); }, true, 7},
        BetweenRuns{"SramWrittenThroughTheCoresPointer",
                    [](sim::Board& b) {
                      const std::uint32_t five = 5;
                      std::memcpy(b.cpu().memory(b.address_of("scratch"), 4), &five, 4);
                    },
                    true, 5},
        // To a word of flash: the poll's own LDR r1, [r0].
        BetweenRuns{"PolledAddressMovedInR0",
                    [](sim::Board& b) { b.cpu().set_reg(0, b.address_of("arm_poll_until_set")); }, true, 0xE5901000},
        BetweenRuns{"JumpedOutOfTheLoop",
                    [](sim::Board& b) { b.cpu().jump(b.address_of("arm_return"), false); }, true, std::nullopt},
        BetweenRuns{"PcWrittenAsARegister",
                    [](sim::Board& b) { b.cpu().set_reg(15, b.address_of("arm_return")); }, true, std::nullopt},
        // Runs that stop inside the loop: at its branch back, then (through the head) at
        // its compare.
        BetweenRuns{"RunsWithAStopAddressInsideTheLoop",
                    [](sim::Board& b) {
                      const std::uint32_t head = b.address_of("arm_poll_until_set");
                      for (std::uint32_t at : {head + 8, head + 4})
                        EXPECT_EQ(b.cpu().run({.budget_end = b.cycles() + 100'000, .stop_pc = at}), sim::Cpu::Outcome::Pc);
                    },
                    false, std::nullopt},
        BetweenRuns{"Reset", [](sim::Board& b) { b.reset(); }, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Events every 10 us through a poll that waits far longer: ones that changed something end
// each comparison of passes, quiet ones (a model's own bookkeeping) do not, so more passes
// are skipped and fewer reads made; either way the poll ends on the cycle of the run that
// emulates every pass.
TEST(QuietEvents, KeepTheComparisonAcrossThem) {
  struct Run {
    sim::Cycles cycles;
    std::uint64_t reads, passes;
  };
  auto run = [](bool ff, bool quiet) {
    sim::Board board("probe", core_image(), nullptr, with_fast_forward(ff));
    Probe probe(sim::Effect::None);
    board.bus().attach(probe, Probe::kBase, Probe::kSize);
    sim::Scheduler& s = board.scheduler();
    const Time start = board.now();
    for (Time t = start + 10'000'003; t < start + 1'200'000'000; t += 10'000'003)
      s.at(t, [&s, quiet](Time) {
        if (quiet) s.quiet();
      });
    s.at(start + 1'234'567'891, [&probe](Time) { probe.value = 7; });
    const sim::Cycles before = board.cycles();
    EXPECT_EQ(board.call("arm_poll_until_set", {Probe::kBase}, 100'000'000), 7u);
    return Run{board.cycles() - before, probe.reads, board.fast_forward_stats().passes};
  };
  const Run slow = run(false, false), loud = run(true, false), quiet = run(true, true);
  EXPECT_EQ(loud.cycles, slow.cycles);
  EXPECT_EQ(quiet.cycles, slow.cycles);
  EXPECT_EQ(run(false, true).reads, slow.reads) << "quiet or not, the emulated poll reads as often";
  EXPECT_GT(loud.passes, 0u);
  EXPECT_LT(quiet.reads, loud.reads);
}

// A read declared without a state change that schedules an event is a model bug the
// fast-forward would skip over: the bench stops with an internal error naming the address.
TEST(ReadDeclaration, AReadThatSchedulesAnEventMustBeDeclaredSo) {
  for (const auto effect : {sim::Effect::None, sim::Effect::ChangesState}) {
    sim::Board board("probe", core_image());
    Probe probe(effect);
    board.bus().attach(probe, Probe::kBase, Probe::kSize);
    probe.on_read = [&](Time at) { board.scheduler().at(at + 1000, [&probe](Time) { probe.value = 1; }); };
    if (effect == sim::Effect::None) {
      try {
        board.call("arm_poll_until_set", {Probe::kBase}, 100'000);
        ADD_FAILURE() << "no internal error";
      } catch (const sim::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("0xFFFF0C00"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(board.call("arm_poll_until_set", {Probe::kBase}, 100'000), 1u);
    }
  }
}

// ---- the counted-loop proof ----

std::vector<sim::TracedInstruction> thumb(std::initializer_list<std::uint32_t> words) {
  std::vector<sim::TracedInstruction> t;
  std::uint32_t a = 0x80470;
  for (auto w : words) t.push_back({a += 2, w, true});
  return t;
}
std::vector<sim::TracedInstruction> arm(std::initializer_list<std::uint32_t> words) {
  std::vector<sim::TracedInstruction> t;
  std::uint32_t a = 0x10820;
  for (auto w : words) t.push_back({a += 4, w, false});
  return t;
}

struct ProofCase {
  const char* name;
  std::vector<sim::TracedInstruction> pass;
  unsigned reg;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, bool>> proven;  // step, reach, reads entry flags
};
void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }

class CountedLoopProof : public ::testing::TestWithParam<ProofCase> {};

TEST_P(CountedLoopProof, AcceptsOnlyPassesMadeOfTheCounter) {
  const auto& c = GetParam();
  const auto loop = sim::analyze_counted_loop(c.pass, c.reg);
  ASSERT_EQ(loop.has_value(), c.proven.has_value());
  if (!loop) return;
  EXPECT_EQ(loop->step, std::get<0>(*c.proven));
  EXPECT_EQ(loop->reach, std::get<1>(*c.proven));
  EXPECT_EQ(loop->reads_entry_flags, std::get<2>(*c.proven));
}

INSTANTIATE_TEST_SUITE_P(
    Passes, CountedLoopProof,
    ::testing::Values(
        // subs r0, #1; cmp r0, #0; bne
        ProofCase{"ThumbDelay", thumb({0x3801, 0x2800, 0xD1FC}), 0, std::tuple{1u, 1u, false}},
        // sub r3, r3, #1; cmp r3, #0; bne (the flags come from the compare only)
        ProofCase{"ArmDelay", arm({0xE2433001, 0xE3530000, 0x1AFFFFFC}), 3, std::tuple{1u, 1u, false}},
        // subs r2, r2, #2; cmp r2, #5; bgt; nop: the compare sees the counter 2 lower
        ProofCase{"ThumbStepTwo", thumb({0x1E92, 0x2A05, 0xDCFB, 0x46C0}), 2, std::tuple{2u, 7u, false}},
        // bne first: the pass reads the flags it starts with; subs r0, #3; b
        ProofCase{"BranchBeforeFlags", thumb({0xD100, 0x3803, 0xE7FB}), 0, std::tuple{3u, 3u, true}},
        // subs r1, #1 then subs r1, #1: reach counts the first decrease
        ProofCase{"TwoDecrements", thumb({0x3901, 0x3901, 0xD1FC}), 1, std::tuple{2u, 2u, false}},
        // mov r5, r5 (ARM) and mov r9, r9 (Thumb, high registers) change nothing, not
        // even the flags
        ProofCase{"ArmMoveToItself", arm({0xE1A05005, 0xE2433001, 0xE3530000, 0x1AFFFFFB}), 3, std::tuple{1u, 1u, false}},
        ProofCase{"ThumbHighMoveToItself", thumb({0x46C9, 0x3801, 0xD1FC}), 0, std::tuple{1u, 1u, false}},
        // movs r0, r0 (lsls #0) sets N and Z: not a no-op
        ProofCase{"ThumbFlagSettingMove", thumb({0x0000, 0x3901, 0xD1FC}), 1, std::nullopt},
        ProofCase{"LoadInThePass", thumb({0x6818, 0x3801, 0xD1FC}), 0, std::nullopt},
        ProofCase{"CompareOfAnotherRegister", thumb({0x3801, 0x2900, 0xD1FC}), 0, std::nullopt},
        ProofCase{"CounterGoesUp", thumb({0x3001, 0x2864, 0xD1FC}), 0, std::nullopt},
        ProofCase{"NoDecrease", thumb({0x2800, 0xD1FD}), 0, std::nullopt},
        ProofCase{"CallInThePass", thumb({0x3801, 0xF000, 0xD1FC}), 0, std::nullopt},
        ProofCase{"ConditionalArmSub", arm({0x12433001, 0xE3530000, 0x1AFFFFFC}), 3, std::nullopt},
        ProofCase{"CompareBeyondSignedRange", arm({0xE2433001, 0xE3530102, 0x1AFFFFFC}), 3, std::nullopt},
        ProofCase{"ArmBranchAndLink", arm({0xE2433001, 0xEBFFFFFC}), 3, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The range a skip may cover: every flag-setting instruction of the skipped passes and of
// the pass after them sees the counter above its immediate and no higher than INT32_MAX.
TEST(CountedLoopRange, KeepsTheExitInNormalEmulation) {
  const auto delay = *sim::analyze_counted_loop(thumb({0x3801, 0x2800, 0xD1FC}), 0);
  const std::tuple<std::uint32_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 0}, {2, 0}, {3, 1}, {100, 98}, {0x7FFFFFFF, 0x7FFFFFFD}, {0x80000000, 0}, {0xFFFFFFFF, 0}};
  for (auto [v, passes] : cases) EXPECT_EQ(delay.skippable(v), passes) << "counter " << v;
  const auto by_two = *sim::analyze_counted_loop(thumb({0x1E92, 0x2A05, 0xDCFB}), 2);
  // The compare sees the counter after its decrease: from 20 the passes compare 18, 16,
  // ..., 8 (six skipped) and the pass after them 6 > 5; a seventh would leave it 4.
  EXPECT_EQ(by_two.skippable(20), 6u);
  EXPECT_EQ(by_two.skippable(10), 1u);
  EXPECT_EQ(by_two.skippable(9), 0u);
}

// ---- the poll-loop rule, on a scripted core ----

class ScriptedCore final : public sim::LoopSkipper::Core {
 public:
  sim::CoreState regs;
  std::uint32_t reg(unsigned n) override { return regs.v[n]; }
  sim::CoreState state(std::uint16_t mask) override {
    sim::CoreState s;
    for (unsigned n = 0; n < 16; ++n)
      if (mask >> n & 1) s.v[n] = regs.v[n];
    return s;
  }
  std::optional<std::uint32_t> code_word(std::uint32_t, bool) override { return std::nullopt; }
  bool code_fixed(std::uint32_t) override { return true; }
};

struct PollCase {
  const char* name;
  std::uint64_t effects_between;  // effects counted between the two visits
  bool state_changes;
  sim::Cycles horizon;            // first cycle the core must look again
  std::uint64_t passes;
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class PollRule : public ::testing::TestWithParam<PollCase> {};

// Visits at cycles 100 and 110 (a 10-cycle, 4-instruction pass): the skip lands on the
// last head visit at or before the horizon, and never happens after an effect or when
// the state moved.
TEST_P(PollRule, SkipsWholePassesUpToTheHorizon) {
  const auto& c = GetParam();
  sim::LoopSkipper skipper;
  ScriptedCore core;
  core.regs.v[0] = 0x20;
  const std::uint32_t head = 0x80600;
  sim::LoopSkipper::Visit visit;
  visit.pc = head;
  visit.instruction = {head, 0x680B, true};
  // Watch the head: arrivals until it is promoted.
  while (!skipper.arrive(head)) {
  }
  visit.now = 100;
  visit.horizon = c.horizon;
  visit.instructions = 40;
  visit.effects = 7;
  EXPECT_EQ(skipper.visit(visit, core).passes, 0u) << "the first visit only records";
  visit.now = 110;
  visit.instructions = 44;
  visit.effects += c.effects_between;
  if (c.state_changes) core.regs.v[3] ^= 1;
  const auto skip = skipper.visit(visit, core);
  EXPECT_EQ(skip.passes, c.passes);
  EXPECT_EQ(skip.cycles, c.passes * 10);
  EXPECT_EQ(skip.instructions, c.passes * 4);
  EXPECT_EQ(skip.counter, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollRule,
                         ::testing::Values(PollCase{"HorizonBetweenPasses", 0, false, 155, 4},
                                           PollCase{"HorizonOnAPassEnd", 0, false, 150, 4},
                                           PollCase{"HorizonInsideTheFirstPass", 0, false, 119, 0},
                                           PollCase{"EffectBetweenVisits", 1, false, 1'000, 0},
                                           PollCase{"StateMoved", 0, true, 1'000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A visit of the poll rule: the registers written since the previous visit (as the CPU
// hands them over), a register the pass changed (-1: none) and whether the visit skips.
struct WrittenVisit {
  std::uint16_t written;
  int changes;
  bool skips;
};
struct WrittenCase {
  const char* name;
  std::vector<WrittenVisit> visits;
};
void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

class WrittenSetRule : public ::testing::TestWithParam<WrittenCase> {};

// Visits 10 cycles apart (the horizon 1000 cycles ahead of each): a pass is compared on the registers read
// at its base and skipped only when it wrote no others; one that wrote a register outside
// that set is never taken for identical, whatever the registers compared say.
TEST_P(WrittenSetRule, ComparesEveryRegisterThePassWrote) {
  const auto& c = GetParam();
  sim::LoopSkipper skipper;
  ScriptedCore core;
  const std::uint32_t head = 0x10600;
  while (!skipper.arrive(head)) {
  }
  sim::LoopSkipper::Visit visit;
  visit.pc = head;
  visit.instruction = {head, 0xE5123B9F, false};
  visit.now = 100;
  visit.horizon = 1'100;
  visit.instructions = 40;
  visit.effects = 7;
  visit.written = 0xFFFF;
  EXPECT_EQ(skipper.visit(visit, core).passes, 0u) << "the first visit only records";
  for (std::size_t i = 0; i < c.visits.size(); ++i) {
    const auto& v = c.visits[i];
    if (v.changes >= 0) core.regs.v[v.changes] += 1;
    visit.now += 10;
    visit.horizon = visit.now + 1'000;
    visit.instructions += 3;
    visit.written = v.written;
    const auto skip = skipper.visit(visit, core);
    EXPECT_EQ(skip.passes != 0, v.skips) << "visit " << i + 2;
    visit.now += skip.cycles;
    visit.instructions += skip.instructions;
  }
}

constexpr std::uint16_t kR3 = 1 << 3, kR4 = 1 << 4, kFlags = 0x8000;
INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenSetRule,
    ::testing::Values(
        WrittenCase{"SamePassesSkip", {{kR3 | kFlags, -1, true}, {kR3 | kFlags, -1, true}}},
        WrittenCase{"AWrittenRegisterThatMovedStops", {{kR3, -1, true}, {kR3, 3, false}, {kR3, -1, true}}},
        // After the first compare only r3 is read: a pass that also wrote r4 cannot be
        // compared (r4 was not read at its base), though r4 moved and r3 did not.
        WrittenCase{"ARegisterBeyondTheSetRead", {{kR3, -1, true}, {kR3 | kR4, 4, false}, {kR3 | kR4, -1, true}}},
        WrittenCase{"ARegisterBeyondTheSetThatMovedLater",
                    {{kR3, -1, true}, {kR3 | kR4, -1, false}, {kR3 | kR4, 4, false}, {kR3 | kR4, -1, true}}},
        WrittenCase{"APassThatWritesNothing", {{0, -1, true}, {0, -1, true}}},
        WrittenCase{"WritesNothingThenSomething", {{0, -1, true}, {kR3, 3, false}, {kR3, -1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StableCase {
  const char* name;
  sim::Cycles reads_stable;  // of a read in the pass between the two visits
  bool at_inner_head;        // that read was handed over at another head's visit first
  std::uint64_t passes;
};
void PrintTo(const StableCase& c, std::ostream* os) { *os << c.name; }

class ReadsStableRule : public ::testing::TestWithParam<StableCase> {};

// The head 0x10514 watched and its first visit made (it only records): cycle 100, a
// horizon at 1000, 40 instructions and 7 effects so far. Returns that visit.
sim::LoopSkipper::Visit first_visit(sim::LoopSkipper& skipper, ScriptedCore& core) {
  const std::uint32_t head = 0x10514;
  while (!skipper.arrive(head)) {
  }
  sim::LoopSkipper::Visit visit;
  visit.pc = head;
  visit.instruction = {head, 0xE5123B9F, false};
  visit.now = 100;
  visit.horizon = 1000;
  visit.instructions = 40;
  visit.effects = 7;
  EXPECT_EQ(skipper.visit(visit, core).passes, 0u) << "the first visit only records";
  return visit;
}

// The same 10-cycle pass, the horizon far off (cycle 1000); a value read in the pass that
// changes by itself at a known cycle bounds the skip as an event would, also when the
// pass holds an inner loop whose own visit came between.
TEST_P(ReadsStableRule, ASelfChangingReadBoundsTheSkip) {
  const auto& c = GetParam();
  sim::LoopSkipper skipper;
  ScriptedCore core;
  const std::uint32_t inner = 0x1052C;
  while (!skipper.arrive(inner)) {
  }
  sim::LoopSkipper::Visit visit = first_visit(skipper, core);
  if (c.at_inner_head) {
    sim::LoopSkipper::Visit in = visit;
    in.pc = inner;
    in.instruction = {inner, 0xE2433001, false};
    in.now = 105;
    in.reads_stable = c.reads_stable;
    skipper.visit(in, core);
  } else {
    visit.reads_stable = c.reads_stable;
  }
  visit.now = 110;
  visit.instructions = 44;
  EXPECT_EQ(skipper.visit(visit, core).passes, c.passes);
}

// A head left after a skip (an effect: the firmware went on) and entered again much later,
// with reads in between whose changes are long past: those reads belonged to the stale
// base, so the new stay takes its base at once and skips at its second visit.
TEST(StaleBase, GivesWayAtTheFirstVisitOfANewStay) {
  sim::LoopSkipper skipper;
  ScriptedCore core;
  sim::LoopSkipper::Visit visit = first_visit(skipper, core);
  visit.now = 110;
  visit.instructions = 44;
  ASSERT_EQ(skipper.visit(visit, core).passes, 89u) << "the first stay skips up to its horizon";
  visit.effects = 8;
  visit.now = 2000;
  visit.horizon = 5000;
  visit.instructions = 1000;
  visit.reads_stable = 1005;  // a pin read on the way out and back, its change long past
  EXPECT_EQ(skipper.visit(visit, core).passes, 0u) << "the first visit of the new stay only records";
  visit.now = 2010;
  visit.instructions = 1004;
  visit.reads_stable = ~sim::Cycles{0};
  EXPECT_EQ(skipper.visit(visit, core).passes, 299u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadsStableRule,
                         ::testing::Values(StableCase{"NoSelfChangingRead", ~sim::Cycles{0}, false, 89},
                                           StableCase{"ChangeBeforeTheHorizon", 155, false, 4},
                                           StableCase{"ChangeInsideTheNextPass", 119, false, 0},
                                           StableCase{"ChangeAlreadyPast", 107, false, 0},
                                           StableCase{"ReadHandedOverAtAnInnerHead", 155, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Code run from SRAM, its image in flash and the flash mirror lie 64 KB and 512 KB apart:
// loops at such addresses are watched side by side, each keeping its own slot.
TEST(LoopHeads, CopiesOfCodeAtTheMemoryMapsStridesAreWatchedTogether) {
  for (std::uint32_t a : {0x00010514u, 0x0001054Cu, 0x00010660u, 0x00010900u}) {
    sim::LoopSkipper skipper;
    const std::uint32_t copies[] = {a, a + 0x70000, a - 0x10000};  // SRAM, flash, the flash mirror
    for (std::uint32_t c : copies)
      for (int i = 0; i < 64 && !skipper.arrive(c); ++i) {
      }
    for (std::uint32_t c : copies) EXPECT_TRUE(skipper.arrive(c)) << std::hex << c << " is not watched";
  }
}

// ---- the clock's fast conversions against the 128-bit reference ----

TEST(ClockConversion, FastPathsEqualTheWideArithmetic) {
  std::mt19937_64 rng(12345);
  for (unsigned cd = 0; cd <= 7; ++cd) {
    sim::CoreClock clock(cd);
    // A segment that does not start at zero: a divider change after some cycles.
    sim::CoreClock moved(3);
    moved.advance(123'456'789);
    const Time seg_time = moved.now();
    moved.set_divider(cd);
    std::vector<std::uint64_t> spans = {0, 1, 2088, 2089, 2090, 4178, (std::uint64_t{1} << 40) - 1,
                                        std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 1};
    for (int i = 0; i < 20'000; ++i) spans.push_back(rng() >> (24 + rng() % 40));
    for (std::uint64_t c : spans) {
      ASSERT_EQ(clock.time_at(c), clock.wide_time(c)) << "CD " << cd << ", cycle " << c;
      ASSERT_EQ(moved.time_at(123'456'789 + c), seg_time + moved.wide_time(c)) << "CD " << cd << ", span " << c;
      const Time t = clock.wide_time(c);
      ASSERT_EQ(clock.cycles_at(t + 1), clock.wide_cycles(t + 1)) << "CD " << cd << ", time " << t + 1;
      ASSERT_EQ(clock.cycles_at(t), clock.wide_cycles(t)) << "CD " << cd << ", time " << t;
      ASSERT_EQ(clock.cycles_at(t), c) << "the first cycle at a cycle's own time is that cycle";
      const Time random_time = rng() >> (rng() % 30);
      ASSERT_EQ(clock.cycles_at(random_time), clock.wide_cycles(random_time)) << "CD " << cd << ", time " << random_time;
      ASSERT_EQ(moved.cycles_at(seg_time + c), 123'456'789 + moved.wide_cycles(c)) << "CD " << cd;
    }
  }
}

}  // namespace
}  // namespace fwtest
