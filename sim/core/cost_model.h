#pragma once
// Cycle cost of ARM7TDMI instructions on this board's memories.
//
// Core cycles (S sequential, N non-sequential, I internal), ARM state:
//   data processing 1S, +1I with a register-specified shift; MRS/MSR 1S;
//   LDR 1S+1N+1I; STR 2N; LDM nS+1N+1I; STM (n-1)S+2N; SWP 1S+2N+1I;
//   B/BL/BX 1S plus the refill; MUL 1S+mI, MLA 1S+(m+1)I, MULL 1S+(m+1)I, MLAL 1S+(m+2)I;
//   an instruction whose condition fails 1S; exception entry 2S+1N.
// Thumb follows the same formulas (a BL pair: 1S for the prefix, 1S plus refill for the
// suffix: 3S+1N). Any instruction that writes the PC (B, BX, LDR pc, LDM {..pc}, MOV pc, a
// taken Thumb Bcc) pays the pipeline refill, 1N+1S fetched from the *target*: the CPU
// charges it at the first instruction of the target, where it sees that execution did not
// continue at the next address. That gives B = 2S+1N, LDR pc = 2S+2N+1I, and so on.
//
// Memory timing (each S or N cycle pays the wait of the memory it touches, I cycles none;
// the widths and wait states are the board's, board_description.h):
// - Code fetches are charged to the memory the code runs from. Flash is 16 bits wide: an
//   ARM-state (32-bit) fetch from flash is two flash accesses, one cycle more per fetch;
//   a Thumb fetch is one access. SRAM is 32 bits wide, single cycle.
//   Every instruction has one fetch cycle of its own (the 1S, or the first N of STR/STM);
//   the refill has two. The bench's return page (see cpu.h) fetches like SRAM.
// - Data accesses are charged to the memory they touch: a 32-bit read from flash is two
//   accesses (+1), an 8- or 16-bit read one; SRAM costs nothing extra; a peripheral
//   register access costs the peripheral wait state more (one: the bridge to the
//   peripheral bus). Each word of an LDM/STM is one access.
//   Writes to flash are faults (the flash is not writable by stores), so they cost nothing.
// Data-dependent parts are exact: the condition from the CPSR flags, m from the
// multiplier operand's value, the register count of LDM/STM, the memory of each access
// from the address the instruction computes from its registers.
//
// Deliberate departures from the core: the address of an access is classified for the
// whole instruction (an LDM/STM that crosses from one memory into another is charged as
// the memory of its base); the RRX offset form is taken as a rotate by one when the
// address is computed (compilers never use it for addresses); a PC write that lands on
// the very next instruction is not seen, so it pays no refill (compilers emit none);
// unaligned-access rotation and the core's merged I-S cycles are not modelled.
#include <array>
#include <cstdint>
#include <span>

#include "sim/core/board_description.h"

namespace sim {

enum class Region : std::uint8_t { Flash, Sram, Mmio, Bench, Unmapped };

// The bench's return page: executable, never part of the chip's map (see Board::call).
inline constexpr std::uint32_t kReturnPage = 0x0007FC00;
inline constexpr std::uint32_t kReturnPageSize = 0x400;

constexpr Region region_of(std::uint32_t a) {
  if (a - MemoryMap::kFlashBase < MemoryMap::kFlashSize || a < MemoryMap::kFlashSize) return Region::Flash;
  if (a - MemoryMap::kSramBase < MemoryMap::kSramSize) return Region::Sram;
  if (a >= MemoryMap::kMmioBase) return Region::Mmio;
  if (a - kReturnPage < kReturnPageSize) return Region::Bench;
  return Region::Unmapped;
}

namespace timing {
// Extra cycles of one fetch cycle from `r`.
constexpr unsigned fetch_extra(Region r, bool thumb) {
  const unsigned bytes = thumb ? 2 : 4;
  switch (r) {
    case Region::Flash: return kThisBoard.waits.flash.extra_cycles(bytes);
    case Region::Sram:
    case Region::Bench: return kThisBoard.waits.sram.extra_cycles(bytes);
    default: return 0;
  }
}
// Extra cycles of one data access of `size` bytes to `r`.
constexpr unsigned access_extra(Region r, unsigned size) {
  switch (r) {
    case Region::Flash: return kThisBoard.waits.flash.extra_cycles(size);
    case Region::Sram: return kThisBoard.waits.sram.extra_cycles(size);
    case Region::Mmio: return kThisBoard.waits.peripheral.extra_cycles(size);
    default: return 0;
  }
}
// Pipeline refill after a PC write: 1N+1S fetched from the target.
constexpr unsigned refill(std::uint32_t target, bool thumb) { return 2 + 2 * fetch_extra(region_of(target), thumb); }
// Exception entry (2S+1N): three ARM fetches from the vector.
constexpr unsigned exception_entry(std::uint32_t vector) { return 3 + 3 * fetch_extra(region_of(vector), false); }
}  // namespace timing

// m of the multiplier array: 1 when bits 31:8 of the operand are all 0 (or, for the
// signed forms, all 1), 2 for bits 31:16, 3 for bits 31:24, else 4.
constexpr unsigned multiplier_cycles(std::uint32_t rs, bool sign_extends) {
  for (unsigned m = 1; m < 4; ++m) {
    const std::uint32_t top = rs >> (8 * m);
    const std::uint32_t ones = 0xFFFFFFFFu >> (8 * m);
    if (top == 0 || (sign_extends && top == ones)) return m;
  }
  return 4;
}

// ARM condition field against the CPSR flags (N bit 31, Z 30, C 29, V 28).
constexpr bool condition_passed(unsigned cond, std::uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    case 0xE: return true;
    default: return false;  // NV: never on ARMv4
  }
}

