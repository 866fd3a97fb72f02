#pragma once
// A tiny machine behind the DebugTarget interface, for the GDB server's tests: sixteen
// registers and a CPSR, 4 KB of code at 0x80000 and 1 KB of data at 0x10000, and an
// interpreter for a handful of real ARM encodings (so GDB disassembles what it steps
// through): MOV with a rotated 8-bit immediate, ADD with an 8-bit one, LDR/STR/LDRB/STRB
// [Rn, #imm12], B, and SWI, which ends the run with R0 as its exit code. Any other word
// is an undefined instruction (a fault), and so is Thumb state; a load or store outside
// data memory is a fault too. It keeps the debug-point rules of the interface:
// breakpoints before the instruction (not at the one a resume starts from), watchpoints
// before the access.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/core/debug_points.h"
#include "sim/debug/debug_target.h"

namespace gdbtest {

using sim::debug::BreakpointType;
using sim::debug::DebugPoints;
using sim::debug::Register;
using sim::debug::Signal;
using sim::debug::Stop;
using sim::debug::WatchType;

class FakeMachine : public sim::debug::DebugTarget {
 public:
  static constexpr std::uint32_t kCodeBase = 0x80000;
  static constexpr std::uint32_t kCodeSize = 0x1000;
  static constexpr std::uint32_t kDataBase = 0x10000;
  static constexpr std::uint32_t kDataSize = 0x400;
  static constexpr std::uint32_t kResetCpsr = 0xD3;  // Supervisor, interrupts masked, ARM
  static constexpr unsigned kSlice = 64;              // instructions per run_slice

  // The encodings it runs.
  // MOV rd, #value: value must be an 8-bit constant rotated right by an even amount.
  static std::uint32_t mov(unsigned rd, std::uint32_t value) {
    for (unsigned rot = 0; rot < 16; ++rot) {
      const std::uint32_t imm = std::rotl(value, 2 * rot);
      if (imm <= 0xFF) return 0xE3A00000 | rd << 12 | rot << 8 | imm;
    }
    throw std::invalid_argument("MOV immediate cannot be encoded");
  }
  static std::uint32_t add(unsigned rd, unsigned rn, std::uint8_t imm) { return 0xE2800000 | rn << 16 | rd << 12 | imm; }
  static std::uint32_t str(unsigned rt, unsigned rn, std::uint16_t off = 0) { return 0xE5800000 | rn << 16 | rt << 12 | off; }
  static std::uint32_t ldr(unsigned rt, unsigned rn, std::uint16_t off = 0) { return 0xE5900000 | rn << 16 | rt << 12 | off; }
  static std::uint32_t strb(unsigned rt, unsigned rn, std::uint16_t off = 0) { return 0xE5C00000 | rn << 16 | rt << 12 | off; }
  static std::uint32_t ldrb(unsigned rt, unsigned rn, std::uint16_t off = 0) { return 0xE5D00000 | rn << 16 | rt << 12 | off; }
  static std::uint32_t branch(std::uint32_t from, std::uint32_t to) {
    return 0xEA000000 | (((to - from - 8) >> 2) & 0x00FFFFFF);
  }
  static std::uint32_t swi() { return 0xEF000000; }
  static std::uint32_t at(unsigned index) { return kCodeBase + 4 * index; }  // address of instruction `index`

  FakeMachine() { reset(); }
  explicit FakeMachine(const std::vector<std::uint32_t>& program) {
    load(program);
  }

  void load(const std::vector<std::uint32_t>& program) {
    code_.fill(0);
    std::memcpy(code_.data(), program.data(), program.size() * 4);
    reset();
  }

  // --- DebugTarget ---
  std::uint32_t read_register(Register r) override { return regs_[static_cast<unsigned>(r)]; }
  void write_register(Register r, std::uint32_t value) override { regs_[static_cast<unsigned>(r)] = value; }

