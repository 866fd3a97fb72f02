// Decoding of ARMv4T (ARM and Thumb) instructions into their cycle costs; the formulas
// and the memory timing are described in cost_model.h. Only what timing needs is
// decoded (the instruction class, its registers, its transfer count and addressing), and
// the few register operations the loop analysis reasons about (Op).
#include "sim/core/cost_model.h"

#include <bit>

namespace sim {
namespace {

using F = Decoded::Flag;

// Fixed cycles of an instruction made of `s` S, `n` N and `i` I cycles, the first of its
// S/N cycles being its own fetch.
std::uint8_t fixed(unsigned s, unsigned n, unsigned i, unsigned fetch_wait) {
  return static_cast<std::uint8_t>(s + n + i + fetch_wait);
}

Decoded arm_data_transfer(std::uint32_t w, std::uint32_t address, unsigned fw, unsigned size, bool reg_offset,
                          std::uint16_t imm, std::uint8_t shift) {
  Decoded d;
  const bool load = w >> 20 & 1, pre = w >> 24 & 1, up = w >> 23 & 1, writeback = w >> 21 & 1;
  const unsigned rn = w >> 16 & 15, rd = w >> 12 & 15;
  d.rn = static_cast<std::uint8_t>(rn);
  d.rm = static_cast<std::uint8_t>(w & 15);
  d.size = static_cast<std::uint8_t>(size);
  d.imm = imm;
  d.shift = shift;
  d.flags = static_cast<std::uint8_t>((load ? F::kLoad : 0) | (pre ? F::kPreIndex : 0) | (up ? 0 : F::kSubtract) |
                                      (reg_offset ? F::kRegOffset : 0));
  if ((rn == 13 && (writeback || !pre)) || (load && rd == 13)) d.flags |= F::kWritesSp;
  if (!load) d.flags |= F::kEffect;
  d.cycles = load ? fixed(1, 1, 1, fw) : fixed(0, 2, 0, fw);
  if (rn == 15 && !reg_offset) {
    // A literal: the address is known now (PC reads as the instruction's address + 8).
    const std::uint32_t at = transfer_address(d, address + 8, 0);
    d.cycles = static_cast<std::uint8_t>(d.cycles + timing::access_extra(region_of(at), size));
    d.dynamic = Dynamic::None;
    d.imm = at;
    // A load, or a store next to the code (legal in SRAM, a fault the core reports in flash).
    d.memory = load ? Decoded::kLiteral : Decoded::kLiteral | Decoded::kLiteralStore;
  } else {
    d.dynamic = Dynamic::Transfer;
  }
  return d;
}

Decoded arm_block(std::uint32_t w, unsigned fw) {
  Decoded d;
  const bool load = w >> 20 & 1, writeback = w >> 21 & 1, psr = w >> 22 & 1;
  const unsigned rn = w >> 16 & 15, list = w & 0xFFFF;
  const unsigned n = list ? static_cast<unsigned>(std::popcount(list)) : 1;
  d.dynamic = Dynamic::Block;
  d.rn = static_cast<std::uint8_t>(rn);
  d.count = static_cast<std::uint8_t>(n);
  d.flags = load ? F::kLoad : 0;
  d.memory = static_cast<std::uint8_t>(((w >> 24 & 1) ? Decoded::kBlockBefore : 0) | ((w >> 23 & 1) ? 0 : Decoded::kBlockDown));
  d.cycles = load ? fixed(n, 1, 1, fw) : fixed(n - 1, 2, 0, fw);
  if ((rn == 13 && writeback) || (load && (list & (1u << 13)))) d.flags |= F::kWritesSp;
  if (load && psr && (list & 0x8000)) d.flags |= F::kCpsrControl;  // LDM {..., pc}^: return from exception
  if (!load || psr) d.flags |= F::kEffect;  // a store, or the user bank / an exception return
  return d;
}

// Sub, Subs, Cmp with an immediate and MOV rd, rd, for the loop analysis.
void arm_operation(Decoded& d, std::uint32_t w) {
  const unsigned opcode = w >> 21 & 15, rn = w >> 16 & 15, rd = w >> 12 & 15;
  const bool imm = w >> 25 & 1, set_flags = w >> 20 & 1;
  if (imm && (opcode == 0x2 || opcode == 0xA)) {  // SUB(S), CMP
    d.op = opcode == 0xA ? Op::Cmp : set_flags ? Op::Subs : Op::Sub;
    d.rd = static_cast<std::uint8_t>(rd);
    d.rn = static_cast<std::uint8_t>(rn);
    d.imm = std::rotr(w & 0xFFu, static_cast<int>(2 * (w >> 8 & 15)));
  } else if ((w & 0x0FFF0FF0u) == 0x01A00000u && rd == (w & 15) && rd != 15) {  // MOV rd, rd (LSL #0)
    d.op = Op::Nop;
    d.rd = static_cast<std::uint8_t>(rd);
  }
}

Decoded arm_data_processing(std::uint32_t w, unsigned fw) {
  Decoded d;
  const unsigned opcode = w >> 21 & 15, rd = w >> 12 & 15;
  const bool imm = w >> 25 & 1, set_flags = w >> 20 & 1;
  const bool test = opcode >= 8 && opcode <= 11;  // TST, TEQ, CMP, CMN: no result
  const bool reg_shift = !imm && (w >> 4 & 1);
  d.cycles = fixed(1, 0, reg_shift ? 1 : 0, fw);
  if (!test && rd == 13) d.flags |= F::kWritesSp;
  if (!test && rd == 15 && set_flags) d.flags |= F::kCpsrControl | F::kEffect;  // MOVS pc, lr / SUBS pc, lr, #4
  arm_operation(d, w);
  return d;
}

constexpr std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(r == 15 ? 0 : 1u << r); }
constexpr std::uint16_t kFlags = Decoded::kWritesFlags;

}  // namespace

