// The transceiver model's SPI side: transactions and their meaning, the ready handshake,
// the status byte, the state machine, memory access and the configuration it applies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/radio/config.h"
#include "tests/transceiver_fixture.h"

namespace radio_test {
namespace {

using radio::PhyState;

// Transactions keep log order, so comparing the whole vector also catches a missing, extra or
// reordered transaction.
std::vector<std::string> meanings(const radio::Transceiver& t) {
  std::vector<std::string> out;
  for (const auto& tr : t.transactions()) out.push_back(tr.meaning);
  return out;
}
// Streamed into failed expectations, so a test that wanted no diagnostics prints the ones it got,
// one per line.
std::string all_diagnostics(const radio::Transceiver& t) {
  std::string out;
  for (const auto& d : t.diagnostics()) out += radio::describe(d) + "\n";
  return out;
}

// The firmware's own sequences must read back as a person expects and raise nothing.
TEST(TransceiverSequence, FirmwareBringUpAndTransmitterStartAreCleanAndReadable) {
  // Default settings power the chip on asleep. The first CS fall in bring_up wakes it, and the
  // ready wait in that transaction covers the wake-up.
  Bench bench;
  Node& node = bench.add("tx");
  SpiMaster spi(bench, node);
  bring_up(bench, spi);
  spi.transaction({0xB5});
  bench.advance(us(200));
  // The returned byte is dropped here because the check is on the logged meaning. This read is the
  // tenth transaction, after eight from bring_up and the CMD_PHY_TX.
  spi.status_read();

  EXPECT_EQ(meanings(*node.radio),
            (std::vector<std::string>{"CMD_SYNC", "SPI_MEM_WR BBRAM 0x100..0x13F (64 bytes)",
                                      "SPI_MEMR_WR MCR 0x3FA GPIO_CONFIGURE = 0xA2", "CMD_CONFIG_DEV", "CMD_PHY_OFF",
                                      "status read: PHY_OFF", "CMD_PHY_ON", "status read: PHY_ON", "CMD_PHY_TX",
                                      "status read: PHY_TX"}));
  EXPECT_TRUE(node.radio->diagnostics().empty()) << all_diagnostics(*node.radio);
  // rfind with position 0 matches only at the start of the string, so the right side is true for
  // everything except status reads. Those clock SCLK right after CS falls, so they must be logged
  // as not having waited.
  for (const auto& t : node.radio->transactions())
    EXPECT_EQ(t.waited_ready, t.meaning.rfind("status read", 0) != 0) << radio::describe(t);
  // The load began at BBRAM offset 0x00, which is address 0x100, so image byte k must sit at 0x100
  // + k.
  for (std::size_t k = 0; k < kImage.size(); ++k) EXPECT_EQ(node.radio->memory(0x100 + k), kImage[k]) << k;
  EXPECT_EQ(node.radio->state(), PhyState::Tx);
}

TEST(TransceiverSequence, ReceiverRearmingCycleIsClean) {
  Bench bench;
  Node& node = bench.add("rx");
  SpiMaster spi(bench, node);
  bring_up(bench, spi);
  spi.transaction({0xB2});
  bench.advance(us(200));
  // The mask keeps the five FW_STATE bits and drops SPI_READY, IRQ_STATUS and CMD_READY: 0xB3 &
  // 0x1F = 0x13, the receive state.
  EXPECT_EQ(spi.status_read() & 0x1F, 0x13);
  // Each round ends with the re-arm and 500 µs of settling, so the chip is back in PHY_RX both for
  // the next round and for the state check after the loop.
  for (int i = 0; i < 3; ++i) {
    spi.transaction({0xB1});  // the handler's CMD_PHY_ON
    bench.advance(us(500));
    spi.transaction({0xB2});  // the loop's re-arm
    bench.advance(us(500));
  }
  EXPECT_TRUE(node.radio->diagnostics().empty()) << all_diagnostics(*node.radio);
  EXPECT_EQ(node.radio->state(), PhyState::Rx);
}

// Each kind of misuse leaves one clear diagnostic, at the moment it happened.
struct MisuseCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // characters that are valid there.
  const char* name;
  // Adjusts the settings before the node is built; nullptr leaves them as the test body set them.
  std::function<void(radio::Settings&)> settings;
  std::function<void(Bench&, SpiMaster&)> act;
  // Matched as a substring, so a case can pin just the part of the text that matters.
  const char* diagnostic;  // expected in one of the diagnostics
  // Compared in full, unlike the diagnostic.
  const char* meaning;     // expected meaning of the last transaction ("" to skip)
};

class RadioMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(RadioMisuse, IsReportedWithItsTime) {
  const MisuseCase& c = GetParam();
  radio::Settings settings;
  // Starting in PHY_OFF keeps the wake-up delay out of the cases. It is set before the case's own
  // hook runs, so a case can still override it.
  settings.power_on_state = PhyState::Off;
  // Calling an empty std::function throws std::bad_function_call, so cases that pass nullptr are
  // skipped here.
  if (c.settings) c.settings(settings);
  Bench bench;
  Node& node = bench.add("n", settings);
  SpiMaster spi(bench, node);
  const Time before = bench.now;
  c.act(bench, spi);
  // The loop has no break, so when several diagnostics match, the last one is kept. The pointer
  // stays usable because nothing drives the radio after this point.
  const radio::Diagnostic* found = nullptr;
  for (const auto& d : node.radio->diagnostics())
    if (d.text.find(c.diagnostic) != std::string::npos) found = &d;
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(found, nullptr) << all_diagnostics(*node.radio);
  // The node reads the PC through the callback its constructor connected, so the report must carry
  // the bench's current value.
  EXPECT_EQ(found->pc, bench.pc);
  // Together with the next line this brackets the report's time stamp between the start and the
  // end of the case's action.
  EXPECT_GE(found->at, before);
  EXPECT_LE(found->at, bench.now);
  if (*c.meaning) {
    ASSERT_FALSE(node.radio->transactions().empty());
    EXPECT_EQ(node.radio->transactions().back().meaning, c.meaning);
  }
}

// ClockingBeforeReady gets its 4.000 µs from transaction(), which pauses 2 µs after CS falls, and
// bits(), which waits a 2 µs half period before raising SCLK. In the memory cases the low three
// bits of the command pick the region and the second byte is the offset: 0x09 with 0x50 gives
// 0x150, 0x1A names region 2 and 0x2D region 5. A write of four bytes from 0x13E stores two, and
// the bytes for 0x140 and 0x141 are dropped.
INSTANTIATE_TEST_SUITE_P(
    Decoder, RadioMisuse,
    ::testing::Values(
        MisuseCase{"ClockingBeforeReady", [](radio::Settings& s) { s.ready_latency = us(20); },
                   [](Bench&, SpiMaster& spi) { spi.transaction({0xA2}, false); },
                   "SCLK clocked before SPI_READY: 4.000 µs after CS fell, ready at 20.000 µs", "CMD_SYNC"},
        MisuseCase{"ClockingAChipThatIsNeverReady", [](radio::Settings& s) { s.ready_latency = std::nullopt; },
                   [](Bench&, SpiMaster& spi) { spi.transaction({0xA2}, false); }, "never signals ready", ""},
        MisuseCase{"CsRisesMidByte", nullptr,
                   [](Bench& bench, SpiMaster& spi) {
                     // Done by hand because transaction() sends whole bytes only. Bytes count from
                     // 0, so the command is byte 0 and the three stray bits belong to byte 1; the
                     // command itself must still decode.
                     spi.cs(false);
                     bench.advance(us(2));
                     spi.poll_ready();
                     spi.exchange(0xB1);
                     spi.bits(0xFF, 3);
                     spi.cs(true);
                     bench.advance(us(10));
                   },
                   "CS rose after 3 bits of byte 1", "CMD_PHY_ON"},
        MisuseCase{"UnknownCommand", nullptr, [](Bench&, SpiMaster& spi) { spi.transaction({0x42}); },
                   "unknown command 0x42", "unknown command 0x42"},
        MisuseCase{"BbramAddressPastItsEnd", nullptr,
                   [](Bench&, SpiMaster& spi) { spi.transaction({0x09, 0x50, 0x01}); },
                   "SPI_MEMR_WR address 0x150 is outside BBRAM (0x100..0x13F)", ""},
        MisuseCase{"RegionTwo", nullptr, [](Bench&, SpiMaster& spi) { spi.transaction({0x1A, 0x00, 0x01}); },
                   "SPI_MEM_WR (0x1A) names region 2, which does not exist", ""},
        MisuseCase{"RegionAboveThree", nullptr,
                   [](Bench&, SpiMaster& spi) { spi.transaction({0x2D, 0x00, 0xFF, 0xFF}); },
                   "SPI_MEMR_RD (0x2D) names region 5", ""},
        MisuseCase{"MemoryWritePastTheRegionEnd", nullptr,
                   [](Bench&, SpiMaster& spi) { spi.transaction({0x19, 0x3E, 1, 2, 3, 4}); },
                   "SPI_MEM_WR runs past the end of BBRAM (0x13F): the byte for 0x140",
                   "SPI_MEM_WR BBRAM 0x13E..0x13F (2 bytes; 2 past the end dropped)"},
        MisuseCase{"TransmitFromOff", nullptr, [](Bench&, SpiMaster& spi) { spi.transaction({0xB5}); },
                   "CMD_PHY_TX ignored: not valid in PHY_OFF", "CMD_PHY_TX (ignored: not valid in PHY_OFF)"},
        MisuseCase{"ReceiveFromOff", nullptr, [](Bench&, SpiMaster& spi) { spi.transaction({0xB2}); },
                   "CMD_PHY_RX ignored: not valid in PHY_OFF", ""},
        MisuseCase{"ConfigureWhileTransmitting", nullptr,
                   [](Bench& bench, SpiMaster& spi) {
                     // CMD_PHY_TX is ignored in PHY_OFF, so the case has to pass through PHY_ON to
                     // reach PHY_TX.
                     spi.transaction({0xB1});
                     bench.advance(us(100));
                     spi.transaction({0xB5});
                     bench.advance(us(100));
                     spi.transaction({0xBB});
                   },
                   "CMD_CONFIG_DEV ignored: not valid in PHY_TX", ""},
        MisuseCase{"CommandIntoABusyChip", nullptr,
                   [](Bench&, SpiMaster& spi) {
                     spi.transaction({0xB1});
                     // Skipping the ready wait puts the first SCLK edge 14 µs after the previous
                     // CS rise: the 10 µs gap, the 2 µs pause and one half period. The default
                     // transition_time must be longer than that for this case to hold.
                     spi.transaction({0xB0}, false);
                   },
                   "SCLK clocked before SPI_READY", "CMD_PHY_OFF (ignored: a transition to PHY_ON is under way)"},
        MisuseCase{"CsFallsWithSclkHigh", nullptr,
                   [](Bench& bench, SpiMaster& spi) {
                     // The action gets only the bench and the SPI master, so it reaches the pins
                     // through the bench's single node.
                     bench.nodes.back().sclk.drive(true, bench.now);
                     bench.advance(us(1));
                     spi.cs(false);
                     bench.advance(us(5));
                     // SCLK returns low before the byte starts. This falling edge must not count
                     // as a bit, or 0xA2 would be misaligned and not read as CMD_SYNC.
                     bench.nodes.back().sclk.drive(false, bench.now);
                     spi.exchange(0xA2);
                     spi.cs(true);
                   },
                   "CS fell with SCLK high", "CMD_SYNC"},
        MisuseCase{"BytesAfterACommand", nullptr, [](Bench&, SpiMaster& spi) { spi.transaction({0xB1, 0xB0}); },
                   "CMD_PHY_ON is followed by more bytes", "CMD_PHY_ON; 1 extra byte ignored"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransceiverReady, MisoRisesAfterTheLatencyAndTheFirmwareWaitIsSeen) {
  radio::Settings settings;
  settings.power_on_state = PhyState::Off;
  settings.ready_latency = us(10);
  Bench bench;
  Node& node = bench.add("n", settings);
  SpiMaster spi(bench, node);
  spi.cs(false);
  const Time fell = bench.now;
  // Time is in picoseconds, so 9.99 µs is 9,990,000 ps, 10 ns short of the latency. The pair of
  // samples pins the rise to within that step.
  bench.run_to(fell + us(9.99));
  EXPECT_FALSE(node.miso.sample(bench.now));
  bench.run_to(fell + us(10));
  EXPECT_TRUE(node.miso.sample(bench.now));
  // The wait was made by run_to and the samples above instead of poll_ready, and the log must
  // count it all the same.
  spi.exchange(0xA2);
  spi.cs(true);
  ASSERT_EQ(node.radio->transactions().size(), 1u);
  EXPECT_TRUE(node.radio->transactions()[0].waited_ready);
  EXPECT_TRUE(node.radio->diagnostics().empty()) << all_diagnostics(*node.radio);
}

TEST(TransceiverReady, WakeAndTransitionsHoldReadyBack) {
  Bench bench;  // powers on asleep
  Node& node = bench.add("n");
  SpiMaster spi(bench, node);
  // Read from the node instead of written as a number, so the bounds below follow the default if
  // it changes.
  const Time settle = node.radio->settings().transition_time;

  spi.cs(false);  // wakes the chip: ready only once it reaches PHY_OFF
  const Time fell = bench.now;
  EXPECT_TRUE(spi.poll_ready());
  EXPECT_GE(bench.now, fell + settle);
  // poll_ready samples every 0.5 µs, so it can notice the rise late by less than one step.
  EXPECT_LT(bench.now, fell + settle + us(0.5));
  spi.cs(true);
  bench.advance(us(10));
  EXPECT_EQ(node.radio->state(), PhyState::Off);

  spi.transaction({0xB1});  // PHY_OFF -> PHY_ON: the next transaction waits for its end
  // The end is the CS rise. bench.now cannot serve here, because transaction() has already moved
  // time on by the 10 µs gap.
  const Time command_end = node.radio->transactions().back().end;
  spi.cs(false);
  EXPECT_TRUE(spi.poll_ready());
  EXPECT_GE(bench.now, command_end + settle);
  EXPECT_LT(bench.now, command_end + settle + us(0.5));
  spi.cs(true);
}

TEST(TransceiverReady, NeverReadyKeepsMisoLow) {
  radio::Settings settings;
  settings.power_on_state = PhyState::Off;
  settings.ready_latency = std::nullopt;
  Bench bench;
  Node& node = bench.add("n", settings);
  SpiMaster spi(bench, node);
  spi.cs(false);
  // With no latency set MISO does not rise, so the poll runs through its whole limit and returns
  // false.
  EXPECT_FALSE(spi.poll_ready(us(1000)));
  // Clocking anyway shifts in eight low levels, so the byte reads 0x00 and no status leaks out.
  EXPECT_EQ(spi.exchange(0xFF), 0x00);
  spi.cs(true);
}

// The status byte: SPI_READY, IRQ_STATUS, CMD_READY and FW_STATE in each state.
TEST(TransceiverStatus, ReportsEachStateAndBusyDuringATransition) {
  Bench bench;
  Node& node = bench.add("n");
  SpiMaster spi(bench, node);
  bring_up(bench, spi);
  struct Step {
    std::uint8_t command;
    std::uint8_t status;
  };
  // bring_up leaves the chip in PHY_ON, and the order makes every command valid where it arrives:
  // ON to OFF, ON, TX, RX and back to ON. Each status is SPI_READY 0x80, CMD_READY 0x20 and the
  // state code, so PHY_TX gives 0x80 + 0x20 + 0x14 = 0xB4.
  for (const Step& s : {Step{0xB0, 0xB1}, Step{0xB1, 0xB2}, Step{0xB5, 0xB4}, Step{0xB2, 0xB3}, Step{0xB1, 0xB2}}) {
    spi.transaction({s.command});
    // transaction() has already spent its 10 µs gap since CS rose, so the transition must outlast
    // that gap for this to hold.
    EXPECT_TRUE(node.radio->busy());
    EXPECT_EQ(node.radio->status_byte(), 0x00) << "busy: not ready, no CMD_READY, FW_STATE busy";
    bench.advance(us(100));
    EXPECT_EQ(spi.status_read(), s.status) << std::hex << int(s.command);
    // Asks the model directly, with no SPI traffic, so the pins and the accessor must agree.
    EXPECT_EQ(node.radio->status_byte(), s.status);
  }
  EXPECT_TRUE(node.radio->diagnostics().empty()) << all_diagnostics(*node.radio);
}

TEST(TransceiverStatus, StatusReadInsideATransitionShowsBusy) {
  Bench bench;
  Node& node = bench.add("n");
  SpiMaster spi(bench, node);
  bring_up(bench, spi);
  spi.transaction({0xB5});
  // A byte now takes 8.5 µs instead of 32.5 µs. After the 10 µs gap, the two bytes end 27 µs after
  // the command's CS rise.
  spi.half = us(0.5);  // both bytes inside the transition
  EXPECT_EQ(spi.status_read(), 0x00);
  EXPECT_EQ(node.radio->transactions().back().meaning, "status read: busy");
}

TEST(TransceiverStatus, ForcedStatusIsPresentedInTurnAndTheLastRepeats) {
  radio::Settings settings;
  settings.power_on_state = PhyState::Off;
  settings.forced_status = {0x91, 0x14, 0x10};
  Bench bench;
  Node& node = bench.add("n", settings);
  SpiMaster spi(bench, node);
  bench.advance(us(10));
  // status_read discards what comes back in its first byte, which uses up 0x91, and returns the
  // second, 0x14. The next read gets 0x10, and the list then stays on that entry.
  EXPECT_EQ(spi.status_read(), 0x14);
  // The meaning is decoded from the byte presented, not from the real state, which is still
  // PHY_OFF.
  EXPECT_EQ(node.radio->transactions().back().meaning, "status read: PHY_TX");
  EXPECT_EQ(spi.status_read(), 0x10);
  EXPECT_EQ(spi.status_read(), 0x10);
  EXPECT_EQ(node.radio->transactions().back().meaning, "status read: busy");
  EXPECT_EQ(node.radio->state(), PhyState::Off) << "forcing the report changes nothing else";
}

TEST(TransceiverMemory, MemrRdReturnsTheStoredByteDuringTheFourthByte) {
  radio::Settings settings;
  settings.power_on_state = PhyState::Off;
  Bench bench;
  Node& node = bench.add("n", settings);
  SpiMaster spi(bench, node);
  spi.transaction({0x0B, 0xFA, 0xA2});
  // Stored directly, so the packet RAM read is tested without relying on an SPI write.
  node.radio->set_memory(0x010, 0x5A);
  // The reply lags the request: command, address, one filler byte that returns the status, then a
  // second filler that returns the data.
  const auto mcr = spi.transaction({0x2B, 0xFA, 0xFF, 0xFF});
  const auto ram = spi.transaction({0x28, 0x10, 0xFF, 0xFF});
  EXPECT_EQ(mcr[3], 0xA2);
  EXPECT_EQ(mcr[2], 0xB1) << "the third byte carries the status";
  EXPECT_EQ(ram[3], 0x5A);
  EXPECT_EQ(node.radio->transactions()[1].meaning, "SPI_MEMR_RD MCR 0x3FA GPIO_CONFIGURE -> 0xA2");
  EXPECT_EQ(node.radio->transactions()[2].meaning, "SPI_MEMR_RD packet RAM 0x010 -> 0x5A");
  // This test sends no CMD_CONFIG_DEV, so the data clock must be enabled after the GPIO_CONFIGURE
  // write alone.
  EXPECT_TRUE(node.radio->data_clock_enabled());
  EXPECT_TRUE(node.radio->diagnostics().empty()) << all_diagnostics(*node.radio);
}

TEST(TransceiverMemory, MemWrLandsAtConsecutiveAddresses) {
  radio::Settings settings;
  settings.power_on_state = PhyState::Off;
  Bench bench;
  Node& node = bench.add("n", settings);
  SpiMaster spi(bench, node);
  spi.transaction({0x18, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55});
  spi.transaction({0x19, 0x00});  // no data: legal, changes nothing
  // The data bytes are multiples of 0x11, from 0x11 at 0x020 to 0x55 at 0x024, so a shifted or
  // swapped byte shows. The two checks that follow guard the neighbours on either side.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(node.radio->memory(0x020 + i), 0x11 * (i + 1));
  EXPECT_EQ(node.radio->memory(0x01F), 0);
  EXPECT_EQ(node.radio->memory(0x025), 0);
  EXPECT_EQ(meanings(*node.radio), (std::vector<std::string>{"SPI_MEM_WR packet RAM 0x020..0x024 (5 bytes)",
                                                             "SPI_MEM_WR BBRAM 0x100 INTERRUPT_MASK_0 (0 bytes)"}));
  EXPECT_TRUE(node.radio->diagnostics().empty()) << all_diagnostics(*node.radio);
  // 0x200 falls in region 2, between BBRAM and the MCR registers, where there is no memory.
  EXPECT_THROW(node.radio->memory(0x200), std::out_of_range);
}

TEST(TransceiverConfig, ConfigDevAppliesTheFirmwareImage) {
  Bench bench;
  Node& node = bench.add("n");
  std::vector<std::pair<radio::Config, Time>> applied;
  // Registered before bring_up, so a configuration applied too early, on waking or on the image
  // write, would show up in the count below.
  node.radio->on_config([&](const radio::Config& c, Time at) { applied.emplace_back(c, at); });
  SpiMaster spi(bench, node);
  bring_up(bench, spi);

  ASSERT_EQ(applied.size(), 1u);
  // Index 3 follows CMD_SYNC, the image load and the GPIO_CONFIGURE write.
  EXPECT_EQ(applied[0].second, node.radio->transactions()[3].end) << "applied when CMD_CONFIG_DEV's CS rose";
  const radio::Config& c = node.radio->config();
  EXPECT_TRUE(c.applied);
  // The low byte comes first: 3B 31 23 at offsets 0x09 to 0x0B read as 0x23313B. The data rate
  // takes 0x90 from 0x0C and the low nibble of 0x0D, giving 0x190 = 400; the deviation takes 0xC8
  // from 0x0E and the high nibble of 0x0D, giving 200.
  EXPECT_EQ(c.channel_freq_code, 0x23313Bu);
  EXPECT_EQ(c.data_rate_code, 400u);
  EXPECT_EQ(c.freq_deviation_code, 200u);
  EXPECT_EQ(c.sync_word, 0xFAAAAEu);
  EXPECT_EQ(c.sync_bits, 24u);
  EXPECT_EQ(c.preamble_bytes, 8u);
  EXPECT_TRUE(c.sync_detect_interrupt());
  EXPECT_EQ(c.mode_control, 0x40);
  EXPECT_EQ(c.packet_length_control, 0xD4);
  // The tests put frames on the air on kChannel, so the configured channel has to equal it.
  EXPECT_EQ(c.channel(), kChannel);
  EXPECT_EQ(c.describe(),
            "915.000 MHz, 40.0 kbps, deviation 20.0 kHz, sync word FA AA AE (24 bits), 8 preamble bytes, "
            "interrupts: sync detect");
}

TEST(TransceiverConfig, TheImageIsReadWhenTheCommandComesNotWhenWritten) {
  Bench bench;
  Node& node = bench.add("n");
  SpiMaster spi(bench, node);
  bring_up(bench, spi);
  spi.transaction({0x09, 0x1D, 0x04});  // PREAMBLE_LEN = 4, not applied yet
  EXPECT_EQ(node.radio->config().preamble_bytes, 8u);
  // Sent from PHY_ON, where bring_up left the chip. The command is accepted there, though PHY_TX
  // refuses it.
  spi.transaction({0xBB});
  EXPECT_EQ(node.radio->config().preamble_bytes, 4u);
}

// Field packing of the decoder, case by case from raw BBRAM bytes.
struct DecodeCase {
  const char* name;
  // Each pair overwrites one byte of a copy of kImage, so a case lists only what differs from the
  // firmware's configuration.
  std::vector<std::pair<std::size_t, std::uint8_t>> changes;  // offsets into the image
  const char* description;
  // When set, it must appear in the one problem reported; a second problem fails the case.
  const char* problem;  // "" for none
};

class RadioConfigDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RadioConfigDecode, Describes) {
  std::array<std::uint8_t, 64> image = kImage;
  for (auto [offset, value] : GetParam().changes) image[offset] = value;
  // Calls the decoder directly, with no bench or SPI traffic, so a failure here points at the
  // field packing.
  const auto decoded = radio::detail::decode_config(image);
  // Checked for problem cases too: the decoder still returns a usable description alongside the
  // problem.
  EXPECT_EQ(decoded.config.describe(), GetParam().description);
  if (*GetParam().problem) {
    ASSERT_EQ(decoded.problems.size(), 1u);
    EXPECT_NE(decoded.problems[0].find(GetParam().problem), std::string::npos) << decoded.problems[0];
  } else {
    EXPECT_TRUE(decoded.problems.empty());
  }
}

// SixteenBitSync keeps the last two sync bytes and TwelveBitSync the low 12 bits of AA AE, 0xAAE;
// its mask 0x13 sets bits 0, 1 and 4. A 31-bit length is cut to the 24 bits stored. ZeroDataRate
// clears 0x0D as well, since that byte holds the rate's upper bits. OutOfBand lowers the top
// frequency byte from 0x23 to 0x10, 19 steps of 26 MHz, so 915 becomes 421 MHz.
INSTANTIATE_TEST_SUITE_P(
    Fields, RadioConfigDecode,
    ::testing::Values(
        // RADIO_CFG_1 0x2B: data rate bits 11:8 = 0xB (0xB90 = 2960 -> 296.0 kbps), deviation bits 11:8 = 2.
        DecodeCase{"RateAndDeviationHighNibbles", {{0x0D, 0x2B}},
                   "915.000 MHz, 296.0 kbps, deviation 71.2 kHz, sync word FA AA AE (24 bits), 8 preamble bytes, "
                   "interrupts: sync detect",
                   ""},
        DecodeCase{"SixteenBitSyncIsTheBytesNextToThePayload", {{0x20, 0x10}},
                   "915.000 MHz, 40.0 kbps, deviation 20.0 kHz, sync word AA AE (16 bits), 8 preamble bytes, "
                   "interrupts: sync detect",
                   ""},
        DecodeCase{"TwelveBitSync", {{0x20, 0x0C}, {0x1D, 0x01}, {0x00, 0x13}, {0x01, 0x80}},
                   "915.000 MHz, 40.0 kbps, deviation 20.0 kHz, sync word 0xAAE (12 bits), 1 preamble byte, "
                   "interrupts: INTERRUPT_MASK_0 bit 0 + sync detect + INTERRUPT_MASK_0 bit 4 + INTERRUPT_MASK_1 bit 7",
                   ""},
        DecodeCase{"SyncLongerThanTheSyncBytes", {{0x20, 0x1F}},
                   "915.000 MHz, 40.0 kbps, deviation 20.0 kHz, sync word FA AA AE (24 bits), 8 preamble bytes, "
                   "interrupts: sync detect",
                   "31-bit sync word"},
        DecodeCase{"ZeroDataRate", {{0x0C, 0x00}, {0x0D, 0x00}, {0x00, 0x00}},
                   "915.000 MHz, 0.0 kbps, deviation 20.0 kHz, sync word FA AA AE (24 bits), 8 preamble bytes, "
                   "interrupts: none",
                   "DATA_RATE is 0"},
        DecodeCase{"OutOfBand", {{0x0B, 0x10}},
                   "421.000 MHz, 40.0 kbps, deviation 20.0 kHz, sync word FA AA AE (24 bits), 8 preamble bytes, "
                   "interrupts: sync detect",
                   "outside the 431-464 and 862-928 MHz bands"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransceiverReport, DescribeGivesOneLine) {
  // Times are picoseconds, so 1'234'000'000 prints as 1.234 ms. The true is waited_ready, which
  // the line does not show.
  const radio::Transaction t{1'234'000'000, 1'301'000'000, {0x0B, 0xFA, 0xA2}, {0xB2, 0xB2, 0xB2}, true,
                             "SPI_MEMR_WR MCR 0x3FA GPIO_CONFIGURE = 0xA2"};
  EXPECT_EQ(radio::describe(t),
            "1.234 ms .. 1.301 ms  in [0B FA A2]  out [B2 B2 B2]  SPI_MEMR_WR MCR 0x3FA GPIO_CONFIGURE = 0xA2");
  // Below a millisecond the unit changes to µs, still with three decimals.
  EXPECT_EQ(radio::format_time(523'400'000), "523.400 µs");
}

TEST(TransceiverReset, PowerOnClearsMemoryLogsAndState) {
  Bench bench;
  Node& node = bench.add("n");
  SpiMaster spi(bench, node);
  bring_up(bench, spi);
  // Entering PHY_TX starts the data clock, so the reset has a running clock to stop.
  spi.transaction({0xB5});
  bench.advance(us(200));
  node.radio->reset(bench.now);
  EXPECT_EQ(node.radio->state(), PhyState::Sleep);
  // The image put 0xFA, the first sync byte, at this address, so reading 0 shows that the memory
  // was cleared.
  EXPECT_EQ(node.radio->memory(0x121), 0);
  EXPECT_FALSE(node.radio->config().applied);
  EXPECT_TRUE(node.radio->transactions().empty());
  EXPECT_FALSE(node.txrxclk.level());
  // Counted after the reset, because the reset may itself drive the clock low and add an edge.
  const auto edges = node.txrxclk.edges().size();
  // At 40 kbps this spans 40 bit periods, so a clock still running would add about 80 edges.
  // advance also settles the transceiver, which brings out edges computed from time.
  bench.advance(us(1000));
  EXPECT_EQ(node.txrxclk.edges().size(), edges) << "the transmit clock stopped at reset";
}

TEST(TransceiverSettings, BadSettingsAreRefusedWithOneLine) {
  Bench bench;
  radio::Settings lead;
  lead.rx_lead_bytes = 9;
  // The transceiver's constructor throws inside emplace_back, which leaves the deque unchanged, so
  // the same bench can serve the second case.
  EXPECT_THROW(bench.add("a", lead), std::invalid_argument);
  // A fresh Settings, so the zero data rate is the only bad value and must cause the throw by
  // itself.
  radio::Settings rate;
  rate.data_rate_override = 0.0;
  EXPECT_THROW(bench.add("b", rate), std::invalid_argument);
}

}  // namespace
}  // namespace radio_test
