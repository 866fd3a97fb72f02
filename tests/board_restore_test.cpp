// A board put back where it was saved (Board::save, Board::restore) runs on exactly as it
// did from there, and as a board that never stopped does; the campaign's cases on one
// boot restored for each give the results and consoles of boards booted for each alone,
// in any order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/board/board.h"
#include "sim/core/board_description.h"
#include "sim/core/net.h"
#include "sim/firmware/this_firmware.h"
#include "sim/fuzz/campaign.h"
#include "tests/firmware_fixture.h"

namespace {

using sim::Board;
using sim::fuzz::kChannel;
using sim::fuzz::probe_frame;
using sim::Time;
using sim::from_seconds;

bool operator==(const Board::Registers& a, const Board::Registers& b) { return a.r == b.r && a.cpsr == b.cpsr; }

// Everything of a board that a run leaves behind and a person or the oracle could look at.
struct Observed {
  Time now = 0;
  sim::Cycles cycles = 0;
  std::uint64_t instructions = 0;
  Board::Registers registers;
  std::vector<std::uint8_t> sram;
  std::string console;
  std::vector<std::string> transactions;  // time and meaning
  std::vector<std::string> edges;         // every net's history
  std::uint64_t diagnostics = 0;
  std::uint64_t skipper_visits = 0, skipped_passes = 0;
  bool operator==(const Observed&) const = default;
};

Observed observe(Board& b) {
  Observed o;
  o.now = b.now();
  o.cycles = b.cycles();
  o.instructions = b.instructions();
  o.registers = b.registers();
  o.sram = b.read_memory(sim::MemoryMap::kSramBase, sim::MemoryMap::kSramSize);
  o.console = b.uart().text();
  for (const auto& t : b.transceiver().transactions()) o.transactions.push_back(fmt::format("{} {}", t.start, t.meaning));
  for (const auto& n : b.nets().all())
    for (const auto& e : n.edges()) o.edges.push_back(fmt::format("{} {} {}", n.name(), e.at, e.level));
  o.diagnostics = b.diagnostics().count();
  o.skipper_visits = b.fast_forward_stats().visits;
  o.skipped_passes = b.fast_forward_stats().passes;
  return o;
}

void PrintTo(const Observed& o, std::ostream* os) {
  *os << fmt::format("at {} ps, {} cycles, {} instructions, pc 0x{:X}, {} transactions, {} edges, console {:?}", o.now,
                     o.cycles, o.instructions, o.registers.r[15], o.transactions.size(), o.edges.size(), o.console);
}

struct RestoreRow {
  const char* label;
  const sim::Image& (*image)();
  double saved_at, detour_to, end;  // seconds: saved, run on to the detour's end, restored, run to the end
  bool fast_forward;
  // A receiver hears an air of its own: its noise and, when frame_at > 0, a frame sent
  // from then. A transmitter is on none (what it sent is the air's, not the board's).
  bool on_air = false;
  double frame_at = 0;
  // Set: saved in the middle of the board's first SPI transaction whose meaning begins
  // so, instead of at saved_at, or (after_it) 20 us after its end, while the command's
  // change of PHY state (50 us) is under way.
  const char* transaction = nullptr;
  bool after_it = false;
};
void PrintTo(const RestoreRow& r, std::ostream* os) { *os << r.label; }

class BoardRestore : public ::testing::TestWithParam<RestoreRow> {};

// Saved at a moment, run on past it, put back and run again: the run from the restore is
// the run from the save, and both are the run of a board that never stopped there. Put
// back twice, after detours of two lengths, so a restore undoes whatever state it meets.
TEST_P(BoardRestore, RunsOnAsFromTheSaveAndAsABoardThatNeverStopped) {
  const RestoreRow& row = GetParam();
  sim::BoardOptions options;
  options.fast_forward = row.fast_forward;
  // The frame is on each air before the boards run; hearing it leaves the air as it was.
  auto air_with_frame = [&row] {
    auto air = std::make_unique<sim::air::Air>();
    const int sender = air->attach_transmitter("sender");
    if (row.frame_at > 0)
      for (const auto& b : probe_frame(from_seconds(row.frame_at)).bits)
        air->put_bit(sender, {kChannel.frequency_code, b.rate_code}, b.start, b.end, b.value);
    return air;
  };
  Time save_at = from_seconds(row.saved_at);
  if (row.transaction) {
    Board scout("node", row.image(), nullptr, options);
    scout.run_until(from_seconds(row.end));
    const auto& ts = scout.transceiver().transactions();
    const auto t = std::find_if(ts.begin(), ts.end(), [&](const auto& t) { return t.meaning.starts_with(row.transaction); });
    ASSERT_NE(t, ts.end()) << "no " << row.transaction;
    save_at = row.after_it ? t->end + 20 * sim::kPicosPerMicro : t->start + (t->end - t->start) / 2;
  }
  const auto fresh_air = air_with_frame(), air = air_with_frame();
  Board fresh("node", row.image(), row.on_air ? fresh_air.get() : nullptr, options);
  fresh.nets().keep_history(true);
  fresh.run_until(save_at);  // stopped where the other is saved, as it is
  fresh.run_until(from_seconds(row.end));
  const Observed straight = observe(fresh);
  if (row.frame_at > 0) {
    ASSERT_NE(straight.console.find(sim::firmware::kReceivedPrefix), std::string::npos) << straight.console;
  }

  Board board("node", row.image(), row.on_air ? air.get() : nullptr, options);
  board.nets().keep_history(true);
  board.run_until(save_at);
  const Time saved_at = board.now();
  if (row.after_it) {
    ASSERT_TRUE(board.transceiver().busy()) << "saved after the change of state";
  }
  const auto saved = board.save();
  for (double detour : {row.end, row.detour_to}) {
    board.run_until(from_seconds(detour));
    board.restore(*saved);
    ASSERT_EQ(board.now(), saved_at);
  }
  board.run_until(from_seconds(row.end));
  EXPECT_EQ(observe(board), straight);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, BoardRestore,
    ::testing::Values(
        // In the start-up's console lines: a character on the UART's line, its events pending.
        RestoreRow{"transmitter_in_its_start", fwtest::transmitter_image, 0.05, 0.3, 0.6, true},
        // Between and during frames: the data clock computed from time, a frame half sent.
        RestoreRow{"transmitter_sending", fwtest::transmitter_image, 0.9, 1.4, 2.2, true},
        RestoreRow{"transmitter_every_pass_emulated", fwtest::transmitter_image, 0.9, 1.0, 1.15, false},
        // In an SPI transaction of the start, and in the PHY change a command started.
        RestoreRow{"transmitter_in_a_transaction", fwtest::transmitter_image, 0, 0.3, 0.6, true, false, 0, "SPI_MEM_WR"},
        RestoreRow{"transmitter_changing_state", fwtest::transmitter_image, 0, 0.3, 0.6, true, false, 0, "CMD_PHY_ON", true},
        // Hunting in PHY_RX: the receive path's search over the air's noise.
        RestoreRow{"receiver_listening", fwtest::receiver_image, 0.26, 0.4, 0.7, true, true},
        // In the middle of a reception: the deserialiser, the data clock, the handler's bits.
        RestoreRow{"receiver_receiving", fwtest::receiver_image, 0.3015, 0.31, 0.45, true, true, 0.3}),
    [](const auto& info) { return info.param.label; });

struct ComputedPinRow {
  const char* label;
  const sim::Image& (*image)();
  std::string_view net;
  double from;  // seconds: saved at the first millisecond from here at which a model computes the pin
};
void PrintTo(const ComputedPinRow& r, std::ostream* os) { *os << r.label; }

class ComputedPinAfterRestore : public ::testing::TestWithParam<ComputedPinRow> {};

// A pin whose level a model computes from time (the UART's line during a frame, the data
// clock in PHY_TX) is saved while the model computes it and put back after a reset made
// the model let it go: a read of the pin then sees the next change where a board that
// never stopped has it, not the level left standing at the save.
TEST_P(ComputedPinAfterRestore, ReadsAsOnABoardThatNeverStopped) {
  const ComputedPinRow& row = GetParam();
  constexpr Time kStep = 1000 * sim::kPicosPerMicro;  // a millisecond
  const auto computed = [&row](Board& b) { return b.net(row.net).source() != nullptr; };
  Board board("node", row.image(), nullptr);
  Time t = from_seconds(row.from);
  for (board.run_until(t); !computed(board) && t < from_seconds(row.from + 1); board.run_until(t += kStep)) {
  }
  ASSERT_TRUE(computed(board)) << "no model computes " << row.net << " within a second";
  const Time saved_at = board.now();
  const auto saved = board.save();
  board.run_until(t + kStep);
  board.restart();
  ASSERT_FALSE(computed(board)) << row.net << " still computed after a reset";
  board.restore(*saved);

  Board straight("node", row.image(), nullptr);
  straight.net(row.net).keep_history(true);
  straight.run_until(saved_at);
  straight.run_until(saved_at + kStep);
  const auto edges = straight.net(row.net).edges();
  const auto next = std::find_if(edges.begin(), edges.end(), [&](const auto& e) { return e.at > saved_at; });
  ASSERT_NE(next, edges.end()) << "no change of " << row.net << " within a millisecond of the save";
  EXPECT_EQ(board.net(row.net).sample(next->at), next->level) << "read at " << next->at << " ps";
}

INSTANTIATE_TEST_SUITE_P(Pins, ComputedPinAfterRestore,
                         ::testing::Values(ComputedPinRow{"uart_line_in_a_frame", fwtest::transmitter_image,
                                                          sim::signal::kUartTx, 0.05},
                                           ComputedPinRow{"data_clock_in_phy_tx", fwtest::transmitter_image,
                                                          sim::signal::kTxRxClk, 0.9}),
                         [](const auto& info) { return info.param.label; });

using namespace sim::fuzz;

struct CasesRow {
  const char* label;
  const char* image;
  std::uint64_t seed;
  std::vector<std::uint64_t> cases;  // in the order they run on the one boot
  bool finds_faults;
};
void PrintTo(const CasesRow& r, std::ostream* os) { *os << r.label; }

class RestoredCases : public ::testing::TestWithParam<CasesRow> {};

// Every family's cases on one boot restored for each, each family's after others', a
// case again after the rest: each result line and console is the one a board booted for
// that case alone gives. The images that fail show the state a failing case leaves
// behind (a fault, a stuck receiver, stray stores and the write watch's findings) is
// gone for the next.
TEST_P(RestoredCases, GiveTheResultsAndConsolesOfBoardsBootedForEach) {
  const CasesRow& row = GetParam();
  const sim::Image image = sim::Image::load(row.image);
  const Reference ref = measure_reference(image);
  const Oracle oracle = Oracle::standard();
  BootedBench booted(image, ref, oracle);
  std::size_t failed = 0;
  for (std::uint64_t k : row.cases) {
    const Case c = make_case(row.seed, k, ref.landmarks);
    SCOPED_TRACE(fmt::format("case {} ({})", k, family_name(c.family)));
    const CaseOutcome fresh = run_case(image, ref, c, oracle);
    const CaseOutcome restored = booted.run(c);
    EXPECT_EQ(result_line(restored.result), result_line(fresh.result));
    EXPECT_EQ(restored.console, fresh.console);
    failed += !fresh.result.passed();
  }
  EXPECT_EQ(failed > 0, row.finds_faults) << failed << " cases failed";
}

std::vector<std::uint64_t> every_family_twice_backwards() {
  std::vector<std::uint64_t> k;
  for (std::uint64_t i = 2 * kFamilyCount; i-- > 0;) k.push_back(i);
  k.push_back(2 * kFamilyCount - 1);  // the first case again, after all the others
  return k;
}

INSTANTIATE_TEST_SUITE_P(
    Images, RestoredCases,
    ::testing::Values(CasesRow{"shipped_receiver", FIRMWARE_DIR "/receiver.elf", 1, every_family_twice_backwards(), false},
                      CasesRow{"unmended_first_arming", FIRMWARE_DIR "/receiver-unmended.elf", 3,
                               every_family_twice_backwards(), true},
                      CasesRow{"overrunning_handler", FIRMWARE_DIR "/receiver-overrun.elf", 3,
                               every_family_twice_backwards(), true}),
    [](const auto& info) { return info.param.label; });

}  // namespace
