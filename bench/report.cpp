/*
 * Renders one finished set of measurements twice, as a fixed-width text table and as JSON, with
 * the shipped build set against the naive one. Nothing is measured here. For the text, to_table
 * hands one Table through the section functions, which append to its string, so the order of the
 * calls is the order of the report; some sections arrive as ready-made strings. For the JSON,
 * to_json passes one JsonWriter through nested helpers, and every object or array begun must be
 * ended in turn. A missing figure stays an empty optional until it is rendered.
 */
#include "bench/report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <vector>

#include "bench/json_writer.h"

namespace bench {
namespace {

// ---- shared helpers ------------------------------------------------------------------

std::optional<double> ratio(const KeepPace& shipped, const KeepPace& naive) {
  // No ratio exists when either search failed at its lowest step. The cast keeps the fraction:
  // limits of 500 and 200 kbps give 2.5, where integer division would give 2.
  if (!shipped.limit_kbps || !naive.limit_kbps) return std::nullopt;
  return static_cast<double>(*shipped.limit_kbps) / *naive.limit_kbps;
}

// Looks the mode up by its name. A mode that the run did not list gives nullopt, which the table
// shows as a dash and not as a peak of zero.
std::optional<std::uint32_t> peak_stack(const std::vector<sim::Board::StackUse>& use, std::string_view mode) {
  for (const auto& u : use)
    if (u.mode == mode) return u.peak_bytes;
  return std::nullopt;
}

// ---- table ---------------------------------------------------------------------------

std::string limit_text(std::optional<int> kbps, const KeepPace& k) {
  // The rate comes in apart from k so that the limit and the highest pass can share this function;
  // k adds only the bounds. No rate prints as "< 1 kbps" on the default grid, and a pass at its
  // top as ">= 2000 kbps", since the true limit may lie higher.
  if (!kbps) return fmt::format("< {} kbps", k.low_kbps);
  return fmt::format("{}{} kbps", k.at_ceiling ? ">= " : "", *kbps);
}

std::string check_text(const std::string& who, const KeepPace& k) {
  // The two ends of the grid are dealt with first: below it there is no passing step to describe,
  // and at the top there is no failing step after the limit.
  if (!k.limit_kbps) return fmt::format("  {}: fails at the lowest step: {}\n", who, k.next_detail);
  if (k.at_ceiling) return fmt::format("  {}: passes at the top of the grid, {} kbps\n", who, k.high_kbps);
  // The limit is the step below the lowest failure seen, so the failing neighbour is always limit
  // + 1 on the 1 kbps grid. The blanks as long as the name line the second row up under the first.
  std::string s = fmt::format("  {}: {} kbps passes ({})\n  {}  {} kbps fails ({})\n", who, *k.limit_kbps,
                              k.limit_detail, std::string(who.size(), ' '), *k.limit_kbps + 1, k.next_detail);
  // bisection_kbps is read without a check, so a search that reports a limit below the ceiling
  // must have set it too.
  s += fmt::format("  {}  bisection alone: {} kbps; marginal passes above the limit: {}; {} trials\n",
                   std::string(who.size(), ' '), *k.bisection_kbps,
                   k.passes_above_limit.empty() ? "none" : fmt::format("{}", fmt::join(k.passes_above_limit, ", ")),
                   k.trials.size());
  return s;
}

// Rates at or below the limit where only the first bit of a frame was late.
std::vector<int> frame_start_fails(const BuildFigures& f) {
  // Failures above the limit are left out because there the frame's own pace may be the cause.
  // With a limit of 500 kbps, a strict failure at 480 is listed and one at 510 is not. Without a
  // limit the list stays empty.
  std::vector<int> out;
  for (const auto& [kbps, v] : f.tx_strict)
    if (!v.pass && f.tx_limit.limit_kbps && kbps <= *f.tx_limit.limit_kbps) out.push_back(kbps);
  return out;
}

std::string strict_text(const std::string& who, const BuildFigures& f) {
  const auto fails = frame_start_fails(f);
  std::size_t tried = 0;
  // The comparison adds 0 or 1, so tried counts the rates up to the limit and is the total that
  // the failures are set against.
  for (const auto& [kbps, v] : f.tx_strict) tried += f.tx_limit.limit_kbps && kbps <= *f.tx_limit.limit_kbps;
  if (fails.empty())
    return fmt::format("  {}: no late bit at all at any of the {} rates tried up to the limit\n", who, tried);
  // The list is not empty here and its rates are keys of tx_strict, so both front() and at() find
  // their entry. One example is enough to show what was late.
  return fmt::format(
      "  {}: a late first bit of a frame at {} of the {} rates tried up to the limit: {} kbps\n"
      "  {}  e.g. {}\n",
      who, fails.size(), tried, fmt::join(fails, ", "), std::string(who.size(), ' '),
      f.tx_strict.at(fails.front()).detail);
}

// Collects the text report in one string. Both row layouts come to 92 columns (2 + 58 + 2 * 16 and
// 2 + 34 + 4 * 14), so their right edges line up. The widths are minimums: a longer label pushes
// the columns to the right and is not cut.
class Table {
 public:
  void title(std::string_view t) { out_ += fmt::format("\n== {} ==\n", t); }
  void line(std::string_view t) { out_ += fmt::format("{}\n", t); }
  void row(std::string_view label, std::string_view a, std::string_view b) {
    out_ += fmt::format("  {:<58}{:>16}{:>16}\n", label, a, b);
  }
  void row4(std::string_view label, std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    out_ += fmt::format("  {:<34}{:>14}{:>14}{:>14}{:>14}\n", label, a, b, c, d);
  }
  // Hands out the string itself, so that to_table can append sections that already carry their own
  // line ends.
  std::string& str() { return out_; }

