#pragma once
// One node under measurement, on an air of its own.
//  - TxHarness: a board running the transmitter image from reset; a frame decoder reads
//    what its transceiver puts on the air.
//  - RxHarness: a board running the receiver image from reset, with the bench as the
//    only transmitter on the air: it puts perfect frames on the configured channel, one
//    bit per period of the data clock's rate.
// Both run in short slices of simulated time, so a run can stop as soon as it has what
// it came for (frames, report lines, a late or missed bit) instead of at a fixed end.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench/common.h"
#include "sim/air/channel.h"
#include "sim/air/frame_decoder.h"
#include "sim/board/board.h"

namespace bench {

// Hang guard for every run: far beyond any role's normal pace, in simulated time.
inline constexpr sim::Time kRunCap = 60 * sim::kPicosPerSecond;

class TxHarness {
 public:
  // `rate_bps` overrides the data clock; `edge_history` keeps the nets' edge histories
  // (a sweep at a high rate would store millions of clock edges it never looks at).
  TxHarness(const sim::Image& image, std::optional<double> rate_bps, bool edge_history);
  TxHarness(const TxHarness&) = delete;
  TxHarness& operator=(const TxHarness&) = delete;

  sim::Board& board() { return *board_; }
  const std::vector<sim::air::Frame>& frames() const { return decoder_.frames(); }
  // Runs until `count` frames are on the air (true), or until `stop` (checked between
  // slices) says so, or `cap` (false).
  bool run_until_frames(std::size_t count, const std::function<bool()>& stop = {}, sim::Time cap = kRunCap);

 private:
  sim::air::Air air_;
  std::unique_ptr<sim::Board> board_;
  sim::air::FrameDecoder decoder_;
};

class RxHarness {
 public:
  RxHarness(const sim::Image& image, std::optional<double> rate_bps, bool edge_history);
  RxHarness(const RxHarness&) = delete;
  RxHarness& operator=(const RxHarness&) = delete;

  sim::Board& board() { return *board_; }
  double rate_bps() const { return rate_; }
  // Boots until the receiver has printed its start lines and enabled IRQ0: from then on
  // a frame on the air is taken in. False (with the console so far) if not within cap.
  bool boot_to_armed(sim::Time cap = kRunCap);
  // After a report: until the loop has re-armed (its CMD_PHY_RX after the long wait) and
  // the transceiver is listening again.
  bool run_until_rearmed(sim::Time cap = kRunCap);
  // Puts one frame on the air from `start` (preamble, sync word, text, terminator, then
  // a few idle 1 bits as the real transmitter leaves the line); returns its end.
  sim::Time send_frame(sim::Time start);
  // Runs until the console holds `lines` lines in all (true), or until the first missed
  // bit when `stop_on_miss`, or `cap` (false).
  bool run_until_lines(std::size_t lines, bool stop_on_miss, sim::Time cap = kRunCap);

  std::size_t lines() const { return lines_; }
  std::string console() const { return board_->uart().text(); }
  // The console after the start lines ("" if it has not got that far).
  std::string reports() const;

 private:
  template <typename Done>
  bool run_while(Done done, sim::Time cap);
  // The counters the board's listeners keep come before the board: they outlive it.
  std::size_t lines_ = 0;
  unsigned phy_rx_commands_ = 0;
  sim::air::Air air_;
  int bench_tx_;
  double rate_;
  std::unique_ptr<sim::Board> board_;
};

// A slice of simulated time between checks of a run's progress.
inline constexpr sim::Time kSlice = 500 * sim::kPicosPerMicro;

}  // namespace bench
