// The one record of a run (see run_record.h).
#include "sim/app/run_record.h"

#include <algorithm>
#include <tuple>

namespace sim::app {
// std::visit picks the lambda for the alternative held. There is no catch-all, so a new kind in
// Fact fails to compile until it gets a line here and in kind(). Each lambda returns a view of a
// string literal, so the result stays valid after the record is gone.
std::string_view Record::type() const {
  return std::visit(
      Overloaded{[](const ConsoleLine&) { return std::string_view("console"); },
                 [](const ConfigApplied&) { return std::string_view("config"); },
                 [](const CheckSeen& c) { return std::string_view(c.expectation ? "expect_met" : "fail_seen"); },
                 [](const radio::Transaction&) { return std::string_view("spi"); },
                 [](const air::Frame&) { return std::string_view("frame"); },
                 [](const CollisionSeen&) { return std::string_view("collision"); },
                 // Late and missed bits are the link's own figures: events of their own type.
                 [](const Diagnostic& d) {
                   // A diagnostic's kind is spelled with a hyphen and the type with an underscore;
                   // a kind not named here falls to "diagnostic".
                   return std::string_view(d.kind == "late-bit"     ? "late_bit"
                                           : d.kind == "missed-bit" ? "missed_bit"
                                                                    : "diagnostic");
                 },
                 [](const FaultStop&) { return std::string_view("fault"); },
                 [](const PhyStateReached&) { return std::string_view("phy_state"); },
                 [](const ReceptionSeen&) { return std::string_view("reception"); },
                 [](const IrqRun&) { return std::string_view("irq"); }},
      fact);
}

// The result is a sort rank as well as a label: flush() compares it by LineKind's declaration
// order, so reordering that enum reorders the stream. Facts sharing a kind, such as Diagnostic and
// FaultStop, keep the order their board added them in when time and column are equal.
LineKind Record::kind() const {
  return std::visit(Overloaded{[](const ConsoleLine&) { return LineKind::Console; },
                               [](const ConfigApplied&) { return LineKind::Config; },
                               [](const CheckSeen&) { return LineKind::Check; },
                               [](const radio::Transaction&) { return LineKind::Spi; },
                               [](const air::Frame&) { return LineKind::Frame; },
                               [](const CollisionSeen&) { return LineKind::Frame; },
                               [](const Diagnostic&) { return LineKind::Diagnostic; },
                               [](const FaultStop&) { return LineKind::Diagnostic; },
                               // Shown by the views only, ordered among the board's own facts.
                               [](const PhyStateReached&) { return LineKind::Config; },
                               [](const ReceptionSeen&) { return LineKind::Frame; },
                               [](const IrqRun&) { return LineKind::Diagnostic; }},
                    fact);
}

// Outside the air column this is a view into the record's own board string, so it must not outlive
// the record or be kept while the record is moved. A ReceptionSeen ranks as a Frame but stays in
// its board's column.
std::string_view Record::column() const {
  const bool on_air = std::holds_alternative<air::Frame>(fact) || std::holds_alternative<CollisionSeen>(fact);
  return on_air ? std::string_view("air") : std::string_view(board);
}

void RunRecord::begin(const RunStart& start) {
  for (auto* r : readers_) r->begin(start);
}

// The lock covers both pending_ and made_. flush() does not take it, so flushing has to happen
// while no board is adding.
void RunRecord::add(Record record) {
  const std::lock_guard lock(adding_);
  auto made = made_.find(record.board);
  if (made == made_.end()) made = made_.emplace(record.board, 0).first;
  // A board's first record gets seq 0, its next 1. The board is looked up above because the move
  // here may leave record.board empty.
  pending_.push_back({std::move(record), made->second++});
}

// The bound is exclusive, since a record stamped exactly `before` may still be joined by others of
// that time. With stamps 90, 100 and 95 and before = 100, it hands over 90 then 95, keeps 100 and
// returns 2.
std::size_t RunRecord::flush(Time before) {
  if (pending_.empty()) return 0;
  // Board and seq together are unique, so no two keys are equal and the unstable partition and
  // sort still give one fixed order. The key holds views into the record, so it is rebuilt for
  // each comparison instead of being stored.
  auto key = [](const Held& h) {
    return std::make_tuple(h.record.at, h.record.column(), h.record.kind(), std::string_view(h.record.board), h.seq);
  };
  // Records held back stay at the end, in no particular order; the next flush sorts again.
  const auto held =
      std::partition(pending_.begin(), pending_.end(), [before](const Held& h) { return h.record.at < before; });
  std::sort(pending_.begin(), held, [&](const Held& a, const Held& b) { return key(a) < key(b); });
  // A reader must not call add() from read(): growing pending_ would invalidate these iterators.
  for (auto it = pending_.begin(); it != held; ++it)
    for (auto* r : readers_) r->read(it->record);
  // Counted before the erase, which invalidates `held`.
  const auto handed = static_cast<std::size_t>(held - pending_.begin());
  pending_.erase(pending_.begin(), held);
  return handed;
}

// The remaining records go out first, so that every reader has seen the whole stream when the
// summary closes it.
void RunRecord::end(const RunSummary& summary) {
  flush_all();
  for (auto* r : readers_) r->end(summary);
}

}  // namespace sim::app
