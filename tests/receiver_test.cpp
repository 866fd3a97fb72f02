// The receiving node: receptions put on the air by a fixture transmitter, reported on
// its console; and the two-node link end to end.
#include <gtest/gtest.h>

#include <set>

#include "sim/air/channel.h"
#include "sim/board/world.h"
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;
using Bytes = std::vector<std::uint8_t>;

const std::string kStartLines =
    "Come to the Initialization: \n"
    "The stutus: PHY_OFF\n"
    "Come to the ON: \n"
    "The stutus: PHY_ON\n"
    "Come to the RECEIVER: \n"
    "The stutus: PHY_RX\n";
const sim::air::Channel kChannel{0x23313B, 400};  // 915 MHz, 40.0 kbps
constexpr Time kBit = 25'000'000;                  // 40 kbps
const Time kArmed = sim::from_seconds(0.5);        // the receiver waits for IRQ0 by then

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The two console lines of one report.
std::string report(const std::string& data, const char* count) {
  return "The received data:" + data + "\nThe number of receive data: " + count + "\n";
}
Bytes with_ff(Bytes b) {
  b.push_back(0xFF);
  return b;
}

// A receiving board on an air where the test is the transmitter.
class Reception : public ::testing::Test {
 protected:
  explicit Reception(unsigned lead = 1) : air_(7, 0.0), tx_(air_.attach_transmitter("fixture")) {
    sim::BoardOptions options;
    options.radio.rx_lead_bytes = lead;
    board_ = std::make_unique<sim::Board>("rx", receiver_image(), &air_, options);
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

  sim::air::Air air_;
  int tx_;
  std::unique_ptr<sim::Board> board_;
};

TEST_F(Reception, CleanFrameReportsItsTextAndCount) {
  board_->run_until(kArmed);
  EXPECT_EQ(console_text(*board_), kStartLines) << "silent while nothing arrives";
  const Time end = send(kArmed, with_ff(bytes("I am get the data")));
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), report("I am get the data", "017"));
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
        StreamCase{"two_bytes", {0xFF}, report("", "000")},
        StreamCase{"framing_bytes_not_printed", {'Q', 'z', 0xFF}, report("Qz", "002")},
        StreamCase{"control_and_high_bytes_unchanged",
                   {'a', 0x00, '\r', 0x80, 0xFE, '\t', 'b', 0xFF},
                   report(std::string("a\0\r\x80\xFE\tb", 7), "007")},
        StreamCase{"ff_inside_ends_it", {'a', 'b', 0xFF, 'c', 'd', 0xFF}, report("ab", "002")}),
    [](const auto& info) { return info.param.label; });

class ReceptionWithoutLead : public Reception {
 protected:
  ReceptionWithoutLead() : Reception(0) {}
};

TEST_F(ReceptionWithoutLead, FirstByteIsFramingAndALoneFfReportsZero) {
  board_->run_until(kArmed);
  Time end = send(kArmed, {'X', 'h', 'i', 0xFF});
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), report("hi", "002"));
}

TEST_F(ReceptionWithoutLead, OneByteReceptionCountsZero) {
  board_->run_until(kArmed);
  const Time end = send(kArmed, {0xFF});
  board_->run_until(end + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), report("", "000"));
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
  EXPECT_EQ(report_lines(), report(std::string(28, 'x'), "028"));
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
  EXPECT_EQ(report_lines(), report("one", "003"));
  // The wait is 10 000 000 iterations; after it the receiver re-arms.
  const Time later = board_->now() + sim::from_seconds(2.0);
  t = send(later, with_ff(bytes("three")));
  board_->run_until(t + sim::from_seconds(0.1));
  EXPECT_EQ(report_lines(), report("one", "003") + report("three", "005"));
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
  EXPECT_NE(console_text(board).find(report("ok", "002")), std::string::npos) << console_text(board);
}

// Both images, each on its own board, over one air.
class TwoNodeLink : public ::testing::Test {
 protected:
  explicit TwoNodeLink(double ber = 0.0, std::uint64_t seed = 1) : world_(seed, ber) {
    tx_ = &world_.add_board("tx", sim::Role::Transmitter, transmitter_image());
    rx_ = &world_.add_board("rx", sim::Role::Receiver, receiver_image());
  }
  int reports() {
    const std::string all = console_text(*rx_);
    int n = 0;
    for (auto pos = all.find("The number of receive data:"); pos != std::string::npos;
         pos = all.find("The number of receive data:", pos + 1))
      ++n;
    return n;
  }
  sim::World world_;
  sim::Board* tx_;
  sim::Board* rx_;
};

TEST_F(TwoNodeLink, ThreeFramesCrossTheAirIntact) {
  const std::string one = report("I am get the data", "017");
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
