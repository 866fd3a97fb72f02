// linksim's time-ordered text output.
#include "sim/app/text_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <tuple>

namespace sim::app {

// The backslash is escaped too, as \x5C, so a printed \x0A can only mean a newline byte.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02X}", c);
  }
  return out;
}

std::string stamp(Time t) { return fmt::format("[{:11.6f} s]", to_seconds(t)); }

// Commas go in from the right: for 1234567, i is 4, then 1, giving 1,234,567. The index is signed
// because two digits start it at -1, where an unsigned one would wrap.
std::string grouped(std::uint64_t n) {
  std::string digits = fmt::format("{}", n);
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) digits.insert(digits.begin() + i, ',');
  return digits;
}

void TextReport::set_columns(const std::vector<std::string>& boards) {
  width_ = 4;
  for (const auto& b : boards) width_ = std::max(width_, b.size() + 1);
}

// Each source numbers its own lines, so flush() can keep their order when time, column and kind
// are equal.
void TextReport::add(Time at, std::string_view column, LineKind kind, std::string text, std::string_view source) {
  if (source.empty()) source = column;
  auto made = made_.find(source);
  if (made == made_.end()) made = made_.emplace(std::string(source), 0).first;
  pending_.push_back({at, std::string(column), kind, std::string(source), made->second++, std::move(text)});
}

// A line stamped exactly `before` is held back. Neither partition nor sort keeps equal elements in
// order; the sequence number at the end of the key restores it within a source.
std::size_t TextReport::flush(Time before) {
  if (pending_.empty()) return 0;
  auto key = [](const Entry& e) { return std::tie(e.at, e.column, e.kind, e.source, e.seq); };
  // Lines held back stay at the end, in no particular order; the next flush sorts again.
  const auto held = std::partition(pending_.begin(), pending_.end(), [before](const Entry& e) { return e.at < before; });
  std::sort(pending_.begin(), held, [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
  for (auto it = pending_.begin(); it != held; ++it)
    fmt::print(out_, "{} {:<{}}| {}\n", stamp(it->at), it->column, width_, it->text);
  const auto printed = static_cast<std::size_t>(held - pending_.begin());
  pending_.erase(pending_.begin(), held);
  return printed;
}

}  // namespace sim::app
