#pragma once
// A board of the bench behind the DebugTarget interface: what a GDB server serves when
// `linksim run --gdb NODE:PORT` puts a debugger on a board.
//
// Running. The run loop gives the target a horizon (the end of the World's current
// quantum) and calls run_slice() until the board has reached it; a slice never passes
// the horizon, so a board under a debugger keeps the same place in the World's order
// as one without. A slice runs the core with the debugger's points (Cpu, "Debugger
// support"); the loop fast-forward is off while any point is planted or a step is under
// way, because its skipped passes have no instruction boundaries to stop at. Stopping
// and resuming changes no figure of the run: the core stops at an instruction boundary
// and goes on from there as if it had not stopped.
//
// Memory. Flash (at both its addresses) and SRAM are read and written as they are; a
// write that changes code makes the core decode it afresh. A write that cannot be done
// whole writes nothing. The memory map GDB gets is the board's OpenOCD's (memory_map). Register addresses reach the
// models through the bus as a debugger's access (Bus::peek and Bus::poke): a read has
// none of a firmware read's side effects (a GPxDAT read samples no pin for the
// transceiver, a POWCON read breaks no key sequence), a write is the register's write
// with its effect (writing GP4SET moves the pin). Registers are whole words; a part of
// one is read from the whole word, but cannot be written alone. Write-only registers
// (COMTX, GPxSET, IRQCLR, ...), unmodelled offsets, the bench's return page and
// unmapped memory are not readable: the debugger gets an error for them.
//
// Faults. A fault of the firmware stops the board for good: the debugger sees a signal
// (SIGILL for an undefined instruction or an SWI, SIGBUS for an unmodelled register
// access, SIGSEGV for everything else: an unmapped access, a write to flash, the trap
// handler, a model's fault) with the fault's line on its console, and the run ends with
// that fault once the debugger has gone (fault()).
//
// Breakpoints and watchpoints take the board's two comparators as its probe counts
// them (DebugPoints), unless the target is made with no limit.
//
// monitor: `time` (this board's simulated time, cycles and instructions, and every other
// board's time), `events` (this board's pending events, earliest first). `reset` and OpenOCD's
// spellings are the session's; a reset is a board reset at the current time
// (Board::restart).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/debug_points.h"
#include "sim/core/time.h"
#include "sim/debug/debug_target.h"

namespace sim {
class Board;
}

namespace sim::debug {

class BoardDebugTarget final : public DebugTarget {
 public:
  // How much simulated time one slice runs at most: short enough that the server looks
  // at the debugger's socket several times per quantum of the World.
  static constexpr Time kSlice = 20 * kPicosPerMicro;
  // How many pending events `monitor events` lists.
  static constexpr std::size_t kEventsListed = 40;

  // The flash's erase block, as the board's probe knows it.
  static constexpr std::uint32_t kFlashBlock = 0x200;

  // `comparators`: the debug unit's (DebugPoints); nullopt: an unlimited bench.
  explicit BoardDebugTarget(Board& board, std::optional<unsigned> comparators = DebugPoints::kBoardComparators);

  // The boards whose times `monitor time` shows besides this one's.
  void set_peers(std::vector<const Board*> peers) { peers_ = std::move(peers); }
  // run_slice runs the board up to this time and no further.
  void set_horizon(Time t) { horizon_ = t; }
  bool reached_horizon() const;
  // The fault that stopped the board, if one did (its message, as sim::Fault's).
  const std::optional<std::string>& fault() const { return fault_; }
  // A breakpoint or watchpoint planted, or a step under way.
  bool planted() const { return !points_.empty() || stepping_; }
  bool killed() const { return killed_; }

  // --- DebugTarget ---
  std::uint32_t read_register(Register r) override;
  void write_register(Register r, std::uint32_t value) override;
  std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
  Planting insert_breakpoint(BreakpointType type, std::uint32_t address) override;
  void remove_breakpoint(BreakpointType type, std::uint32_t address) override;
  Planting insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) override;
  void remove_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) override;
  std::vector<MemoryRegion> memory_map() override;
  void resume(Resume how) override;
  std::optional<Stop> run_slice() override;
  void reset() override;
  void detach() override;
  void kill() override;
  bool monitor(std::string_view command, std::string& out) override;
  std::string monitor_help() override;

 private:
  void points_changed();
  std::size_t read_registers_space(std::uint32_t address, std::span<std::uint8_t> out);
  bool writable(std::uint32_t address, std::size_t size) const;
  void write_registers_space(std::uint32_t address, std::span<const std::uint8_t> data);
  std::string time_report() const;
  std::string events_report() const;

  Board& board_;
  DebugPoints points_;
  std::vector<const Board*> peers_;
  Time horizon_ = kNever;
  bool fast_forward_ = true;  // the board's own choice, in force whenever no point is planted
  bool stepping_ = false;
  bool killed_ = false;
  std::optional<std::string> fault_;
  std::optional<Stop> fault_stop_;
  std::string fault_kind_;  // of the last fault the board's channel reported
};

}  // namespace sim::debug
