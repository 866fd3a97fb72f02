// The bit-banged SPI link of the real image, seen on the wires and through the
// transceiver's decoder.
#include "sim/mcu/gpio.h"
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;
namespace sig = sim::signal;

// Runs firmware routines by name on a simulated board and checks what each call did, either from
// the recorded edges of the CS, SCLK and MOSI nets or from the transceiver's transaction log. Each
// test starts from a board already brought up, so it notes the time or log size before its call
// and judges only what follows. Times are in picoseconds; firmware delays are measured by running
// the delay routine, not assumed.
constexpr std::uint32_t kBBRAM = 1, kMCR = 3;
using sim::mcu::Gpio;
constexpr std::uint32_t kGP1SET = Gpio::kBase + Gpio::kGP1DAT + Gpio::kSetOffset;
// One bit selects CS in both registers: written to the clear register it pulls CS low, to the set
// register it releases it, leaving the other pins alone.
constexpr std::uint32_t kGP1CLR = Gpio::kBase + Gpio::kGP1DAT + Gpio::kClrOffset, kCsBit = 0x800000;

class SpiLink : public FirmwareBoard {
 protected:
  void SetUp() override { bring_up(); }
  const sim::Net& net(std::string_view name) { return board().net(name); }
  const std::vector<sim::radio::Transaction>& log() { return board().transceiver().transactions(); }
  // Runs the routine for real, so simulated time moves on: call it only after the times under test
  // have been captured. The result covers the whole call, not just the loop.
  sim::Cycles delay_cost(std::int32_t n) {
    const auto before = board().cycles();
    call("my_delay", {static_cast<std::uint32_t>(n)});
    return board().cycles() - before;
  }
  Time cycles_to_time(sim::Cycles c) { return static_cast<Time>(c * 1e12 / board().clock().hz()); }
};

TEST_F(SpiLink, ExchangeDrivesMosiMsbFirstAndShiftsMisoIn) {
  // With CS high the transceiver leaves MISO alone: play it high at the first rising edge only.
  int rising = 0;
  sim::Net& sclk = board().net(sig::kSclk);
  sim::Net& miso = board().net(sig::kMiso);
  // Only the first rise drives a one. That bit is then shifted up seven places by the zeros after
  // it, giving 0x80; an LSB-first receiver would return 0x01.
  sclk.on_drive([&](bool level, bool changed, Time at) {
    if (level && changed) miso.drive(rising++ == 0, at);
  });
  const Time from = board().now();
  EXPECT_EQ(call("CommunicateToADF7023", {0xA5}) & 0xFF, 0x80u);
  EXPECT_EQ(levels_at_rising_edges(sclk, net(sig::kMosi), from), (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1}));
}

TEST_F(SpiLink, MosiKeepsTheLastBitSentUntilTheNextExchange) {
  // The last bit out is bit 0: 1 for 0xFF, 0 for 0xFE, 1 for 0xA5. Alternating them means a level
  // left over from the previous pass cannot satisfy the check.
  for (auto [byte, last] : {std::pair{0xFFu, true}, {0xFEu, false}, {0xA5u, true}}) {
    call("CommunicateToADF7023", {byte});
    call("my_delay", {1000});
    EXPECT_EQ(net(sig::kMosi).level(), last) << "after 0x" << std::hex << byte;
  }
}

TEST_F(SpiLink, Mode0MosiSettlesBeforeEachRisingEdgeAndSclkIdlesLow) {
  const Time from = board().now();
  call("my_sent_cmd", {0xB0});
  const Time setup = cycles_to_time(delay_cost(10));
  const auto& sclk = net(sig::kSclk);
  const auto& mosi = net(sig::kMosi);
  int rises = 0;
  for (const auto& e : sclk.edges()) {
    if (e.at < from || !e.level) continue;
    ++rises;
    // The last MOSI change before this edge is at least the 10-iteration set-up earlier.
    for (const auto& m : mosi.edges()) {
      // Half the measured delay is the bound, which leaves room for the call overhead included in
      // that measurement.
      if (m.at < e.at && m.at >= from) {
        EXPECT_GE(e.at - m.at, setup / 2) << "edge " << rises;
      }
    }
  }
  EXPECT_EQ(rises, 8);
  EXPECT_FALSE(sclk.level());
  // MOSI never changes while SCLK is high.
  for (const auto& m : mosi.edges()) {
    if (m.at >= from) {
      EXPECT_FALSE(sclk.level_at(m.at));
    }
  }
}

TEST_F(SpiLink, FramedTransactionSendsNothingUntilReady) {
  const Time latency = 300 * sim::kPicosPerMicro;
  board().transceiver().settings().ready_latency = latency;
  const Time from = board().now();
  call("my_sent_cmd", {0xB0});
  ASSERT_FALSE(log().empty());
  const auto& t = log().back();
  EXPECT_EQ(t.in, (std::vector<std::uint8_t>{0xB0}));
  EXPECT_TRUE(t.waited_ready);
  // Falling edges count too, so any clock movement during the 300 µs wait fails the test.
  for (const auto& e : net(sig::kSclk).edges()) {
    if (e.at >= from) {
      EXPECT_GE(e.at, t.start + latency) << "SCLK moved before ready";
    }
  }
}