// What an instruction costs beyond its fixed cycles, and what the CPU must look at.
enum class Dynamic : std::uint8_t {
  None,      // fixed cost
  Multiply,  // + m I cycles, m from register `rm` (the multiplier operand)
  Transfer,  // one access at an address from registers: base `rn`, offset `imm` or register `rm`
  Block,     // `count` word accesses at the base register `rn`'s memory
  Swap,      // a read and a write at register `rn`
};

// What an instruction does to the registers, for the few forms the loop analysis reasons
// about (analyze_counted_loop, loop_skipper.h); every other instruction is Other.
enum class Op : std::uint8_t {
  Other,
  Sub,     // rd = rn - imm, the flags kept
  Subs,    // rd = rn - imm, NZCV from the subtraction
  Cmp,     // NZCV from rn - imm
  Branch,  // B or Bcc, no link: only the PC changes, under condition `op_cond`
  Nop,     // MOV rd, rd without flags: nothing changes
};

struct Decoded {
  enum Flag : std::uint8_t {
    kLoad = 1,         // Transfer/Block: a read (else a write)
    kPreIndex = 2,     // Transfer: the offset applies before the access
    kSubtract = 4,     // Transfer: offset subtracted
    kRegOffset = 8,    // Transfer: offset is register `rm` shifted by `shift`
    kSigned = 16,      // Multiply: m counts leading ones too
    kWritesSp = 32,    // SP may change: the CPU samples it after the instruction
    kCpsrControl = 64, // may change mode or the I bit (MSR, exception return)
    // Leaves a mark outside the current mode's registers and the flags, or may: a store
    // (STR, STM, PUSH, SWP), any MSR, a load of the user bank (LDM ^), an exception
    // return, SWI and the undefined encodings. The loop fast-forward (loop_skipper.h)
    // relies on this flag: code without it changes nothing but r0-r15 and the CPSR.
    kEffect = 128,
  };
  std::uint8_t cycles = 1;       // condition passed, fixed part (fetch and static data waits included)
  std::uint8_t fail_cycles = 1;  // condition failed: 1S
  std::uint8_t cond = 0xE;       // ARM condition, for timing; Thumb instructions are 0xE
  Dynamic dynamic = Dynamic::None;
  std::uint8_t flags = 0;
  std::uint8_t rn = 0, rm = 0;
  std::uint8_t shift = 0;        // Transfer with kRegOffset: type << 5 | amount
  std::uint8_t size = 4;         // Transfer/Swap: access size in bytes
  std::uint8_t count = 0;        // Block: words
  // The operation (see Op). rn, and imm as the operand, also serve Sub, Subs and Cmp.
  Op op = Op::Other;
  std::uint8_t rd = 0;           // Sub, Subs, Nop: the register written
  std::uint8_t op_cond = 0xE;    // the condition of the operation (a Thumb Bcc's own too)
  std::uint32_t imm = 0;         // Transfer: immediate offset; Sub, Subs, Cmp: the immediate; a literal: its address
  // What a debugger's watchpoints need beyond the timing (data_accesses below): a
  // PC-relative transfer (Dynamic::None, its address known at decode, in imm) and the
  // addressing of a Block (the P and U bits of LDM/STM; PUSH is STMDB, POP LDMIA).
  enum MemoryFlag : std::uint8_t {
    kLiteral = 1,       // an access of `size` bytes at the address in imm: a read ...
    kLiteralStore = 2,  // ... or a write
    kBlockBefore = 4,   // Block: the base moves before each word (IB, DB)
    kBlockDown = 8,     // Block: the words lie below the base (DA, DB)
  };
  std::uint8_t memory = 0;
  // The registers the instruction may write, whether its condition passes or not: bit n
  // for r0-r14, kWritesFlags for the CPSR (flags or the Thumb bit; a mode or I-bit change
  // is kCpsrControl as well). The loop fast-forward compares only these across a pass.
  std::uint16_t writes = 0;
  static constexpr std::uint16_t kWritesFlags = 0x8000;
  static constexpr std::uint16_t kWritesAll = 0xFFFF;
};

