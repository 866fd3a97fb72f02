#pragma once
// The call tree of one board's run: a node per distinct stack of functions (the first
// function the core ran at the root, the IRQ exception's entry at the root of everything
// the handler does), with the cycles spent in each node's own instructions split by what
// they waited on. CallTree follows the core's transfers of control to know the stack:
//  - to an address a frame of the current context returns to (the address after the call
//    that opened it, or the instruction an interrupt came before): a return, to there;
//  - to a function's first instruction: a call (BL, BX to a register, a veneer's jump,
//    a tail call), counted, a frame pushed;
//  - within the running function: nothing;
//  - into another function's middle: back into that function when a frame of the context
//    holds it (a shared epilogue), else a frame of its own (not counted as a call).
// The IRQ exception opens a context of its own; its return (to the instruction it came
// before) closes it, and the transfer the interrupted code was making, if any, follows.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/core/time.h"
#include "sim/profile/code_map.h"

namespace sim::profile {

struct CycleSplit {
  Cycles core = 0;        // S, N and I cycles
  Cycles flash = 0;       // waits of the 16-bit flash: 32-bit fetches and data reads
  Cycles peripheral = 0;  // waits of the bridge to the peripheral registers
  Cycles total() const { return core + flash + peripheral; }
  CycleSplit& operator+=(const CycleSplit& o) {
    core += o.core;
    flash += o.flash;
    peripheral += o.peripheral;
    return *this;
  }
  CycleSplit times(std::uint64_t n) const { return {core * n, flash * n, peripheral * n}; }
};

class CallTree {
 public:
  explicit CallTree(const CodeMap& map);

  // A node's function: an index of the CodeMap, or kIrqEntry.
  static constexpr std::uint32_t kIrqEntry = 0xFFFFFFFE;
  static constexpr std::uint32_t kRootNode = 0;
  struct Node {
    std::uint32_t parent = 0;
    std::uint32_t function = 0;
    CycleSplit self;        // the node's own instructions (and the refills they caused)
    Cycles irq_cycles = 0;  // of self, spent in IRQ mode
    std::uint64_t calls = 0;
    std::uint64_t instructions = 0;
  };

  // The instruction at `address` (raw, as the core ran it) is about to be charged: moves
  // to its node. True when it opened a call.
  bool arrive(std::uint32_t address, std::uint32_t size);
  void irq_entered(std::uint32_t interrupted);
  void reset();
  std::uint32_t current() const { return current_; }
  Node& node(std::uint32_t n) { return nodes_[n]; }
  const std::vector<Node>& nodes() const { return nodes_; }
  const CodeMap& map() const { return map_; }

 private:
  struct Frame {
    std::uint32_t node;
    std::uint32_t returns_to;  // canonical address; kNowhere for none
    bool exception = false;
    std::uint32_t resume_expected = 0;  // exception: where the interrupted code went next
  };
  static constexpr std::uint32_t kNowhere = 0xFFFFFFFF;
  static constexpr std::size_t kMaxDepth = 256;

  void transfer(std::uint32_t address);
  std::uint32_t child(std::uint32_t parent, std::uint32_t function);
  std::size_t context_base() const;
  void push(std::uint32_t function, std::uint32_t returns_to);

  const CodeMap& map_;
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> children_;
  std::vector<Frame> frames_;
  std::uint32_t current_ = kRootNode;
  std::uint32_t expected_ = kNowhere;  // raw address of the instruction that follows the last
  bool called_ = false;
};

}  // namespace sim::profile