std::uint16_t arm_writes(std::uint32_t w) {
  const unsigned rn = w >> 16 & 15, rd = w >> 12 & 15;
  const bool s = w >> 20 & 1;
  if ((w & 0x0FFFFFF0u) == 0x012FFF10u) return kFlags;  // BX: the Thumb bit
  if ((w & 0x0FC000F0u) == 0x00000090u) return static_cast<std::uint16_t>(bit(rn) | (s ? kFlags : 0));  // MUL, MLA: Rd in 19:16
  if ((w & 0x0F8000F0u) == 0x00800090u)  // long multiplies: RdHi 19:16, RdLo 15:12
    return static_cast<std::uint16_t>(bit(rn) | bit(rd) | (s ? kFlags : 0));
  if ((w & 0x0FB00FF0u) == 0x01000090u) return bit(rd);  // SWP
  if ((w & 0x0E000090u) == 0x00000090u && (w & 0x60u) != 0) {  // halfword and signed transfers
    const bool load = s, pre = w >> 24 & 1, writeback = w >> 21 & 1;
    return static_cast<std::uint16_t>((load ? bit(rd) : 0) | ((writeback || !pre) ? bit(rn) : 0));
  }
  if ((w & 0x0FBF0FFFu) == 0x010F0000u) return bit(rd);  // MRS
  if ((w & 0x0FB0FFF0u) == 0x0120F000u || (w & 0x0FB0F000u) == 0x0320F000u) return kFlags;  // MSR
  if ((w & 0x0C000000u) == 0x00000000u) {  // data processing (what is left of the space)
    const unsigned opcode = w >> 21 & 15;
    const bool test = opcode >= 8 && opcode <= 11;
    if (test && !s) return Decoded::kWritesAll;  // not data processing: nothing this core defines
    return static_cast<std::uint16_t>((test ? 0 : bit(rd)) | (s ? kFlags : 0));
  }
  if ((w & 0x0C000000u) == 0x04000000u) {  // LDR, STR
    if ((w >> 25 & 1) && (w >> 4 & 1)) return Decoded::kWritesAll;  // undefined
    const bool load = s, pre = w >> 24 & 1, writeback = w >> 21 & 1;
    return static_cast<std::uint16_t>((load ? bit(rd) : 0) | ((writeback || !pre) ? bit(rn) : 0));
  }
  if ((w & 0x0E000000u) == 0x08000000u) {  // LDM, STM
    const bool load = s, writeback = w >> 21 & 1, psr = w >> 22 & 1;
    if (load && psr) return Decoded::kWritesAll;  // the user bank or an exception return
    return static_cast<std::uint16_t>((load ? (w & 0x7FFFu) : 0) | (writeback ? bit(rn) : 0));
  }
  if ((w & 0x0E000000u) == 0x0A000000u) return (w >> 24 & 1) ? bit(14) : 0;  // B, BL
  return Decoded::kWritesAll;  // SWI, coprocessor space
}