// The registers an instruction may write (Decoded::writes): ARM `word`, or a Thumb one
// (`size` 4: a BL pair). Anything the decoder does not know for sure counts as writing
// every register.
std::uint16_t arm_writes(std::uint32_t word);
std::uint16_t thumb_writes(std::uint32_t word, unsigned size);

// Decodes one ARM instruction at `address` (its own region gives the fetch waits; a
// PC-relative literal's region is resolved here).
Decoded decode_arm(std::uint32_t word, std::uint32_t address);
// Decodes one Thumb instruction; `size` 4 is a BL pair handed over as one (first
// halfword in the low 16 bits of `word`).
Decoded decode_thumb(std::uint32_t word, unsigned size, std::uint32_t address);

// Address a Transfer computes, given the base and offset register values.
constexpr std::uint32_t transfer_address(const Decoded& d, std::uint32_t base, std::uint32_t index) {
  if (!(d.flags & Decoded::kPreIndex)) return base;
  std::uint32_t offset = d.imm;
  if (d.flags & Decoded::kRegOffset) {
    const unsigned type = d.shift >> 5, amount = d.shift & 31;
    switch (type) {
      case 0: offset = index << amount; break;
      case 1: offset = amount ? index >> amount : 0; break;
      case 2: offset = amount ? static_cast<std::uint32_t>(static_cast<std::int32_t>(index) >> amount)
                              : ((index & 0x80000000u) ? 0xFFFFFFFFu : 0); break;
      default: {
        const unsigned r = amount ? amount : 1;
        offset = (index >> r) | (index << (32 - r));
      }
    }
  }
  return (d.flags & Decoded::kSubtract) ? base - offset : base + offset;
}

// The data memory one execution of `d` touches, for a debugger's watchpoints and the
// record of what a core wrote: each range of bytes read or written, computed from the
// registers before the instruction runs (reg(n) as for execution_cycles, the CPSR for a
// conditional instruction and for the carry of an RRX offset, which the timing leaves
// out). Nothing when the condition fails. An LDM/STM is one range of `count` words (the
// core ignores the base's low two bits); a SWP a read and then a write of the same bytes.
struct DataAccess {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool write = false;
};
struct DataAccesses {
  std::array<DataAccess, 2> list{};
  unsigned count = 0;
  std::span<const DataAccess> all() const { return std::span(list).first(count); }
};

template <typename Reg, typename Cpsr>
inline DataAccesses data_accesses(const Decoded& d, Reg&& reg, Cpsr&& cpsr) {
  DataAccesses out;
  if (d.cond != 0xE && !condition_passed(d.cond, cpsr())) return out;
  const bool load = d.flags & Decoded::kLoad;
  auto add = [&](std::uint32_t address, std::uint32_t size, bool write) { out.list[out.count++] = {address, size, write}; };
  switch (d.dynamic) {
    case Dynamic::Transfer: {
      const std::uint32_t index = (d.flags & Decoded::kRegOffset) ? reg(d.rm) : 0;
      std::uint32_t at = transfer_address(d, reg(d.rn), index);
      constexpr std::uint8_t kRrx = 3 << 5;  // ROR #0: the carry comes in at the top
      if ((d.flags & Decoded::kRegOffset) && (d.flags & Decoded::kPreIndex) && d.shift == kRrx) {
        const std::uint32_t offset = (index >> 1) | (cpsr() & 0x20000000u) << 2;
        at = (d.flags & Decoded::kSubtract) ? reg(d.rn) - offset : reg(d.rn) + offset;
      }
      add(at, d.size, !load);
      break;
    }
    case Dynamic::Block: {
      const std::uint32_t bytes = 4u * d.count;
      const std::uint32_t base = reg(d.rn) & ~3u;
      std::uint32_t first = (d.memory & Decoded::kBlockDown) ? base - bytes : base;
      // IB starts a word above the base, DA ends at the base's own word.
      if (!(d.memory & Decoded::kBlockBefore)) first += (d.memory & Decoded::kBlockDown) ? 4 : 0;
      else if (!(d.memory & Decoded::kBlockDown)) first += 4;
      add(first, bytes, !load);
      break;
    }
    case Dynamic::Swap:
      add(reg(d.rn), d.size, false);
      add(reg(d.rn), d.size, true);
      break;
    case Dynamic::None:
      if (d.memory & Decoded::kLiteral) add(d.imm, d.size, d.memory & Decoded::kLiteralStore);
      break;
    case Dynamic::Multiply: break;
  }
  return out;
}

