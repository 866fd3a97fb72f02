// The transmitting node from reset: its console, its frames on the data-clock pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sim/firmware/this_firmware.h"
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;
namespace sig = sim::signal;

namespace fw = sim::firmware;

const std::string kStartLines{fw::kTransmitterStartLines};
const std::string kFrameLine{fw::kSentLine};

// The start lines with each status line's state replaced by `state`.
std::string with_status(std::string_view lines, std::string_view state) {
  std::string out;
  for (std::size_t at = 0, end; at < lines.size(); at = end) {
    end = lines.find('\n', at) + 1;
    const std::string_view line = lines.substr(at, end - at);
    out += line.starts_with(fw::kStatusPrefix) ? std::string(fw::kStatusPrefix).append(state).append("\n") : std::string(line);
  }
  return out;
}

std::vector<int> bits_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<int> bits;
  for (auto b : bytes)
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  return bits;
}

std::vector<int> expected_frame_bits() {
  std::vector<std::uint8_t> frame(fw::kPreambleBits / 8, 0x55);
  for (int shift = fw::kSyncBits - 8; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(fw::kSyncWord >> shift));
  for (char c : fw::kFrameText) frame.push_back(static_cast<std::uint8_t>(c));
  frame.push_back(0xFF);
  return bits_of(frame);
}

// Times at which the firmware wrote TxDATA (every GP4SET/GP4CLR naming it).
struct DriveRecorder {
  explicit DriveRecorder(sim::Net& net) {
    net.on_drive([this](bool, bool, Time at) { times.push_back(at); });
  }
  std::vector<Time> times;
};

class TransmitterFromReset : public ::testing::Test {
 protected:
  explicit TransmitterFromReset(sim::BoardOptions options = {})
      : board_("tx", transmitter_image(), nullptr, std::move(options)), drives_(board_.net(sig::kTxData)) {
    board_.nets().keep_history(true);  // the tests look back at pin levels
  }
  sim::Board board_;
  DriveRecorder drives_;
};

TEST_F(TransmitterFromReset, ConsoleShowsTheStartLinesThenOneLinePerFrame) {
  board_.run_until(sim::from_seconds(0.9));
  const std::string text = console_text(board_);
  ASSERT_GE(text.size(), kStartLines.size());
  EXPECT_EQ(text.substr(0, kStartLines.size()), kStartLines);
  std::string rest = text.substr(kStartLines.size());
  int frames = 0;
  while (rest.starts_with(kFrameLine)) {
    rest.erase(0, kFrameLine.size());
    ++frames;
  }
  // The run may end in the middle of a line.
  EXPECT_TRUE(kFrameLine.starts_with(rest)) << "unexpected console bytes after the frame lines: " << rest;
  EXPECT_GE(frames, 2);
  // Each "Finished" line follows a complete frame: 232 bits per frame so far at least.
  EXPECT_GE(board_.transceiver().bits_sent(), static_cast<std::uint64_t>(frames) * 232);
  EXPECT_TRUE(board_.transceiver().late_bits().empty());
  EXPECT_TRUE(board_.transceiver().diagnostics().empty()) << board_.transceiver().diagnostics().front().text;
}

TEST_F(TransmitterFromReset, FrameOnTheDataPinIsTheFixed232Bits) {
  board_.run_until(sim::from_seconds(0.7));
  ASSERT_FALSE(drives_.times.empty());
  const auto& clock = board_.net(sig::kTxRxClk);
  const auto& data = board_.net(sig::kTxData);
  // The first write of TxDATA once the data clock runs is the first preamble bit; the
  // clock's rising edge that follows takes it. (Earlier writes are the pin set-up.)
  ASSERT_FALSE(clock.edges().empty());
  const auto first_bit = std::find_if(drives_.times.begin(), drives_.times.end(),
                                      [&](Time t) { return t > clock.edges().front().at; });
  ASSERT_NE(first_bit, drives_.times.end());
  const auto bits = levels_at_rising_edges(clock, data, *first_bit);
  const auto expected = expected_frame_bits();
  ASSERT_GE(bits.size(), expected.size() + 100);
  EXPECT_EQ(std::vector<int>(bits.begin(), bits.begin() + expected.size()), expected);

  // Between frames the line stays high until the next frame's first preamble bit, a 0.
  std::size_t next = expected.size();
  while (next < bits.size() && bits[next] == 1) ++next;
  EXPECT_GT(next, expected.size() + 100) << "the pause between frames is long";
  // The next frame, where the run got that far, starts with the preamble again.
  ASSERT_LT(next + 64, bits.size()) << "the run should reach the second frame";
  for (std::size_t i = next; i < next + 64; ++i) EXPECT_EQ(bits[i], expected[i - next]) << i;
  EXPECT_TRUE(board_.transceiver().late_bits().empty());
}