std::uint16_t thumb_writes(std::uint32_t word, unsigned size) {
  const auto h = static_cast<std::uint16_t>(word);
  const unsigned low = h & 7, high = h >> 8 & 7;
  if (size == 4) return bit(14);  // BL pair
  switch (h >> 13) {
    case 0:  // shift by immediate, add/subtract
    case 1:  // move/compare/add/subtract immediate
      if ((h & 0xF800) == 0x2800) return kFlags;  // CMP
      return static_cast<std::uint16_t>(((h >> 13) == 0 ? bit(low) : bit(high)) | kFlags);
    case 2:
      if ((h & 0xFC00) == 0x4000) {  // ALU operations: TST, CMP, CMN set flags only
        const unsigned op = h >> 6 & 15;
        return static_cast<std::uint16_t>((op == 8 || op == 10 || op == 11 ? 0 : bit(low)) | kFlags);
      }
      if ((h & 0xFC00) == 0x4400) {  // hi-register ADD, CMP, MOV, BX
        const unsigned op = h >> 8 & 3, rd = (h & 7) | (h >> 4 & 8);
        if (op == 1) return kFlags;
        if (op == 3) return kFlags;  // BX: the Thumb bit
        return bit(rd);
      }
      if ((h & 0xF800) == 0x4800) return bit(high);  // LDR Rd, [PC, #imm]
      // Register offset: STR, STRH, STRB store; every other form loads.
      return (h >> 9 & 7) == 0 || (h >> 9 & 7) == 1 || (h >> 9 & 7) == 2 ? 0 : bit(low);
    case 3:  // immediate offset
    case 4:
      if ((h >> 13) == 4 && (h >> 12 & 1)) return (h >> 11 & 1) ? bit(high) : 0;  // SP-relative
      return (h >> 11 & 1) ? bit(low) : 0;
    case 5:
      if (!(h >> 12 & 1)) return bit(high);  // ADD Rd, PC/SP, #imm
      if ((h & 0xFF00) == 0xB000) return bit(13);  // ADD/SUB SP, #imm
      if ((h & 0xF600) == 0xB400)  // PUSH, POP
        return static_cast<std::uint16_t>(bit(13) | ((h >> 11 & 1) ? (h & 0xFFu) : 0));
      return Decoded::kWritesAll;
    case 6:
      if (!(h >> 12 & 1))  // LDMIA/STMIA Rb!
        return static_cast<std::uint16_t>(bit(high) | ((h >> 11 & 1) ? (h & 0xFFu) : 0));
      if ((h >> 8 & 0xF) < 0xE) return 0;  // Bcc
      return Decoded::kWritesAll;  // SWI, undefined
    default:  // 7
      if ((h & 0xF800) == 0xE000) return 0;  // B
      // A BL prefix or suffix alone (a pair comes as one, size 4): the library takes a lone
      // suffix as a BX to LR + offset and may leave Thumb state.
      if ((h & 0xF000) == 0xF000) return static_cast<std::uint16_t>(bit(14) | kFlags);
      return Decoded::kWritesAll;  // undefined
  }
}

