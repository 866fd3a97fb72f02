// The registers an instruction may write, as the cost model's decoder gives them
// (Decoded::writes): the loop fast-forward compares only those across a pass, so a
// register the decoder leaves out would let two different passes pass for identical. Each
// instruction is run once, alone, in the CPU emulator library's ARMv4T model, from
// several random register files, and every register and CPSR bit it changed must be in
// its set. Instructions with an effect (Decoded::kEffect: stores, MSR, mode changes) are
// never compared across a pass and are left out; so is an instruction the library
// refuses (undefined, SWI, a fault).
//
// The memory an instruction writes, as the decoder names it (data_accesses): a shared
// engine's seat switch moves only the SRAM chunks the core's stores named, and a
// debugger's watchpoints hear only those, so a store the decoder missed or placed wrong
// would leave another board's bytes in this board's SRAM. Every write the library makes,
// stores of every encoding included, must lie inside a write the decoder named from the
// registers before the instruction ran.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/cost_model.h"
#include "sim/core/image.h"
#include "tests/firmware_fixture.h"

namespace {

constexpr std::uint32_t kMemory = 0x100000;  // all of it RAM: every load and store lands
constexpr std::uint32_t kCode = 0x80000;
constexpr unsigned kRuns = 6;                 // register files per instruction

struct Instruction {
  std::uint32_t word;  // a Thumb BL pair: first halfword in the low 16 bits
  unsigned size;
  bool thumb;
};

class Emulator {
 public:
  Emulator() : memory_(kMemory) {
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open");
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T);
    uc_mem_map_ptr(uc_, 0, kMemory, UC_PROT_ALL, memory_.data());
    // Every write it makes, mapped memory or not (an unmapped one then stops the run).
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&stored), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_UNMAPPED, reinterpret_cast<void*>(&stored_unmapped), this, 1, 0);
  }
  ~Emulator() { uc_close(uc_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The registers and CPSR bits `ins` changed, run from `regs` (r0-r14) and `flags`;
  // nullopt when the library refused it.
  std::optional<std::uint16_t> changes(const Instruction& ins, const std::array<std::uint32_t, 15>& regs,
                                       std::uint32_t flags) {
    // The instruction, then zeros: a lone Thumb half of a BL is never taken for a pair.
    std::memset(memory_.data() + kCode, 0, 8);
    std::memcpy(memory_.data() + kCode, &ins.word, ins.size);
    uc_ctl_remove_cache(uc_, std::uint64_t{kCode}, std::uint64_t{kCode} + 8);
    // Supervisor mode, interrupts masked, the state's bit as the start address gives it.
    std::uint32_t cpsr = 0xD3 | flags | (ins.thumb ? 0x20u : 0u);
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
    for (unsigned n = 0; n < 15; ++n) uc_reg_write(uc_, kIds[n], &regs[n]);
    const std::array<std::uint32_t, 16> before = read();
    stores_.clear();
    if (uc_emu_start(uc_, kCode | (ins.thumb ? 1u : 0u), 0xFFFFFFF0u, 0, 1) != UC_ERR_OK) return std::nullopt;
    const std::array<std::uint32_t, 16> after = read();
    std::uint16_t changed = 0;
    for (unsigned n = 0; n < 16; ++n)
      if (before[n] != after[n]) changed = static_cast<std::uint16_t>(changed | 1u << n);
    return changed;
  }

  struct Store {
    std::uint64_t address, size;
  };
  // What the last run wrote, refused or not.
  const std::vector<Store>& stores() const { return stores_; }

 private:
  static void stored(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) {
    static_cast<Emulator*>(self)->stores_.push_back({address, static_cast<std::uint64_t>(size)});
  }
  static bool stored_unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                              void* self) {
    stored(uc, type, address, size, value, self);
    return false;
  }
  static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                   UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_CPSR};
  std::array<std::uint32_t, 16> read() {
    std::array<std::uint32_t, 16> v{};
    for (unsigned n = 0; n < 16; ++n) uc_reg_read(uc_, kIds[n], &v[n]);
    return v;
  }
  uc_engine* uc_ = nullptr;
  std::vector<std::uint8_t> memory_;
  std::vector<Store> stores_;
};

sim::Decoded decode(const Instruction& ins) {
  return ins.thumb ? sim::decode_thumb(ins.word, ins.size, kCode) : sim::decode_arm(ins.word, kCode);
}

