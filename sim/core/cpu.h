#pragma once
// The ARM7TDMI core of one board, emulated by the CPU emulator library (an ARMv4T model),
// with the chip's memory map, the cycle cost model and the IRQ exception.
//
// Memory, as the board description lays it out (board_description.h): flash (read and
// execute, never written by stores) and its mirror, one host buffer mapped twice; SRAM;
// the register space dispatched through the Bus. A small execute-only page at
// kReturnPage (outside the chip's map) is where calls from the bench return to; reaching
// it ends a call, and outside a call (or as data) it is unmapped memory.
//
// Time: a code hook before every instruction charges its cycles (cost_model.h) to the
// board's CoreClock, from a cache of decoded instructions indexed by address (SRAM
// entries are checked against the current instruction word, so code copied there at
// start-up is decoded fresh). The hook also runs the board's due events, stops the core
// at the run's limit and takes the IRQ exception. A register access is timed at the end
// of its instruction: the hook has already charged the whole instruction when the
// library performs the access. Before every register access the due events run, so a
// read sees the pins as they stand at that moment.
//
// Interrupts: the interrupt controller drives the core's IRQ line (set_irq_line). At an
// instruction boundary with the line high and CPSR.I clear, the core enters the IRQ
// exception as the ARM7TDMI does (mode IRQ, I set, T clear, SPSR = old CPSR, LR = next
// instruction + 4, PC = 0x18) and pays 2S+1N for it. The line is looked at when it rises
// and after any instruction that can change CPSR.I (MSR, an exception return), so a
// masked, level-held interrupt costs nothing per instruction. FIQ is never raised.
//
// Faults of the firmware (thrown as sim::Fault, one line naming address, access, PC and
// function): unmodelled register accesses, unmapped accesses, writes to flash, undefined
// instructions, SWI (reported at the SWI, not vectored: nothing in the firmware uses it),
// and the PC reaching Trap_Handler (the image's catch-all for unused vectors), named by
// the exception the CPSR mode tells. Each is also reported, with severity Fault, in the
// board's diagnostics channel (attach), model "core" or "bus"; and a Fault that a model
// reports in that channel stops the core the same way (one reported while the core is
// not running stops the next run before its first instruction). Only the first fault of
// a run is the cause: what the core does between it and the next instruction boundary is
// not reported. A failed call into the emulator library, or a stop the core cannot
// explain, is a bug of the bench: sim::InternalError. So is an exception other than
// Fault, BudgetExceeded and InternalError that a model throws while the core runs.
//
// Stack use: after each instruction that can write SP (decoder flag), the hook samples SP
// in the current mode's bank; the first value seen in a bank is its initial SP.
//
// Fast-forward (on unless switched off): at the head of a busy loop whose passes are
// provably identical until the next event, the hook adds the passes' cycles and
// instructions at once (loop_skipper.h has the mechanism and its safety argument). The
// count of effects the argument needs is the Bus's count of register accesses with an
// effect (every write, every read its models declare as changing state, bus.h) plus the
// CPU's own: every instruction with Decoded::kEffect, event run (but for one that declared
// itself quiet, Scheduler::quiet), IRQ entry, fault and
// change made by the bench. The skipper sees their sum (effects()). A read whose value
// changes by itself at a known time (Bus::last_read_stable_until) bounds the skip too.
//
// Runs: a stop and the next start are no effect. What the skipper knows at a stop (each
// head's last visit) stays true across them, because everything that can change the
// board between two runs is counted: the bench's register writes (set_reg, set_cpsr,
// set_spsr, jump), its memory writes (every non-const memory(), code_changed), reset, a
// debugger's points or resume, a watch added or dropped, register accesses through the
// Bus, events (run at the start of a run like any other) and the IRQ line. A run whose
// stop address differs from the last run's counts as an effect too: a pass compared in
// the last run was checked against that run's stop address only. The time and budget
// limits only bound the horizon, which every visit takes afresh. So a pass A..B that
// spans a stop is, to the skipper, the same pass as in one long run: the same cycles (the
// stop charges nothing, and the instruction it stopped before is charged once, when it
// runs), the same instructions and the same effect count. A head the core stopped at
// before its visit is visited when the run resumes there (as the long run would have
// visited it); a write of PC or CPSR drops that visit. A pass being recorded for the
// counted-loop proof is dropped at a start (the instruction stopped at was recorded and
// runs again); the proof is tried at a later visit.
// Changing a model's state directly between runs (driving a net by hand, a transceiver
// setting) is none of these: the bench must do that through an event, or tell the core
// with note_change() first.
//
// A start takes PC and the Thumb state from the stop (the library's PC is the instruction
// not yet executed; a 2-byte instruction is Thumb, a 4-byte one asks the library), from a
// jump or from the IRQ entry, and asks the library only when the bench wrote PC or CPSR
// or the last run ended in an exception. The mode and the pending checks carry over.
//
// Engine: the core runs on an instance of the emulator library of its own or on one it
// shares with other cores of its image, resident there while it runs or the bench asks
// the library about it (engine.h). Every callback reaches the resident core; the bench's
// watches hear their own core only. The hot path reads the engine's memories directly,
// as it runs only while resident.
//
// Not modelled: the unaligned-load rotation of the ARM7TDMI (the library does not rotate),
// FIQ, data aborts other than unmapped accesses, coprocessors.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/board_description.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/core_observer.h"
#include "sim/core/cost_model.h"
#include "sim/core/debug_points.h"
#include "sim/core/diagnostics.h"
#include "sim/core/engine.h"
#include "sim/core/image.h"
#include "sim/core/loop_skipper.h"
#include "sim/core/scheduler.h"
#include "sim/core/zeroed_pages.h"