Decoded decode_arm(std::uint32_t w, std::uint32_t address) {
  const unsigned fw = timing::fetch_extra(region_of(address), false);
  const unsigned cond = w >> 28;
  Decoded d;
  if ((w & 0x0FFFFFF0u) == 0x012FFF10u) {  // BX
    d.cycles = fixed(1, 0, 0, fw);
  } else if ((w & 0x0FC000F0u) == 0x00000090u) {  // MUL, MLA
    const bool accumulate = w >> 21 & 1;
    d.dynamic = Dynamic::Multiply;
    d.rm = static_cast<std::uint8_t>(w >> 8 & 15);
    d.flags = F::kSigned;
    d.cycles = fixed(1, 0, accumulate ? 1 : 0, fw);
    if ((w >> 16 & 15) == 13) d.flags |= F::kWritesSp;
  } else if ((w & 0x0F8000F0u) == 0x00800090u) {  // UMULL, UMLAL, SMULL, SMLAL
    const bool sign = w >> 22 & 1, accumulate = w >> 21 & 1;
    d.dynamic = Dynamic::Multiply;
    d.rm = static_cast<std::uint8_t>(w >> 8 & 15);
    d.flags = sign ? F::kSigned : 0;
    d.cycles = fixed(1, 0, accumulate ? 2 : 1, fw);
  } else if ((w & 0x0FB00FF0u) == 0x01000090u) {  // SWP, SWPB
    d.dynamic = Dynamic::Swap;
    d.rn = static_cast<std::uint8_t>(w >> 16 & 15);
    d.size = (w >> 22 & 1) ? 1 : 4;
    d.flags = F::kEffect;
    d.cycles = fixed(1, 2, 1, fw);
  } else if ((w & 0x0E000090u) == 0x00000090u && (w & 0x60u) != 0) {  // LDRH, STRH, LDRSB, LDRSH
    const bool imm_offset = w >> 22 & 1;
    const unsigned sh = w >> 5 & 3;
    const auto imm = static_cast<std::uint16_t>(((w >> 4) & 0xF0u) | (w & 0xFu));
    d = arm_data_transfer(w, address, fw, sh == 2 ? 1 : 2, !imm_offset, imm_offset ? imm : 0, 0);
  } else if ((w & 0x0FBF0FFFu) == 0x010F0000u) {  // MRS
    d.cycles = fixed(1, 0, 0, fw);
  } else if ((w & 0x0FB0FFF0u) == 0x0120F000u || (w & 0x0FB0F000u) == 0x0320F000u) {  // MSR
    d.cycles = fixed(1, 0, 0, fw);
    const bool spsr = w >> 22 & 1, control = w >> 16 & 1;
    d.flags |= F::kEffect;
    if (!spsr && control) d.flags |= F::kCpsrControl;
  } else if ((w & 0x0C000000u) == 0x00000000u) {  // data processing
    d = arm_data_processing(w, fw);
  } else if ((w & 0x0C000000u) == 0x04000000u) {  // LDR, STR (and the undefined register form with bit 4)
    if ((w >> 25 & 1) && (w >> 4 & 1)) {
      d.cycles = fixed(1, 0, 0, fw);  // undefined: the CPU reports it
      d.flags = F::kEffect;
    } else {
      const bool reg_offset = w >> 25 & 1;
      const auto shift = static_cast<std::uint8_t>(((w >> 5 & 3) << 5) | (w >> 7 & 31));
      d = arm_data_transfer(w, address, fw, (w >> 22 & 1) ? 1 : 4, reg_offset,
                            reg_offset ? 0 : static_cast<std::uint16_t>(w & 0xFFF), shift);
    }
  } else if ((w & 0x0E000000u) == 0x08000000u) {  // LDM, STM
    d = arm_block(w, fw);
  } else if ((w & 0x0E000000u) == 0x0A000000u) {  // B, BL
    d.cycles = fixed(1, 0, 0, fw);
    if (!(w >> 24 & 1) && cond != 0xF) d.op = Op::Branch;  // B; NV never branches on ARMv4
  } else if ((w & 0x0F000000u) == 0x0F000000u) {  // SWI
    d.cycles = fixed(2, 1, 0, 3 * fw);
    d.flags = F::kEffect;
  } else {  // coprocessor space: undefined on this core (no coprocessor)
    d.cycles = fixed(1, 0, 0, fw);
    d.flags = F::kEffect;
  }
  d.cond = d.op_cond = static_cast<std::uint8_t>(cond);
  d.fail_cycles = fixed(1, 0, 0, fw);
  d.writes = arm_writes(w);
  return d;
}