// Registers that point into the middle of memory (so transfers land), or hold small
// numbers, or anything: a mix, for addresses, shift amounts and multiplier operands.
std::array<std::uint32_t, 15> random_registers(std::mt19937& rng) {
  std::array<std::uint32_t, 15> r{};
  for (auto& v : r) {
    switch (rng() % 3) {
      case 0: v = 0x20000 + (rng() % 0x40000 & ~3u); break;
      case 1: v = rng() % 64; break;
      default: v = static_cast<std::uint32_t>(rng());
    }
  }
  return r;
}

// Every instruction of `list` with no effect, against the emulator: what changed is in
// the decoded set. Returns how many were compared (the caller checks it is not none).
unsigned check_all(const std::vector<Instruction>& list, std::uint32_t seed) {
  Emulator emulator;
  std::mt19937 rng(seed);
  unsigned compared = 0;
  for (const auto& ins : list) {
    const sim::Decoded d = decode(ins);
    if (d.flags & (sim::Decoded::kEffect | sim::Decoded::kCpsrControl)) continue;
    for (unsigned run = 0; run < kRuns; ++run) {
      const auto changed = emulator.changes(ins, random_registers(rng), static_cast<std::uint32_t>(rng() & 0xFu) << 28);
      if (!changed) continue;
      ++compared;
      const std::uint16_t missing = static_cast<std::uint16_t>(*changed & ~d.writes);
      EXPECT_EQ(missing, 0) << (ins.thumb ? "Thumb " : "ARM ") << std::hex << "0x" << ins.word << " changed 0x"
                            << *changed << " beyond its set 0x" << d.writes;
      if (missing) break;
    }
  }
  return compared;
}

// Every instruction of `list`, against the emulator: each write it made lies inside a
// write the decoder names (and the library's quirk, library_write_end). Returns how many
// writes were compared.
unsigned check_stores(const std::vector<Instruction>& list, std::uint32_t seed) {
  Emulator emulator;
  std::mt19937 rng(seed);
  unsigned compared = 0;
  for (const auto& ins : list) {
    const sim::Decoded d = decode(ins);
    for (unsigned run = 0; run < kRuns; ++run) {
      const auto regs = random_registers(rng);
      const auto flags = static_cast<std::uint32_t>(rng() & 0xFu) << 28;
      emulator.changes(ins, regs, flags);
      const std::uint32_t cpsr = 0xD3 | flags | (ins.thumb ? 0x20u : 0u);
      const std::uint32_t pc = kCode + (ins.thumb ? 4 : 8);
      const sim::DataAccesses named =
          sim::data_accesses(d, [&](unsigned n) { return n == 15 ? pc : regs[n]; }, [&] { return cpsr; });
      for (const auto& store : emulator.stores()) {
        ++compared;
        const bool inside = std::any_of(named.all().begin(), named.all().end(), [&](const sim::DataAccess& a) {
          // Addresses wrap at 4 GiB, for the core as for the library.
          const std::uint64_t offset = (store.address - a.address) & 0xFFFFFFFFu;
          return a.write && offset + store.size <= sim::library_write_end(d, a) - a.address;
        });
        EXPECT_TRUE(inside) << (ins.thumb ? "Thumb " : "ARM ") << std::hex << "0x" << ins.word << " wrote "
                            << store.size << " bytes at 0x" << store.address << ", not a write the decoder names";
        if (!inside) return compared;
      }
    }
  }
  return compared;
}

