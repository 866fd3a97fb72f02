// Per-function figures, the speedscope file, folded stacks and the summary's lines (see
// profile_report.h).
#include "sim/profile/profile_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sim::profile {
namespace {

// Turns call trees into figures per function, a speedscope document, folded stacks and a text
// table. A node holds just its own cycles, so subtrees() sums them towards the root for the
// figures that include callees. The two stack writers instead emit each node's own cycles with its
// path from stack_of(), since adding callees there would count them twice. The loops over nodes
// start at 1 because the root stands for no function.
struct Subtrees {
  std::vector<CycleSplit> cycles;
  std::vector<Cycles> irq;
};

// Children are made after their parents: one pass from the last node adds each to its parent.
Subtrees subtrees(const CallTree& tree) {
  const auto& nodes = tree.nodes();
  Subtrees s{std::vector<CycleSplit>(nodes.size()), std::vector<Cycles>(nodes.size())};
  // With own cycles of 0, 5 and 7 in a chain of nodes 0, 1 and 2, node 2 passes 7 to node 1, which
  // then passes 12 to the root.
  for (std::size_t n = nodes.size(); n-- > 0;) {
    s.cycles[n] += nodes[n].self;
    s.irq[n] += nodes[n].irq_cycles;
    // The root is its own parent, so without this test it would add its sum to itself.
    if (n != CallTree::kRootNode) {
      s.cycles[nodes[n].parent] += s.cycles[n];
      s.irq[nodes[n].parent] += s.irq[n];
    }
  }
  return s;
}

// Root first, the root node itself left out.
std::vector<std::uint32_t> stack_of(const CallTree& tree, std::uint32_t node) {
  std::vector<std::uint32_t> path;
  // Ends because a parent's index is lower than its child's; the root itself gives an empty path.
  for (std::uint32_t n = node; n != CallTree::kRootNode; n = tree.nodes()[n].parent) path.push_back(n);
  std::reverse(path.begin(), path.end());
  return path;
}

std::string percent(Cycles part, Cycles whole) {
  // A whole of zero prints "-" instead of dividing by it.
  return whole ? fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole)) : "-";
}