struct uc_struct;

namespace sim {

// The types of the core's run state (Cpu::Limits, Cpu::StackBank, Cpu::DebugStop).
struct CpuLimits {
  Time until = kNever;                    // stop at the first boundary at or after this time
  Cycles budget_end = ~Cycles{0};         // stop at the first boundary at or after this cycle
  std::uint32_t stop_pc = 0xFFFFFFFF;     // stop before executing this address (or its flash mirror)
  bool in_call = false;                   // reaching the return page ends the run (else a fault)
};
struct CpuStackBank {
  const char* mode;
  bool seen = false;
  std::uint32_t initial = 0;
  std::uint32_t lowest = 0;
};
struct CpuDebugStop {
  enum class Kind { Breakpoint, Watchpoint, Step };
  Kind kind = Kind::Step;
  debug::BreakpointType breakpoint = debug::BreakpointType::Software;
  debug::DebugPoints::WatchHit watch{debug::WatchType::Write, 0};
};

// What a run changes in the core besides the library's registers and the memories: where
// it is and stops, its limits, counts, stack marks, what the loop skipper knows and the
// debugger's step. Cpu holds it as its base, so the hot path names the members as its
// own; Cpu::save() copies it whole and restore() puts it back whole (cpu_snapshot.cpp),
// so a member added here is restored with the others.
struct CpuRunState {
  enum class StopReason { None, Limit, Pc, Irq, Fault, Debug };
  std::uint32_t next_pc_ = 0;      // address that follows the last instruction charged
  std::uint32_t current_pc_ = 0;   // instruction being executed (or about to)
  std::uint32_t last_pc_ = 0;      // the instruction charged before it
  std::uint32_t stop_pc_ = 0xFFFFFFFF;
  std::uint32_t stop_alias_ = 0xFFFFFFFF;  // the same flash address through the other alias
  unsigned pending_ = 0;
  Cycles check_cycle_ = 0;         // min(next event, limit)
  Cycles next_event_cycle_ = ~Cycles{0};
  Cycles limit_cycle_ = ~Cycles{0};
  Time next_event_time_ = kNever;  // the event time next_event_cycle_ was computed for
  CoreClock::Segment limits_segment_{~Cycles{0}, 0};  // the clock segment both were computed in
  CpuLimits limits_;
  bool irq_line_ = false;
  std::uint8_t mode_ = 0x13;
  // Where the next run starts and in which state, while the core knows it without asking
  // the library: after a stop from the code hook (the library's PC is the instruction not
  // yet executed), a jump, the IRQ entry, a reset. Unknown after a run that ended in an
  // exception, a PC or CPSR write: the run then reads both. The library takes the Thumb
  // state from bit 0 of the start address, not from a CPSR write.
  struct Resume {
    std::uint32_t pc;
    bool thumb;
  };
  std::optional<Resume> resume_;
  std::uint32_t last_stop_pc_ = 0xFFFFFFFF;  // the previous run's stop address
  StopReason stop_reason_ = StopReason::None;
  std::uint32_t stopped_at_ = 0;
  std::optional<std::string> fault_;
  std::uint64_t instructions_ = 0;
  std::uint64_t irq_entries_ = 0;
  std::array<CpuStackBank, 6> stacks_{};
  LoopSkipper skipper_;
  std::uint64_t effects_ = 0;  // the CPU's own part of effects()
  // Of the reads since the last visit whose value changes by itself (Bus::last_read_stable_until):
  // the fewest cycles from such a read to the first cycle at which its value may differ.
  static constexpr Cycles kNoMargin = ~Cycles{0};
  Cycles reads_margin_ = kNoMargin;
  // The registers the instructions since the last visit may have written (Decoded::writes),
  // all of them after the bench wrote one.
  std::uint16_t written_ = Decoded::kWritesAll;