struct FormCase {
  const char* name;
  Instruction ins;
  std::uint16_t writes;  // what the decoder must give, exactly
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint16_t F = sim::Decoded::kWritesFlags;
constexpr std::uint16_t R(unsigned n) { return static_cast<std::uint16_t>(1u << n); }

class RegisterWrites : public ::testing::TestWithParam<FormCase> {};

// The set of each form, exactly: a decoder that marked everything as written would pass
// the emulator's check but make every pass compare all registers again.
TEST_P(RegisterWrites, AreTheFormsOwn) {
  const auto& c = GetParam();
  EXPECT_EQ(decode(c.ins).writes, c.writes);
  EXPECT_GT(check_all({c.ins}, 7), 0u) << "the emulator ran the form";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RegisterWrites,
    ::testing::Values(
        FormCase{"ArmMovImmediate", {0xE3A03001, 4, false}, R(3)},            // mov r3, #1
        FormCase{"ArmSubsSetsFlags", {0xE2522001, 4, false}, R(2) | F},       // subs r2, r2, #1
        FormCase{"ArmCompareFlagsOnly", {0xE3530000, 4, false}, F},           // cmp r3, #0
        FormCase{"ArmMlaDestinationHigh", {0xE0254391, 4, false}, R(5)},      // mla r5, r1, r3, r4
        FormCase{"ArmUmullBothHalves", {0xE0854392, 4, false}, R(5) | R(4)},  // umull r4, r5, r2, r3
        FormCase{"ArmLoadWriteback", {0xE5B21004, 4, false}, R(1) | R(2)},    // ldr r1, [r2, #4]!
        FormCase{"ArmLoadPostIndex", {0xE4DE1001, 4, false}, R(1) | R(14)},   // ldrb r1, [lr], #1
        FormCase{"ArmPollLoad", {0xE5123B9F, 4, false}, R(3)},                // ldr r3, [r2, #-2975]
        FormCase{"ArmLoadHalfPostIndex", {0xE0D210B2, 4, false}, R(1) | R(2)},  // ldrh r1, [r2], #2
        FormCase{"ArmLdmWriteback", {0xE8B2000C, 4, false}, R(2) | R(3)},       // ldmia r2!, {r2, r3}
        FormCase{"ArmBranchAndLink", {0xEB000000, 4, false}, R(14)},            // bl .+8
        FormCase{"ArmBranch", {0xEA000000, 4, false}, 0},                       // b .+8
        FormCase{"ArmMrs", {0xE10F0000, 4, false}, R(0)},                       // mrs r0, cpsr
        FormCase{"ThumbShift", {0x0048, 2, true}, R(0) | F},                    // lsls r0, r1, #1
        FormCase{"ThumbMovImmediate", {0x2305, 2, true}, R(3) | F},             // movs r3, #5
        FormCase{"ThumbCompare", {0x2800, 2, true}, F},                         // cmp r0, #0
        FormCase{"ThumbAluTst", {0x4219, 2, true}, F},                          // tst r1, r3
        FormCase{"ThumbAluMul", {0x4348, 2, true}, R(0) | F},                   // muls r0, r1
        FormCase{"ThumbHighAdd", {0x4468, 2, true}, R(0)},                      // add r0, sp
        FormCase{"ThumbHighMov", {0x46C0, 2, true}, R(8)},                      // mov r8, r8
        FormCase{"ThumbLiteral", {0x4B01, 2, true}, R(3)},                      // ldr r3, [pc, #4]
        FormCase{"ThumbLoadRegisterOffset", {0x5853, 2, true}, R(3)},           // ldr r3, [r2, r1]
        FormCase{"ThumbLoadImmediate", {0x6818, 2, true}, R(0)},                // ldr r0, [r3]
        FormCase{"ThumbLoadSpRelative", {0x9A01, 2, true}, R(2)},               // ldr r2, [sp, #4]
        FormCase{"ThumbAddSpImmediate", {0xB082, 2, true}, R(13)},              // sub sp, #8
        FormCase{"ThumbPop", {0xBC30, 2, true}, R(13) | R(4) | R(5)},           // pop {r4, r5}
        FormCase{"ThumbLdmia", {0xC906, 2, true}, R(1) | R(2)},                 // ldmia r1!, {r1, r2}
        FormCase{"ThumbConditionalBranch", {0xD1FC, 2, true}, 0},               // bne .-4
        FormCase{"ThumbBlPair", {0xF800F000, 4, true}, R(14)}),                 // bl .+4
    [](const auto& info) { return std::string(info.param.name); });

// Every instruction of a shipped image (literal pools and all, read as code), in the
// state its function symbol gives.
std::vector<Instruction> firmware_instructions(const sim::Image& image) {
  std::vector<Instruction> list;
  const auto& flash = image.flash();
  for (const auto& s : image.symbols()) {
    // Code that runs from SRAM is loaded elsewhere in flash; its words are read there too.
    if (!s.function || s.size == 0 || sim::region_of(s.address) != sim::Region::Flash) continue;
    const std::uint32_t off = s.address >= sim::MemoryMap::kFlashBase ? s.address - sim::MemoryMap::kFlashBase : s.address;
    for (std::uint32_t at = off; at + 4 <= off + s.size && at + 4 <= flash.size(); at += s.thumb ? 2 : 4) {
      std::uint32_t word;
      std::memcpy(&word, flash.data() + at, 4);
      const bool pair = s.thumb && (word & 0xF800) == 0xF000 && (word >> 16 & 0xF800) == 0xF800;
      list.push_back({s.thumb && !pair ? word & 0xFFFF : word, s.thumb && !pair ? 2u : 4u, s.thumb});
    }
  }
  return list;
}

// Random encodings: every ARM word and Thumb halfword the decoder may ever meet.
std::vector<Instruction> random_instructions() {
  std::mt19937 rng(2027);
  std::vector<Instruction> list;
  for (unsigned i = 0; i < 4000; ++i) {
    list.push_back({0xE0000000u | (static_cast<std::uint32_t>(rng()) & 0x0FFFFFFFu), 4, false});
    list.push_back({static_cast<std::uint32_t>(rng()), 4, false});
    list.push_back({static_cast<std::uint32_t>(rng()) & 0xFFFF, 2, true});
  }
  return list;
}

TEST(RegisterWritesOfTheFirmware, CoverWhatEachInstructionChanges) {
  for (const sim::Image* image : {&fwtest::transmitter_image(), &fwtest::receiver_image()}) {
    const auto list = firmware_instructions(*image);
    EXPECT_GT(list.size(), 200u) << image->path();
    EXPECT_GT(check_all(list, 11), 400u) << image->path();
  }
}

TEST(RegisterWritesOfAnyEncoding, CoverWhatTheCoreChanges) { EXPECT_GT(check_all(random_instructions(), 13), 20000u); }

// The stores of the firmware and of any encoding: every byte written is one the decoder
// named (the count: the firmware's pushes and stores, a few thousand random ones).
TEST(StoresOfAnyEncoding, WriteOnlyWhatTheDecoderNames) {
  for (const sim::Image* image : {&fwtest::transmitter_image(), &fwtest::receiver_image()})
    EXPECT_GT(check_stores(firmware_instructions(*image), 17), 600u) << image->path();
  EXPECT_GT(check_stores(random_instructions(), 19), 15000u);
}

// Each store form the two states have, alone: each writes, and only where the decoder
// says (random encodings reach some forms rarely: SWP, STM with the user bank, a store
// next to the code).
TEST(StoresOfEachForm, WriteOnlyWhatTheDecoderNames) {
  const std::vector<std::pair<const char*, Instruction>> forms{
      {"str r1, [r2, #4]!", {0xE5A21004, 4, false}},
      {"str r1, [r2], #-8", {0xE4021008, 4, false}},
      {"str r1, [r2, r3, lsl #2]", {0xE7821103, 4, false}},
      {"strb r1, [r2, #-3]", {0xE5421003, 4, false}},
      {"strh r1, [r2, #6]", {0xE1C210B6, 4, false}},
      {"strh r1, [r2], -r3", {0xE00210B3, 4, false}},
      {"str r1, [pc, #16]", {0xE58F1010, 4, false}},
      {"stmia r2!, {r0, r1, r4}", {0xE8A20013, 4, false}},
      {"stmib r2, {r0-r3}", {0xE982000F, 4, false}},
      {"stmda r2, {r0, r5}", {0xE8020021, 4, false}},
      {"stmdb sp!, {r4-r7, lr}", {0xE92D40F0, 4, false}},
      {"stmia r2, {r8-r14}^", {0xE8C27F00, 4, false}},
      {"swp r1, r3, [r2]", {0xE1021093, 4, false}},
      {"swpb r1, r3, [r2]", {0xE1421093, 4, false}},
      {"Thumb str r1, [r2, #4]", {0x6051, 2, true}},
      {"Thumb strb r1, [r2, r3]", {0x54D1, 2, true}},
      {"Thumb strh r1, [r2, #2]", {0x8051, 2, true}},
      {"Thumb str r1, [sp, #8]", {0x9102, 2, true}},
      {"Thumb push {r4, lr}", {0xB510, 2, true}},
      {"Thumb stmia r2!, {r0, r1}", {0xC203, 2, true}},
  };
  for (const auto& [name, ins] : forms) EXPECT_GT(check_stores({ins}, 23), 0u) << name << ": the emulator stored";
}

}  // namespace
