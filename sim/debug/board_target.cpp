// A board behind the DebugTarget interface (see board_target.h).
#include "sim/debug/board_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/board/board.h"
#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"

namespace sim::debug {
namespace {

constexpr std::uint32_t kTBit = 0x20;

// Bytes from `address` to the end of the memory (flash at either address, SRAM) holding
// it; 0 outside them.
std::size_t memory_left(std::uint32_t address) {
  if (address - MemoryMap::kFlashBase < MemoryMap::kFlashSize) return MemoryMap::kFlashBase + MemoryMap::kFlashSize - address;
  if (address < MemoryMap::kFlashSize) return MemoryMap::kFlashSize - address;
  if (address - MemoryMap::kSramBase < MemoryMap::kSramSize) return MemoryMap::kSramBase + MemoryMap::kSramSize - address;
  return 0;
}

bool in_register_space(std::uint32_t address) { return address >= MemoryMap::kMmioBase; }

Signal signal_of(std::string_view kind) {
  if (kind == "undefined-instruction" || kind == "swi" || kind == "breakpoint") return Signal::Ill;
  if (kind == "unmodelled-access") return Signal::Bus;
  return Signal::Segv;
}

std::string seconds(Time t) { return fmt::format("{:.9f} s", to_seconds(t)); }

}  // namespace

BoardDebugTarget::BoardDebugTarget(Board& board, std::optional<unsigned> comparators)
    : board_(board), points_(comparators), fast_forward_(board.cpu().fast_forward()) {
  board_.diagnostics().on_report([this](const Diagnostic& d) {
    if (d.severity == Severity::Fault) fault_kind_ = d.kind;
  });
}

bool BoardDebugTarget::reached_horizon() const { return board_.now() >= horizon_; }

// ---- registers ----

std::uint32_t BoardDebugTarget::read_register(Register r) {
  Cpu& cpu = board_.cpu();
  if (r == Register::Cpsr) return cpu.cpsr();
  return cpu.reg(static_cast<unsigned>(r));
}

void BoardDebugTarget::write_register(Register r, std::uint32_t value) {
  Cpu& cpu = board_.cpu();
  // Unchanged values are left alone: GDB writes back what it read, and the core should
  // not see the bench move anything then.
  if (read_register(r) == value) return;
  if (r == Register::Pc) {
    cpu.jump(value, cpu.thumb());
  } else if (r == Register::Cpsr) {
    const std::uint32_t pc = cpu.reg(15);
    cpu.set_cpsr(value);
    // The emulator takes the Thumb state from the address a run starts at, not from the
    // CPSR: a new T bit goes through a jump to where the core stands.
    cpu.jump(pc, value & kTBit);
  } else {
    cpu.set_reg(static_cast<unsigned>(r), value);
    if (r == Register::Sp) cpu.sample_stack();
  }
}

// ---- memory ----

std::size_t BoardDebugTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    if (at < address) break;  // past the end of the address space
    const std::size_t left = out.size() - done;
    std::size_t got = 0;
    if (const std::size_t n = std::min(left, memory_left(at)); n > 0) {
      std::memcpy(out.data() + done, std::as_const(board_.cpu()).memory(at, n), n);
      got = n;
    } else if (in_register_space(at)) {
      got = read_registers_space(at, out.subspan(done));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Whole registers through the bus's peek; a part of one comes from the whole word.
std::size_t BoardDebugTarget::read_registers_space(std::uint32_t address, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    if (at < address) break;
    const std::uint32_t word = at & ~3u;
    const auto value = board_.bus().peek(word, board_.now());
    if (!value) break;
    for (std::uint32_t b = at - word; b < 4 && done < out.size(); ++b, ++done)
      out[done] = static_cast<std::uint8_t>(*value >> (8 * b));
  }
  return done;
}

bool BoardDebugTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (!writable(address, data.size())) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::size_t left = data.size() - done;
    if (const std::size_t n = std::min(left, memory_left(at)); n > 0) {
      std::memcpy(board_.cpu().memory(at, n), data.data() + done, n);
      board_.cpu().code_changed(at, n);
      done += n;
      continue;
    }
    write_registers_space(at, data.subspan(done));
    break;
  }
  return true;
}

// Whether every byte of [address, address + size) can be written: memory, then whole
// registers that take a write from there to the end. Asked before anything is written,
// so that a write that cannot be done whole writes nothing.
bool BoardDebugTarget::writable(std::uint32_t address, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at64 = std::uint64_t{address} + done;
    if (at64 >> 32) return false;  // past the end of the address space
    const auto at = static_cast<std::uint32_t>(at64);
    if (const std::size_t n = std::min(size - done, memory_left(at)); n > 0) {
      done += n;
      continue;
    }
    // A part of a register alone would be a write the chip's registers do not take.
    if (!in_register_space(at) || at % 4 != 0 || (size - done) % 4 != 0) return false;
    for (std::size_t i = 0; i < size - done; i += 4) {
      const std::uint32_t word = at + static_cast<std::uint32_t>(i);
      const Bus::Block* block = board_.bus().block_at(word);
      if (!block || !Bus::register_at(*block, word - block->base, Bus::kAccessSize, sim::Access::Write)) return false;
    }
    return true;
  }
  return true;
}

void BoardDebugTarget::write_registers_space(std::uint32_t address, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b) v |= std::uint32_t{data[i + b]} << (8 * b);
    board_.bus().poke(address + static_cast<std::uint32_t>(i), v, board_.now());
  }
}

// ---- breakpoints and watchpoints ----

Planting BoardDebugTarget::insert_breakpoint(BreakpointType type, std::uint32_t address) {
  if (memory_left(address) == 0) return Planting::Invalid;  // no code can run there
  const Planting result = points_.insert_breakpoint(type, address);
  points_changed();
  return result;
}

