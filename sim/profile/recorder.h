#pragma once
// What one board's core ran, as the profile (--profile) and the coverage (--coverage) need
// it: the core's observer (core_observer.h). Every cycle the core charges lands in a node of
// the call tree, split into core cycles, flash waits and peripheral waits; every instruction
// executed is counted at its address, and a conditional one (an ARM condition, a Thumb
// conditional branch) by the way it went.
//
// Busy-loop passes the fast-forward skipped are what the pass before them did, repeated: the
// recorder keeps the last steps it saw (an instruction with its node, cycles and outcome, or
// such a step repeated) and, at a skip, adds that pass again as many times as skipped, so the
// profile and the counts come out as if every pass had run. The pass's cycles must equal the
// skip's, which makes any disagreement between the two a bench error rather than a wrong
// profile. An IRQ entry or a reset ends every pass (the fast-forward never skips across one).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/core/core_observer.h"
#include "sim/profile/call_tree.h"
#include "sim/profile/code_map.h"
#include "sim/profile/coverage_counts.h"

namespace sim {
class Cpu;
class Image;
}

namespace sim::profile {

class Recorder final : public CoreObserver {
 public:
  struct Parts {
    bool profile = false;
    bool coverage = false;
  };
  // Attaches to the core as its observer; detaches when destroyed.
  Recorder(Cpu& cpu, const Image& image, Parts parts);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // nullptr for a part not asked for.
  const CallTree* calls() const { return tree_.get(); }
  const ExecutionCounts* counts() const { return counts_ ? &*counts_ : nullptr; }
  const CodeMap& map() const { return map_; }

  void refilled(std::uint32_t target, bool thumb, Cycles cycles) override;
  void executed(std::uint32_t address, std::uint32_t size, bool thumb, const Decoded& d, Cycles cycles) override;
  void skipped(std::uint64_t passes, Cycles cycles, std::uint64_t instructions) override;
  void irq_entered(std::uint32_t interrupted, Cycles cycles) override;
  void core_reset() override;

 private:
  // One instruction (weight 1), or one repeated `weight` times by a skip.
  struct Step {
    std::uint32_t node;
    std::uint32_t slot;  // code_slot of its address
    CycleSplit cycles;   // of one execution, its refill included
    std::int8_t outcome; // -1 unconditional, 1 condition passed, 0 failed
    bool irq;
    bool call;
    std::uint64_t weight;
  };
  static constexpr std::size_t kKeptSteps = 4096;

  void account(const Step& s, std::uint64_t times);
  void keep(const Step& s);
  Step& last() { return steps_[(first_ + kept_ - 1) % kKeptSteps]; }

  Cpu& cpu_;
  CodeMap map_;
  std::unique_ptr<CallTree> tree_;
  std::optional<ExecutionCounts> counts_;
  std::vector<Step> steps_;  // a ring of the last kKeptSteps steps
  std::size_t first_ = 0, kept_ = 0;
};

}  // namespace sim::profile