// Cycles of a Transfer whose condition passed, given its base and offset register values.
constexpr unsigned transfer_cycles(const Decoded& d, std::uint32_t base, std::uint32_t index) {
  return d.cycles + timing::access_extra(region_of(transfer_address(d, base, index)), d.size);
}

// Where the emulator library's writes for one write the core makes end: an LDM/STM
// base's low two bits, which the core ignores, the library adds to every word's address
// (a block may end up to three bytes past the core's). What a record of the bytes the
// library changed (the seat switch of a shared engine, engine.h) must cover.
constexpr std::uint64_t library_write_end(const Decoded& d, const DataAccess& a) {
  return std::uint64_t{a.address} + a.size + (d.dynamic == Dynamic::Block ? 3 : 0);
}

// Cycles of one execution of `d` at `address`, reading registers through `reg(n)` (n = 0..15
// with 15 giving the PC as the instruction sees it) and the CPSR through `cpsr()` only
// when the instruction is conditional. Thumb instructions have cond 0xE.
template <typename Reg, typename Cpsr>
inline unsigned execution_cycles(const Decoded& d, Reg&& reg, Cpsr&& cpsr) {
  if (d.cond != 0xE && !condition_passed(d.cond, cpsr())) return d.fail_cycles;
  switch (d.dynamic) {
    case Dynamic::None: return d.cycles;
    case Dynamic::Multiply: return d.cycles + multiplier_cycles(reg(d.rm), d.flags & Decoded::kSigned);
    case Dynamic::Transfer: {
      const std::uint32_t index = (d.flags & Decoded::kRegOffset) ? reg(d.rm) : 0;
      return transfer_cycles(d, reg(d.rn), index);
    }
    case Dynamic::Block: return d.cycles + d.count * timing::access_extra(region_of(reg(d.rn)), 4);
    case Dynamic::Swap: return d.cycles + 2 * timing::access_extra(region_of(reg(d.rn)), d.size);
  }
  return d.cycles;
}

// The memory waits inside one execution of `d` at `address` (what execution_cycles adds for
// the memories touched, beyond the S, N and I cycles themselves), by the memory that makes
// them: the 16-bit flash (32-bit fetches and data reads) and the peripheral bridge. A refill
// or an exception entry adds the fetch waits of its target (refill_waits, entry_waits).
struct MemoryWaits {
  unsigned flash = 0;
  unsigned peripheral = 0;
  void add(Region r, unsigned cycles) {
    if (r == Region::Flash) flash += cycles;
    else if (r == Region::Mmio) peripheral += cycles;
  }
};

template <typename Reg, typename Cpsr>
inline MemoryWaits memory_waits(const Decoded& d, std::uint32_t address, bool thumb, Reg&& reg, Cpsr&& cpsr) {
  MemoryWaits w;
  const Region code = region_of(address);
  // Every instruction has one fetch of its own (SWI, which the board reports as a fault
  // before its entry runs, is taken as any other).
  w.add(code, timing::fetch_extra(code, thumb));
  if (d.cond != 0xE && !condition_passed(d.cond, cpsr())) return w;
  switch (d.dynamic) {
    case Dynamic::None:
      if (d.memory & Decoded::kLiteral) w.add(region_of(d.imm), timing::access_extra(region_of(d.imm), d.size));
      break;
    case Dynamic::Multiply: break;
    case Dynamic::Transfer: {
      const std::uint32_t index = (d.flags & Decoded::kRegOffset) ? reg(d.rm) : 0;
      const Region r = region_of(transfer_address(d, reg(d.rn), index));
      w.add(r, timing::access_extra(r, d.size));
      break;
    }
    case Dynamic::Block: {
      const Region r = region_of(reg(d.rn));
      w.add(r, d.count * timing::access_extra(r, 4));
      break;
    }
    case Dynamic::Swap: {
      const Region r = region_of(reg(d.rn));
      w.add(r, 2 * timing::access_extra(r, d.size));
      break;
    }
  }
  return w;
}
inline MemoryWaits refill_waits(std::uint32_t target, bool thumb) {
  MemoryWaits w;
  w.add(region_of(target), 2 * timing::fetch_extra(region_of(target), thumb));
  return w;
}
inline MemoryWaits entry_waits(std::uint32_t vector) {
  MemoryWaits w;
  w.add(region_of(vector), 3 * timing::fetch_extra(region_of(vector), false));
  return w;
}

}  // namespace sim
