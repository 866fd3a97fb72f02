// The run's summary (see summary.h).
#include "sim/app/summary.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

namespace sim::app {

std::vector<std::string> findings(const RunFigures& f) {
  std::vector<std::string> found;
  const bool any_receiver = std::any_of(f.nodes.begin(), f.nodes.end(), [](const NodeFigures& n) { return !n.transmitter; });
  if (!any_receiver && f.frames_on_air == 0) found.push_back("no frame crossed: none went on the air");
  for (const auto& n : f.nodes) {
    if (!n.transmitter && n.matched == 0)
      found.push_back(fmt::format("no frame crossed to {}: {} on the air, {} receptions reported", n.name,
                                  f.frames_on_air, n.receptions));
    if (n.console_bytes == 0) found.push_back(fmt::format("{} never printed", n.name));
    if (n.late_bits > 0) found.push_back(fmt::format("{} had {} late bits", n.name, n.late_bits));
    if (n.missed_bits > 0) found.push_back(fmt::format("{} had {} missed bits", n.name, n.missed_bits));
    for (const auto& w : n.write_findings) found.push_back(fmt::format("{} write watch: {}", n.name, w));
    if (n.hang_warned)
      found.push_back(fmt::format("{} polled pins that stood still with its console silent (see its hang warning)", n.name));
  }
  return found;
}

void print_summary(std::ostream& out, const RunFigures& f, const std::vector<std::string>& found) {
  const double simulated = to_seconds(f.simulated);
  const std::string ended = f.ended_by.empty() ? "" : fmt::format("ended by {}; ", f.ended_by);
  fmt::print(out, "\nSummary after {:.6f} s simulated ({}{:.2f} s wall, {:.1f}x real time)\n", simulated, ended,
             f.wall_seconds, f.wall_seconds > 0 ? simulated / f.wall_seconds : 0.0);
  fmt::print(out, "  frames on the air: {}\n", f.frames_on_air);
  for (const auto& n : f.nodes) {
    fmt::print(out, "  {:<4} {:<11} console {} ({} bytes), {} instructions, {} cycles\n", n.name,
               n.transmitter ? "transmitter" : "receiver", n.line, n.console_bytes, n.instructions, n.cycles);
    if (n.transmitter)
      fmt::print(out, "       bits sent {}, late bits {}, diagnostics {}\n", n.bits_sent, n.late_bits, n.diagnostics);
    else
      fmt::print(out, "       receptions reported {}, matching a sent payload {}, missed bits {}, diagnostics {}\n",
                 n.receptions, n.matched, n.missed_bits, n.diagnostics);
    if (n.write_watch)
      fmt::print(out, "       write watch: {} stores checked, {} findings\n", n.stores_checked, n.write_findings.size());
    if (n.waiting) fmt::print(out, "       {}\n", *n.waiting);
  }
  for (const auto& line : found) fmt::print(out, "  attention: {}\n", line);
}

}  // namespace sim::app