 private:
  std::string out_;
};

std::string cyc(double c) { return fmt::format("{:.1f}", c); }

void windows_section(Table& t, const BuildFigures& s, const BuildFigures& n) {
  const auto& ts = s.tx_windows;
  const auto& tn = n.tx_windows;
  // T is taken from the shipped run alone and stands for both builds, which must therefore be
  // measured at the same clock and rate. At 41.78 MHz and 40 kbps it is 41780000 / 40000 = 1044.5
  // core cycles.
  t.title(fmt::format("2. Bit windows at 40 kbps: T = {:.1f} core cycles, T/2 = {:.1f} (41.78 MHz)", ts.period_cycles,
                      ts.period_cycles / 2));
  t.row("cycles (smaller slack is worse; below 0 a bit is late)", "shipped", "naive -O0");
  t.line(fmt::format("  transmitter, every bit of {} frames (shipped) / {} (naive):", ts.frames, tn.frames));
  // The slack and the time used are two views of one window: a write 100 cycles after the read
  // leaves about 422 of the 522 cycles in T/2.
  t.row("  window A slack = T/2 - (read saw clock low -> TxDATA write)", cyc(ts.a.slack_cycles),
        cyc(tn.a.slack_cycles));
  t.row("    its read-to-write time", cyc(ts.a.used_cycles), cyc(tn.a.used_cycles));
  t.row("  margin left: TxDATA write -> the rising edge taking it", cyc(ts.a_to_rise.slack_cycles),
        cyc(tn.a_to_rise.slack_cycles));
  // This window is a whole period, because the next bit may be written at any time from one rising
  // edge to the next. Using 1100 cycles of 1044.5 gives a slack of -55.5, a late bit.
  t.row("  window B slack = T - (rising edge -> next bit's write)", cyc(ts.b.slack_cycles), cyc(tn.b.slack_cycles));
  t.row("    its edge-to-write time", cyc(ts.b.used_cycles), cyc(tn.b.used_cycles));
  t.row("  late bits in the run", fmt::format("{}", ts.late_bits), fmt::format("{}", tn.late_bits));
  t.line(fmt::format("    worst window A: shipped at {}; naive at {}", ts.a.where, tn.a.where));
  t.line(fmt::format("    least margin:   shipped at {}; naive at {}", ts.a_to_rise.where, tn.a_to_rise.where));
  t.line(fmt::format("    worst window B: shipped {}; naive {}", ts.b.where, tn.b.where));

  const auto& rs = s.rx_windows;
  const auto& rn = n.rx_windows;
  t.line(fmt::format("  receiver, every bit of one reception ({} bits shipped / {} naive; high phase {:.1f} cycles):",
                     rs.bits, rn.bits, rs.high_cycles));
  // This is the worst over all bits measured; the next two rows split it into bits inside a byte
  // and the first bit of a byte, which also has to wait for the work done between bytes.
  t.row("  slack = clock fall - first port-4 read in the high phase", cyc(rs.any.slack_cycles),
        cyc(rn.any.slack_cycles));
  t.row("    bits 2..8 of a byte", cyc(rs.in_byte.slack_cycles), cyc(rn.in_byte.slack_cycles));
  t.row("    first bit of a byte (after the per-byte work)", cyc(rs.byte_start.slack_cycles),
        cyc(rn.byte_start.slack_cycles));
  t.row("  RxDATA sample: clock fall - the RxDATA read", cyc(rs.data_sample.slack_cycles),
        cyc(rn.data_sample.slack_cycles));
  t.row("  low phase caught: next rise - the read that saw it low", cyc(rs.low_phase.slack_cycles),
        cyc(rn.low_phase.slack_cycles));
  t.row("  loop turn within a byte (low seen -> next poll), longest", cyc(rs.turn_in_byte_cycles),
        cyc(rn.turn_in_byte_cycles));
  t.row("  per-byte window after the 8th bit (low seen -> next poll)", cyc(rs.turn_after_byte_cycles),
        cyc(rn.turn_after_byte_cycles));
  // Two separate counts share a cell: bits the model counts as missed, and low phases of the clock
  // that no poll saw.
  t.row("  missed bits (model) / low phases no poll saw", fmt::format("{} / {}", rs.missed_bits, rs.low_phases_unseen),
        fmt::format("{} / {}", rn.missed_bits, rn.low_phases_unseen));
  t.line(fmt::format("    worst bit: shipped {}; naive {}", rs.any.where, rn.any.where));
  t.line(fmt::format("    latest RxDATA sample: shipped {}; naive {}", rs.data_sample.where, rn.data_sample.where));
  // Slack figures mean little if the reception itself went wrong, so the report is compared with
  // the expected one and a mismatch stands out in capitals.
  t.line(fmt::format("    report seen: shipped {}; naive {}", rs.report == kCleanReport ? "clean (017)" : "WRONG",
                     rn.report == kCleanReport ? "clean (017)" : "WRONG"));

  t.title("3. Receiver interrupt latency at 40 kbps (core cycles)");
  t.row("", "shipped", "naive -O0");
  t.row("core entry: IRQ0 rises -> PC at IRQ_Handler (via the vector)", cyc(rs.core_entry_cycles),
        cyc(rn.core_entry_cycles));
  t.row("handler prologue: IRQ_Handler -> its first port-4 read", cyc(rs.prologue_cycles), cyc(rn.prologue_cycles));
  // The sum is formed before rounding, so it can differ by 0.1 from the two rows above: 10.04 and
  // 5.04 print as 10.0 and 5.0, their total as 15.1.
  t.row("IRQ0 rise -> first RxDATA/TxRxCLK sample", cyc(rs.core_entry_cycles + rs.prologue_cycles),
        cyc(rn.core_entry_cycles + rn.prologue_cycles));
}

void speed_section(Table& t, const std::vector<SpeedRun>& runs) {
  t.title("4. Bench speed (one run, shipped images; wall-clock figures vary with the machine's load)");
  // The title is already out at this point, so a report without speed runs keeps its section 4 and
  // says why it is empty.
  if (runs.empty()) {
    t.line("  not measured (--no-speed)");
    return;
  }
  // The header widths include the units that the rows print after their numbers: 11 here is a
  // 9-wide number plus " s" below, and 14 is 13 plus "x". Change them in pairs.
  t.line(fmt::format("  {:<20}{:<36}{:>11}{:>9}{:>14}{:>12}{:>9}{:>11}{:>9}", "run", "work", "simulated", "wall",
                     "x real time", "M instr/s", "set-up", "peak RSS", "grown"));
  auto mb = [](std::uint64_t kb) { return fmt::format("{:.1f} MB", static_cast<double>(kb) / 1024); };
  for (const auto& r : runs)
    t.line(fmt::format("  {:<20}{:<36}{:>9.2f} s{:>7.2f} s{:>13.2f}x{:>12.1f}{:>7.3f} s{:>11}{:>9}", r.name, r.work,
                       r.simulated_s, r.wall_s, r.x_real_time(), r.mips(), r.setup_s, mb(r.peak_rss_kb),
                       mb(r.rss_growth_kb)));
  t.line("  each run in a forked process of its own; wall: the run, set-up (building the boards) apart; peak RSS:");
  t.line("  that process at its peak (getrusage), which counts the report's pages it holds from the fork; grown:");
  t.line("  what the run added to them (section 6 has linksim's own peaks)");
}

// The runs of one table: by node count or by threads (the first column).
void scaling_rows(Table& t, const std::vector<ScalingRun>& runs, const char* first, unsigned ScalingRun::*key) {
  // The member pointer picks what fills the first column, so one layout serves both the table by
  // nodes and the table by threads. The header text in first must match the member in key.
  t.line(fmt::format("  {:<8}{:>11}{:>9}{:>14}{:>20}{:>17}{:>18}", first, "simulated", "wall", "x real time",
                     "wall s / sim s", "clean reports", "rounds / sim s"));
  for (const auto& r : runs)
    t.line(fmt::format("  {:<8}{:>9.2f} s{:>7.2f} s{:>13.2f}x{:>20.3f}{:>17}{:>18.0f}", r.*key, r.simulated_s,
                       r.wall_s, r.x_real_time(), r.wall_per_simulated_s(), r.receptions,
                       r.rounds_per_simulated_s()));
}

void scaling_section(Table& t, const Scaling& s) {
  // This continues section 4 without a title of its own, so it can vanish without leaving a gap in
  // the numbering.
  if (s.runs.empty()) return;
  t.line("  scaling: one transmitter, the rest receivers, on one air");
  scaling_rows(t, s.runs, "nodes", &ScalingRun::nodes);
  // The line is fixed part plus nodes times cost per node, in wall seconds per simulated second:
  // 0.002 fixed and 0.001 per node put nine nodes at 0.011. worst_deviation is a fraction, so 0.04
  // prints as 4%.
  t.line(fmt::format("  cost per node: {:.5f} wall s per simulated s (fixed part {:.5f}); the runs lie within {:.0f}% "
                     "of that line",
                     s.per_node_s, s.fixed_s, 100.0 * s.worst_deviation));
  if (s.hundred.empty()) return;
  t.line("  a hundred nodes (one transmitter, 99 receivers), the same boards' cycles and consoles on each:");
  scaling_rows(t, s.hundred, "threads", &ScalingRun::threads);
  // The comparison holds only for a pair with the single-threaded run first: 8 s against 2 s gives
  // 4.0 times. The test on wall_s keeps a zero time out of the division.
  if (s.hundred.size() == 2 && s.hundred[1].wall_s > 0)
    t.line(fmt::format("  on {} threads: {:.1f} times the speed of one", s.hundred[1].threads,
                       s.hundred[0].wall_s / s.hundred[1].wall_s));
}

void cost_section(Table& t, const BuildFigures& s, const BuildFigures& n) {
  t.title("5. Image cost (bytes)");
  t.row4("", "shipped tx", "shipped rx", "naive tx", "naive rx");
  // The columns of this section rest on one order, shipped tx, shipped rx, naive tx, naive rx. The
  // header above, this array and the use array below must keep it, since stack_row reads both
  // arrays with the same index.
  const ImageCost* c[] = {&s.tx_cost, &s.rx_cost, &n.tx_cost, &n.rx_cost};
  auto row = [&](std::string_view label, auto get) {
    t.row4(label, fmt::format("{}", get(*c[0])), fmt::format("{}", get(*c[1])), fmt::format("{}", get(*c[2])),
           fmt::format("{}", get(*c[3])));
  };
  row("flash (loadable segments)", [](const ImageCost& x) { return x.flash_bytes; });
  row("SRAM: code run from SRAM", [](const ImageCost& x) { return x.ramfunc_bytes; });
  // The figure also takes in ram_other_bytes, which the JSON writes as a field of its own.
  row("SRAM: data + bss", [](const ImageCost& x) { return x.data_bytes + x.bss_bytes + x.ram_other_bytes; });
  row("SRAM: all but the stacks", [](const ImageCost& x) { return x.ram_without_stacks(); });
  row("SRAM: with both stacks", [](const ImageCost& x) { return x.ram_with_stacks(); });
  const std::vector<sim::Board::StackUse>* use[] = {&s.tx_windows.stack, &s.rx_windows.stack, &n.tx_windows.stack,
                                                    &n.rx_windows.stack};
  auto stack_row = [&](std::string_view label, std::string_view mode, auto reserved) {
    std::string cells[4];
    for (int i = 0; i < 4; ++i) {
      // A cell reads peak / reserved, so 200 bytes used of 1024 show as "200 / 1024". When the
      // mode was not listed, the reserved size is still printed after a dash.
      const auto peak = peak_stack(*use[i], mode);
      cells[i] = peak ? fmt::format("{} / {}", *peak, reserved(*c[i])) : fmt::format("- / {}", reserved(*c[i]));
    }
    t.row4(label, cells[0], cells[1], cells[2], cells[3]);
  };
  // The mode strings must match the names in the board's stack list exactly; a misspelt one would
  // show dashes and raise no error.
  stack_row("peak stack svc / program stack", "svc", [](const ImageCost& x) { return x.program_stack_bytes; });
  stack_row("peak stack irq / IRQ stack", "irq", [](const ImageCost& x) { return x.irq_stack_bytes; });
  t.line("  (peaks over the windows' runs: tx boot + 3 frames; rx boot, one reception and its report)");
  t.line(fmt::format("  images (FNV-1a of the ELF): shipped tx {:016x} rx {:016x}; naive tx {:016x} rx {:016x}",
                     s.tx_fingerprint, s.rx_fingerprint, n.tx_fingerprint, n.rx_fingerprint));
}

// ---- JSON ------------------------------------------------------------------------------

void json_limit(JsonWriter& j, std::string_view key, const KeepPace& k) {
  // The three rates go to the writer as optionals, so the case of no limit is left for it to
  // express and no made-up number is put in.
  j.begin_object(key)
      .value("limit_kbps", k.limit_kbps)
      .value("highest_pass_kbps", k.highest_pass_kbps)
      .value("bisection_kbps", k.bisection_kbps)
      .value("at_ceiling", k.at_ceiling)
      .value("grid_low_kbps", k.low_kbps)
      .value("grid_high_kbps", k.high_kbps)
      .value("grid_step_kbps", 1)
      .value("limit_detail", k.limit_detail)
      .value("next_step_detail", k.next_detail);
  j.begin_array("passes_above_limit");
  for (int v : k.passes_above_limit) j.value({}, v);
  j.end_array().begin_array("trials");
  // trials is an ordered map, so the steps come out by rising rate and not in the order in which
  // the search tried them.
  for (const auto& [kbps, v] : k.trials)
    j.begin_object().value("kbps", kbps).value("pass", v.pass).value("detail", v.detail).end_object();
  j.end_array().end_object();
}

// window_cycles holds the time used within the window, not the window's length. Adding
// slack_cycles to it gives the length.
void json_worst(JsonWriter& j, std::string_view key, const Worst& w) {
  j.begin_object(key)
      .value("slack_cycles", w.slack_cycles)
      .value("window_cycles", w.used_cycles)
      .value("bit", static_cast<std::uint64_t>(w.bit))
      .value("where", w.where)
      .end_object();
}

void json_stack(JsonWriter& j, const std::vector<sim::Board::StackUse>& use) {
  j.begin_object("peak_stack_bytes");
  // Each mode name becomes a key, so a list must not hold the same mode twice.
  for (const auto& u : use) j.value(u.mode, static_cast<std::uint64_t>(u.peak_bytes));
  j.end_object();
}

// The fingerprint is written as 16 hex digits in a string because many JSON readers keep numbers
// as doubles, which are exact only up to 2^53. The object stays open while json_stack nests the
// peaks inside it.
void json_cost(JsonWriter& j, std::string_view key, const ImageCost& c, std::uint64_t fingerprint,
               const std::vector<sim::Board::StackUse>& use) {
  j.begin_object(key)
      .value("elf_fnv1a", fmt::format("{:016x}", fingerprint))
      .value("flash_bytes", c.flash_bytes)
      .value("sram_code_bytes", c.ramfunc_bytes)
      .value("data_bytes", c.data_bytes)
      .value("bss_bytes", c.bss_bytes)
      .value("sram_other_bytes", c.ram_other_bytes)
      .value("sram_without_stacks_bytes", c.ram_without_stacks())
      .value("sram_with_stacks_bytes", c.ram_with_stacks())
      .value("program_stack_bytes", c.program_stack_bytes)
      .value("irq_stack_bytes", c.irq_stack_bytes);
  json_stack(j, use);
  j.end_object();
}

// The build's name is the key under "builds", so the two builds need different names.
void json_build(JsonWriter& j, const BuildFigures& f) {
  j.begin_object(f.name).value("firmware_dir", f.dir);
  json_limit(j, "transmitter_keep_pace", f.tx_limit);
  j.begin_array("transmitter_strict_trials");
  // All strict trials are written here, those above the limit included, whereas the table counts
  // only the ones up to it.
  for (const auto& [kbps, v] : f.tx_strict)
    j.begin_object().value("kbps", kbps).value("pass", v.pass).value("detail", v.detail).end_object();
  j.end_array();
  json_limit(j, "receiver_keep_pace", f.rx_limit);

  const auto& t = f.tx_windows;
  j.begin_object("transmitter_windows_40kbps")
      .value("period_cycles", t.period_cycles)
      .value("frames_measured", static_cast<std::uint64_t>(t.frames))
      .value("late_bits", t.late_bits);
  json_worst(j, "window_a", t.a);
  json_worst(j, "margin_to_rising_edge", t.a_to_rise);
  json_worst(j, "window_b", t.b);
  j.end_object();

  const auto& r = f.rx_windows;
  j.begin_object("receiver_windows_40kbps")
      .value("period_cycles", r.period_cycles)
      .value("high_phase_cycles", r.high_cycles)
      .value("bits_measured", static_cast<std::uint64_t>(r.bits))
      .value("missed_bits", r.missed_bits)
      .value("report_clean", r.report == kCleanReport)
      .value("loop_turn_in_byte_cycles", r.turn_in_byte_cycles)
      .value("per_byte_window_cycles", r.turn_after_byte_cycles);
  json_worst(j, "any_bit", r.any);
  json_worst(j, "in_byte", r.in_byte);
  json_worst(j, "first_bit_of_byte", r.byte_start);
  json_worst(j, "rxdata_sample", r.data_sample);
  json_worst(j, "low_phase_caught", r.low_phase);
  j.value("low_phases_unseen", static_cast<std::uint64_t>(r.low_phases_unseen));
  j.end_object();
  j.begin_object("receiver_interrupt_latency_cycles")
      .value("core_entry", r.core_entry_cycles)
      .value("handler_prologue", r.prologue_cycles)
      .value("total", r.core_entry_cycles + r.prologue_cycles)
      .end_object();

  j.begin_object("image_cost");
  // The stack peaks come from the window runs, not from the image, so each cost must be paired
  // with the windows of the same role.
  json_cost(j, "transmitter", f.tx_cost, f.tx_fingerprint, f.tx_windows.stack);
  json_cost(j, "receiver", f.rx_cost, f.rx_fingerprint, f.rx_windows.stack);
  j.end_object();
  j.end_object();
}

}  // namespace

std::string to_table(const Report& r) {
  Table t;
  const auto& s = r.shipped;
  const auto& n = r.naive;
  // The grid in the heading is that of the shipped transmitter's search and describes the other
  // three only if they were run with the same bounds.
  t.title(fmt::format("1. Keep-pace limit: highest data-clock rate with every bit handled ({}..{} kbps, 1 kbps steps)",
                      s.tx_limit.low_kbps, s.tx_limit.high_kbps));
  t.line(fmt::format("  {:<34}{:>14}{:>14}{:>16}", "", "shipped", "naive -O0", "shipped/naive"));
  // The ratio is taken between the limits only. The highest pass may be a lucky step in the
  // marginal band, so its row has no ratio.
  auto limit_rows = [&](std::string_view role, const KeepPace& a, const KeepPace& b) {
    const auto q = ratio(a, b);
    t.line(fmt::format("  {:<34}{:>14}{:>14}{:>16}", fmt::format("{} limit", role), limit_text(a.limit_kbps, a),
                       limit_text(b.limit_kbps, b), q ? fmt::format("{:.2f}x", *q) : "-"));
    t.line(fmt::format("  {:<34}{:>14}{:>14}", fmt::format("{} highest pass", role), limit_text(a.highest_pass_kbps, a),
                       limit_text(b.highest_pass_kbps, b)));
  };
  limit_rows("transmitter", s.tx_limit, n.tx_limit);
  limit_rows("receiver", s.rx_limit, n.rx_limit);
  t.line("  limit: every step from there down to five passes in a row passed; highest pass: above a failure");
  t.line("  transmitter: 2 frames decode, no late bit after a frame's first bit (that one is a race, below)");
  t.line("  receiver: 2 exact reports, the second after re-arming, no missed bit");
  // These strings end in their own newline, so they are appended directly; line() would add an
  // empty line after them.
  t.str() += check_text("shipped transmitter", s.tx_limit) + check_text("naive transmitter", n.tx_limit) +
             check_text("shipped receiver", s.rx_limit) + check_text("naive receiver", n.rx_limit);
  t.line("  strict transmitter verdict (no late bit at all, the first bit of each frame included):");
  t.str() += strict_text("shipped", s) + strict_text("naive", n);
  windows_section(t, s, n);
  speed_section(t, r.speed);
  scaling_section(t, r.scaling);
  // The campaign section depends on the speed runs being present, while to_json writes its
  // campaign part in either case.
  if (!r.speed.empty()) t.str() += campaign_section(r.campaign);
  if (r.debug_cost) t.str() += debug_cost_section(*r.debug_cost);
  cost_section(t, s, n);
  // Called without a test because memory_section itself prints a "not measured" line for an empty
  // list.
  t.str() += memory_section(r.memory);
  return t.str();
}

std::string to_json(const Report& r) {
  JsonWriter j;
  j.begin_object().value("core_clock_hz", static_cast<std::uint64_t>(sim::CoreClock::kBaseHz));
  j.value("configured_rate_bps", kConfiguredRate);
  j.begin_object("builds");
  json_build(j, r.shipped);
  json_build(j, r.naive);
  j.end_object();
  j.begin_object("keep_pace_ratio_shipped_over_naive")
      .value("transmitter", ratio(r.shipped.tx_limit, r.naive.tx_limit))
      .value("receiver", ratio(r.shipped.rx_limit, r.naive.rx_limit))
      .end_object();
  j.begin_array("speed");
  for (const auto& s : r.speed)
    j.begin_object()
        .value("run", s.name)
        .value("work", s.work)
        .value("simulated_s", s.simulated_s)
        .value("wall_s", s.wall_s)
        .value("setup_s", s.setup_s)
        .value("x_real_time", s.x_real_time())
        .value("instructions", s.instructions)
        .value("instructions_per_s", s.wall_s > 0 ? s.instructions / s.wall_s : 0.0)
        .value("peak_rss_kb", s.peak_rss_kb)
        .value("rss_growth_kb", s.rss_growth_kb)
        .end_object();
  j.end_array();
  j.begin_object("scaling").value("per_node_wall_s_per_simulated_s", r.scaling.per_node_s);
  j.value("fixed_wall_s_per_simulated_s", r.scaling.fixed_s);
  // The pairs hold pointers, so neither vector is copied. Both arrays are always written, empty
  // when nothing was run, where the table leaves the part out.
  for (const auto& [name, runs] : {std::pair{"runs", &r.scaling.runs}, std::pair{"hundred", &r.scaling.hundred}}) {
    j.begin_array(name);
    for (const auto& s : *runs)
      j.begin_object()
          .value("nodes", static_cast<std::uint64_t>(s.nodes))
          .value("threads", static_cast<std::uint64_t>(s.threads))
          .value("simulated_s", s.simulated_s)
          .value("wall_s", s.wall_s)
          .value("setup_s", s.setup_s)
          .value("x_real_time", s.x_real_time())
          .value("instructions", s.instructions)
          .value("clean_reports", static_cast<std::uint64_t>(s.receptions))
          .value("rounds", s.rounds)
          .end_object();
    j.end_array();
  }
  j.end_object();
  if (r.debug_cost) debug_cost_json(j, *r.debug_cost);
  memory_json(j, r.memory);
  campaign_json(j, r.campaign);
  // Closes the root object opened at the start; the text is taken only after this, when all
  // nesting is complete.
  j.end_object();
  return j.str();
}

}  // namespace bench
