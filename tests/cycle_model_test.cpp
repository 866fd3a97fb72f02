// The core on the bench: cycle counts of known instruction sequences (tests/asm/core.S)
// against the ARM7TDMI's table and the board's memory timing, the IRQ exception, the
// timing of register accesses against events, and faults that name their place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/cost_model.h"
#include "sim/core/cpu.h"
#include "sim/core/image.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/interrupts.h"

namespace {

using ::testing::HasSubstr;
using sim::Cycles;

// One fetch cycle, an S or N cycle that fetches an instruction:
constexpr Cycles A = 2;  // ARM state from flash: two 16-bit flash accesses
constexpr Cycles T = 1;  // Thumb state from flash: one access
constexpr Cycles R = 1;  // either state from SRAM: 32 bits wide, single cycle
// Waits of a data access beyond its own cycle:
constexpr Cycles kFlashWord = 1;  // a 32-bit read from 16-bit flash is two accesses
constexpr Cycles kRegister = 1;   // a peripheral register: the bench's one wait state
// A taken branch (2S+1N): its own fetch, then the refill (1N+1S) at a target in the same memory.
constexpr Cycles taken(Cycles f) { return 3 * f; }
// Return to the bench: BX LR's own fetch, then the refill at the bench's return page (no waits).
constexpr Cycles ret(Cycles f) { return f + 2; }
// The count-down loop of n passes: MOV; n SUBS; n-1 taken BNE; the last BNE fails (1S); return.
constexpr Cycles count_down(Cycles f, Cycles n) { return f + n * f + (n - 1) * taken(f) + f + ret(f); }

using sim::mcu::Gpio, sim::mcu::InterruptController;
constexpr std::uint32_t kGP0CON = Gpio::kBase + Gpio::kGP0CON, kGP4DAT = Gpio::kBase + Gpio::kGP4DAT;
constexpr std::uint32_t kIRQSTA = InterruptController::kBase + InterruptController::kIRQSTA;
constexpr std::uint32_t kIRQSIG = InterruptController::kBase + InterruptController::kIRQSIG;
constexpr std::uint32_t kIRQEN = InterruptController::kBase + InterruptController::kIRQEN;
constexpr std::uint32_t kIrq0 = InterruptController::kIrq0Bit;

const sim::Image& core_image() {
  static const sim::Image image = sim::Image::load(TEST_IMAGE_DIR "/core.elf");
  return image;
}

struct CostCase {
  const char* label;
  const char* function;
  std::vector<std::uint32_t> args;
  Cycles expected;  // the formula, written out where the case is listed
};

class CpuOnBoard : public ::testing::Test {
 protected:
  CpuOnBoard() : board_("core", core_image()) {
    sram_ = board_.address_of("table");
    flash_ = board_.address_of("arm_return");  // a word of code: a flash address to read
    mirror_ = flash_ - sim::MemoryMap::kFlashBase;
    scratch_ = board_.address_of("scratch");
  }
  // Start-up's job in a real image: the SRAM code arrives in flash and is copied.
  void copy_ram_code() {
    const auto start = board_.address_of("__ramcode_start");
    const auto bytes = board_.read_memory(board_.address_of("__ramcode_load"), board_.address_of("__ramcode_end") - start);
    board_.write_memory(start, bytes);
  }
  Cycles cost(const char* function, const std::vector<std::uint32_t>& args = {}) {
    const Cycles before = board_.cycles();
    board_.call(function, args, 100'000);
    return board_.cycles() - before;
  }
  void expect_costs(const std::vector<CostCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(cost(c.function, c.args), c.expected) << c.label << " (" << c.function << ")";
  }

  sim::Board board_;
  std::uint32_t sram_, flash_, mirror_, scratch_;
};

TEST_F(CpuOnBoard, ArmFromFlash) {
  expect_costs({
      {"bx lr", "arm_return", {}, ret(A)},
      {"mov pc, lr", "arm_mov_pc_return", {}, ret(A)},
      {"loop of 1", "arm_count_down", {1}, count_down(A, 1)},
      {"loop of 2", "arm_count_down", {2}, count_down(A, 2)},
      {"loop of 10", "arm_count_down", {10}, count_down(A, 10)},
      // LDR literal 1S+1N+1I from flash; BX into the mirror: 2S+1N, all flash fetches.
      {"loop run from the flash mirror", "arm_count_down_via_mirror", {10},
       (A + 2 + kFlashWord) + taken(A) + count_down(A, 10)},
      // CMP; BEQ taken 2S+1N; return.
      {"beq taken", "arm_branch_if_zero", {0}, A + taken(A) + ret(A)},
      // CMP; BEQ fails 1S; MOV; return.
      {"beq not taken", "arm_branch_if_zero", {1}, A + A + A + ret(A)},
      // MOV; BL 2S+1N; the leaf's BX LR back into flash 2S+1N; BX r12 to the bench.
      {"bl and return", "arm_bl_and_return", {}, A + taken(A) + taken(A) + ret(A)},
      // ADD with a register-specified shift: 1S+1I.
      {"register-specified shift", "arm_register_shift", {1, 2, 3}, (A + 1) + ret(A)},
      {"mrs, msr", "arm_mrs_msr", {}, A + A + ret(A)},
      // LDR 1S+1N+1I, the N paying the waits of the memory it reads.
      {"ldr from SRAM", "arm_load_word", {sram_}, (A + 2) + ret(A)},
      {"ldr from flash", "arm_load_word", {flash_}, (A + 2 + kFlashWord) + ret(A)},
      {"ldr from the flash mirror", "arm_load_word", {mirror_}, (A + 2 + kFlashWord) + ret(A)},
      {"ldr from a register", "arm_load_word", {kGP0CON}, (A + 2 + kRegister) + ret(A)},
      {"ldrb from flash: one 16-bit access", "arm_load_byte", {flash_}, (A + 2) + ret(A)},
      {"ldrh from flash: one 16-bit access", "arm_load_half", {flash_}, (A + 2) + ret(A)},
      {"ldr [SRAM base, index] in SRAM", "arm_load_indexed", {sram_, 3}, (A + 2) + ret(A)},
      {"ldr [SRAM base, index] reaching flash", "arm_load_indexed", {sram_, (flash_ - sram_) / 4},
       (A + 2 + kFlashWord) + ret(A)},
      {"ldr literal", "arm_load_literal", {}, (A + 2 + kFlashWord) + ret(A)},
      // STR 2N: the fetch and the write.
      {"str to SRAM", "arm_store_word", {scratch_, 7}, (A + 1) + ret(A)},
      {"str to a register", "arm_store_word", {kGP0CON, 0}, (A + 1 + kRegister) + ret(A)},
      // CMP; LDRNE: a failed condition costs 1S whatever the instruction.
      {"ldrne, condition fails", "arm_load_if_nonzero", {0, flash_}, A + A + ret(A)},
      {"ldrne, condition passes", "arm_load_if_nonzero", {1, flash_}, A + (A + 2 + kFlashWord) + ret(A)},
      // STR lr to the stack (SRAM); LDR pc 1S+1N+1I plus the refill at the return page.
      {"ldr pc", "arm_load_pc", {}, (A + 1) + (A + 2 + 2)},
      // SWP 1S+2N+1I.
      {"swp in SRAM", "arm_swap", {scratch_}, (A + 3) + ret(A)},
      // LDM nS+1N+1I: the fetch, n data accesses, one internal cycle.
      {"ldm of 1", "arm_ldm1", {sram_}, (A + 1 + 1) + ret(A)},
      {"ldm of 2", "arm_ldm2", {sram_}, (A + 2 + 1) + ret(A)},
      {"ldm of 3", "arm_ldm3", {sram_}, (A + 3 + 1) + ret(A)},
      {"ldm of 4", "arm_ldm4", {sram_}, (A + 4 + 1) + ret(A)},
      {"ldm of 8", "arm_ldm8", {sram_}, (A + 8 + 1) + ret(A)},
      {"ldm of 3 from flash", "arm_ldm3", {flash_}, (A + 3 + 1 + 3 * kFlashWord) + ret(A)},
      // STM (n-1)S+2N: the fetch and n data accesses.
      {"stm of 1", "arm_stm1", {scratch_}, (A + 1) + ret(A)},
      {"stm of 2", "arm_stm2", {scratch_}, (A + 2) + ret(A)},
      {"stm of 3", "arm_stm3", {scratch_}, (A + 3) + ret(A)},
      {"stm of 4", "arm_stm4", {scratch_}, (A + 4) + ret(A)},
      {"stm of 8", "arm_stm8", {scratch_}, (A + 8) + ret(A)},
      // STMFD of 2; LDMFD of 2 loading PC: + the refill at the return page.
      {"stmfd 2, ldmfd 2 into pc", "arm_push_pop_pc", {}, (A + 2) + (A + 2 + 1 + 2)},
      {"stmfd 9, ldmfd 9", "arm_push9", {}, (A + 9) + (A + 9 + 1) + ret(A)},
  });
}

// m of the multiplier array for an operand: signed forms (MUL, MLA, SMULL, SMLAL) stop
// early on leading ones as well as zeros, the unsigned ones (UMULL) on zeros only.
struct MultiplierCase {
  std::uint32_t operand;
  Cycles m_signed;
  Cycles m_unsigned;
};

TEST_F(CpuOnBoard, MultipliesTakeMCyclesFromTheMultiplierOperand) {
  const MultiplierCase cases[] = {
      {0x00000000, 1, 1}, {0x000000FF, 1, 1}, {0x00000100, 2, 2}, {0xFFFFFF00, 1, 4}, {0xFFFFFEFF, 2, 4},
      {0x0000FFFF, 2, 2}, {0x00010000, 3, 3}, {0xFFFF0000, 2, 4}, {0xFFFEFFFF, 3, 4}, {0x00FFFFFF, 3, 3},
      {0x01000000, 4, 4}, {0xFF000000, 3, 4}, {0x80000000, 4, 4}, {0x7FFFFFFF, 4, 4}, {0xFFFFFFFF, 1, 4},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint32_t> args = {c.operand, 0x12345678, 0, 0};
    // MUL 1S+mI; MLA 1S+(m+1)I; UMULL/SMULL 1S+(m+1)I; SMLAL 1S+(m+2)I.
    EXPECT_EQ(cost("arm_mul", args), A + c.m_signed + ret(A)) << std::hex << c.operand;
    EXPECT_EQ(cost("arm_mla", args), A + c.m_signed + 1 + ret(A)) << std::hex << c.operand;
    EXPECT_EQ(cost("arm_smull", args), A + c.m_signed + 1 + ret(A)) << std::hex << c.operand;
    EXPECT_EQ(cost("arm_umull", args), A + c.m_unsigned + 1 + ret(A)) << std::hex << c.operand;
    EXPECT_EQ(cost("arm_smlal", args), A + c.m_signed + 2 + ret(A)) << std::hex << c.operand;
    // Thumb MULS Rd, Rs is MULS Rd, Rs, Rd: Rd is the multiplier operand.
    EXPECT_EQ(cost("thumb_mul", {c.operand, 3}), T + c.m_signed + ret(T)) << std::hex << c.operand;
  }
}

TEST_F(CpuOnBoard, ThumbFromFlash) {
  expect_costs({
      {"bx lr", "thumb_return", {}, ret(T)},
      {"loop of 1", "thumb_count_down", {1}, count_down(T, 1)},
      {"loop of 10", "thumb_count_down", {10}, count_down(T, 10)},
      {"beq taken", "thumb_branch_if_zero", {0}, T + taken(T) + ret(T)},
      {"beq not taken", "thumb_branch_if_zero", {1}, T + T + T + ret(T)},
      {"ldr from SRAM", "thumb_load_word", {sram_}, (T + 2) + ret(T)},
      {"ldr from flash", "thumb_load_word", {flash_}, (T + 2 + kFlashWord) + ret(T)},
      {"ldr from a register", "thumb_load_word", {kGP0CON}, (T + 2 + kRegister) + ret(T)},
      {"ldrh from flash", "thumb_load_half", {flash_}, (T + 2) + ret(T)},
      {"str to SRAM", "thumb_store_word", {scratch_, 5}, (T + 1) + ret(T)},
      {"str to a register", "thumb_store_word", {kGP0CON, 0}, (T + 1 + kRegister) + ret(T)},
      {"ldr literal", "thumb_load_literal", {}, (T + 2 + kFlashWord) + ret(T)},
      // PUSH of 3: (n-1)S+2N; POP of 3: nS+1N+1I.
      {"push 3, pop 3", "thumb_push_pop", {}, (T + 3) + (T + 3 + 1) + ret(T)},
      // PUSH {lr}; POP {pc}: 1S+1N+1I plus the refill at the return page.
      {"pop pc", "thumb_pop_pc", {}, (T + 1) + (T + 2 + 2)},
      // MOV; the BL pair 3S+1N; the leaf's BX LR back into flash; BX r12 to the bench.
      {"bl pair", "thumb_bl_pair", {}, T + (3 * T + 1) + taken(T) + ret(T)},
      {"lsls by register", "thumb_shift_by_register", {1, 3}, (T + 1) + ret(T)},
  });
}

TEST_F(CpuOnBoard, FromSram) {
  copy_ram_code();
  expect_costs({
      {"ARM loop of 1", "ram_arm_count_down", {1}, count_down(R, 1)},
      {"ARM loop of 10", "ram_arm_count_down", {10}, count_down(R, 10)},
      {"ARM ldr from SRAM", "ram_arm_load_word", {sram_}, (R + 2) + ret(R)},
      {"ARM ldr from flash", "ram_arm_load_word", {flash_}, (R + 2 + kFlashWord) + ret(R)},
      {"Thumb loop of 10", "ram_thumb_count_down", {10}, count_down(R, 10)},
  });
}

TEST_F(CpuOnBoard, CodeRewrittenByTheHostIsDecodedAfresh) {
  copy_ram_code();
  ASSERT_EQ(cost("ram_arm_count_down", {5}), count_down(R, 5));
  const std::vector<std::uint8_t> bx_lr = {0x1E, 0xFF, 0x2F, 0xE1};
  board_.write_memory(board_.address_of("ram_arm_count_down"), bx_lr);
  EXPECT_EQ(cost("ram_arm_count_down", {5}), ret(R));

  // Flash too, seen through both of its addresses.
  ASSERT_EQ(cost("arm_count_down", {5}), count_down(A, 5));
  board_.write_memory(board_.address_of("arm_count_down"), bx_lr);
  EXPECT_EQ(cost("arm_count_down", {5}), ret(A));
  EXPECT_EQ(cost("arm_count_down_via_mirror", {5}), (A + 2 + kFlashWord) + taken(A) + ret(A));
}

// A store of the firmware's own over code it has run: the instruction after the one that
// was jumped to is reached in sequence, and its new word is decoded all the same. The
// loop's SUBS (1S) becomes LSRS r1, r1, r0 (1S+1I), which leaves 5 >> 5 = 0: no pass more.
TEST_F(CpuOnBoard, CodeTheFirmwareStoresOverIsDecodedAfresh) {
  copy_ram_code();
  ASSERT_EQ(cost("ram_arm_count_down", {5}), count_down(R, 5));
  constexpr std::uint32_t kLsrsByRegister = 0xE1B01031;
  cost("arm_store_word", {board_.address_of("ram_arm_count_down") + 4, kLsrsByRegister});
  EXPECT_EQ(cost("ram_arm_count_down", {5}), R + (R + 1) + R + ret(R)) << "MOV, LSRS, BNE not taken, BX LR";
}

// ---- interrupts ----

class IrqEntry : public CpuOnBoard {
 protected:
  void SetUp() override {
    board_.write_u32(board_.address_of("irq_count"), 0);  // no start-up here to zero .bss
    board_.call("set_irq_stack", {}, 1000);
    board_.write_register(kIRQEN, kIrq0);
  }
  void raise_irq0() { board_.net(sim::signal::kIrq0).drive(true, board_.now()); }
  std::uint32_t irq_count() { return board_.read_u32(board_.address_of("irq_count")); }
};

// irq_handler up to its return.
constexpr Cycles kHandlerBody = (A + 2)                 // STMFD of 2
                                + (A + 2 + kFlashWord)  // LDR literal (IRQCLR)
                                + A                     // MOV
                                + (A + 1 + kRegister)   // STR to IRQCLR
                                + (A + 2 + kFlashWord)  // LDR literal (irq_count)
                                + (A + 2)               // LDR from SRAM
                                + A                     // ADD
                                + (A + 1)               // STR to SRAM
                                + (A + 2 + 1);          // LDMFD of 2

TEST_F(IrqEntry, IrqIsTakenAtTheBoundaryAfterItIsUnmaskedAndReturnsThere) {
  raise_irq0();
  // MSR; IRQ entry 2S+1N from the vector in the flash mirror; B to the handler; the
  // handler; SUBS pc, lr, #4 back to the BX LR; the BX LR to the bench.
  EXPECT_EQ(cost("unmask_and_return"), A + 3 * A + taken(A) + kHandlerBody + taken(A) + ret(A));
  EXPECT_EQ(irq_count(), 1u);
  // The handler's STMFD of two words, on the IRQ stack set above.
  const auto use = board_.stack_use();
  auto irq = std::find_if(use.begin(), use.end(), [](const auto& s) { return s.mode == "irq"; });
  ASSERT_NE(irq, use.end());
  EXPECT_EQ(irq->peak_bytes, 8u);
}

TEST_F(IrqEntry, AHandlerCalledDirectlyReturnsThroughItsExceptionReturn) {
  // No entry, no vector: SUBS pc, lr, #4 lands in the bench's return page (no waits).
  EXPECT_EQ(cost("irq_handler"), kHandlerBody + (A + 2));
  EXPECT_EQ(irq_count(), 1u);
  EXPECT_EQ(cost("arm_return"), ret(A)) << "the core is back in the state it was called in";
}

TEST_F(IrqEntry, MaskedIrqWaits) {
  raise_irq0();
  EXPECT_EQ(cost("arm_return"), ret(A)) << "CPSR.I is set after reset";
  EXPECT_EQ(irq_count(), 0u);
}

TEST_F(IrqEntry, IrqRaisedByAnEventWhileRunningIsTakenPromptly) {
  sim::Net& irq0 = board_.net(sim::signal::kIrq0);
  const sim::Time at = board_.now() + 200 * sim::kPicosPerMicro;
  board_.scheduler().at(at, [&irq0](sim::Time t) { irq0.drive(true, t); });
  EXPECT_EQ(board_.call("wait_for_irq", {}, 1'000'000), 1u);
  const Cycles raised = board_.clock().cycles_at(at);
  EXPECT_GE(board_.cycles(), raised);
  EXPECT_LT(board_.cycles() - raised, 100u) << "entry, handler and return follow the edge closely";
}

TEST_F(IrqEntry, Irq0ReachesTheControllerOnlyWhileP04CarriesIt) {
  raise_irq0();
  EXPECT_EQ(board_.read_register(kIRQSIG) & kIrq0, kIrq0);
  board_.write_register(kGP0CON, 1u << 16);  // P0.4 given another function
  EXPECT_EQ(board_.read_register(kIRQSIG) & kIrq0, 0u);
  board_.write_register(kGP0CON, 0);
  EXPECT_EQ(board_.read_register(kIRQSIG) & kIrq0, kIrq0);
  board_.net(sim::signal::kIrq0).drive(false, board_.now());
  EXPECT_EQ(board_.read_register(kIRQSIG) & kIrq0, 0u);
}

// ---- time ----

TEST_F(CpuOnBoard, RegisterReadSeesEventsUpToTheEndOfItsInstruction) {
  // read_register is Thumb: its LDR r0, [r0] costs 1S + 1N + 1I + 1 wait = 4 cycles, and the
  // register is read when those have been counted.
  sim::Net& clk = board_.net(sim::signal::kTxRxClk);
  for (Cycles edge : {3u, 4u, 5u}) {
    clk.drive(false, board_.now());
    const Cycles start = board_.cycles();
    board_.scheduler().at(board_.clock().time_at(start + edge), [&clk](sim::Time t) { clk.drive(true, t); });
    const std::uint32_t gp4dat = board_.call("read_register", {kGP4DAT}, 1000);
    EXPECT_EQ((gp4dat >> 5) & 1, edge <= 4 ? 1u : 0u) << "edge " << edge << " cycles after the call";
  }
}

TEST_F(CpuOnBoard, RunUntilStopsAtTheFirstBoundaryAtOrAfterTheTime) {
  // From reset the image spins in "b reset" in the flash mirror: 2S+1N = 6 cycles a pass.
  for (double s : {1e-4, 1e-3, 2.5e-3}) {
    const sim::Time t = sim::from_seconds(s);
    board_.run_until(t);
    const Cycles target = board_.clock().cycles_at(t);
    EXPECT_GE(board_.cycles(), target);
    EXPECT_LT(board_.cycles(), target + taken(A));
    EXPECT_EQ(board_.function_at(board_.pc()), "reset");
  }
  EXPECT_GT(board_.instructions(), 0u);
}

TEST_F(CpuOnBoard, RunToStopsAtTheSymbolThroughEitherFlashAddress) {
  // Reset runs from the mirror at 0x0; reset's symbol is its flash address.
  board_.run_to("reset", 100);
  EXPECT_EQ(board_.pc() % sim::MemoryMap::kFlashBase, board_.address_of("reset") % sim::MemoryMap::kFlashBase);
  EXPECT_THROW(board_.run_to("irq_handler", 1000), sim::BudgetExceeded);
}

// ---- stacks ----

TEST_F(CpuOnBoard, StackUseIsThePeakDepthBelowTheModesInitialSp) {
  EXPECT_TRUE(board_.stack_use().empty());
  cost("arm_push9");       // nine words
  cost("thumb_push_pop");  // three words: not a new peak
  const auto use = board_.stack_use();
  ASSERT_EQ(use.size(), 1u);
  EXPECT_EQ(use[0].mode, "svc");
  EXPECT_EQ(use[0].peak_bytes, 36u);
}

// ---- faults ----

struct FaultCase {
  const char* function;
  std::vector<std::uint32_t> args;
  std::vector<const char*> says;
};

TEST_F(CpuOnBoard, FaultsNameTheAccessThePcAndTheFunction) {
  const FaultCase cases[] = {
      {"read_register", {0xFFFF0800}, {"unmodelled register read (4 bytes) at 0xFFFF0800", "in no register block",
                                        "in read_register"}},
      {"write_register", {kIRQSTA, 1}, {"unmodelled register write of 0x1 (4 bytes) at 0xFFFF0000",
                                        "interrupt controller does not answer at offset 0x0 (IRQSTA is read-only)",
                                        "in write_register"}},
      {"arm_load_word", {0x00020000}, {"read (4 bytes) of unmapped address 0x00020000", "in arm_load_word"}},
      {"arm_store_word", {0x00080010, 1}, {"to flash at 0x00080010", "in arm_store_word"}},
      {"arm_load_word", {sim::kReturnPage}, {"unmapped address 0x0007FC00", "in arm_load_word"}},
      {"undefined_instruction", {}, {"undefined instruction 0xE7F000F0", "in undefined_instruction"}},
      {"software_interrupt", {}, {"SWI", "in software_interrupt"}},
      {"trap_from_und_mode", {}, {"Trap_Handler", "UND mode", "came from", "in trap_from_und_mode"}},
      {"jump_to_unmapped", {}, {"0x00040000", "in jump_to_unmapped"}},
  };
  for (const auto& c : cases) {
    try {
      board_.call(c.function, c.args, 10'000);
      ADD_FAILURE() << c.function << ": no fault";
    } catch (const sim::Fault& f) {
      const std::string what = f.what();
      for (const char* part : c.says) EXPECT_THAT(what, HasSubstr(part)) << c.function;
      EXPECT_THAT(what, HasSubstr("PC 0x000")) << c.function;
      EXPECT_EQ(what.find('\n'), std::string::npos) << c.function;
    }
    // The board stays usable after a fault.
    EXPECT_EQ(cost("arm_return"), ret(A)) << "after " << c.function;
  }
}

// The bench's return page is no memory of the chip's: a data read of it is a read of
// unmapped memory in a run as in a call, whatever the core did with the page before (the
// library lets reads of an execute-only page through once it has run code there).
struct ReturnPageCase {
  const char* before;
  std::function<void(sim::Board&)> history;
};

TEST(ReturnPage, ReadsAsUnmappedMemoryOutsideACall) {
  const ReturnPageCase cases[] = {
      {"nothing", [](sim::Board&) {}},
      {"a call", [](sim::Board& b) { b.call("arm_return", {}, 10'000); }},
      {"a jump to it outside a call",
       [](sim::Board& b) {
         b.cpu().jump(sim::Cpu::kReturnAddress, false);
         EXPECT_THROW(b.cpu().run({.budget_end = b.cycles() + 10'000}), sim::Fault);
       }},
  };
  for (const auto& c : cases) {
    sim::Board board("core", core_image());
    c.history(board);
    sim::Cpu& cpu = board.cpu();
    cpu.set_reg(0, sim::kReturnPage);
    cpu.set_reg(14, board.address_of("spin") | 1);
    cpu.jump(board.address_of("arm_load_word"), false);
    try {
      cpu.run({.budget_end = board.cycles() + 10'000});
      ADD_FAILURE() << "after " << c.before << ": the read went through";
    } catch (const sim::Fault& f) {
      EXPECT_THAT(f.what(), HasSubstr("read (4 bytes) of unmapped address 0x0007FC00")) << "after " << c.before;
      EXPECT_THAT(f.what(), HasSubstr("in arm_load_word")) << "after " << c.before;
    }
  }
}

TEST_F(CpuOnBoard, CallOverItsBudgetNamesWhereItWasStuck) {
  const Cycles before = board_.cycles();
  try {
    board_.call("spin", {}, 1000);
    ADD_FAILURE() << "spin returned";
  } catch (const sim::BudgetExceeded& e) {
    EXPECT_THAT(e.what(), HasSubstr("call of spin used up its budget of 1000 cycles"));
    EXPECT_THAT(e.what(), HasSubstr("stuck at PC 0x00080"));
    EXPECT_THAT(e.what(), HasSubstr("in spin"));
  }
  EXPECT_GE(board_.cycles() - before, 1000u);
  EXPECT_LT(board_.cycles() - before, 1000u + taken(T));
  EXPECT_EQ(cost("thumb_return"), ret(T)) << "the board carries on after an overrun";
}

}  // namespace