  // Debugger state (cpu_debug.cpp).
  bool debug_stepping_ = false;
  bool debug_resumed_ = false;
  std::uint64_t resume_instructions_ = 0;  // instructions_ and irq_entries_ at debug_resume
  std::uint64_t resume_irq_entries_ = 0;
  std::optional<CpuDebugStop> debug_stop_;
};

class Cpu : private CpuRunState {
 public:
  // LR of a call from the bench: in the middle of the return page, so an exception
  // handler's return (to LR - 4) lands in the page too.
  static constexpr std::uint32_t kReturnAddress = kReturnPage + kReturnPageSize / 2;
  static constexpr std::uint32_t kIrqVector = 0x18;

  // `shared`: an engine of an EnginePool that this core shares with other cores of its
  // image, run in turn (engine.h); without one the core has an engine of its own.
  Cpu(CoreClock& clock, Scheduler& scheduler, Bus& bus, const Image& image, std::shared_ptr<Engine> shared = nullptr);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Power-on: flash from the image, SRAM filled, registers cleared, CPSR and PC as the
  // board's reset state gives them. The constructor leaves the core in this state. A core
  // of its own engine gets a fresh one (no translation kept); a shared engine keeps its
  // translations of the image's flash and gives the core the CPU state it had when opened.
  void reset();
  // The instance of the emulator library it runs on: cores that share one must never run
  // at the same time.
  const Engine& engine() const { return *engine_; }

  // The board's diagnostics channel: the core reports its faults there and stops on a
  // Fault that a model reports there. Without one, faults are only thrown.
  void attach(Diagnostics& channel);

  using Limits = CpuLimits;
  // Pc: stop_pc reached, or the return page in a call; Debug: a debugger's stop (below).
  enum class Outcome { Time, Budget, Pc, Debug };
  // Runs from the current PC; throws Fault.
  Outcome run(const Limits& limits);
  // Brings the running run's time limit forward to `until` (a model found the run must
  // end sooner); the core stops at the first boundary at or after it, at once if that has
  // passed. Safe from any callback; a nearer limit stays, and the next run sets its own.
  void lower_limit(Time until);

  // Registers (n = 0..15; 13 and 14 of the current mode). PC is the next instruction.
  std::uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, std::uint32_t value);
  std::uint32_t cpsr() const;
  void set_cpsr(std::uint32_t value);
  // SPSR of the current mode (only the exception modes have one).
  std::uint32_t spsr() const;
  void set_spsr(std::uint32_t value);
  bool mode_has_spsr() const;
  std::uint32_t pc() const;  // during a run: the instruction being executed
  bool thumb() const { return cpsr() & 0x20; }
  void jump(std::uint32_t address, bool thumb);  // PC and CPSR.T

  // The bench changed what the firmware can see other than through the core, the Bus or
  // an event (a net driven by hand between two runs): no loop pass seen before counts.
  void note_change() { ++effects_; }