TEST_F(SpiLink, WithReadyAtOnceTheTransactionWaitsOnlyItsTenIterations) {
  board().transceiver().settings().ready_latency = 0;
  call("my_sent_cmd", {0xB1});  // wake the transceiver so it is ready at once
  call("my_delay", {100000});
  const Time from = board().now();
  call("my_sent_cmd", {0xB0});
  const Time cs_fall = log().back().start;
  Time first_rise = 0;
  for (const auto& e : net(sig::kSclk).edges())
    if (e.at > from && e.level) {
      first_rise = e.at;
      break;
    }
  // 10 iterations after CS falls, one poll, then the first bit's 10-iteration set-up.
  const Time two_delays = 2 * cycles_to_time(delay_cost(10));
  EXPECT_GE(first_rise - cs_fall, two_delays);
  // The 150 cycles allow for the poll and the instructions around the two delays.
  EXPECT_LT(first_rise - cs_fall, two_delays + cycles_to_time(150));
}

TEST_F(SpiLink, NeverReadyHoldsTheTransactionForEver) {
  board().transceiver().settings().ready_latency = std::nullopt;
  // The firmware's wait has no timeout, so the cycle budget is what ends the call. CS is still low
  // afterwards because the routine never got to release it.
  EXPECT_THROW(call("my_sent_cmd", {0xB0}, 2'000'000), sim::BudgetExceeded);
  EXPECT_FALSE(net(sig::kCs).level());
}

TEST_F(SpiLink, BlockWritesAreOneCsPeriod) {
  std::vector<std::uint8_t> image(64);
  for (int i = 0; i < 64; ++i) image[i] = static_cast<std::uint8_t>(0x40 + i);
  write_string(kScratch, image);
  const auto before = log().size();
  // A count of zero still sends the two header bytes, 0x19 and the address, and no data.
  call("ADF7023_mySPI_MEM_WR", {kBBRAM, 0, kScratch, 0});
  call("ADF7023_mySPI_MEM_WR", {kBBRAM, 0, kScratch, 64});
  ASSERT_EQ(log().size(), before + 2);
  EXPECT_EQ(log()[before].in, (std::vector<std::uint8_t>{0x19, 0x00}));
  std::vector<std::uint8_t> expected{0x19, 0x00};
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(log()[before + 1].in, expected);
  // Bank 1 with offset 0 lands at 0x100, as bank 3 with 0xFA lands at 0x3FA in the register tests.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(board().transceiver().memory(0x100 + i), image[i]) << i;
}

TEST_F(SpiLink, RegisterReadKeepsTheFourthByteAndDropsTheThird) {
  board().transceiver().set_memory(0x3FA, 0x5C);
  const auto result = call("ADF7023_mySPI_MEMR_RD", {kMCR, 0xFA}) & 0xFF;
  const auto& t = log().back();
  EXPECT_EQ(t.in, (std::vector<std::uint8_t>{0x2B, 0xFA, 0xFF, 0xFF}));
  ASSERT_EQ(t.out.size(), 4u);
  EXPECT_EQ(t.out[3], 0x5C);
  // The third byte must differ from the stored value, or the result could not show which of the
  // two was returned.
  EXPECT_NE(t.out[2], 0x5C);
  EXPECT_EQ(result, 0x5Cu);
}

TEST_F(SpiLink, SingleWriteSendsCommandAddressAndOneByte) {
  // 0x99 is a decoy: it would appear in the log if more than one byte were sent.
  write_string(kScratch, {0xA2, 0x99});
  call("ADF7023_mySPI_MEMR_WR", {kMCR, 0xFA, kScratch});
  EXPECT_EQ(log().back().in, (std::vector<std::uint8_t>{0x0B, 0xFA, 0xA2}));
  EXPECT_EQ(board().transceiver().memory(0x3FA), 0xA2);
}

TEST_F(SpiLink, TwoUnframedExchangesInOneCsPeriodAreOneTransactionWithoutReadyWait) {
  call("my_sent_cmd", {0xB1});
  call("my_delay", {100000});
  const auto before = log().size();
  // The test frames the exchange itself; had the routine toggled CS, the log would grow by more
  // than one entry.
  board().write_register(kGP1CLR, kCsBit);
  call("my_sent_cmd_CS", {0xFF});
  call("my_sent_cmd_CS", {0xFF});
  board().write_register(kGP1SET, kCsBit);
  ASSERT_EQ(log().size(), before + 1);
  EXPECT_EQ(log().back().in, (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_FALSE(log().back().waited_ready);
}

}  // namespace
}  // namespace fwtest
