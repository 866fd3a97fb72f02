// The run's summary (see summary.h).
#include "sim/app/summary.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

namespace sim::app {

// The role comes from what the transceiver was seen to do, not from how the board was named on the
// command line.
std::string NodeFigures::role() const {
  if (transmitted && received) return "transmitter and receiver";
  if (transmitted) return "transmitter";
  if (received) return "receiver";
  return "radio idle";
}

// Findings about the whole run come first, then each node's in node order; one node can add
// several. An empty result means there is nothing to draw attention to.
std::vector<std::string> findings(const RunFigures& f) {
  std::vector<std::string> found;
  const bool any_receiver = std::any_of(f.nodes.begin(), f.nodes.end(), [](const NodeFigures& n) { return n.received; });
  // Said only when nobody listened. A receiver that heard nothing gets its own line below, which
  // already gives the number of frames on the air.
  if (!any_receiver && f.frames_on_air == 0) found.push_back("no frame crossed: none went on the air");
  for (const auto& n : f.nodes) {
    // This tests whether a bound was set, not its value, so a bound of 0 silences the finding as
    // much as a bound of 3 does.
    if (n.received && n.matched == 0 && !n.frames_at_most)  // a quiet meant is no finding
      found.push_back(fmt::format("no frame crossed to {}: {} on the air, {} receptions reported", n.name,
                                  f.frames_on_air, n.receptions));
    if (!n.transmitted && !n.received)
      found.push_back(fmt::format("{}'s transceiver never reached PHY_TX or PHY_RX", n.name));
    if (n.console_bytes == 0) found.push_back(fmt::format("{} never printed", n.name));
    if (n.late_bits > 0) found.push_back(fmt::format("{} had {} late bits", n.name, n.late_bits));
    if (n.missed_bits > 0) found.push_back(fmt::format("{} had {} missed bits", n.name, n.missed_bits));
    for (const auto& w : n.write_findings) found.push_back(fmt::format("{} write watch: {}", n.name, w));
    if (n.hang_warned)
      found.push_back(fmt::format("{} polled pins that stood still with its console silent (see its hang warning)", n.name));
  }
  return found;
}

// Reaching the bound is allowed: with at most 2, two matches pass and a third makes this true. A
// node without a bound is skipped. findings() does not mention an exceeded bound, so the verdict
// takes this result separately.
bool frames_beyond_bound(const RunFigures& f) {
  return std::any_of(f.nodes.begin(), f.nodes.end(),
                     [](const NodeFigures& n) { return n.frames_at_most && n.matched > *n.frames_at_most; });
}

namespace {

void print_node(std::ostream& out, const NodeFigures& n, std::size_t width) {
  // The role column is as wide as "transmitter"; the longer "transmitter and receiver" pushes the
  // rest of its line to the right.
  fmt::print(out, "  {:<{}} {:<11} console {} ({} bytes), {} instructions, {} cycles\n", n.name, width, n.role(), n.line,
             n.console_bytes, n.instructions, n.cycles);
  std::vector<std::string> lines;
  if (n.transmitted)
    lines.push_back(fmt::format("reached PHY_TX: bits sent {}, frames sent {}, late bits {}", n.bits_sent, n.frames_sent,
                                n.late_bits));
  // A receiver's figures, and a board's that printed reports without its transceiver
  // ever listening (which the figures then show plainly).
  if (n.received || n.receptions > 0)
    lines.push_back(fmt::format("{}receptions reported {}, matching a sent payload {}, missed bits {}",
                                n.received ? "reached PHY_RX: " : "", n.receptions, n.matched, n.missed_bits));
  // This covers the one case in which neither line above is certain to have been added, so `lines`
  // is never empty when back() is used next. Calling back() on an empty vector is undefined.
  if (!n.transmitted && !n.received) lines.push_back("its transceiver never reached PHY_TX or PHY_RX");
  lines.back() += fmt::format(", diagnostics {}", n.diagnostics);
  // Two leading spaces, the padded name and one space make width + 3, so the detail lines start
  // under the role: 7 columns in for a width of 4.
  const std::string indent(width + 3, ' ');
  for (const auto& l : lines) fmt::print(out, "{}{}\n", indent, l);
  for (const auto& l : n.details) fmt::print(out, "{}{}\n", indent, l);
  if (n.write_watch)
    fmt::print(out, "{}write watch: {} stores checked, {} findings\n", indent, n.stores_checked, n.write_findings.size());
  // NOT MET uses the same comparison as frames_beyond_bound(); change both together, or the text
  // and the verdict will disagree.
  if (n.frames_at_most)
    fmt::print(out, "{}frames crossing: at most {} expected, {} crossed{}\n", indent, *n.frames_at_most, n.matched,
               n.matched > *n.frames_at_most ? ": NOT MET" : "");
  if (n.stood_at) fmt::print(out, "{}stopped at {:.6f} s\n", indent, to_seconds(*n.stood_at));
  if (n.waiting) fmt::print(out, "{}{}\n", indent, *n.waiting);
}

}  // namespace

// `found` is printed as handed in and not worked out again from the figures. Without `wall` the
// heading says that the time was not recorded and gives no speed.
void print_summary(std::ostream& out, const RunFigures& f, const std::vector<std::string>& found,
                   const std::optional<WallFigures>& wall) {
  const double simulated = to_seconds(f.simulated);
  const std::string ended = f.ended_by.empty() ? "" : fmt::format("ended by {}; ", f.ended_by);
  std::string debugged;
  // The debugged share is taken off both clocks to show the speed of the rest. For 5 s simulated
  // in 10 s of wall time, 1 s of it in 8 s under a debugger, the whole run shows 0.5x and the free
  // part 4 s in 2 s, or 2.0x. A free wall time of zero or less prints 0.0x instead of being
  // divided by.
  if (wall && wall->debugged) {
    const double free_simulated = simulated - to_seconds(wall->debugged->simulated);
    const double free_wall = wall->seconds - wall->debugged->seconds;
    debugged = fmt::format("; under a debugger {:.6f} s simulated in {:.2f} s wall; free {:.6f} s simulated at {:.1f}x "
                           "real time",
                           to_seconds(wall->debugged->simulated), wall->debugged->seconds, free_simulated,
                           free_wall > 0 ? free_simulated / free_wall : 0.0);
  }
  if (wall)
    fmt::print(out, "\nSummary after {:.6f} s simulated ({}{:.2f} s wall, {:.1f}x real time{})\n", simulated, ended,
               wall->seconds, wall->seconds > 0 ? simulated / wall->seconds : 0.0, debugged);
  else
    fmt::print(out, "\nSummary after {:.6f} s simulated ({}wall time not recorded)\n", simulated, ended);
  fmt::print(out, "  frames on the air: {}, collisions: {}\n", f.frames_on_air, f.collisions);
  // The name column fits the longest name but is at least 4 wide: "tx" and "gateway" give 7, while
  // "tx" and "rx" give 4.
  std::size_t width = 4;
  for (const auto& n : f.nodes) width = std::max(width, n.name.size());
  for (const auto& n : f.nodes) print_node(out, n, width);
  for (const auto& line : found) fmt::print(out, "  attention: {}\n", line);
}

}  // namespace sim::app