  // The IRQ input of the core (high: an enabled interrupt is signalled).
  void set_irq_line(bool level);
  bool irq_line() const { return irq_line_; }

  // Host view of flash (either alias) and SRAM; nullptr outside them. The writable view
  // counts as a change by the bench (write through it before the next run, and before
  // another core of a shared engine runs); on a shared engine it never covers flash.
  std::uint8_t* memory(std::uint32_t address, std::size_t length);
  const std::uint8_t* memory(std::uint32_t address, std::size_t length) const;
  // After the host changed memory that may hold code.
  void code_changed(std::uint32_t address, std::size_t length);

  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t irq_entries() const { return irq_entries_; }
  // The IRQ exception as it happens: entered (pc: the instruction it interrupted), then
  // left when the core leaves IRQ mode (pc: the instruction that returned, in the
  // handler). Heard only at those two points, so a listener costs nothing per instruction.
  using IrqListener = std::function<void(bool entered, std::uint32_t pc)>;
  void on_irq(IrqListener listener) { irq_listeners_.push_back(std::move(listener)); }

  // Loop fast-forward (see above); on by default.
  void set_fast_forward(bool on) { skipper_.enable(on); }
  bool fast_forward() const { return skipper_.enabled(); }
  const LoopSkipper::Stats& fast_forward_stats() const { return skipper_.stats(); }
  // The core makes no effect (see Fast-forward above: no store, register write or IRQ
  // entry) before an event that is not quiet runs: it is going round a poll loop whose
  // passes the loop fast-forward found identical, and nothing has changed since. What a
  // stepping of boards may count on about a board whose firmware waits.
  bool idle() const { return skipper_.idle_effects() == effects(); }

  using StackBank = CpuStackBank;
  const std::array<StackBank, 6>& stack_banks() const { return stacks_; }
  void sample_stack();  // after the bench itself set SP

  // The current mode (CPSR bits 4:0). During a run it is the mode of the instruction being
  // executed, without a call into the emulator library.
  unsigned mode() const;