void BoardDebugTarget::remove_breakpoint(BreakpointType type, std::uint32_t address) {
  points_.remove_breakpoint(type, address);
  points_changed();
}

Planting BoardDebugTarget::insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) {
  const Planting result = points_.insert_watchpoint(type, address, length);
  points_changed();
  return result;
}

void BoardDebugTarget::remove_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) {
  points_.remove_watchpoint(type, address, length);
  points_changed();
}

// As the board's probe describes it (OpenOCD's map, with the flash bank and its mirror at
// 0 declared in tools/openocd/board.cfg): the flash at both addresses, written by erase
// blocks, and everything between and after them RAM to GDB. SRAM and the register space
// lie in those RAM regions; what no model answers there is refused by the stub itself.
std::vector<MemoryRegion> BoardDebugTarget::memory_map() {
  using Kind = MemoryRegion::Kind;
  constexpr std::uint64_t kEnd = std::uint64_t{1} << 32;
  constexpr std::uint32_t kMirrorEnd = MemoryMap::kFlashMirror + MemoryMap::kFlashSize;
  constexpr std::uint32_t kFlashEnd = MemoryMap::kFlashBase + MemoryMap::kFlashSize;
  return {
      {Kind::Flash, MemoryMap::kFlashMirror, MemoryMap::kFlashSize, kFlashBlock},
      {Kind::Ram, kMirrorEnd, MemoryMap::kFlashBase - kMirrorEnd, 0},
      {Kind::Flash, MemoryMap::kFlashBase, MemoryMap::kFlashSize, kFlashBlock},
      {Kind::Ram, kFlashEnd, kEnd - kFlashEnd, 0},
  };
}

// The core checks the points only while there are any; the fast-forward, which cannot
// stop inside the passes it skips, is off while there are.
void BoardDebugTarget::points_changed() {
  Cpu& cpu = board_.cpu();
  cpu.set_debug_points(&points_);
  cpu.set_fast_forward(fast_forward_ && points_.empty() && !stepping_);
}

// ---- running ----

void BoardDebugTarget::resume(Resume how) {
  stepping_ = how == Resume::Step;
  board_.cpu().debug_resume(stepping_);
  points_changed();
}

std::optional<Stop> BoardDebugTarget::run_slice() {
  if (fault_stop_) return fault_stop_;
  if (killed_ || reached_horizon()) return std::nullopt;
  Cpu& cpu = board_.cpu();
  const Time until = std::min(horizon_, board_.now() + kSlice);
  Cpu::Outcome outcome{};
  // As after every run of a board: what the models compute from time (the transmit data
  // clock, the UART's line) is brought up to where the core stopped, a fault's stop too.
  try {
    outcome = cpu.run({.until = until});
    board_.settle();
  } catch (const Fault& e) {
    board_.settle();
    fault_ = e.what();
    fault_stop_ = Stop::faulted(signal_of(fault_kind_), fmt::format("{}: fault: {}", board_.name(), e.what()));
    stepping_ = false;
    points_changed();
    return fault_stop_;
  }
  if (outcome != Cpu::Outcome::Debug) return std::nullopt;
  const auto& stop = *cpu.debug_stop();
  switch (stop.kind) {
    case Cpu::DebugStop::Kind::Breakpoint: return Stop::hit_breakpoint(stop.breakpoint);
    case Cpu::DebugStop::Kind::Watchpoint: return Stop::hit_watchpoint(stop.watch.type, stop.watch.data_address);
    case Cpu::DebugStop::Kind::Step:
      stepping_ = false;
      points_changed();
      return Stop::stepped();
  }
  return std::nullopt;
}

void BoardDebugTarget::reset() {
  board_.restart();
  fault_.reset();
  fault_stop_.reset();
  fault_kind_.clear();
  stepping_ = false;
  points_changed();
}

void BoardDebugTarget::detach() {
  points_.clear();
  stepping_ = false;
  board_.cpu().debug_resume(false);
  points_changed();
}

void BoardDebugTarget::kill() { killed_ = true; }

// ---- monitor ----

std::string BoardDebugTarget::monitor_help() {
  return "time - simulated time, cycles and instructions of this board; the other boards' times\n"
         "events - this board's pending events, earliest first\n";
}

bool BoardDebugTarget::monitor(std::string_view command, std::string& out) {
  if (command == "time") {
    out += time_report();
    return true;
  }
  if (command == "events") {
    out += events_report();
    return true;
  }
  return false;
}

std::string BoardDebugTarget::time_report() const {
  std::string out = fmt::format("{}: {}, {} cycles, {} instructions, core clock {:.0f} Hz\n", board_.name(),
                                seconds(board_.now()), board_.cycles(), board_.instructions(), board_.clock().hz());
  for (const Board* peer : peers_)
    out += fmt::format("{}: {}, {} cycles\n", peer->name(), seconds(peer->now()), peer->cycles());
  return out;
}

std::string BoardDebugTarget::events_report() const {
  Scheduler& scheduler = board_.scheduler();
  const Time now = board_.now();
  std::string out = fmt::format("{}: {} pending events at {}\n", board_.name(), scheduler.size(), seconds(now));
  std::size_t listed = 0;
  scheduler.for_each_pending([&](const Scheduler::Pending& e) {
    if (listed++ >= kEventsListed) return;
    const double in_us = e.at >= now ? static_cast<double>(e.at - now) / kPicosPerMicro : 0.0;
    out += fmt::format("  {} (in {:.3f} us)  {}\n", seconds(e.at), in_us, e.what);
  });
  if (listed > kEventsListed) out += fmt::format("  ... and {} more\n", listed - kEventsListed);
  return out;
}

}  // namespace sim::debug