namespace {
Decoded decode_thumb_timing(std::uint32_t word, unsigned size, std::uint32_t address);
}

Decoded decode_thumb(std::uint32_t word, unsigned size, std::uint32_t address) {
  Decoded d = decode_thumb_timing(word, size, address);
  d.writes = thumb_writes(word, size);
  return d;
}

namespace {
Decoded decode_thumb_timing(std::uint32_t word, unsigned size, std::uint32_t address) {
  const auto h = static_cast<std::uint16_t>(word);
  Decoded d;
  d.cycles = 1;  // Thumb fetches pay no width penalty: flash and SRAM are at least 16 bits wide
  auto load_store = [&](bool load, unsigned rn, unsigned access, bool reg, unsigned rm, unsigned imm) {
    d.dynamic = Dynamic::Transfer;
    d.rn = static_cast<std::uint8_t>(rn);
    d.rm = static_cast<std::uint8_t>(rm);
    d.size = static_cast<std::uint8_t>(access);
    d.imm = static_cast<std::uint16_t>(imm);
    d.flags = static_cast<std::uint8_t>((load ? F::kLoad : F::kEffect) | F::kPreIndex | (reg ? F::kRegOffset : 0));
    d.cycles = load ? fixed(1, 1, 1, 0) : fixed(0, 2, 0, 0);
  };
  auto block = [&](bool load, unsigned rn, unsigned n) {
    d.dynamic = Dynamic::Block;
    d.rn = static_cast<std::uint8_t>(rn);
    d.count = static_cast<std::uint8_t>(n ? n : 1);
    d.flags = load ? F::kLoad : F::kEffect;
    d.cycles = load ? fixed(d.count, 1, 1, 0) : fixed(d.count - 1u, 2, 0, 0);
  };

  if (size == 4 && (h & 0xF800) == 0xF000) {  // BL pair: prefix 1S + suffix 1S (+ refill at the target)
    d.cycles = 2;
    return d;
  }
  auto operation = [&](Op op, unsigned rd, unsigned rn, std::uint32_t imm) {
    d.op = op;
    d.rd = static_cast<std::uint8_t>(rd);
    d.rn = static_cast<std::uint8_t>(rn);
    d.imm = imm;
  };

  switch (h >> 13) {
    case 0:  // shift by immediate, add/subtract
      if ((h & 0xFE00) == 0x1E00) operation(Op::Subs, h & 7, h >> 3 & 7, h >> 6 & 7);  // SUBS Rd, Rn, #imm3
      break;
    case 1:  // move/compare/add/subtract immediate
      if ((h & 0xF800) == 0x3800) operation(Op::Subs, h >> 8 & 7, h >> 8 & 7, h & 0xFFu);  // SUBS Rd, #imm8
      if ((h & 0xF800) == 0x2800) operation(Op::Cmp, 0, h >> 8 & 7, h & 0xFFu);           // CMP Rn, #imm8
      break;
    case 2:
      if ((h & 0xFC00) == 0x4000) {  // ALU operations
        const unsigned op = h >> 6 & 15;
        if (op == 2 || op == 3 || op == 4 || op == 7) d.cycles = fixed(1, 0, 1, 0);  // shift by register
        if (op == 13) {  // MUL Rd, Rs is MULS Rd, Rs, Rd: the multiplier operand is Rd
          d.dynamic = Dynamic::Multiply;
          d.rm = static_cast<std::uint8_t>(h & 7);
          d.flags = F::kSigned;
        }
      } else if ((h & 0xFC00) == 0x4400) {  // hi-register ADD/CMP/MOV, BX
        const unsigned op = h >> 8 & 3, rd = (h & 7) | (h >> 4 & 8);
        if (op != 1 && op != 3 && rd == 13) d.flags |= F::kWritesSp;
        if (op == 2 && rd == (h >> 3 & 15u) && rd != 15) operation(Op::Nop, rd, rd, 0);  // MOV Rd, Rd (no flags)
      } else if ((h & 0xF800) == 0x4800) {  // LDR Rd, [PC, #imm]
        const std::uint32_t at = ((address + 4) & ~3u) + (h & 0xFFu) * 4;
        d.cycles = static_cast<std::uint8_t>(fixed(1, 1, 1, 0) + timing::access_extra(region_of(at), 4));
        d.imm = at;
        d.size = 4;
        d.memory = Decoded::kLiteral;
      } else {  // load/store with register offset (bit 9: halfword/sign-extended forms)
        const unsigned rm = h >> 6 & 7, rn = h >> 3 & 7;
        if (!(h >> 9 & 1)) {
          const bool load = h >> 11 & 1, byte = h >> 10 & 1;
          load_store(load, rn, byte ? 1 : 4, true, rm, 0);
        } else {
          const unsigned op = h >> 10 & 3;  // 0 STRH, 1 LDRSB, 2 LDRH, 3 LDRSH
          load_store(op != 0, rn, op == 1 ? 1 : 2, true, rm, 0);
        }
      }
      break;
    case 3: {  // load/store with immediate offset
      const bool byte = h >> 12 & 1, load = h >> 11 & 1;
      const unsigned imm5 = h >> 6 & 31;
      load_store(load, h >> 3 & 7, byte ? 1 : 4, false, 0, byte ? imm5 : imm5 * 4);
      break;
    }
    case 4:
      if (!(h >> 12 & 1))  // halfword with immediate offset
        load_store(h >> 11 & 1, h >> 3 & 7, 2, false, 0, (h >> 6 & 31) * 2);
      else  // SP-relative
        load_store(h >> 11 & 1, 13, 4, false, 0, (h & 0xFFu) * 4);
      break;
    case 5:
      if (!(h >> 12 & 1)) break;          // ADD Rd, PC/SP, #imm
      if ((h & 0xFF00) == 0xB000) {       // ADD/SUB SP, #imm
        d.flags |= F::kWritesSp;
      } else if ((h & 0xF600) == 0xB400) {  // PUSH, POP
        const bool load = h >> 11 & 1;
        const unsigned n = static_cast<unsigned>(std::popcount(h & 0xFFu)) + (h >> 8 & 1);
        block(load, 13, n);
        if (!load) d.memory = Decoded::kBlockBefore | Decoded::kBlockDown;  // PUSH: STMDB sp!; POP: LDMIA sp!
        d.flags |= F::kWritesSp;
      }
      break;
    case 6:
      if (!(h >> 12 & 1)) {  // LDMIA/STMIA Rb!
        block(h >> 11 & 1, h >> 8 & 7, static_cast<unsigned>(std::popcount(h & 0xFFu)));
      } else if ((h & 0xFF00) == 0xDF00) {  // SWI
        d.cycles = fixed(2, 1, 0, 0);
        d.flags = F::kEffect;
      } else if ((h >> 8 & 0xF) < 0xE) {
        // Bcc: 1S, the refill when taken is charged at the target. Its condition goes in
        // op_cond, not cond: either outcome costs the same 1S here.
        d.op = Op::Branch;
        d.op_cond = static_cast<std::uint8_t>(h >> 8 & 0xF);
      }
      break;
    case 7:  // B, BL prefix or suffix (alone: 1S each), undefined 0xE800 space
      if ((h & 0xF800) == 0xE000) d.op = Op::Branch;
      break;
  }
  return d;
}

}  // namespace

}  // namespace sim