TEST_F(TransmitterFromReset, TxDataChangesOnlyWhileTheClockIsLow) {
  board_.run_until(sim::from_seconds(0.7));
  const auto& clock = board_.net(sig::kTxRxClk);
  ASSERT_GE(drives_.times.size(), 232u);
  for (Time t : drives_.times) {
    ASSERT_FALSE(clock.level_at(t)) << "TxDATA written while TxRxCLK high at " << sim::to_seconds(t);
  }
}

class TransmitterWithBusyTransceiver : public TransmitterFromReset {
 protected:
  static sim::BoardOptions busy() {
    sim::BoardOptions o;
    o.radio.forced_status = {0x00};
    return o;
  }
  TransmitterWithBusyTransceiver() : TransmitterFromReset(busy()) {}
};

TEST_F(TransmitterWithBusyTransceiver, StatusLinesShowBusyAndTheFramesStillGo) {
  board_.run_until(sim::from_seconds(0.7));
  const std::string expected_start = with_status(kStartLines, "busy") + kFrameLine;
  EXPECT_EQ(console_text(board_).substr(0, expected_start.size()), expected_start);
}

// sent_char against a data clock the test plays on the pin itself.
class SentChar : public FirmwareBoard {
 protected:
  void SetUp() override { bring_up(); }
  // Square wave on TxRxCLK starting at `level` now, toggling every half period.
  void play_clock(bool level, Time half_period, int edges) {
    sim::Net& clock = board().net(sig::kTxRxClk);
    const Time start = board().now();
    clock.drive(level, start);
    for (int i = 1; i <= edges; ++i) {
      const bool next = (i % 2 == 1) ? !level : level;
      board().scheduler().at(start + i * half_period, [&clock, next](Time at) { clock.drive(next, at); });
    }
  }
  Time cycles_time(sim::Cycles c) { return static_cast<Time>(c * 1e12 / board().clock().hz()); }
};

TEST_F(SentChar, WithTheClockLowTheFirstBitGoesAfterOneDelayIteration) {
  DriveRecorder drives(board().net(sig::kTxData));
  const Time half = 12'500'000;  // 40 kHz
  const Time start = board().now();
  play_clock(false, half, 40);
  call("sent_char", {0x80});
  ASSERT_EQ(drives.times.size(), 8u);
  EXPECT_LT(drives.times.front() - start, half) << "waited for an edge";
  EXPECT_GT(drives.times.front() - start, cycles_time(3));
  const auto bits = levels_at_rising_edges(board().net(sig::kTxRxClk), board().net(sig::kTxData), start);
  ASSERT_GE(bits.size(), 8u);
  EXPECT_EQ(std::vector<int>(bits.begin(), bits.begin() + 8), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SentChar, WithTheClockHighTheFirstBitWaitsUntilTheClockIsSeenLow) {
  DriveRecorder drives(board().net(sig::kTxData));
  const Time half = 12'500'000;
  const Time start = board().now();
  play_clock(true, half, 40);
  call("sent_char", {0x01});
  ASSERT_EQ(drives.times.size(), 8u);
  EXPECT_GT(drives.times.front(), start + half) << "drove a bit while the clock was still high";
  EXPECT_LT(drives.times.front(), start + 2 * half);
  const auto bits = levels_at_rising_edges(board().net(sig::kTxRxClk), board().net(sig::kTxData), drives.times.front());
  ASSERT_GE(bits.size(), 8u);
  EXPECT_EQ(std::vector<int>(bits.begin(), bits.begin() + 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace fwtest
