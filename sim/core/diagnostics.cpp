// The board's diagnostics channel (see diagnostics.h).
#include "sim/core/diagnostics.h"

#include <fmt/format.h>

namespace sim {

// Stamps each model's report with board, time, PC and function, counts it, passes it to the
// listeners and keeps it up to a cap, while the describe functions render a diagnostic as one
// line.
const char* severity_name(Severity s) {
  switch (s) {
    case Severity::Note: return "note";
    case Severity::Warning: return "warning";
    case Severity::Fault: return "fault";
  }
  return "?";
}

std::string describe_at_board(const Diagnostic& d) {
  // Model "UART" with reg "COMTX" gives "UART COMTX"; an empty reg leaves no trailing space.
  const std::string source = d.reg.empty() ? d.model : fmt::format("{} {}", d.model, d.reg);
  return fmt::format("{}: {} {}: {} (PC 0x{:08X} in {})", source, severity_name(d.severity), d.kind, d.text, d.pc,
                     d.function);
}

std::string describe(const Diagnostic& d) {
  return fmt::format("{:.6f} s {} {}", to_seconds(d.at), d.board, describe_at_board(d));
}

void Diagnostics::report(Report r) {
  Diagnostic d;
  // Callbacks not set in the context fall back to 0 or "?", so reporting works before set_context.
  d.at = r.at ? *r.at : (context_.now ? context_.now() : 0);
  d.board = board_;
  d.pc = context_.pc ? context_.pc() : 0;
  d.function = context_.function_at ? context_.function_at(d.pc) : "?";
  d.model = std::move(r.model);
  d.reg = std::move(r.reg);
  d.kind = std::move(r.kind);
  d.text = std::move(r.text);
  d.severity = r.severity;
  ++count_;
  // The enum value is the index, so a fourth severity needs a larger array.
  ++by_severity_[static_cast<unsigned>(d.severity)];
  ++by_kind_[d.kind];
  for (auto& listener : listeners_) listener(d);
  // Comes last because it moves d away; listeners therefore see counts that include this report,
  // but not yet its kept entry.
  if (kept_.size() < kMaxKept) kept_.push_back(std::move(d));
}

std::uint64_t Diagnostics::count_kind(std::string_view kind) const {
  // Uses find, not [], so asking about an unseen kind adds no entry.
  auto it = by_kind_.find(kind);
  return it == by_kind_.end() ? 0 : it->second;
}

void Diagnostics::clear() {
  kept_.clear();
  count_ = 0;
  for (auto& c : by_severity_) c = 0;
  by_kind_.clear();
}

}  // namespace sim
