#pragma once
// The write watch: every store the firmware makes into SRAM is checked, as it is made,
// against the image's own map of that memory (its sections, its data objects with their
// sizes, its stacks from the linker's limit and top symbols). Three kinds of finding,
// each reported at once to the board's diagnostics channel (model "write watch",
// severity Warning: the core goes on, as the chip would):
//   stray-store     the store hits nothing the image placed there (outside every section
//                   and stack), or a stack that belongs to no mode the core is in
//   stack-overflow  the store lies below the limit of the current mode's stack, in what
//                   lies under it (the IRQ stack's overflow runs into the program stack)
//   rule            a store made while a function named in a rule runs (with everything
//                   it calls; an exception handler until its exception return) hits
//                   neither the objects the rule allows nor the stack of its mode
// A rule is what a person knows of the design and the map cannot say: "the interrupt
// handler writes only buff, Receive_Sign and Receive_bytes". The map alone lets a store
// one byte past buff through (it lands in the next object, a legal place); the rule
// catches it. Stores into flash are faults of the core and stay so.
//
// A finding repeats in a loop: each (kind, PC, what it hit, rule) is reported once, and
// later stores of the same kind are counted in that finding.
//
// Cost: nothing while no WriteWatch exists. With one, every store into SRAM calls the
// watch (an emulator hook over SRAM), and with rules every block of code the core enters
// is compared with the rule functions' entries and the pending returns.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/diagnostics.h"
#include "sim/core/image.h"

namespace sim {

// SRAM as the image lays it out: every byte belongs to exactly one region.
struct SramMap {
  enum class Kind : std::uint8_t {
    Object,   // a data object with a size (a global)
    Code,     // a function placed in SRAM
    Section,  // a data or code section's bytes outside every object and function (padding)
    Stack,    // a mode's stack, from the linker's __X_limit and __X_top symbols
    Nothing,  // nothing of the image: unused SRAM, padding the linker reserved
  };
  struct Region {
    std::uint32_t start, end;  // [start, end)
    Kind kind;
    std::string name;  // "buff", "IRQ_Handler", ".bss", "IRQ stack", "nothing"
  };
  struct Stack {
    std::string name;  // "program stack", "IRQ stack"
    std::uint32_t limit, top;
  };

  std::vector<Region> regions;  // by address, together all of SRAM
  std::vector<Stack> stacks;

  static SramMap of(const Image& image);
  std::size_t index_at(std::uint32_t address) const;  // address in SRAM
  const Region& at(std::uint32_t address) const { return regions[index_at(address)]; }
  // The object region named `name`, or nullopt.
  std::optional<std::size_t> object(std::string_view name) const;
  // The stack whose region is `region`, or nullptr.
  const Stack* stack_of(std::size_t region) const;
};

// FUNCTION=OBJECT,OBJECT,...
struct WriteRule {
  std::string function;
  std::vector<std::string> objects;
  // Throws std::invalid_argument with one line for a rule that is not of that form.
  static WriteRule parse(std::string_view text);
  std::string text() const;  // "IRQ_Handler=buff,Receive_Sign,Receive_bytes"
};

struct WriteFinding {
  std::string kind;  // "stray-store", "stack-overflow", "rule"
  Time at = 0;       // the first such store
  std::uint32_t pc = 0;
  std::string function;  // "IRQ_Handler+0x5C", or "?"
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t value = 0;
  std::string hit;   // the object, stack or code it hit ("buff+0x1E", "Address"), or "nothing"
  std::string rule;  // kind "rule": the rule's function
  std::string text;  // the line reported
  std::uint64_t count = 1;  // stores of the same kind, PC, hit and rule
};
// One line for a person: "rule at 0.312000 s, PC 0x... in IRQ_Handler+0x5C: store of ...".
std::string describe(const WriteFinding& f);

class WriteWatch {
 public:
  // Watches `cpu` (running `image`) from now on; findings go to `channel`, stamped by it.
  // Throws std::invalid_argument naming a rule's function or object that the image does
  // not have (one line).
  WriteWatch(Cpu& cpu, const CoreClock& clock, const Image& image, Diagnostics& channel,
             std::vector<WriteRule> rules = {});
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  const SramMap& map() const { return map_; }
  const std::vector<WriteRule>& rules() const { return rules_; }
  const std::vector<WriteFinding>& findings() const { return state_.findings; }
  std::uint64_t stores() const { return state_.stores; }

  // What each function's stores hit: by the function the storing instruction is in, and,
  // for each rule's function, everything its extent stored (callees included). Sorted by
  // function name; hits by address.
  struct Written {
    std::string function;
    bool with_callees;  // a rule's extent, not the function's own instructions alone
    std::vector<std::string> hits;
  };
  std::vector<Written> written() const;

  // Forget the calls in progress (a reset of the core; also seen when the core is at the
  // reset vector). Findings and what was written stay.
  void restart() { state_.active.clear(); }

  // The findings, what was written and the calls in progress, to put this same watch
  // back there with its core (Cpu::restore).
  struct State;
  State save() const;
  void restore(const State& s);

 private:
  struct Activation {
    std::size_t rule;
    unsigned mode;
    std::uint32_t sp;
    std::uint32_t return_to;         // LR at entry: a call returns there
    std::uint32_t exception_return;  // entered in IRQ or FIQ mode: LR - 4, else kNone
    unsigned exit_mode;              // the mode an exception return goes back to
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  void on_store(const Cpu::Store& s);
  void on_block(std::uint32_t address);
  std::optional<std::size_t> stack_of_mode(unsigned mode);
  const Symbol* function_of(std::uint32_t pc);
  void report(std::string kind, const Cpu::Store& s, std::size_t region, std::string rule, std::string why);
  std::string hit_name(std::size_t region, std::uint32_t address) const;

  // Set up once from the image and the rules: not state.
  Cpu& cpu_;
  const CoreClock& clock_;
  const Image& image_;
  Diagnostics& channel_;
  SramMap map_;
  std::vector<WriteRule> rules_;
  std::vector<std::uint32_t> rule_entry_;          // per rule
  std::vector<std::set<std::size_t>> rule_allows_;  // per rule: region indices
  // Last function looked up by PC (stores come in runs from one function): a cache,
  // emptied by a restore and filled again at the next store.
  std::uint32_t cached_pc_ = kNone;
  const Symbol* cached_function_ = nullptr;

 public:
  // Everything the watched run changes, copied whole by save() and put back whole by
  // restore(), so a member added here is restored with the others.
  struct State {
    std::vector<std::set<std::size_t>> rule_wrote;  // per rule: region indices
    std::map<const Symbol*, std::set<std::size_t>> wrote;
    std::vector<Activation> active;
    std::array<std::optional<std::size_t>, 32> mode_stack{};  // by mode bits, once known
    std::vector<WriteFinding> findings;
    std::map<std::tuple<std::string, std::uint32_t, std::size_t, std::string>, std::size_t> finding_index;
    std::uint64_t stores = 0;
  };

 private:
  State state_;
  // Last, so that they go first: no store reaches a watch whose state is gone.
  Cpu::Watch store_watch_;
  Cpu::Watch block_watch_;
};

inline WriteWatch::State WriteWatch::save() const { return state_; }
inline void WriteWatch::restore(const State& s) {
  state_ = s;
  cached_pc_ = kNone;
  cached_function_ = nullptr;
}

}  // namespace sim
