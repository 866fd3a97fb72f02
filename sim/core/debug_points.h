#pragma once
// The breakpoints and watchpoints a debugger has planted in one target, with the two
// questions the core asks: is there a breakpoint at this instruction, does this access
// touch a watched byte. A value type the target keeps; it knows nothing of aliases (a
// board whose flash is mirrored asks with the address the core executes or accesses,
// and plants at both when it wants both).
//
// Insertions are idempotent, as GDB expects of Z packets: the same breakpoint (or the
// same watchpoint: type, address and length) planted twice is one, and one removal
// takes it away.
//
// Comparators. The ARM7TDMI's debug unit has two, and the board's probe spends them as
// follows: one for each hardware breakpoint, one for each watchpoint (which matches one
// naturally aligned byte, halfword or word), and one for all software breakpoints
// together while there is any (it matches the breakpoint instruction's pattern on the
// data bus). A point that needs a comparator when none is free is refused, and so is a
// watchpoint no comparator can match; the points already planted stay. Made with no
// comparator count, the set takes any number of points and watches any range.
//
// The core checks these points at every instruction boundary, so they sit with the core;
// they keep the debugger's namespace, as its contract (sim/debug/debug_target.h) names
// them.
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::debug {

enum class BreakpointType { Software, Hardware };
enum class WatchType { Write, Read, Access };

// What planting a breakpoint or watchpoint came to.
enum class Planting {
  Planted,
  Invalid,       // nothing can be there (no code at the address, an empty or wrapping range)
  NoComparator,  // the debug unit has no comparator free for it, or none that can match it
};

class DebugPoints {
 public:
  enum class Access { Read, Write };
  struct WatchHit {
    WatchType type;              // the watchpoint's type, as the stop reply names it
    std::uint32_t data_address;  // first watched byte the access touched
  };

  static constexpr unsigned kBoardComparators = 2;

  // `comparators`: how many the debug unit has; nullopt: no limit.
  explicit DebugPoints(std::optional<unsigned> comparators = kBoardComparators) : comparators_(comparators) {}

  Planting insert_breakpoint(BreakpointType type, std::uint32_t address);
  void remove_breakpoint(BreakpointType type, std::uint32_t address);
  // The breakpoint at an instruction's address (a hardware one first when both are).
  std::optional<BreakpointType> breakpoint_at(std::uint32_t address) const;

  // Invalid for a zero length or a range past the end of the address space.
  Planting insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length);
  void remove_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length);
  // The first planted watchpoint that an access of `size` bytes at `address` triggers.
  std::optional<WatchHit> check_access(std::uint32_t address, std::uint32_t size, Access access) const;

  bool has_breakpoints() const { return !breakpoints_.empty(); }
  bool has_watchpoints() const { return !watchpoints_.empty(); }
  bool empty() const { return breakpoints_.empty() && watchpoints_.empty(); }
  void clear();
  // Comparators the planted points take, as the board counts them.
  unsigned comparators_in_use() const;

 private:
  bool comparator_free() const { return !comparators_ || comparators_in_use() < *comparators_; }

  struct Breakpoint {
    std::uint32_t address;
    BreakpointType type;
    bool operator==(const Breakpoint&) const = default;
  };
  struct Watchpoint {
    WatchType type;
    std::uint32_t address;
    std::uint32_t length;
    bool operator==(const Watchpoint&) const = default;
  };
  std::vector<Breakpoint> breakpoints_;  // sorted by address
  std::vector<Watchpoint> watchpoints_;  // in planting order
  std::optional<unsigned> comparators_;
};

}  // namespace sim::debug
