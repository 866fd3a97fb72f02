#pragma once
// What a debugger needs from one board: the contract between the GDB server (which
// speaks the protocol and owns the socket) and whatever runs the firmware (a board of
// the bench, or a small machine in the tests). The server calls these only from the
// thread that runs the target, and only while the target is stopped, except run_slice.
//
// Life of a session:
//   - The target starts stopped (before its first instruction when the run waits for the
//     debugger). The debugger reads and writes registers and memory and plants
//     breakpoints and watchpoints.
//   - resume(Continue or Step) lets it go; the run loop then calls run_slice() again and
//     again, and the server looks at the socket between two slices (for the debugger's
//     interrupt byte). A slice ends at an instruction boundary; its length is the
//     target's choice in simulated time, short enough that an interrupt is seen soon.
//   - run_slice() returns a Stop when the target stopped by itself.
//   - detach() (the debugger left, or went away) removes every breakpoint and watchpoint
//     and lets the target run free; kill() ends its run.
//
// Breakpoints. Both kinds stop BEFORE the instruction at the address executes, checked
// at every instruction boundary; software breakpoints are not patched into memory (the
// core checks addresses), so they work in flash as well as in SRAM and leave memory
// reads unchanged. The instruction at which a resume starts is not checked: the debugger
// resumes from a breakpoint's address and would stop there again at once.
//
// Watchpoints. A load (Read), a store (Write) or either (Access) that touches any byte of
// [address, address + length) stops the target BEFORE the access completes: memory and
// registers are as they were before the accessing instruction, and the PC is that
// instruction's address. GDB for ARM then removes its watchpoints, steps over the
// instruction itself and compares values; a target that let the access complete would
// make GDB step one instruction too far. `data_address` names the first watched byte
// the access touched (a word store over a watched byte reports the byte's address, so
// GDB finds its watchpoint by it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// BreakpointType, WatchType and Planting: the core checks the points at each instruction.
#include "sim/core/debug_points.h"

namespace sim::debug {

// The register set GDB's ARM core feature has: r0..r15 of the current mode, then the
// CPSR. PC (r15) is the address of the next instruction to execute, not the
// instruction's address plus the pipeline's 8 or 4.
enum class Register : unsigned {
  R0 = 0,
  Sp = 13,
  Lr = 14,
  Pc = 15,
  Cpsr = 16,
};
inline constexpr unsigned kRegisterCount = 17;

// One region of the memory map the debugger is given: what GDB may read and write, and
// how (flash is written by blocks and takes only hardware breakpoints).
struct MemoryRegion {
  enum class Kind { Ram, Rom, Flash };
  Kind kind = Kind::Ram;
  std::uint32_t start = 0;
  std::uint64_t length = 0;     // up to the end of the address space: 2^32 - start
  std::uint32_t block_size = 0;  // flash only: the erase block
  bool operator==(const MemoryRegion&) const = default;
};

// GDB's own signal numbers (not the host's), as the stop replies carry them.
enum class Signal : std::uint8_t {
  Int = 2,    // stopped by the debugger's interrupt
  Ill = 4,    // undefined instruction
  Trap = 5,   // breakpoint, watchpoint, step done
  Bus = 10,   // access the board rejects
  Segv = 11,  // access to unmapped memory
};

struct Stop {
  enum class Reason {
    Breakpoint,   // before the instruction at PC; `breakpoint` says which kind
    Watchpoint,   // before the access; `watch` and `data_address`
    Step,         // a single step completed
    Interrupted,  // the debugger's interrupt (the server makes this one itself)
    Exited,       // the run is over; `exit_code`
    Faulted,      // the firmware faulted: `signal` and `text`; the target cannot go on
  };
  Reason reason = Reason::Step;
  BreakpointType breakpoint = BreakpointType::Software;
  WatchType watch = WatchType::Write;
  std::uint32_t data_address = 0;
  int exit_code = 0;
  Signal signal = Signal::Segv;
  std::string text;  // one line for the debugger's console

  static Stop hit_breakpoint(BreakpointType type) {
    Stop s = with(Reason::Breakpoint);
    s.breakpoint = type;
    return s;
  }
  static Stop hit_watchpoint(WatchType type, std::uint32_t address) {
    Stop s = with(Reason::Watchpoint);
    s.watch = type;
    s.data_address = address;
    return s;
  }
  static Stop stepped() { return with(Reason::Step); }
  static Stop interrupted() { return with(Reason::Interrupted); }
  static Stop exited(int code) {
    Stop s = with(Reason::Exited);
    s.exit_code = code;
    return s;
  }
  static Stop faulted(Signal signal, std::string text) {
    Stop s = with(Reason::Faulted);
    s.signal = signal;
    s.text = std::move(text);
    return s;
  }

 private:
  static Stop with(Reason r) {
    Stop s;
    s.reason = r;
    return s;
  }
};

class DebugTarget {
 public:
  enum class Resume { Continue, Step };

  virtual ~DebugTarget() = default;

  // Registers by the numbering above (n < kRegisterCount). Writing the CPSR with a new
  // T bit switches the state the core resumes in; writing the PC keeps the state.
  virtual std::uint32_t read_register(Register r) = 0;
  virtual void write_register(Register r, std::uint32_t value) = 0;

  // The debugger's view of memory: it reaches the same memory and register models the
  // firmware sees, without the side effects of a firmware access (a read of a port
  // register is not a poll, nothing is timed). read_memory fills `out` from its start
  // and returns how many bytes it could read (0 when `address` itself is not readable).
  // write_memory writes all of `data` or, when any byte of the range cannot be written,
  // nothing at all, and returns which. Writes that change code must make the core see
  // the new instructions.
  virtual std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;

  // Anything but Planted makes the server reply with an error and leaves the points as
  // they were. Removing what is not there succeeds.
  virtual Planting insert_breakpoint(BreakpointType type, std::uint32_t address) = 0;
  virtual void remove_breakpoint(BreakpointType type, std::uint32_t address) = 0;
  virtual Planting insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) = 0;
  virtual void remove_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) = 0;

  // The memory map GDB is given (qXfer:memory-map:read), in address order; none: no map
  // is offered, and GDB treats all memory alike.
  virtual std::vector<MemoryRegion> memory_map() { return {}; }

  // The debugger lets the target go: until a stop of its own (Continue), or for one
  // instruction (Step; a step that takes an exception stops at its vector).
  virtual void resume(Resume how) = 0;
  // Runs at most one slice and returns at an instruction boundary. Returns the reason
  // when the target stopped (a Step stop once its instruction is done); nothing while
  // it is still running. A faulted or exited target returns that stop again.
  virtual std::optional<Stop> run_slice() = 0;

  // Back to power-on (registers, memory, models), stopped before the first instruction;
  // breakpoints and watchpoints stay.
  virtual void reset() = 0;
  // The debugger is gone: every breakpoint and watchpoint is removed and the target
  // runs free from where it stands.
  virtual void detach() = 0;
  // The debugger killed the run: the target ends it (the run loop then stops).
  virtual void kill() = 0;

  // `monitor COMMAND`: appends what the command prints to `out` and returns whether the
  // command was known. The session itself answers "help" (after the target's own lines
  // from monitor_help), "reset", "reset halt", "reset run", "halt" and "resume".
  virtual bool monitor(std::string_view command, std::string& out) = 0;
  virtual std::string monitor_help() = 0;  // one line per command, each ending in '\n'
};

}  // namespace sim::debug
