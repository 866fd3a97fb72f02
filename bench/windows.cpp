#include "bench/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "bench/harness.h"

namespace bench {
namespace {

using sim::Time;
namespace sig = sim::signal;

struct Read {
  Time at;
  bool level;
};

std::vector<Time> rising_edges(const sim::Net& net) {
  std::vector<Time> out;
  for (const auto& e : net.edges())
    if (e.level) out.push_back(e.at);
  return out;
}

// Keeps the smallest slack and where it was.
void consider(Worst& worst, bool& seen, double slack, double used, std::size_t bit, std::string where) {
  if (seen && slack >= worst.slack_cycles) return;
  worst = {slack, used, bit, std::move(where)};
  seen = true;
}

// Runs of writes with no long pause: one frame each.
std::vector<std::vector<Time>> frames_of(const std::vector<Time>& writes, Time pause) {
  std::vector<std::vector<Time>> runs;
  for (Time w : writes) {
    if (runs.empty() || w - runs.back().back() > pause) runs.emplace_back();
    runs.back().push_back(w);
  }
  std::erase_if(runs, [](const auto& r) { return r.size() != kFrameBits; });
  return runs;
}

}  // namespace

TxWindows measure_transmitter_windows(const sim::Image& image, std::size_t frames) {
  // Declared before the board, whose nets call into them: they outlive it.
  std::vector<Read> reads;
  std::vector<Time> writes;
  TxHarness tx(image, std::nullopt, true);
  sim::Net& clock = tx.board().net(sig::kTxRxClk);
  clock.on_read([&](Time at) { reads.push_back({at, clock.level()}); });
  tx.board().net(sig::kTxData).on_drive([&](bool, bool, Time at) { writes.push_back(at); });
  if (!tx.run_until_frames(frames))
    throw std::runtime_error(fmt::format("transmitter at 40 kbps: only {} frames", tx.frames().size()));

  const double period_ps = static_cast<double>(sim::kPicosPerSecond) / kConfiguredRate;
  TxWindows out;
  out.period_cycles = cycles_in(static_cast<Time>(period_ps));
  out.late_bits = tx.board().diagnostics().count_kind("late-bit");
  out.stack = tx.board().stack_use();
  const auto rises = rising_edges(clock);
  // The first rising edge at or after a write takes its bit (one at the same instant sees
  // the old level: the edge was already there when the write landed).
  auto rise_after = [&](Time w) {
    auto it = std::lower_bound(rises.begin(), rises.end(), w);
    if (it == rises.end()) throw std::runtime_error("a TxDATA write with no rising edge after it");
    return *it;
  };
  bool seen_a = false, seen_rise = false, seen_b = false;
  const auto runs = frames_of(writes, static_cast<Time>(20 * period_ps));
  for (const auto& w : runs) {
    for (std::size_t k = 0; k < w.size(); ++k) {
      auto r = std::upper_bound(reads.begin(), reads.end(), w[k], [](Time t, const Read& x) { return t < x.at; });
      if (r == reads.begin() || std::prev(r)->level)
        throw std::runtime_error(
            fmt::format("TxDATA written at {} without a read that saw TxRxCLK low", sim::radio::format_time(w[k])));
      const double a = cycles_in(w[k] - std::prev(r)->at);
      consider(out.a, seen_a, out.period_cycles / 2 - a, a, k, describe_frame_bit(k));
      const double to_rise = cycles_in(rise_after(w[k]) - w[k]);
      consider(out.a_to_rise, seen_rise, to_rise, to_rise, k, describe_frame_bit(k));
      if (k == 0) continue;
      const double b = cycles_in(w[k] - rise_after(w[k - 1]));
      consider(out.b, seen_b, out.period_cycles - b, b, k, describe_window_before(k));
    }
  }
  out.frames = runs.size();
  if (out.frames == 0) throw std::runtime_error("no complete 232-bit run of TxDATA writes");
  return out;
}

RxWindows measure_receiver_windows(const sim::Image& image) {
  std::vector<Time> reads;  // every read of GP4DAT once armed (outlives the board)
  RxHarness rx(image, std::nullopt, false);
  if (!rx.boot_to_armed()) throw std::runtime_error("receiver never armed: " + rx.console());
  sim::Board& board = rx.board();
  // The window measured is one reception: the pins' history starts once the receiver is armed.
  board.nets().keep_history(true);
  board.net(sig::kTxRxClk).on_read([&](Time at) { reads.push_back(at); });

  rx.send_frame(board.now() + sim::kPicosPerMicro);
  // Sync detection needs the preamble and the sync word on the air: 88 bits, 2.2 ms.
  board.run_to("IRQ_Handler", 10'000'000);
  const Time entry = board.now();
  const auto& irq_edges = board.net(sig::kIrq0).edges();
  auto irq_rise = std::find_if(irq_edges.rbegin(), irq_edges.rend(), [](const auto& e) { return e.level; });
  if (irq_rise == irq_edges.rend()) throw std::runtime_error("IRQ_Handler entered with no IRQ0 edge");
  const Time raised = irq_rise->at;
  rx.run_until_lines(rx.lines() + 2, false);

  RxWindows out;
  const double period_ps = static_cast<double>(sim::kPicosPerSecond) / kConfiguredRate;
  out.period_cycles = cycles_in(static_cast<Time>(period_ps));
  out.report = rx.reports();
  out.missed_bits = board.diagnostics().count_kind("missed-bit");
  out.stack = board.stack_use();
  out.core_entry_cycles = cycles_in(entry - raised);
  const auto first_read = std::lower_bound(reads.begin(), reads.end(), entry);
  if (first_read == reads.end()) throw std::runtime_error("IRQ_Handler never read port 4");
  out.prologue_cycles = cycles_in(*first_read - entry);

  // High phases of the reception, from the first rise after IRQ0 rose to the last phase
  // the handler read in (after its final byte it reads no more of port 4).
  const auto& edges = board.net(sig::kTxRxClk).edges();
  auto read_in = [&](Time from, Time to) {
    auto it = std::lower_bound(reads.begin(), reads.end(), from);
    return (it != reads.end() && *it < to) ? it : reads.end();
  };
  bool seen_any = false, seen_in = false, seen_start = false, seen_data = false, seen_low = false;
  std::size_t k = 0;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    if (!edges[i].level || edges[i].at < raised || edges[i + 1].level) continue;
    const Time rise = edges[i].at, fall = edges[i + 1].at;
    const auto first = read_in(rise, fall);
    if (first == reads.end()) break;
    out.high_cycles = cycles_in(fall - rise);
    const double slack = cycles_in(fall - *first), used = cycles_in(*first - rise);
    const std::string where = fmt::format("bit {} of received byte {}", 7 - k % 8, k / 8 + 1);
    consider(out.any, seen_any, slack, used, k, where);
    if (k % 8 != 0)
      consider(out.in_byte, seen_in, slack, used, k, where);
    else if (k > 0)
      consider(out.byte_start, seen_start, slack, used, k, where);
    ++k;
    // The read after the one that saw the clock high is the RxDATA sample.
    const auto sample = std::next(first);
    if (sample == reads.end()) continue;
    consider(out.data_sample, seen_data, cycles_in(fall) - cycles_in(*sample), cycles_in(*sample - rise), k - 1, where);
    // The wait for the low level ends at its first read after the fall; it must come
    // before the next rise, or the next high phase passes for this bit's.
    const auto low_seen = std::lower_bound(std::next(sample), reads.end(), fall);
    if (low_seen == reads.end() || i + 2 >= edges.size()) continue;
    const Time next_rise = edges[i + 2].at;
    consider(out.low_phase, seen_low, cycles_in(next_rise) - cycles_in(*low_seen), cycles_in(*low_seen - fall), k - 1,
             where);
    if (*low_seen >= next_rise) ++out.low_phases_unseen;
    // The next read is the first poll for the next bit, after the per-byte work when this
    // was the eighth bit.
    if (std::next(low_seen) != reads.end()) {
      const double turn = cycles_in(*std::next(low_seen) - *low_seen);
      double& longest = ((k - 1) % 8 == 7) ? out.turn_after_byte_cycles : out.turn_in_byte_cycles;
      longest = std::max(longest, turn);
    }
  }
  out.bits = k;
  if (k == 0) throw std::runtime_error("no bit of the reception was read");
  return out;
}

}  // namespace bench
