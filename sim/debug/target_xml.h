#pragma once
// The target description the server hands GDB (qXfer:features:read:target.xml): an
// ARMv4T core with GDB's ARM core feature, r0..r12, sp, lr, pc and cpsr, all 32 bits.
//
// Register numbers are GDB's legacy ARM ones: r0..r15 are 0..15 and the CPSR is 25
// (16..24 were the FPA registers of old ARM targets, which this core does not have), so
// the 'p'/'P' packets name the CPSR as 0x19. The 'g' packet carries only registers that
// exist, in number order: r0..r15 then the CPSR, 17 words.
#include <optional>
#include <string_view>

#include "sim/debug/debug_target.h"

namespace sim::debug {

inline constexpr unsigned kGdbCpsrNumber = 25;

std::string_view target_xml();

// GDB's number of a register, and back (nullopt for a number the core does not have).
unsigned gdb_number(Register r);
std::optional<Register> register_from_gdb(unsigned number);

}  // namespace sim::debug
