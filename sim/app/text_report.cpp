// linksim's text output, a reader of the run's record (see text_report.h).
#include "sim/app/text_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <tuple>

#include "sim/app/run_options.h"
#include "sim/app/verdict.h"

namespace sim::app {
namespace {

const char* plural(Severity s) {
  switch (s) {
    case Severity::Note: return "notes";
    case Severity::Warning: return "warnings";
    case Severity::Fault: return "faults";
  }
  return "reports";
}

}  // namespace

std::string stamp(Time t) { return fmt::format("[{:11.6f} s]", to_seconds(t)); }

std::string grouped(std::uint64_t n) {
  std::string digits = fmt::format("{}", n);
  // Commas go in from the right, so each insertion leaves the positions further left valid:
  // 3456789 has 7 digits, i = 4 gives "3456,789", i = 1 gives "3,456,789", and -2 ends the loop.
  // The cast to a signed type matters: for one or two digits the start is negative and nothing is
  // inserted, where an unsigned size would wrap.
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) digits.insert(digits.begin() + i, ',');
  return digits;
}

void TextReport::begin(const RunStart& start) {
  quiet_ = start.quiet;
  spi_log_ = start.spi_log;
  // The node column holds the longest name and a space ("tx", "rx0": 4).
  width_ = 4;
  // The width must be settled before the first read(), as lines already printed are not realigned;
  // a longest name of 8 characters gives 9.
  for (const auto& b : start.boards) width_ = std::max(width_, b.name.size() + 1);
}

// Quiet drops only these per-record lines; end() writes straight to out_, so the summary and the
// verdict still appear.
void TextReport::print(Time at, std::string_view column, const std::string& text) {
  if (!quiet_) fmt::print(out_, "{} {:<{}}| {}\n", stamp(at), column, width_, text);
}

std::optional<std::string> TextReport::line_of(const Record& r) {
  // There is no catch-all case, so a new kind of fact needs its own here, if only to return
  // nullopt, which read() takes as no line.
  return std::visit(
      Overloaded{
          [](const ConsoleLine& c) -> std::optional<std::string> { return shown(c.bytes, c.end); },
          [](const ConfigApplied& c) -> std::optional<std::string> { return "~ transceiver configured: " + c.in_force; },
          [](const CheckSeen& c) -> std::optional<std::string> {
            return fmt::format("{} \"{}\"", c.expectation ? "= expectation met:" : "! fail text seen:", c.spelled);
          },
          [this](const radio::Transaction& t) -> std::optional<std::string> {
            if (!spi_log_) return std::nullopt;
            return "spi " + radio::describe(t);
          },
          [&r](const air::Frame& f) -> std::optional<std::string> {
            return fmt::format("{} frame: {}", r.board, f.describe());
          },
          [](const CollisionSeen& c) -> std::optional<std::string> { return c.text; },
          [this](const Diagnostic& d) -> std::optional<std::string> {
            // The first report of a key creates its entry with count 0. Counting happens here,
            // before print() looks at quiet_, so a quiet run has the same repeat totals.
            Repeats& n = repeats_[{d.board, d.model, d.kind}];
            n.severity = d.severity;
            // The fault test comes first and short-circuits, so a fault does not raise the count.
            // With kShownRepeats at 5, reports 1 to 5 print in full, the 6th prints the "further"
            // line in its place and later ones print nothing.
            if (d.severity != Severity::Fault && ++n.count > kShownRepeats) {
              if (n.count > kShownRepeats + 1) return std::nullopt;
              return fmt::format("! {}: further {} {} on {} are counted, not shown (the summary has their number)",
                                 d.model, d.kind, plural(d.severity), d.board);
            }
            return "! " + describe_at_board(d);
          },
          [](const FaultStop& f) -> std::optional<std::string> {
            if (f.registers.empty()) return std::nullopt;
            return f.registers;
          },
          // What the views draw (states, receptions, handlers): no line of text.
          [](const PhyStateReached&) -> std::optional<std::string> { return std::nullopt; },
          [](const ReceptionSeen&) -> std::optional<std::string> { return std::nullopt; },
          [](const IrqRun&) -> std::optional<std::string> { return std::nullopt; }},
      r.fact);
}

void TextReport::read(const Record& record) {
  if (auto line = line_of(record)) print(record.at, record.column(), *line);
}

// The reports counted and not shown, one summary line per board, model and kind.
void TextReport::print_repeats() const {
  // Eight reports of one key give "and 3 more", as the 6th's own text was withheld too. A key with
  // faults alone stays at 0 and gets no line.
  for (const auto& [key, r] : repeats_)
    if (r.count > kShownRepeats)
      fmt::print(out_, "  ... and {} more {} {} on {}\n", grouped(r.count - kShownRepeats), std::get<2>(key),
                 plural(r.severity), std::get<0>(key));
}

void TextReport::end(const RunSummary& s) {
  print_summary(out_, s.figures, s.findings, wall_);
  print_repeats();
  // An empty path or "-" gets no line, here and for the profile and coverage below.
  if (!s.vcd.empty() && s.vcd != "-") fmt::print(out_, "  pins written to {}\n", s.vcd);
  for (const auto& p : s.profiles) profile::print_top_functions(out_, p.board, p.total, p.top);
  if (!s.profile.empty() && s.profile != "-")
    fmt::print(out_, "  cycle profile written to {} (speedscope) and {} (folded stacks)\n", s.profile,
               folded_path(s.profile));
  if (!s.coverage.empty() && s.coverage != "-") fmt::print(out_, "  coverage written to {} (lcov tracefile)\n", s.coverage);
  for (const auto& p : s.ptys)
    fmt::print(out_, "  {:<4} console on {}: {} bytes written, {} dropped\n", p.node, p.path, p.written, p.dropped);
  print_checks(out_, s.expectations, s.fail_on);
  print_verdict(out_, s.exit);
}

}  // namespace sim::app