std::string grouped(std::uint64_t v) {
  std::string digits = fmt::format("{}", v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one before the 2
    // and the 5, giving 1,234,567. The test of i keeps 123 from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string frame_name(const CallTree& tree, std::uint32_t node) {
  const std::uint32_t f = tree.nodes()[node].function;
  // kIrqEntry is not an index of the CodeMap, so it must be caught before the lookup.
  return f == CallTree::kIrqEntry ? "IRQ" : tree.map().function(f).name;
}

Cycles total_cycles(const CallTree& tree) { return subtrees(tree).cycles[CallTree::kRootNode].total(); }

std::vector<FunctionFigures> function_figures(const CallTree& tree) {
  const auto& nodes = tree.nodes();
  const Subtrees sub = subtrees(tree);
  // Keyed by name, so the nodes a function has in different stacks add up in one entry.
  std::map<std::string, FunctionFigures> by_name;
  for (std::uint32_t n = 1; n < nodes.size(); ++n) {
    const std::string name = frame_name(tree, n);
    FunctionFigures& f = by_name[name];
    f.name = name;
    f.own += nodes[n].self;
    f.calls += nodes[n].calls;
    f.instructions += nodes[n].instructions;
    // With callees: once per stack, at the outermost frame of the function.
    bool outermost = true;
    // For a stack A, B, A with own cycles 10, 5 and 3, the inner A finds the outer one here and is
    // left out: A gets 18 with callees, not 21, while its own cycles still come to 13.
    for (std::uint32_t p = nodes[n].parent; p != CallTree::kRootNode; p = nodes[p].parent)
      if (nodes[p].function == nodes[n].function) outermost = false;
    if (outermost) {
      f.with_callees += sub.cycles[n];
      f.irq_cycles += sub.irq[n];
    }
  }
  std::vector<FunctionFigures> out;
  for (auto& [name, f] : by_name)
    if (f.with_callees.total() || f.calls || f.instructions) out.push_back(std::move(f));
  // Functions with equal own cycles stay in name order, as the map gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const FunctionFigures& a, const FunctionFigures& b) { return a.own.total() > b.own.total(); });
  return out;
}

void write_speedscope(std::ostream& out, const std::vector<BoardProfile>& boards) {
  nlohmann::json frames = nlohmann::json::array();
  std::map<std::string, std::size_t> frame_index;
  auto frame_of = [&](const std::string& name) {
    // The size is taken before the insertion, so a new name's index is its position in frames.
    // Samples refer to frames by that index, and all boards share the one list.
    auto [it, added] = frame_index.try_emplace(name, frame_index.size());
    if (added) frames.push_back({{"name", name}});
    return it->second;
  };
  using Part = Cycles (*)(const CycleSplit&);
  // Each board gets one profile per entry; the last three split the first, so their weights add up
  // to it.
  const std::pair<const char*, Part> parts[] = {
      {"cycles", [](const CycleSplit& c) { return c.total(); }},
      {"core cycles", [](const CycleSplit& c) { return c.core; }},
      {"flash waits", [](const CycleSplit& c) { return c.flash; }},
      {"peripheral waits", [](const CycleSplit& c) { return c.peripheral; }},
  };
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& b : boards) {
    const auto& nodes = b.tree->nodes();
    // Built once per board, because all the profiles below use the same stacks.
    std::vector<std::vector<std::size_t>> stacks(nodes.size());
    for (std::uint32_t n = 1; n < nodes.size(); ++n)
      for (std::uint32_t s : stack_of(*b.tree, n)) stacks[n].push_back(frame_of(frame_name(*b.tree, s)));
    for (const auto& [label, part] : parts) {
      nlohmann::json samples = nlohmann::json::array(), weights = nlohmann::json::array();
      Cycles total = 0;
      for (std::uint32_t n = 1; n < nodes.size(); ++n) {
        const Cycles w = part(nodes[n].self);
        // Skipping a node here drops both its sample and its weight, which keeps the two arrays in
        // step.
        if (w == 0) continue;
        samples.push_back(stacks[n]);
        weights.push_back(w);
        total += w;
      }
      profiles.push_back({{"type", "sampled"},
                          {"name", fmt::format("{}: {}", b.board, label)},
                          {"unit", "none"},
                          {"startValue", 0},
                          {"endValue", total},
                          {"samples", std::move(samples)},
                          {"weights", std::move(weights)}});
    }
  }
  const nlohmann::json doc = {{"$schema", "https://www.speedscope.app/file-format-schema.json"},
                              {"shared", {{"frames", std::move(frames)}}},
                              {"profiles", std::move(profiles)},
                              {"name", "linksim cycle profile"},
                              {"activeProfileIndex", 0},
                              {"exporter", "linksim"}};
  out << doc.dump() << '\n';
}

void write_folded(std::ostream& out, const std::vector<BoardProfile>& boards) {
  for (const auto& b : boards) {
    const auto& nodes = b.tree->nodes();
    for (std::uint32_t n = 1; n < nodes.size(); ++n) {
      if (nodes[n].self.total() == 0) continue;
      // The board's name is the outermost frame, which keeps the stacks of several boards apart in
      // one output: a line reads like "board;main;send 120".
      std::string line = b.board;
      for (std::uint32_t s : stack_of(*b.tree, n)) line += ";" + frame_name(*b.tree, s);
      out << line << ' ' << nodes[n].self.total() << '\n';
    }
  }
}

void print_top_functions(std::ostream& out, const std::string& board, Cycles total,
                         const std::vector<FunctionFigures>& figures) {
  const std::size_t top = figures.size();
  fmt::print(out, "  profile of {}: {} cycles; the {} functions with the most cycles of their own:\n", board,
             grouped(total), top);
  fmt::print(out, "    {:<24}{:>15}{:>8}{:>15}{:>10}{:>7}   {}\n", "function", "own cycles", "own", "with callees",
             "calls", "IRQ", "own: core / flash waits / peripheral waits");
  for (std::size_t i = 0; i < top; ++i) {
    const auto& f = figures[i];
    const Cycles own = f.own.total();
    // The shares have different bases: own is a share of the board's total, IRQ of the cycles with
    // callees, and the last three of the function's own cycles. With a total of 1000, 200 own and
    // 150 of those core, own prints 20.0% and core 75.0%.
    fmt::print(out, "    {:<24}{:>15}{:>8}{:>15}{:>10}{:>7}   {} / {} / {}\n", f.name, grouped(own), percent(own, total),
               grouped(f.with_callees.total()), grouped(f.calls), percent(f.irq_cycles, f.with_callees.total()),
               percent(f.own.core, own), percent(f.own.flash, own), percent(f.own.peripheral, own));
  }
}

}  // namespace sim::profile
