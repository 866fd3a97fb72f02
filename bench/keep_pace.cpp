#include "bench/keep_pace.h"

#include <fmt/format.h>

#include <algorithm>

#include "bench/harness.h"
#include "sim/core/diagnostics.h"
#include "sim/radio/transceiver.h"

namespace bench {
namespace {

using sim::Time;

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes)
    out += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02X}", c);
  return out;
}

// The firmware's TxDATA writes, grouped into frames (a frame is 232 writes with no long
// pause), to place a late bit: it belongs to the first write at or after it (a write
// made while the clock was high is that write; a bit taken twice is waiting for it).
class WriteLog {
 public:
  explicit WriteLog(double rate_bps) : pause_(static_cast<Time>(20e12 / rate_bps)) {}
  void listen(sim::Net& txdata) {
    txdata.on_drive([this](bool, bool, Time at) { writes_.push_back(at); });
  }
  struct Place {
    std::size_t frame;  // 1-based
    std::size_t bit;    // 0..231
  };
  std::optional<Place> place(Time at) const {
    std::size_t frame = 0;
    for (std::size_t begin = 0; begin < writes_.size();) {
      std::size_t end = begin + 1;
      while (end < writes_.size() && writes_[end] - writes_[end - 1] <= pause_) ++end;
      // The last run may be a frame still being sent.
      const bool is_frame = end - begin == kFrameBits || (end == writes_.size() && end - begin < kFrameBits);
      frame += is_frame;
      if (writes_[end - 1] >= at) {
        if (!is_frame) return std::nullopt;
        const auto first = std::lower_bound(writes_.begin() + begin, writes_.begin() + end, at);
        return Place{frame, static_cast<std::size_t>(first - (writes_.begin() + begin))};
      }
      begin = end;
    }
    return std::nullopt;
  }

 private:
  Time pause_;
  std::vector<Time> writes_;
};

// Late and missed bits as the board's channel reports them (the transceiver's kinds).
constexpr std::string_view kLateBit = "late-bit", kMissedBit = "missed-bit";

const sim::Diagnostic* first_of(const sim::Diagnostics& channel, std::string_view kind) {
  for (const auto& d : channel.kept())
    if (d.kind == kind) return &d;
  return nullptr;
}

std::string describe_late(const sim::Diagnostic& late, const std::optional<WriteLog::Place>& where) {
  const std::string place =
      where ? fmt::format("frame {} {}", where->frame, describe_frame_bit(where->bit)) : "outside a frame";
  return fmt::format("{} at {}: {} (PC 0x{:08X})", place, sim::radio::format_time(late.at), late.text, late.pc);
}

// A frame decoded with every part a receiver relies on: sync word, text, terminator. A
// preamble that lost its first bit still qualifies the sync word.
bool frame_decodes(const sim::air::Frame& f) {
  return f.terminated && f.preamble_bits + 8 >= kPreambleBits && f.sync_word == kSyncWord && f.sync_bits == kSyncBits &&
         std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()) == kText;
}

}  // namespace

TxVerdicts transmitter_trial(const sim::Image& image, double rate_bps) {
  constexpr std::size_t kFrames = 2;
  WriteLog log(rate_bps);  // outlives the board that calls it
  TxHarness tx(image, rate_bps, false);
  log.listen(tx.board().net(sim::signal::kTxData));
  const auto& channel = tx.board().diagnostics();
  const auto late_bits = [&] { return channel.count_kind(kLateBit); };
  // Late bits in the frames' own pace: anything but the first bit of a frame.
  std::optional<std::string> in_frame_late;
  std::size_t checked = 0;
  auto in_frame_failed = [&] {
    for (; !in_frame_late && checked < channel.kept().size(); ++checked) {
      const auto& d = channel.kept()[checked];
      if (d.kind != kLateBit) continue;
      const auto where = log.place(d.at);
      if (!where || where->bit != 0) in_frame_late = describe_late(d, where);
    }
    return in_frame_late.has_value();
  };
  const bool got = tx.run_until_frames(kFrames, in_frame_failed);
  in_frame_failed();  // the last slice's late bits

  TxVerdicts v;
  const std::string late_count = fmt::format("{} late bits", late_bits());
  if (in_frame_late) {
    v.in_frame = {false, fmt::format("{}, first in a frame's pace: {}", late_count, *in_frame_late)};
  } else if (!got) {
    v.in_frame = {false,
                  fmt::format("only {} frames by {}", tx.frames().size(), sim::radio::format_time(tx.board().now()))};
  } else {
    v.in_frame = {true, late_bits() == 0 ? "2 frames intact, no late bit"
                                                    : fmt::format("2 frames, late only at a frame's first bit")};
    for (std::size_t i = 0; i < kFrames; ++i)
      if (!frame_decodes(tx.frames()[i]))
        v.in_frame = {false, fmt::format("frame {}: {}", i + 1, tx.frames()[i].describe())};
  }

  if (const auto* first = first_of(channel, kLateBit)) {
    v.strict = {false, fmt::format("{}, first: {}", late_count, describe_late(*first, log.place(first->at)))};
  } else if (!v.in_frame.pass) {
    v.strict = v.in_frame;
  } else {
    v.strict = {true, "2 frames intact, no late bit"};
    for (std::size_t i = 0; i < kFrames; ++i)
      if (!is_the_frame(tx.frames()[i]))
        v.strict = {false, fmt::format("frame {}: {}", i + 1, tx.frames()[i].describe())};
  }
  return v;
}

