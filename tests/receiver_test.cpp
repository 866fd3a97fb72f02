// The receiving node: receptions put on the air by a fixture transmitter, reported on
// its console; and the two-node link end to end.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/board/world.h"
#include "sim/firmware/this_firmware.h"
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;
using Bytes = std::vector<std::uint8_t>;

namespace fw = sim::firmware;

const std::string kStartLines{fw::kReceiverStartLines};
const std::string kFrame{fw::kFrameText};  // the transmitter's payload
const sim::air::Channel kChannel{fw::kChannelFreqCode, fw::kDataRateCode};
constexpr Time kBit = 25'000'000;                  // 40 kbps
const Time kArmed = sim::from_seconds(0.5);        // the receiver waits for IRQ0 by then

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
using fw::received_report;
Bytes with_ff(Bytes b) {
  b.push_back(0xFF);
  return b;
}

// A receiving board on an air where the test is the transmitter.
class Reception : public ::testing::Test {
 protected:
  explicit Reception(unsigned lead = 1, const sim::Image& image = receiver_image())
      : air_(7, 0.0), tx_(air_.attach_transmitter("fixture")) {
    sim::BoardOptions options;
    options.radio.rx_lead_bytes = lead;
    board_ = std::make_unique<sim::Board>("rx", image, &air_, options);
  }
  // Puts preamble, sync word and `payload` on the air from `start`, then `idle_ones` 1s.
  Time send(Time start, const Bytes& payload, int idle_ones = 64) {
    Bytes frame(8, 0x55);
    frame.insert(frame.end(), {0xFA, 0xAA, 0xAE});
    frame.insert(frame.end(), payload.begin(), payload.end());
    Time t = start;
    for (auto byte : frame)
      for (int i = 7; i >= 0; --i, t += kBit) air_.put_bit(tx_, kChannel, t, t + kBit, (byte >> i) & 1);
    for (int i = 0; i < idle_ones; ++i, t += kBit) air_.put_bit(tx_, kChannel, t, t + kBit, true);
    return t;
  }
  std::string report_lines() {
    const std::string all = console_text(*board_);
    EXPECT_EQ(all.substr(0, kStartLines.size()), kStartLines);
    return all.size() > kStartLines.size() ? all.substr(kStartLines.size()) : "";
  }
  std::uint32_t global_u32(std::string_view name) { return board_->read_u32(board_->address_of(name)); }
  // What each SPI transaction of the board meant, in order.
  std::vector<std::string> meanings() {
    std::vector<std::string> out;
    for (const auto& t : board_->transceiver().transactions()) out.push_back(t.meaning);
    return out;
  }

  sim::air::Air air_;
  int tx_;
  std::unique_ptr<sim::Board> board_;
};

TEST_F(Reception, CleanFrameReportsItsTextAndCount) {
  board_->run_until(kArmed);
  EXPECT_EQ(console_text(*board_), kStartLines) << "silent while nothing arrives";
  const Time end = send(kArmed, with_ff(bytes(kFrame)));
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), received_report(kFrame, fw::kFrameCount));
  EXPECT_EQ(global_u32("Receive_bytes"), 0u);
  EXPECT_TRUE(board_->transceiver().missed_bits().empty());
}

struct StreamCase {
  const char* label;
  Bytes payload;       // after the sync word; with lead 1 the handler first stores 0xAE
  std::string printed; // report lines
};

class Streams : public Reception, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, ReportOfAStream) {
  board_->run_until(kArmed);
  const Time end = send(kArmed, GetParam().payload);
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Streams,
    ::testing::Values(
        StreamCase{"two_bytes", {0xFF}, received_report("", "000")},
        StreamCase{"framing_bytes_not_printed", {'Q', 'z', 0xFF}, received_report("Qz", "002")},
        StreamCase{"control_and_high_bytes_unchanged",
                   {'a', 0x00, '\r', 0x80, 0xFE, '\t', 'b', 0xFF},
                   received_report(std::string("a\0\r\x80\xFE\tb", 7), "007")},
        StreamCase{"ff_inside_ends_it", {'a', 'b', 0xFF, 'c', 'd', 0xFF}, received_report("ab", "002")}),
    [](const auto& info) { return info.param.label; });

class ReceptionWithoutLead : public Reception {
 protected:
  ReceptionWithoutLead() : Reception(0) {}
};

TEST_F(ReceptionWithoutLead, FirstByteIsFramingAndALoneFfReportsZero) {
  board_->run_until(kArmed);
  Time end = send(kArmed, {'X', 'h', 'i', 0xFF});
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), received_report("hi", "002"));
}

