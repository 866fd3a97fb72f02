// linksim's time-ordered text output.
#include "sim/app/text_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <tuple>

namespace sim::app {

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

void TextReport::set_sources(std::vector<std::string> boards) {
  sources_ = std::move(boards);
  width_ = 4;  // "tx", "rx0": a space before the bar
  for (const auto& b : sources_) width_ = std::max(width_, b.size() + 1);
}

std::size_t TextReport::rank(std::string_view source) const {
  const auto it = std::find(sources_.begin(), sources_.end(), source);
  return static_cast<std::size_t>(it - sources_.begin());  // unknown sources after the boards
}

void TextReport::flush() {
  std::sort(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.at, a.rank, a.seq) < std::tie(b.at, b.rank, b.seq);
  });
  for (const auto& e : pending_) fmt::print(out_, "{} {:<{}}| {}\n", stamp(e.at), e.node, width_, e.text);
  pending_.clear();
}

}  // namespace sim::app
