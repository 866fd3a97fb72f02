// Board bring-up, delay, pin readers and console of the real image.
#include <climits>

#include "sim/mcu/gpio.h"
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;

class BoardSupport : public FirmwareBoard {
 protected:
  sim::Cycles delay_cost(std::int32_t n) {
    const auto before = board().cycles();
    call("my_delay", {static_cast<std::uint32_t>(n)});
    return board().cycles() - before;
  }
};

struct MessageCase {
  const char* label;
  std::vector<std::uint8_t> bytes;  // what lies in memory from the message's start
  std::string sent;                 // what reaches the console
};

class MessageLength : public BoardSupport, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageLength, SendsTheBytesBeforeTheFirstEndingByte) {
  bring_up();
  write_string(kScratch, GetParam().bytes);
  call("put_string", {kScratch});
  EXPECT_EQ(console_text(board()), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, MessageLength,
    ::testing::Values(
        MessageCase{"nul_ends", {'H', 'i', '!', 0, 'x', 0}, "Hi!"},
        MessageCase{"empty", {0, 'a', 'b', 0}, ""},
        MessageCase{"leading_cr", {'\r', 'a', 0}, ""},
        MessageCase{"leading_tab", {'\t', 'a', 0}, ""},
        MessageCase{"cr_in_middle", {'a', 'b', '\r', 'c', 0}, "ab"},
        MessageCase{"tab_in_middle", {'a', '\t', 'c', 0}, "a"},
        MessageCase{"unit_separator", {'a', 0x1F, 'c', 0}, "a"},
        MessageCase{"lf_in_middle", {'a', '\n', 'b', '\n', 0}, "a\nb\n"},
        MessageCase{"high_bytes", {0x80, 'z', 0xFF, 0xC3, 0}, "\x80z\xFF\xC3"},
        MessageCase{"space_counts", {' ', 0x20, 0}, "  "}),
    [](const auto& info) { return info.param.label; });

TEST_F(BoardSupport, DelayGrowsLinearlyAndReallyRuns) {
  const auto per_iteration = delay_cost(101) - delay_cost(100);
  // A loop the optimiser kept: at least a decrement, a compare and a branch.
  EXPECT_GE(per_iteration, 3u);
  const auto one = delay_cost(1);
  for (std::int32_t n : {2, 10, 1000, 100000})
    EXPECT_EQ(delay_cost(n), one + (n - 1) * per_iteration) << "n = " << n;
}

TEST_F(BoardSupport, DelayOfZeroOrLessReturnsAtOnce) {
  const auto zero = delay_cost(0);
  EXPECT_LT(zero, delay_cost(1));
  for (std::int32_t n : {-1, -100000, INT_MIN}) EXPECT_EQ(delay_cost(n), zero) << "n = " << n;
}

struct PinCase {
  const char* reader;
  std::string_view net;
};

TEST_F(BoardSupport, PinReadersReturnExactlyZeroOrOne) {
  bring_up();
  const PinCase pins[] = {{"read_MISO", sim::signal::kMiso},
                          {"read_TxRxCLK", sim::signal::kTxRxClk},
                          {"read_RxDATA", sim::signal::kRxData}};
  for (const auto& pin : pins)
    for (bool level : {true, false, true}) {
      board().net(pin.net).drive(level, board().now());
      EXPECT_EQ(call(pin.reader) & 0xFF, level ? 1u : 0u) << pin.reader << " with the pin " << level;
    }
}

// The board assembly wires every pin of the board description: after power-on each net
// stands at its power-on level, and the pin's port reads what its net carries.
TEST_F(BoardSupport, EveryDescribedPinReadsItsNetFromPowerOn) {
  board().reset();
  for (const sim::PinNet& pin : sim::kThisBoard.pins) {
    sim::Net& net = board().net(pin.signal);
    EXPECT_EQ(net.level(), pin.power_on) << pin.signal;
    const std::uint32_t gpxdat = 0xFFFFF420 + 0x10 * pin.port;
    for (bool level : {!pin.power_on, pin.power_on}) {
      net.drive(level, board().now());
      EXPECT_EQ((board().read_register(gpxdat) >> pin.pin) & 1, level ? 1u : 0u) << pin.signal << " at " << level;
    }
  }
}

// IRQ0 reaches the interrupt controller (IRQSIG bit 15) while the net is high and GP0CON
// leaves P0.4 its IRQ0 function; the input follows both the net and the function.
TEST_F(BoardSupport, Irq0ReachesTheControllerOnlyWhileP04CarriesIt) {
  constexpr std::uint32_t kGP0CON = 0xFFFFF400, kIRQSIG = 0xFFFF0004, kIrq0 = 1u << 15;
  board().reset();
  sim::Net& irq0 = board().net(sim::signal::kIrq0);
  struct Step {
    const char* what;
    bool net;
    std::uint32_t gp0con;
    bool signalled;
  };
  const Step steps[] = {
      {"net high, P0.4 function 0", true, 0x00000000, true},
      {"P0.4 given function 1", true, 0x00010000, false},
      {"net falls while P0.4 has function 1", false, 0x00010000, false},
      {"net rises while P0.4 has function 1", true, 0x00010000, false},
      {"P0.4 back to function 0", true, 0x00000000, true},
      {"net falls", false, 0x00000000, false},
  };
  for (const auto& s : steps) {
    board().write_register(kGP0CON, s.gp0con);
    irq0.drive(s.net, board().now());
    EXPECT_EQ((board().read_register(kIRQSIG) & kIrq0) != 0, s.signalled) << s.what;
  }
}

TEST_F(BoardSupport, GpioConfigChangesOnlyTheBitsItNames) {
  using sim::mcu::Gpio;
  constexpr std::uint32_t kGP0CON = Gpio::kBase + Gpio::kGP0CON, kGP1DAT = Gpio::kBase + Gpio::kGP1DAT,
                          kGP4DAT = Gpio::kBase + Gpio::kGP4DAT;
  // Bits 31:16 of the data registers (direction and output) and all of GP0CON.
  for (std::uint32_t pattern : {0x00000000u, 0xFFFFFFFFu, 0x5AA50000u | 0x0000C33Cu}) {
    board().write_register(kGP0CON, pattern);
    board().write_register(kGP1DAT, pattern & 0xFFFF0000u);
    board().write_register(kGP4DAT, pattern & 0xFFFF0000u);
    call("ADF7023_GPIO_config");
    const std::uint32_t p1 = pattern & 0xFFFF0000u;
    // P1.7 out+high, P1.6 out, P1.4 out, P1.5 in; CS high and SCLK low by SET/CLR.
    std::uint32_t gp1 = p1 | 0x80800000u | 0x40000000u | 0x10000000u;
    gp1 &= ~0x20000000u;
    gp1 = (gp1 | 0x00800000u) & ~0x00100000u;
    const std::uint32_t gp4 = ((p1 & ~0x08000000u) | 0x10000000u) & ~0x20000000u;
    EXPECT_EQ(board().read_register(kGP0CON), pattern & ~0x00030000u) << std::hex << pattern;
    EXPECT_EQ(board().read_register(kGP1DAT) & 0xFFFF0000u, gp1) << std::hex << pattern;
    EXPECT_EQ(board().read_register(kGP4DAT) & 0xFFFF0000u, gp4) << std::hex << pattern;
    EXPECT_TRUE(board().net(sim::signal::kCs).level());
    EXPECT_FALSE(board().net(sim::signal::kSclk).level());
  }
}

TEST_F(BoardSupport, BringUpRunsTheCoreUndividedAndTheUartAt9600_8N2) {
  EXPECT_NEAR(board().clock().hz(), 41.78e6 / 8, 1.0);  // reset divider
  call("ADuC7026_Initiate");
  EXPECT_NEAR(board().clock().hz(), 41.78e6, 1.0);
  EXPECT_EQ(board().uart().line().describe(), "9600 8N2");
}

TEST_F(BoardSupport, PutCharPacesCharactersOneFrameApartAndDrivesTheLine) {
  bring_up();
  const Time start = board().now();
  call("put_char", {'A'});
  const Time first_returned = board().now();
  call("put_char", {'B'});
  const Time second_returned = board().now();
  const auto& console = board().uart().console();
  ASSERT_EQ(console.size(), 2u);
  // The first character goes out without a wait in front of it, and put_char returns at
  // once: the UART's shift register took it, COMTX is empty again.
  EXPECT_LT(console[0].at - start, 2 * sim::kPicosPerMicro);
  EXPECT_LT(first_returned - start, 4 * sim::kPicosPerMicro);
  // 'B' waits in COMTX for 'A''s frame; its own starts as that one ends, and put_char
  // returns then.
  const Time frame = board().uart().frame_time(console[0].line);
  EXPECT_NEAR(sim::to_seconds(frame), 11.0 / 9600, 1e-7);
  EXPECT_EQ(console[1].at - console[0].at, frame);
  EXPECT_GE(second_returned, console[1].at);
  EXPECT_LT(second_returned - console[1].at, 2 * sim::kPicosPerMicro);
  EXPECT_EQ(console[0].line.describe(), "9600 8N2");

  // The line itself: start bit, 'A' = 0x41 least significant bit first, two stop bits.
  const sim::Net& line = board().net(sim::signal::kUartTx);
  const Time bit = frame / 11;
  std::vector<int> seen;
  for (int i = 0; i < 11; ++i) seen.push_back(line.level_at(console[0].at + bit / 2 + i * bit));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1}));
}

}  // namespace
}  // namespace fwtest