  // Watching the firmware from the bench (the write watch, the hang diagnosis). Each watch
  // is a hook of the emulator library that exists only while its handle lives, so a board
  // nobody watches pays nothing for it; it survives reset(). Watches are added and dropped
  // only while the core is not running, and every handle must go before the Cpu does. A
  // listener may report to the diagnostics channel but never stops the core itself (from a
  // memory hook the library cannot stop cleanly; see emulator.md).
  struct Store {
    std::uint32_t address;
    std::uint32_t size;  // 1, 2 or 4 bytes; each word of an STM or PUSH is a store of its own
    std::uint32_t value;
  };
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept : cpu_(other.cpu_), id_(other.id_) { other.cpu_ = nullptr; }
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    friend class Cpu;
    Watch(Cpu* cpu, unsigned id) : cpu_(cpu), id_(id) {}
    Cpu* cpu_ = nullptr;
    unsigned id_ = 0;
  };
  // Every store into SRAM, before the memory changes; pc() and mode() are the storing
  // instruction's. Stores to flash and unmapped memory stay faults of their own.
  [[nodiscard]] Watch watch_stores(std::function<void(const Store&)> listener);
  // The address of every block of straight-line code as the core enters it: each taken
  // branch, call, return and exception entry starts one (and a block may also begin
  // where the library's translation split the code). Nothing else is known yet at that
  // point: mode() may still be the previous block's after an exception return.
  [[nodiscard]] Watch watch_blocks(std::function<void(std::uint32_t address)> listener);

  // One observer of every cycle the core charges, for a profile or coverage
  // (core_observer.h); nullptr: none, and the per-instruction hook is the plain one.
  // Set only while the core is not running; the observer must outlive the setting.
  void set_observer(CoreObserver* observer);

  // The core's whole state as it stands, to put this same core back there (restore; both
  // while it is not running, cpu_snapshot.cpp): the registers of every mode, flash and
  // SRAM, the run state, the stack marks and what the loop skipper knows. The library's
  // translations and the decoded instructions stay (they follow the code: a page of
  // memory the restore changes drops its translations); watches, listeners and the
  // observer stay as they are. Every member a run changes is in it: the run state is one
  // struct, CpuRunState, copied whole.
  struct Saved;
  std::shared_ptr<const Saved> save() const;
  void restore(const Saved& saved);

  // "PC 0x00080124 in put_char+0x8"
  std::string where(std::uint32_t pc) const;
  std::string function_at(std::uint32_t pc) const;  // "put_char+0x8" or "?"

  // ---- Debugger support (cpu_debug.cpp) ----
  // A debugger's breakpoints and watchpoints, and its single step, are checked at every
  // instruction boundary, after the due events and the IRQ entry (so a breakpoint stops
  // where an instruction is about to execute, not where an interrupt is about to be
  // taken). Only while any is planted or a step is under way: the check rides on a
  // pending_ bit, so with no debugger the hot path pays nothing for it.
  //  - A breakpoint stops before the instruction at its address executes. Flash is seen
  //    at both its addresses: a breakpoint at 0x80018 stops at the IRQ vector 0x18.
  //  - A watchpoint stops before an instruction whose data access touches a watched byte
  //    (the accesses of data_accesses in cost_model.h, exact for LDM/STM, SWP and literal
  //    loads, none when the condition fails): registers and memory as before it.
  //  - After debug_resume, the boundary the core resumes at is not checked for a
  //    breakpoint (the debugger resumes from the one it stopped at) until an instruction
  //    or an IRQ entry has happened; watchpoints are checked there.
  //  - A step stops at the first boundary after one instruction or one IRQ entry: a step
  //    that takes the IRQ stops at the vector.
  // Each ends run() with Outcome::Debug, and debug_stop() tells which. The loop fast-
  // forward cannot serve these exactly: the debugger turns it off while they are in use.
  using DebugStop = CpuDebugStop;
  // The points to check (nullptr: none). The Cpu keeps the pointer; call again after the
  // points change, so the core knows whether to check at all.
  void set_debug_points(const debug::DebugPoints* points);
  // The debugger lets the core go from where it stands (see above); step: one instruction.
  void debug_resume(bool step);
  // The stop that ended the last run with Outcome::Debug.
  const std::optional<DebugStop>& debug_stop() const { return debug_stop_; }

 private:
  struct Entry {
    std::uint32_t word = 0;
    std::uint8_t size = 0;    // 0: not decoded
    std::uint8_t kind = 0;    // Kind
    std::uint8_t simple = 0;  // cycles when they depend on nothing but the instruction, else 0
    Decoded d;
  };
  enum Kind : std::uint8_t { kArm, kThumb, kTrap, kBench };
  enum Pending : unsigned {
    kSampleSp = 1,
    kSampleMode = 2,
    kIrqCheck = 4,
    kFaulted = 8,
    kAtHead = 16,  // arrived at a watched loop head
    kTrace = 32,   // recording a loop pass for the skipper
    kDebug = 64,   // a debugger's points or step to check (cpu_debug.cpp)
  };
  struct Watcher {
    unsigned id;
    Cpu* cpu;
    std::function<void(const Store&)> on_store;  // one of the two is set
    std::function<void(std::uint32_t)> on_block;
  };

  friend struct CpuHooks;  // the library's callbacks, in cpu.cpp
  friend class CpuLoopAccess;  // the skipper's view of registers and code, in cpu.cpp

  // `current`: what current_entry found for the instruction (nullptr: nothing current).
  template <bool kObserved>
  void on_code(std::uint32_t address, std::uint32_t size, Entry* current);
  // The plain per-instruction path: step takes the common case itself and hands the rest
  // to step_whole (on_code<false>); both catch what a model throws (hook_error).
  void step(std::uint32_t address, std::uint32_t size);
  struct Slot {
    Entry* entry;
    const std::uint8_t* code;
  };
  Slot slot(std::uint32_t address);
  Entry* current_entry(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] Entry& fresh_entry(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] void step_whole(std::uint32_t address, std::uint32_t size, Entry* current);
  [[gnu::noinline]] void charge_dynamic_guarded(const Entry& e, std::uint32_t address);
  void add_code_hook();
  void charge_dynamic(const Entry& e, std::uint32_t address);
  [[gnu::noinline]] void charge_dynamic_any(const Entry& e, std::uint32_t address);
  void charge_store(const Entry& e, std::uint32_t address);
  bool slow_check(std::uint32_t address, const Entry& e);
  bool visit_loop_head(std::uint32_t address, const Entry& e);
  std::uint64_t effects() const { return effects_ + bus_.effects(); }  // see Fast-forward above
  void decode(Entry& e, std::uint32_t address, std::uint32_t size, std::uint32_t word);
  void special(const Entry& e, std::uint32_t address);
  void stop(StopReason why, std::uint32_t address, const Entry& e);
  // A fault of the firmware: `r` (model, kind, text; severity Fault) for the channel, which
  // adds PC and function; `message` for sim::Fault, by default the text "at PC ... in f".
  void fault(Diagnostics::Report r, std::string message = {});
  void channel_fault(const Diagnostic& d);
  [[noreturn]] void throw_fault();
  [[noreturn]] void rethrow_hook_error(std::exception_ptr e) const;
  void run_events();
  // After every register access: while neither the next event nor the clock's frequency
  // segment moved (most accesses), both cycles stand and only their minimum is taken again.
  void recompute_limits() {
    if (scheduler_.next_time() == next_event_time_ && clock_.segment() == limits_segment_)
      check_cycle_ = std::min(next_event_cycle_, limit_cycle_);
    else
      recompute_limits(false);
  }
  void recompute_limits(bool force);
  void enter_irq();
  bool debug_check(std::uint32_t address, const Entry& e);
  std::optional<debug::DebugPoints::WatchHit> debug_watch(std::uint32_t address, const Entry& e) const;
  void update_debug_pending();
  void sample_mode();
  void hook_error(std::exception_ptr e);
  std::uint32_t bus_read(std::uint32_t address, unsigned size);
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned size);
  std::uint32_t read_uc(int reg) const;
  std::uint32_t running_reg(int reg) const;  // while the core runs: it is resident
  void write_uc(int reg, std::uint32_t value);
  Watch add_watcher(Watcher w);
  void install(Watcher& w);
  void unwatch(unsigned id);
  void drop_translations();
  void guard_return_page();
  void add_engine_hooks();
  void* resident_slot() const { return const_cast<Cpu**>(engine_->resident_slot()); }

  CoreClock& clock_;
  Scheduler& scheduler_;
  Bus& bus_;
  const Image& image_;
  Diagnostics* diagnostics_ = nullptr;
  // The engine before the seat on it: the seat goes first.
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Engine::Seat> seat_;
  uc_struct* uc_ = nullptr;
  // The engine's flash and mapped SRAM, for the hot path (which runs only while resident).
  const std::uint8_t* flash_ = nullptr;
  const std::uint8_t* sram_ = nullptr;
  // One entry per halfword of flash (both aliases) and of SRAM; all-zero bytes are an
  // entry not decoded yet, so only the pages of code that runs hold memory.
  ZeroedPages<Entry> flash_cache_{MemoryMap::kFlashSize / 2};
  ZeroedPages<Entry> sram_cache_{MemoryMap::kSramSize / 2};
  Entry bench_entry_;
  std::uint32_t trap_offset_ = 0xFFFFFFFF;  // Trap_Handler's offset in flash, if it has one

  // Wiring, the caches of the code and the run in progress are above; the run state, which
  // a run changes, is the base CpuRunState (a member a run changes belongs there). Here:
  // whether a run is under way and a model's exception inside it (neither is saved: a
  // save and a restore happen between runs), the listeners, the bench's watches and the
  // observer.
  bool running_ = false;
  std::exception_ptr hook_error_;  // thrown by a model inside a callback
  std::vector<IrqListener> irq_listeners_;
  // The bench's watches (by address: the library holds a pointer to each) and their hooks.
  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::vector<std::pair<unsigned, std::size_t>> watcher_hooks_;  // id, uc_hook
  CoreObserver* observer_ = nullptr;
  unsigned next_watch_id_ = 1;

  // Debugger state (cpu_debug.cpp).
  const debug::DebugPoints* debug_points_ = nullptr;
};

}  // namespace sim
