/*
 * Advances a simulated board slice by slice and tests a goal between slices. The transmitter side
 * counts frames its decoder picks off the air; the receiver side puts bits on the air itself and
 * follows the firmware through two counters, newlines and receive commands, fed by board
 * callbacks. A receiver run boots to armed, sends a frame, waits for report lines, then waits for
 * re-arming before the next frame.
 */
#include "bench/harness.h"

#include <algorithm>

#include "sim/mcu/interrupts.h"

namespace bench {
namespace {

constexpr std::uint8_t kCmdPhyRx = 0xB2;
constexpr int kIdleOnes = 32;

sim::BoardOptions options_with(std::optional<double> rate_bps) {
  sim::BoardOptions options;
  options.radio.data_rate_override = rate_bps;
  return options;
}

void keep_edges(sim::Board& board, bool on) {
  for (auto& net : board.nets().all()) net.keep_history(on);
}

}  // namespace

// ---- transmitter -------------------------------------------------------------------

TxHarness::TxHarness(const sim::Image& image, std::optional<double> rate_bps, bool edge_history)
    : air_(1, 0.0),
      board_(std::make_unique<sim::Board>("tx", image, &air_, options_with(rate_bps))),
      decoder_(kSyncWord, kSyncBits) {
  keep_edges(*board_, edge_history);
  // Comes after the board is built, because the board's transceiver supplies the transmitter to
  // listen to.
  decoder_.listen(air_, board_->transceiver().air_transmitter());
}

// The count is a total since construction, not a number of further frames. Goals are tested only
// between slices, so a run can end with more frames than asked for or up to a slice past the cap.
bool TxHarness::run_until_frames(std::size_t count, const std::function<bool()>& stop, sim::Time cap) {
  while (decoder_.frames().size() < count) {
    if (stop && stop()) return false;
    if (board_->now() >= cap) return false;
    const sim::Time next = board_->now() + kSlice;
    board_->run_until(next);
    // The decoder has heard every bit as it was put; the air needs none of them back.
    if (next > kSlice) air_.forget_before(next - kSlice);
  }
  return true;
}

// ---- receiver ----------------------------------------------------------------------

RxHarness::RxHarness(const sim::Image& image, std::optional<double> rate_bps, bool edge_history)
    : air_(1, 0.0),
      bench_tx_(air_.attach_transmitter("bench")),
      rate_(rate_bps.value_or(kConfiguredRate)),
      board_(std::make_unique<sim::Board>("rx", image, &air_, options_with(rate_bps))) {
  keep_edges(*board_, edge_history);
  board_->uart().on_byte([this](const sim::mcu::ConsoleByte& b) {
    if (b.byte == '\n') ++lines_;
  });
  board_->transceiver().on_transaction([this](const sim::radio::Transaction& t) {
    // Only a transaction of exactly one byte counts; the same value inside a longer transfer is
    // not taken for the command.
    if (t.in.size() == 1 && t.in[0] == kCmdPhyRx) ++phy_rx_commands_;
  });
}

// The goal is tested before the cap, so one reached in the last slice still returns true.
template <typename Done>
bool RxHarness::run_while(Done done, sim::Time cap) {
  while (!done()) {
    if (board_->now() >= cap) return false;
    board_->run_until(board_->now() + kSlice);
  }
  return true;
}

bool RxHarness::boot_to_armed(sim::Time cap) {
  constexpr std::size_t kStartLines = 6;
  constexpr std::uint32_t kIrqen = sim::mcu::InterruptController::kBase + sim::mcu::InterruptController::kIRQEN;
  constexpr std::uint32_t kIrq0 = 1u << 15;
  return run_while([&] { return lines_ >= kStartLines && (board_->read_register(kIrqen) & kIrq0); }, cap);
}

bool RxHarness::run_until_rearmed(sim::Time cap) {
  const auto& radio = board_->transceiver();
  // The count runs from reset and is not cleared: the first command belongs to start-up, the
  // second to the loop's re-arming.
  return run_while([&] { return phy_rx_commands_ >= 2 && radio.state() == sim::radio::PhyState::Rx && !radio.busy(); },
                   cap);
}

// Queues 232 frame bits and 32 idle ones, 264 in all, which last 6.6 ms at 40 kbps. Simulated time
// does not advance here; the board has to be run afterwards.
sim::Time RxHarness::send_frame(sim::Time start) {
  std::vector<bool> bits;
  for (auto byte : frame_bytes())
    for (int i = 7; i >= 0; --i) bits.push_back((byte >> i) & 1);
  bits.insert(bits.end(), kIdleOnes, true);
  // A bit's end is computed exactly as the next bit's start, so neighbours meet without gap or
  // overlap.
  for (std::size_t k = 0; k < bits.size(); ++k)
    air_.put_bit(bench_tx_, kChannel, bit_start(start, rate_, k), bit_start(start, rate_, k + 1), bits[k]);
  return bit_start(start, rate_, bits.size());
}

bool RxHarness::run_until_lines(std::size_t lines, bool stop_on_miss, sim::Time cap) {
  const auto& channel = board_->diagnostics();
  bool missed = false;
  const bool got = run_while(
      [&] {
        // A missed bit wins even if the wanted lines arrive in the same slice.
        missed = stop_on_miss && channel.count_kind("missed-bit") > 0;
        return missed || lines_ >= lines;
      },
      cap);
  return got && !missed;
}

std::string RxHarness::reports() const {
  const std::string all = console();
  return all.size() > kReceiverStartLines.size() ? all.substr(kReceiverStartLines.size()) : "";
}

}  // namespace bench