TEST_F(ReceptionWithoutLead, OneByteReceptionCountsZero) {
  board_->run_until(kArmed);
  const Time end = send(kArmed, {0xFF});
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), received_report("", "000"));
}

// SRAM bytes that belong to no global the firmware owns and to no stack.
std::vector<std::uint32_t> unowned_sram(const sim::Board& b) {
  std::set<std::uint32_t> owned;
  for (const auto& s : b.image().symbols())
    if (!s.function && s.address >= sim::MemoryMap::kSramBase && s.size > 0)
      for (std::uint32_t a = s.address; a < s.address + s.size; ++a) owned.insert(a);
  const std::uint32_t stacks_end = b.address_of("__irq_stack_top");
  std::vector<std::uint32_t> out;
  for (std::uint32_t a = stacks_end; a < kScratch; ++a)
    if (!owned.contains(a)) out.push_back(a);
  return out;
}

TEST_F(Reception, EndlessStreamStopsAtThirtyBytesAndWritesNothingPastTheBuffer) {
  board_->run_until(kArmed);
  const auto watch = unowned_sram(*board_);
  ASSERT_FALSE(watch.empty());
  const auto buff = board_->address_of("buff");
  std::vector<std::uint8_t> before;
  for (auto a : watch) before.push_back(board_->read_memory(a, 1)[0]);

  const Time end = send(kArmed, Bytes(40, 'x'), 0);
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), received_report(std::string(28, 'x'), "028"));
  for (std::size_t i = 0; i < watch.size(); ++i)
    EXPECT_EQ(board_->read_memory(watch[i], 1)[0], before[i]) << "SRAM 0x" << std::hex << watch[i] << " written";
  // Whatever the linker put right after the buffer is not a received byte.
  EXPECT_NE(board_->read_memory(buff + 30, 8), Bytes(8, 'x'));
}

TEST_F(Reception, AFrameDuringTheReportIsNotTakenTheNextOneAfterRearmingIs) {
  board_->run_until(kArmed);
  Time t = send(kArmed, with_ff(bytes("one")));
  t = send(t + sim::from_seconds(0.3), with_ff(bytes("two")));  // inside the long wait after the report
  board_->run_until(t + sim::from_seconds(0.05));
  EXPECT_EQ(report_lines(), received_report("one", "003"));
  // The wait is 10 000 000 iterations; after it the receiver re-arms.
  const Time later = board_->now() + sim::from_seconds(2.0);
  t = send(later, with_ff(bytes("three")));
  board_->run_until(t + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), received_report("one", "003") + received_report("three", "005"));
}

// ---- The first arming ------------------------------------------------------------
// The start commands PHY_RX, prints its line and status report, and only then enables
// IRQ0. A sync word heard in between raises the transceiver's interrupt and starts its
// data clock with nobody reading.

constexpr std::uint32_t kIRQEN = 0xFFFF0008, kIrq0 = 1u << 15;
const std::vector<std::string> kBootTransactions = {
    "CMD_SYNC",   "SPI_MEM_WR BBRAM 0x100..0x13F (64 bytes)", "SPI_MEMR_WR MCR 0x3FA GPIO_CONFIGURE = 0xA2",
    "CMD_CONFIG_DEV", "CMD_PHY_OFF", "status read: PHY_OFF", "CMD_PHY_ON", "status read: PHY_ON"};
