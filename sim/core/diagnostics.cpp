// The board's diagnostics channel (see diagnostics.h).
#include "sim/core/diagnostics.h"

#include <fmt/format.h>

namespace sim {

const char* severity_name(Severity s) {
  switch (s) {
    case Severity::Note: return "note";
    case Severity::Warning: return "warning";
    case Severity::Fault: return "fault";
  }
  return "?";
}

std::string describe_at_board(const Diagnostic& d) {
  const std::string source = d.reg.empty() ? d.model : fmt::format("{} {}", d.model, d.reg);
  return fmt::format("{}: {} {}: {} (PC 0x{:08X} in {})", source, severity_name(d.severity), d.kind, d.text, d.pc,
                     d.function);
}

std::string describe(const Diagnostic& d) {
  return fmt::format("{:.6f} s {} {}", to_seconds(d.at), d.board, describe_at_board(d));
}

void Diagnostics::report(Report r) {
  Diagnostic d;
  // The model's own time wins over the board's clock; with neither, the report is stamped 0.
  d.at = r.at ? *r.at : (context_.now ? context_.now() : 0);
  d.board = board_;
  d.pc = context_.pc ? context_.pc() : 0;
  d.function = context_.function_at ? context_.function_at(d.pc) : "?";
  d.model = std::move(r.model);
  d.reg = std::move(r.reg);
  d.kind = std::move(r.kind);
  d.text = std::move(r.text);
  d.severity = r.severity;
  ++state_.count;
  // The severity's numeric value is the index into an array of three, so a new severity needs a
  // larger array.
  ++state_.by_severity[static_cast<unsigned>(d.severity)];
  ++state_.by_kind[d.kind];
  // Listeners run after the counts are raised but before the report is kept, so one that reads
  // count() finds this report included while kept() lacks it. The move below empties the
  // diagnostic, so it has to come last.
  for (auto& listener : listeners_) listener(d);
  if (state_.kept.size() < kMaxKept) state_.kept.push_back(std::move(d));
}

std::uint64_t Diagnostics::count_kind(std::string_view kind) const {
  // Looking up with find leaves the map unchanged for a kind never reported, which counts as 0.
  auto it = state_.by_kind.find(kind);
  return it == state_.by_kind.end() ? 0 : it->second;
}

// Emptying the kept list also gives later reports the full kMaxKept room again.
void Diagnostics::clear() { state_ = {}; }

}  // namespace sim
