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

void TextReport::flush() {
  std::sort(pending_.begin(), pending_.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.at, a.seq) < std::tie(b.at, b.seq); });
  for (const auto& e : pending_) fmt::print(out_, "{} {:<4}| {}\n", stamp(e.at), e.node, e.text);
  pending_.clear();
}

}  // namespace sim::app