std::vector<std::string> boot_then(std::vector<std::string> more) {
  std::vector<std::string> all = kBootTransactions;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// From the start's CMD_PHY_RX taking effect (CS rising) to IRQ0 enabled, measured on a
// board with nothing on the air: the same for every board until a frame arrives.
struct ArmingWindow {
  Time open, close;
};
const ArmingWindow& first_arming_window() {
  static const ArmingWindow window = [] {
    constexpr Time kStep = sim::from_seconds(1e-4);
    sim::Board b("rx", receiver_image());
    ArmingWindow w{0, 0};
    while (b.read_register(kIRQEN) != kIrq0) {
      if (b.now() > kArmed) throw std::runtime_error("the receiver never enabled IRQ0");
      b.run_until(b.now() + kStep);
      if (w.open == 0)
        for (const auto& t : b.transceiver().transactions())
          if (t.meaning == "CMD_PHY_RX") w.open = t.end;
    }
    w.close = b.now() - kStep;  // IRQ0 was still disabled here
    return w;
  }();
  return window;
}

struct StaleCase {
  const char* label;
  double where;               // when the sync word ends, as a fraction of the window
  const char* unmended_count; // the unmended image's report count, where it is noise
};

class FirstArming : public Reception, public ::testing::WithParamInterface<StaleCase> {
 protected:
  explicit FirstArming(const sim::Image& image = receiver_image()) : Reception(1, image) {}
  // A frame whose sync word is complete inside the window, then the next frame once the
  // receiver is long armed; returns the report lines.
  std::string frame_in_window_then_one_after() {
    const ArmingWindow& w = first_arming_window();
    const Time sync_end = w.open + static_cast<Time>(GetParam().where * static_cast<double>(w.close - w.open));
    const Time start = sync_end - 88 * kBit;  // preamble and sync word: 11 bytes
    EXPECT_GE(start, w.open) << "the frame would start before the receiver listens";
    board_->run_until(start);
    const Time end = send(start, with_ff(bytes(kFrame)));
    EXPECT_LT(end, kArmed);
    board_->run_until(kArmed);
    const Time next = send(kArmed, with_ff(bytes(kFrame)));
    board_->run_until(next + sim::from_seconds(0.1));
    return report_lines();
  }
};

TEST_P(FirstArming, ADetectionBeforeTheReceiverIsReadyIsDroppedAndTheNextFrameIsReceived) {
  EXPECT_EQ(frame_in_window_then_one_after(), received_report(kFrame, fw::kFrameCount));
  // The stale reception ended as the handler ends one, then the loop's re-arm: the next
  // frame's reception is the only one taken in.
  EXPECT_EQ(meanings(), boot_then({"CMD_PHY_RX", "status read: PHY_RX", "CMD_PHY_ON", "CMD_PHY_RX", "CMD_PHY_ON"}));
  EXPECT_TRUE(board_->transceiver().missed_bits().empty());
}

class FirstArmingUnmended : public FirstArming {
 protected:
  FirstArmingUnmended() : FirstArming(receiver_unmended_image()) {}
};

// The same air against the image without the check: the fault these cases are about.
TEST_P(FirstArmingUnmended, TakesTheStaleStreamForAReceptionAndLosesTheFrame) {
  const std::string lines = frame_in_window_then_one_after();
  EXPECT_EQ(lines.find(kFrame), std::string::npos) << lines;
  const std::string count = "\n" + std::string(fw::kCountPrefix);
  ASSERT_NE(lines.find(count), std::string::npos) << "a report of the stale stream: " << lines;
  EXPECT_EQ(lines.find(count), lines.rfind(count)) << "one report, the next frame fell in its long wait";
  if (GetParam().unmended_count) {
    EXPECT_EQ(lines.substr(lines.find(count) + count.size()), std::string(GetParam().unmended_count) + "\n");
  }
}

const StaleCase kStaleCases[] = {
    {"just_after_phy_rx", 0.05, "028"},
    {"around_the_status_read", 0.5, "028"},
    {"just_before_irq0_is_enabled", 0.98, nullptr},  // the handler starts in the frame's tail
};
INSTANTIATE_TEST_SUITE_P(Cases, FirstArming, ::testing::ValuesIn(kStaleCases),
                         [](const auto& info) { return info.param.label; });
INSTANTIATE_TEST_SUITE_P(Cases, FirstArmingUnmended, ::testing::ValuesIn(kStaleCases),
                         [](const auto& info) { return info.param.label; });

// With no frame in the window the check changes nothing on the link: the same
// transactions, byte for byte, and the same console as the image without it.
TEST(FirstArmingNormalCase, SameTransactionsAndConsoleAsWithoutTheCheck) {
  struct Seen {
    std::vector<sim::radio::Transaction> transactions;
    std::string console;
  };
  auto run = [](const sim::Image& image) {
    sim::air::Air air(7, 0.0);
    const int tx = air.attach_transmitter("fixture");
    sim::Board b("rx", image, &air);
    b.run_until(kArmed);
    Time t = kArmed;
    for (std::uint8_t byte : with_ff(Bytes{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xFA, 0xAA, 0xAE, 'o', 'k'}))
      for (int i = 7; i >= 0; --i, t += kBit) air.put_bit(tx, kChannel, t, t + kBit, (byte >> i) & 1);
    b.run_until(t + sim::from_seconds(0.1));
    return Seen{b.transceiver().transactions(), console_text(b)};
  };
  const Seen mended = run(receiver_image());
  const Seen unmended = run(receiver_unmended_image());
  EXPECT_EQ(mended.console, kStartLines + received_report("ok", "002"));
  EXPECT_EQ(mended.console, unmended.console);
  std::vector<std::string> meanings;
  for (const auto& t : mended.transactions) meanings.push_back(t.meaning);
  EXPECT_EQ(meanings, boot_then({"CMD_PHY_RX", "status read: PHY_RX", "CMD_PHY_ON"}));
  ASSERT_EQ(mended.transactions.size(), unmended.transactions.size());
  for (std::size_t i = 0; i < mended.transactions.size(); ++i) {
    EXPECT_EQ(mended.transactions[i].in, unmended.transactions[i].in) << i;
    EXPECT_EQ(mended.transactions[i].out, unmended.transactions[i].out) << i;
  }
}

// The handler against a data clock the test plays itself, with the clock already high
// when the interrupt is taken.
TEST(ReceiverHandler, ClockAlreadyHighAtEntryIsSampledAtOnce) {
  sim::Board board("rx", receiver_image());
  board.run_until(kArmed);
  sim::Net& clock = board.net(sim::signal::kTxRxClk);
  sim::Net& data = board.net(sim::signal::kRxData);
  sim::Net& irq = board.net(sim::signal::kIrq0);
  const Bytes stream = {0xC3, 'o', 'k', 0xFF};
  std::vector<int> bits;
  for (auto b : stream)
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  // Bit k is presented before the clock rises and held through the high phase; the
  // first bit with the clock already high as the interrupt rises.
  const Time t0 = board.now() + kBit;
  data.drive(bits[0], t0 - 1);
  clock.drive(true, t0 - 1);
  board.scheduler().at(t0, [&irq](Time at) { irq.drive(true, at); });
  for (std::size_t k = 0; k < bits.size() + 8; ++k) {
    const Time rise = t0 + k * kBit;
    board.scheduler().at(rise + kBit / 2, [&clock](Time at) { clock.drive(false, at); });
    const int next = k + 1 < bits.size() ? bits[k + 1] : 1;
    board.scheduler().at(rise + kBit * 3 / 4, [&data, next](Time at) { data.drive(next, at); });
    board.scheduler().at(rise + kBit, [&clock](Time at) { clock.drive(true, at); });
  }
  // The handler's CMD_PHY_ON ends the request, as the transceiver would on leaving receive.
  board.net(sim::signal::kCs).on_drive([&irq](bool level, bool changed, Time at) {
    if (!level && changed) irq.drive(false, at);
  });
  board.run_until(t0 + sim::from_seconds(0.1));
  EXPECT_EQ(board.read_memory(board.address_of("buff"), 4), stream);
  EXPECT_NE(console_text(board).find(received_report("ok", "002")), std::string::npos) << console_text(board);
}

// Both images, each on its own board, over one air.
class TwoNodeLink : public ::testing::Test {
 protected:
  explicit TwoNodeLink(double ber = 0.0, std::uint64_t seed = 1) : world_(seed, ber) {
    tx_ = &world_.add_board("tx", transmitter_image());
    rx_ = &world_.add_board("rx", receiver_image());
  }
  int reports() {
    const std::string all = console_text(*rx_);
    int n = 0;
    for (auto pos = all.find(fw::kCountPrefix); pos != std::string::npos;
         pos = all.find(fw::kCountPrefix, pos + 1))
      ++n;
    return n;
  }
  sim::World world_;
  sim::Board* tx_;
  sim::Board* rx_;
};

TEST_F(TwoNodeLink, ThreeFramesCrossTheAirIntact) {
  const std::string one = received_report(kFrame, fw::kFrameCount);
  while (reports() < 3 && world_.now() < sim::from_seconds(6.0)) world_.run_until(world_.now() + sim::from_seconds(0.5));
  EXPECT_EQ(console_text(*rx_), kStartLines + one + one + one);
  EXPECT_TRUE(tx_->transceiver().late_bits().empty());
  EXPECT_TRUE(rx_->transceiver().missed_bits().empty());
  EXPECT_TRUE(tx_->transceiver().diagnostics().empty());
  EXPECT_TRUE(rx_->transceiver().diagnostics().empty()) << rx_->transceiver().diagnostics().front().text;
}

class NoisyLink : public TwoNodeLink {
 protected:
  NoisyLink() : TwoNodeLink(2e-3, 99) {}
};

TEST_F(NoisyLink, DamagedReportsButTheReceiverKeepsRunningInsideItsBuffer) {
  world_.run_until(sim::from_seconds(0.5));
  const auto watch = unowned_sram(*rx_);
  std::vector<std::uint8_t> before;
  for (auto a : watch) before.push_back(rx_->read_memory(a, 1)[0]);
  world_.run_until(sim::from_seconds(5.0));  // throws on any fault of either board
  EXPECT_GE(reports(), 2);
  for (std::size_t i = 0; i < watch.size(); ++i) EXPECT_EQ(rx_->read_memory(watch[i], 1)[0], before[i]);
  const std::uint8_t sign = rx_->read_memory(rx_->address_of("Receive_Sign"), 1)[0];
  EXPECT_LE(sign, 1);
}

}  // namespace
}  // namespace fwtest
