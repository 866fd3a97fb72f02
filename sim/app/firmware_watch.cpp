// The firmware watches of a run (see firmware_watch.h).
#include "sim/app/firmware_watch.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/board/board.h"

namespace sim::app {

// Turns the option's values into write rules, matches the rules to images by function name, and
// runs the hang watch and the write watch over one board. The check over all images refuses a rule
// that none can bind, which is why the selection for a single image may leave a rule out silently.
// The hang watch exists for every board, the write watch only when the option was given.
WriteRules WriteRules::parse(const std::vector<std::string>& values) {
  WriteRules r;
  r.enabled = !values.empty();
  for (const auto& v : values)
    if (!v.empty()) r.rules.push_back(WriteRule::parse(v));
  return r;
}

void WriteRules::check_functions(const std::vector<const Image*>& images) const {
  for (const auto& rule : rules) {
    const bool somewhere = std::any_of(images.begin(), images.end(), [&](const Image* image) {
      const auto f = image->find(rule.function);
      return f && f->function;
    });
    if (!somewhere)
      throw std::invalid_argument(
          fmt::format("--watch-writes {}: no board's image has a function named {}", rule.text(), rule.function));
  }
}

std::vector<WriteRule> WriteRules::for_image(const Image& image) const {
  std::vector<WriteRule> out;
  for (const auto& rule : rules)
    if (const auto f = image.find(rule.function); f && f->function) out.push_back(rule);
  return out;
}

// The time of the last console byte sits in a shared optional: the UART callback writes it and the
// hang watch reads it, empty until a first byte. Each lambda holds its own reference, so neither
// depends on this object's address.
FirmwareWatch::FirmwareWatch(Board& board, const WriteRules& rules, Time hang_after)
    : board_(board),
      console_last_(std::make_shared<std::optional<Time>>()),
      hang_(board.cpu(), board.bus(), board.image(), board.nets(), board.diagnostics(),
            [last = console_last_] { return *last; }, hang_after) {
  board.uart().on_byte([last = console_last_](const mcu::ConsoleByte& b) { *last = b.at; });
  // Tests the flag, not the rule list: a lone "" value gives no rules but still builds the watch.
  if (rules.enabled)
    writes_ = std::make_unique<WriteWatch>(board.cpu(), board.clock(), board.image(), board.diagnostics(),
                                           rules.for_image(board.image()));
}

void FirmwareWatch::finish(NodeFigures& n) {
  if (const auto loop = hang_.diagnose()) n.waiting = describe(*loop);
  n.hang_warned = hang_.warned();
  // The hang figures are filled in before this return, so they reach the summary without a write
  // watch too.
  if (!writes_) return;
  n.write_watch = true;
  n.stores_checked = writes_->stores();
  for (const auto& f : writes_->findings()) n.write_findings.push_back(describe(f));
  for (const auto& w : writes_->written()) n.wrote.push_back({w.function, w.with_callees, w.hits});
}

}  // namespace sim::app