  std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    const auto region = find(address);
    if (region.empty()) return 0;
    const std::size_t n = std::min(out.size(), region.size());
    std::memcpy(out.data(), region.data(), n);
    return n;
  }
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    const auto region = find(address);
    if (region.size() < data.size()) return false;
    std::memcpy(region.data(), data.data(), data.size());
    return true;
  }

  sim::debug::Planting insert_breakpoint(BreakpointType type, std::uint32_t address) override {
    if (find(address).empty()) return sim::debug::Planting::Invalid;
    return points_.insert_breakpoint(type, address);
  }
  void remove_breakpoint(BreakpointType type, std::uint32_t address) override { points_.remove_breakpoint(type, address); }
  sim::debug::Planting insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) override {
    return points_.insert_watchpoint(type, address, length);
  }
  void remove_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) override {
    points_.remove_watchpoint(type, address, length);
  }
  std::vector<sim::debug::MemoryRegion> memory_map() override { return regions; }

  void resume(Resume how) override {
    mode = how;
    skip_breakpoint_ = true;
    ++resumes;
  }

  std::optional<Stop> run_slice() override {
    ++slices;
    if (ended_) return ended_;
    const unsigned budget = mode == Resume::Step ? 1 : kSlice;
    for (unsigned i = 0; i < budget; ++i) {
      const std::uint32_t pc = regs_[15];
      if (!skip_breakpoint_) {
        if (auto b = points_.breakpoint_at(pc)) return Stop::hit_breakpoint(*b);
      }
      skip_breakpoint_ = false;
      if (auto stop = execute(pc)) return stop;
      ++steps;
    }
    if (mode == Resume::Step) return Stop::stepped();
    return std::nullopt;
  }

  void reset() override {
    regs_.fill(0);
    regs_[15] = kCodeBase;
    regs_[16] = kResetCpsr;
    data_.fill(0);
    steps = 0;
    ended_.reset();
    ++resets;
  }
  void detach() override {
    points_.clear();
    mode = Resume::Continue;
    skip_breakpoint_ = false;
    ++detaches;
  }
  void kill() override { ++kills; }

  bool monitor(std::string_view command, std::string& out) override {
    if (command == "steps") {
      out += fmt::format("steps: {}\n", steps);
      return true;
    }
    if (command.starts_with("echo ")) {
      out += std::string(command.substr(5)) + "\n";
      return true;
    }
    return false;
  }
  std::string monitor_help() override { return "steps - instructions executed\necho TEXT - prints TEXT\n"; }

  // --- for the tests ---
  std::uint32_t word(std::uint32_t address) {
    std::uint32_t v = 0;
    if (find(address).size() >= 4) std::memcpy(&v, find(address).data(), 4);
    return v;
  }
  const DebugPoints& points() const { return points_; }
  // The debug unit's comparators, as DebugPoints counts them (unlimited unless set).
  void limit_comparators(unsigned count) { points_ = DebugPoints(count); }
  // The memory map offered to the debugger (none unless set).
  std::vector<sim::debug::MemoryRegion> regions;

  Resume mode = Resume::Continue;
  std::uint64_t steps = 0;  // instructions completed
  int resumes = 0;
  int slices = 0;
  int resets = 0;
  int detaches = 0;
  int kills = 0;

 private:
  std::span<std::uint8_t> find(std::uint32_t address) {
    if (address >= kCodeBase && address - kCodeBase < kCodeSize) return std::span(code_).subspan(address - kCodeBase);
    if (address >= kDataBase && address - kDataBase < kDataSize) return std::span(data_).subspan(address - kDataBase);
    return {};
  }

  std::optional<Stop> fault(Signal signal, std::string text) {
    ended_ = Stop::faulted(signal, std::move(text));
    return ended_;
  }

  std::optional<Stop> execute(std::uint32_t pc) {
    if (regs_[16] & 0x20) return fault(Signal::Ill, fmt::format("Thumb code at 0x{:08x} is not modelled", pc));
    const auto code = find(pc);
    if (code.size() < 4) return fault(Signal::Segv, fmt::format("instruction fetch from 0x{:08x}", pc));
    std::uint32_t w = 0;
    std::memcpy(&w, code.data(), 4);
    const unsigned rn = (w >> 16) & 15;
    const unsigned rd = (w >> 12) & 15;
    std::uint32_t next = pc + 4;
    if ((w & 0xFFFF0000) == 0xE3A00000) {
      regs_[rd] = std::rotr(w & 0xFF, 2 * ((w >> 8) & 15));
      if (rd == 15) next = regs_[15];
    } else if ((w & 0xFFF00F00) == 0xE2800000) {
      regs_[rd] = operand(rn, pc) + (w & 0xFF);
      if (rd == 15) next = regs_[15];
    } else if ((w & 0xFFA00000) == 0xE5800000) {  // LDR/STR/LDRB/STRB, offset, no writeback
      const bool load = w & (1u << 20);
      const bool byte = w & (1u << 22);
      const std::uint32_t address = operand(rn, pc) + (w & 0xFFF);
      const std::uint32_t size = byte ? 1 : 4;
      const auto access = load ? DebugPoints::Access::Read : DebugPoints::Access::Write;
      if (auto hit = points_.check_access(address, size, access)) return Stop::hit_watchpoint(hit->type, hit->data_address);
      const auto mem = address >= kDataBase ? find(address) : std::span<std::uint8_t>{};
      if (mem.size() < size) {
        return fault(Signal::Segv, fmt::format("{} of 0x{:08x} at 0x{:08x}", load ? "load" : "store", address, pc));
      }
      if (load) {
        std::uint32_t v = 0;
        std::memcpy(&v, mem.data(), size);
        regs_[rd] = v;
      } else {
        std::memcpy(mem.data(), &regs_[rd], size);
      }
    } else if ((w & 0xFF000000) == 0xEA000000) {
      const auto offset = static_cast<std::int32_t>(w << 8) >> 6;  // sign-extended, times 4
      next = pc + 8 + static_cast<std::uint32_t>(offset);
    } else if ((w & 0xFF000000) == 0xEF000000) {
      ended_ = Stop::exited(static_cast<int>(regs_[0]));
      return ended_;
    } else {
      return fault(Signal::Ill, fmt::format("undefined instruction 0x{:08x} at 0x{:08x}", w, pc));
    }
    regs_[15] = next;
    return std::nullopt;
  }

  // The PC read as an operand is the instruction's address plus 8, as on the ARM7TDMI.
  std::uint32_t operand(unsigned n, std::uint32_t pc) const { return n == 15 ? pc + 8 : regs_[n]; }

  std::array<std::uint32_t, sim::debug::kRegisterCount> regs_{};
  std::array<std::uint8_t, kCodeSize> code_{};
  std::array<std::uint8_t, kDataSize> data_{};
  DebugPoints points_{std::nullopt};
  bool skip_breakpoint_ = false;
  std::optional<Stop> ended_;
};

}  // namespace gdbtest
