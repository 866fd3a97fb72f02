// The configuration image, Initialization, and the status and register readout of the
// real image.
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;

// The expected 64 bytes, compared both with the array the firmware builds in SRAM and with the
// payload it sends over SPI, so an intended change of configuration must be made here too.
const std::vector<std::uint8_t> kImage = {
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x3B, 0x31, 0x23, 0x90, 0x01, 0xC8, 0xA2,
    0x0F, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x09, 0x37, 0x00, 0x00, 0x40, 0x0C, 0x00, 0x08, 0x00, 0x00,
    0x18, 0xFA, 0xAA, 0xAE, 0x10, 0x10, 0xD4, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// SetUp only brings the board up. Tests that depend on the image or on Initialization call them
// themselves, in that order.
class RadioConfig : public FirmwareBoard {
 protected:
  void SetUp() override { bring_up(); }
  std::vector<std::uint8_t> image_array() { return board().read_memory(board().address_of("ADF7023BBRAM"), 64); }
  const std::vector<sim::radio::Transaction>& log() { return board().transceiver().transactions(); }
  // Runs the firmware's own delay loop and counts its cycles. This advances simulated time, so
  // take any timestamp you need before calling it.
  sim::Cycles delay_cost(std::int32_t n) {
    const auto before = board().cycles();
    call("my_delay", {static_cast<std::uint32_t>(n)});
    return board().cycles() - before;
  }
};

TEST_F(RadioConfig, BuildingTheImageRewritesAllSixtyFourBytes) {
  // No byte of the expected image is 0xEE, so a position the firmware leaves unwritten shows up in
  // the comparison.
  board().write_memory(board().address_of("ADF7023BBRAM"), std::vector<std::uint8_t>(64, 0xEE));
  call("ADF7023BBRAM_TRANSMITTER_config");
  EXPECT_EQ(image_array(), kImage);
  // The second build starts from a finished image, so a step that adds to the old contents instead
  // of replacing them would fail here.
  call("ADF7023BBRAM_TRANSMITTER_config");
  EXPECT_EQ(image_array(), kImage);
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(RadioConfig, InitializationMakesFourFramedTransactions) {
  call("ADF7023BBRAM_TRANSMITTER_config");
  call("Initialization");
  ASSERT_EQ(log().size(), 4u);
  EXPECT_EQ(log()[0].in, (std::vector<std::uint8_t>{0xA2}));
  EXPECT_EQ(log()[1].in, concat({0x19, 0x00}, kImage));
  // The register address 0x3FA is split: its top 3 sits in the low bits of 0x0B and 0xFA follows.
  // The global Address keeps only that low byte.
  EXPECT_EQ(log()[2].in, (std::vector<std::uint8_t>{0x0B, 0xFA, 0xA2}));
  EXPECT_EQ(log()[3].in, (std::vector<std::uint8_t>{0xBB}));
  EXPECT_EQ(global_u8("Address"), 0xFA);
  EXPECT_EQ(global_u8("buf"), 0xA2);
  EXPECT_TRUE(board().transceiver().diagnostics().empty()) << board().transceiver().diagnostics().front().text;
}

// Initialization sends whatever the array holds and does not build it, so the configuration call
// has to come first.
TEST_F(RadioConfig, InitializationWithoutTheImageSendsZeros) {
  call("Initialization");
  ASSERT_EQ(log().size(), 4u);
  EXPECT_EQ(log()[1].in, concat({0x19, 0x00}, std::vector<std::uint8_t>(64, 0)));
}

TEST_F(RadioConfig, TheTransceiverAppliesTheImage) {
  call("ADF7023BBRAM_TRANSMITTER_config");
  call("Initialization");
  call("my_delay", {100000});
  const auto& c = board().transceiver().config();
  ASSERT_TRUE(c.applied);
  EXPECT_NEAR(c.channel().frequency_hz(), 915.000e6, 500.0);
  // The rate code counts in steps of 100 bit/s: 400 is the 40.0 kbps expected in the description
  // below.
  EXPECT_EQ(c.data_rate_code, 400u);
  EXPECT_EQ(c.freq_deviation_code, 200u);
  EXPECT_EQ(c.sync_word, 0xFAAAAEu);
  EXPECT_EQ(c.sync_bits, 24u);
  EXPECT_EQ(c.preamble_bytes, 8u);
  EXPECT_TRUE(c.sync_detect_interrupt());
  EXPECT_TRUE(board().transceiver().data_clock_enabled());
  const std::string words = c.describe();
  for (const char* part : {"915.000 MHz", "40.0 kbps", "FA AA AE", "24 bits", "8 preamble bytes", "sync detect"})
    EXPECT_NE(words.find(part), std::string::npos) << part << " missing in: " << words;
}

struct StatusCase {
  std::uint8_t first, second;
  const char* name;
};

// RadioConfig already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class StatusReport : public RadioConfig, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReport, PrintsTheStateOfTheSecondByte) {
  const auto [first, second, name] = GetParam();
  call("my_sent_cmd", {0xA2});  // wake the transceiver: a sleeping one answers nothing
  call("my_delay", {100000});
  board().transceiver().settings().forced_status = {first, second};
  // Taken after the wake-up command, so that only the status read itself is counted.
  const auto before = log().size();
  call("read_stutus");
  // Saved before delay_cost below runs the delay again and moves the clock on.
  const Time end = board().now();
  EXPECT_EQ(console_text(board()), std::string("The stutus: ") + name + "\n");
  EXPECT_EQ(global_u8("buf"), second & 0x1F);

  ASSERT_EQ(log().size(), before + 1);
  const auto& t = log().back();
  EXPECT_EQ(t.in, (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_FALSE(t.waited_ready);
  const auto& console = board().uart().console();
  EXPECT_GT(console.front().at, t.end) << "console line began before CS rose";

  // The call ends with its 100000-iteration wait, which starts as the line feed passes
  // into the UART's shift register (its frame then still on the line).
  const double cycle = 1e12 / board().clock().hz();
  // Times are in picoseconds, hence 1e12 / hz for one cycle. The margin is 200 cycles.
  EXPECT_NEAR(static_cast<double>(end - console.back().at), delay_cost(100000) * cycle, 200 * cycle);
}

// Only the low five bits of the second byte decide: 0x32 and 0xF2 both mask to 0x12, PHY_ON. A
// first byte of 0x12 beside an unknown second one must still print busy.
INSTANTIATE_TEST_SUITE_P(Table, StatusReport,
                         ::testing::Values(StatusCase{0xFF, 0x12, "PHY_ON"}, StatusCase{0xFF, 0x32, "PHY_ON"},
                                           StatusCase{0xFF, 0xF2, "PHY_ON"}, StatusCase{0xFF, 0x11, "PHY_OFF"},
                                           StatusCase{0xFF, 0x13, "PHY_RX"}, StatusCase{0x11, 0x14, "PHY_TX"},
                                           StatusCase{0xFF, 0x15, "PHY_SLEEP"}, StatusCase{0x12, 0x10, "busy"},
                                           StatusCase{0x12, 0x16, "busy"}, StatusCase{0x12, 0x00, "busy"},
                                           StatusCase{0x12, 0xFF, "busy"}));

struct DataCase {
  std::uint8_t value;
  const char* printed;
};

class RegisterReadout : public RadioConfig, public ::testing::WithParamInterface<DataCase> {};

// The value is placed straight into the transceiver's memory, so no Initialization is needed. For
// 0xA2 the console shows 162, and buf is left holding the characters '1', '6', '2', not numbers.
TEST_P(RegisterReadout, PrintsGpioConfigureInThreeDigits) {
  board().transceiver().set_memory(0x3FA, GetParam().value);
  call("read_data");
  EXPECT_EQ(console_text(board()), std::string("The data: ") + GetParam().printed + "\n");
  EXPECT_EQ(log().back().in, (std::vector<std::uint8_t>{0x2B, 0xFA, 0xFF, 0xFF}));
  EXPECT_EQ(global_u8("Address"), 0xFA);
  const std::string digits = GetParam().printed;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(global_u8("buf", i), digits[i]);
}

// 0x00 and 0x07 check that leading zeros are kept; 0xFF is the largest value a byte can hold.
INSTANTIATE_TEST_SUITE_P(Table, RegisterReadout,
                         ::testing::Values(DataCase{0xA2, "162"}, DataCase{0x00, "000"}, DataCase{0x07, "007"},
                                           DataCase{0xFF, "255"}));

}  // namespace
}  // namespace fwtest
