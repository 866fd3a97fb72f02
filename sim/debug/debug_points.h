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
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/debug/debug_target.h"

namespace sim::debug {

class DebugPoints {
 public:
  enum class Access { Read, Write };
  struct WatchHit {
    WatchType type;              // the watchpoint's type, as the stop reply names it
    std::uint32_t data_address;  // first watched byte the access touched
  };

  void insert_breakpoint(BreakpointType type, std::uint32_t address);
  void remove_breakpoint(BreakpointType type, std::uint32_t address);
  // The breakpoint at an instruction's address (a hardware one first when both are).
  std::optional<BreakpointType> breakpoint_at(std::uint32_t address) const;

  // False for a zero length or a range past the end of the address space.
  bool insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length);
  void remove_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length);
  // The first planted watchpoint that an access of `size` bytes at `address` triggers.
  std::optional<WatchHit> check_access(std::uint32_t address, std::uint32_t size, Access access) const;

  bool has_breakpoints() const { return !breakpoints_.empty(); }
  bool has_watchpoints() const { return !watchpoints_.empty(); }
  bool empty() const { return breakpoints_.empty() && watchpoints_.empty(); }
  void clear();

 private:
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
};

}  // namespace sim::debug