Verdict receiver_trial(const sim::Image& image, double rate_bps) {
  RxHarness rx(image, rate_bps, false);
  const auto& channel = rx.board().diagnostics();
  const auto missed_bits = [&] { return channel.count_kind(kMissedBit); };
  auto missed = [&] {
    const auto& first = *first_of(channel, kMissedBit);
    return fmt::format("{} missed bits, first: {}  missed bit: {} (PC 0x{:08X})", missed_bits(),
                       sim::radio::format_time(first.at), first.text, first.pc);
  };
  if (!rx.boot_to_armed()) return {false, "never armed; console: " + printable(rx.console())};

  const std::string one(kCleanReport), two = one + one;
  const auto lines_after_report = rx.lines() + 2;
  rx.send_frame(rx.board().now() + sim::kPicosPerMicro);
  rx.run_until_lines(lines_after_report, true);
  if (missed_bits() > 0) return {false, "first frame: " + missed()};
  if (rx.reports() != one) return {false, "first report: " + printable(rx.reports())};

  if (!rx.run_until_rearmed()) return {false, "never re-armed after the first report"};
  rx.send_frame(rx.board().now() + sim::kPicosPerMicro);
  rx.run_until_lines(lines_after_report + 2, true);
  if (missed_bits() > 0) return {false, "second frame: " + missed()};
  if (rx.reports() != two) return {false, "second report: " + printable(rx.reports().substr(one.size()))};
  return {true, "2 clean reports, no missed bit"};
}

KeepPace find_keep_pace_limit(const std::string& label, const Trial& trial, int low_kbps, int high_kbps) {
  // Steps in a row that end the scans around the bisection's answer.
  constexpr int kSettled = 5;
  constexpr int kBand = 24;
  KeepPace out;
  out.low_kbps = low_kbps;
  out.high_kbps = high_kbps;
  auto passes = [&](int kbps) {
    if (auto it = out.trials.find(kbps); it != out.trials.end()) return it->second.pass;
    const Verdict v = trial(kbps * 1000.0);
    progress(fmt::format("{}: {} kbps {} ({})", label, kbps, v.pass ? "pass" : "FAIL", v.detail));
    out.trials.emplace(kbps, v);
    return v.pass;
  };

  if (!passes(low_kbps)) {
    out.next_detail = out.trials.at(low_kbps).detail;
    return out;
  }
  if (passes(high_kbps)) {
    out.bisection_kbps = out.limit_kbps = out.highest_pass_kbps = high_kbps;
    out.at_ceiling = true;
    out.limit_detail = out.trials.at(high_kbps).detail;
    return out;
  }
  // Invariant: lo passes, hi fails.
  int lo = low_kbps, hi = high_kbps;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (passes(mid) ? lo : hi) = mid;
  }
  out.bisection_kbps = lo;

  // Down from the bisection's pass until the steps have settled into passing, and up
  // from its failure until they have settled into failing; each scan at most kBand
  // steps, so a rate range where passes and failures keep alternating stays affordable
  // (the figures then say so).
  int lowest_fail = hi;
  for (int k = lo, run = 0; k >= std::max(low_kbps, lo - kBand) && run < kSettled; --k) {
    if (passes(k))
      ++run;
    else
      run = 0, lowest_fail = k;
  }
  int highest_pass = lo;
  for (int k = hi, run = 0; k <= std::min(high_kbps, hi + kBand) && run < kSettled; ++k) {
    if (passes(k))
      run = 0, highest_pass = k;
    else
      ++run;
  }
  out.limit_kbps = lowest_fail - 1;
  out.highest_pass_kbps = highest_pass;
  for (const auto& [kbps, v] : out.trials)
    if (v.pass && kbps > *out.limit_kbps) out.passes_above_limit.push_back(kbps);
  out.limit_detail = out.trials.at(*out.limit_kbps).detail;
  out.next_detail = out.trials.at(lowest_fail).detail;
  return out;
}

}  // namespace bench
