#pragma once
// A run's cycle profile as people and viewers read it: per function (own cycles, with
// callees, calls, the part in IRQ mode, the split into core cycles, flash waits and
// peripheral waits), a speedscope file (its JSON file format: per board one profile of all
// cycles and one of each part of the split, a sample per call stack weighted by its cycles)
// and folded stacks (`board;main;RECEIVER;my_delay 1234` per line, for flame graph tools and
// speedscope alike).
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/profile/call_tree.h"

namespace sim::profile {

struct FunctionFigures {
  std::string name;
  CycleSplit own;
  CycleSplit with_callees;
  Cycles irq_cycles = 0;  // of with_callees, spent in IRQ mode
  std::uint64_t calls = 0;
  std::uint64_t instructions = 0;  // own
};
// Every function that ran, most own cycles first.
std::vector<FunctionFigures> function_figures(const CallTree& tree);
Cycles total_cycles(const CallTree& tree);
std::string frame_name(const CallTree& tree, std::uint32_t node);

struct BoardProfile {
  std::string board;
  const CallTree* tree;
};
void write_speedscope(std::ostream& out, const std::vector<BoardProfile>& boards);
void write_folded(std::ostream& out, const std::vector<BoardProfile>& boards);
// The summary's lines for one board: its total and its top functions by own cycles.
void print_top_functions(std::ostream& out, const std::string& board, Cycles total,
                         const std::vector<FunctionFigures>& top);

}  // namespace sim::profile
