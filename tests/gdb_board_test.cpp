// The real board behind the debugger, without a socket: the data accesses the core checks
// watchpoints against, and a receiver running the shipped image beside the transmitter
// under BoardDebugTarget, stopped, stepped and read as GDB does it. The World is driven
// here as linksim drives it: a board runner that returns false pauses the World where the
// debugged board stopped, and running the World again goes on from there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/world.h"
#include "sim/core/bus.h"
#include "sim/core/cost_model.h"
#include "sim/core/cpu.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/power.h"
#include "sim/mcu/uart.h"
#include "sim/debug/board_target.h"
#include "sim/debug/rsp_packet.h"
#include "sim/debug/rsp_session.h"
#include "tests/firmware_fixture.h"

namespace {

using sim::Time;
using sim::debug::BoardDebugTarget;
using sim::debug::BreakpointType;
using sim::debug::DebugTarget;
using sim::debug::Register;
using sim::debug::Signal;
using sim::debug::Stop;
using sim::debug::WatchType;

// ---- the accesses of one instruction ----

struct AccessCase {
  const char* label;
  std::uint32_t word;
  bool thumb;
  std::uint32_t address;  // where the instruction lies (PC-relative forms)
  std::uint32_t cpsr;
  std::vector<sim::DataAccess> expected;
};

class DataAccesses : public ::testing::TestWithParam<AccessCase> {};

constexpr std::uint32_t kZ = 0x40000000, kC = 0x20000000;

TEST_P(DataAccesses, AreTheBytesTheInstructionTouches) {
  const AccessCase& c = GetParam();
  const sim::Decoded d = c.thumb ? sim::decode_thumb(c.word, 2, c.address) : sim::decode_arm(c.word, c.address);
  // r0 0x10100, r1 0x10200, r2 0x10300, sp 0x10F00; the PC as the instruction reads it.
  const auto reg = [&](unsigned n) -> std::uint32_t {
    if (n == 15) return c.address + (c.thumb ? 4 : 8);
    if (n == 13) return 0x10F00;
    return n <= 2 ? 0x10100 + 0x100 * n : 0x0BAD0000 + n;
  };
  const auto got = sim::data_accesses(d, reg, [&] { return c.cpsr; });
  ASSERT_EQ(got.count, c.expected.size());
  for (std::size_t i = 0; i < got.count; ++i) {
    EXPECT_EQ(got.list[i].address, c.expected[i].address) << i;
    EXPECT_EQ(got.list[i].size, c.expected[i].size) << i;
    EXPECT_EQ(got.list[i].write, c.expected[i].write) << i;
  }
}

constexpr bool R = false, W = true;
INSTANTIATE_TEST_SUITE_P(
    Instructions, DataAccesses,
    ::testing::Values(
        AccessCase{"str_offset", 0xE5821008, false, 0x80000, 0, {{0x10308, 4, W}}},            // str r1, [r2, #8]
        AccessCase{"ldrb_post_index", 0xE4D21001, false, 0x80000, 0, {{0x10300, 1, R}}},       // ldrb r1, [r2], #1
        AccessCase{"strh_negative", 0xE14210B2, false, 0x80000, 0, {{0x102FE, 2, W}}},         // strh r1, [r2, #-2]
        AccessCase{"ldr_literal", 0xE59F0010, false, 0x80100, 0, {{0x80118, 4, R}}},           // ldr r0, [pc, #16]
        AccessCase{"ldr_scaled_index", 0xE7910102, false, 0x80000, 0, {{0x50E00, 4, R}}},      // ldr r0, [r1, r2, lsl #2]
        AccessCase{"stmdb_push", 0xE92D4070, false, 0x80000, 0, {{0x10EF0, 16, W}}},           // push {r4-r6, lr}
        AccessCase{"ldmia_pop", 0xE8BD8010, false, 0x80000, 0, {{0x10F00, 8, R}}},             // pop {r4, pc}
        AccessCase{"stmib", 0xE9800006, false, 0x80000, 0, {{0x10104, 8, W}}},                 // stmib r0, {r1, r2}
        AccessCase{"ldmda", 0xE8100006, false, 0x80000, 0, {{0x100FC, 8, R}}},                 // ldmda r0, {r1, r2}
        AccessCase{"swpb", 0xE1420091, false, 0x80000, 0, {{0x10300, 1, R}, {0x10300, 1, W}}}, // swpb r0, r1, [r2]
        AccessCase{"condition_fails", 0x15821000, false, 0x80000, kZ, {}},                     // strne r1, [r2]
        AccessCase{"condition_passes", 0x85310004, false, 0x80000, kC, {{0x101FC, 4, R}}},     // ldrhi r0, [r1, #-4]!
        AccessCase{"hi_fails_with_z", 0x85310004, false, 0x80000, kC | kZ, {}},
        AccessCase{"data_processing", 0xE1A00001, false, 0x80000, 0, {}},                      // mov r0, r1
        AccessCase{"thumb_push", 0xB510, true, 0x80200, 0, {{0x10EF8, 8, W}}},                 // push {r4, lr}
        AccessCase{"thumb_pop", 0xBD10, true, 0x80200, 0, {{0x10F00, 8, R}}},                  // pop {r4, pc}
        AccessCase{"thumb_literal", 0x4801, true, 0x80202, 0, {{0x80208, 4, R}}},              // ldr r0, [pc, #4]
        AccessCase{"thumb_strb", 0x70C8, true, 0x80200, 0, {{0x10203, 1, W}}},                 // strb r0, [r1, #3]
        AccessCase{"thumb_sp_relative", 0x9802, true, 0x80200, 0, {{0x10F08, 4, R}}},          // ldr r0, [sp, #8]
        AccessCase{"thumb_stmia", 0xC00E, true, 0x80200, 0, {{0x10100, 12, W}}},               // stmia r0!, {r1-r3}
        AccessCase{"thumb_ldrh_register", 0x5A88, true, 0x80200, 0, {{0x20500, 2, R}}}),       // ldrh r0, [r1, r2]
    [](const auto& info) { return info.param.label; });

// ---- the receiver under a debugger ----

constexpr Time kMs = 1000 * sim::kPicosPerMicro;
constexpr std::uint32_t kIrqModeBits = 0x12;
constexpr std::uint32_t kFlashVector = sim::MemoryMap::kFlashBase + sim::Cpu::kIrqVector;

// The transmitter and the receiver on one air, the receiver behind a BoardDebugTarget.
struct Rig {
  explicit Rig(bool fast_forward = true) {
    sim::BoardOptions options;
    options.fast_forward = fast_forward;
    world_.add_board("tx", fwtest::transmitter_image(), options);
    rx_ = &world_.add_board("rx", fwtest::receiver_image(), options);
    target_ = std::make_unique<BoardDebugTarget>(*rx_);
    target_->set_peers({world_.boards().front()});
    world_.set_board_runner([this](sim::Board& b, Time t) {
      if (&b != rx_) {
        b.run_until(t);
        return true;
      }
      target_->set_horizon(t);
      while (!target_->reached_horizon()) {
        if (auto s = target_->run_slice()) {
          stop_ = s;
          return false;  // the World holds here until the test resumes the board
        }
      }
      return true;
    });
  }

  // Runs until the receiver stops by itself; nullopt when it reached `limit` first.
  std::optional<Stop> run(Time limit) {
    stop_.reset();
    world_.run_until(limit, [](Time) {});
    return stop_;
  }
  std::optional<Stop> go(DebugTarget::Resume how = DebugTarget::Resume::Continue, Time limit = 2000 * kMs) {
    target_->resume(how);
    return run(limit);
  }
  std::uint32_t pc() { return target_->read_register(Register::Pc); }
  std::uint32_t cpsr() { return target_->read_register(Register::Cpsr); }
  std::uint32_t symbol(const char* name) { return rx_->address_of(name); }
  std::uint8_t byte_at(std::uint32_t address) {
    std::array<std::uint8_t, 1> b{};
    EXPECT_EQ(target_->read_memory(address, b), 1u);
    return b[0];
  }
  // GDB's way past a watchpoint it stopped at: out, one step, back in.
  std::optional<Stop> step_over_watch(WatchType type, std::uint32_t address, std::uint32_t length) {
    target_->remove_watchpoint(type, address, length);
    auto s = go(DebugTarget::Resume::Step);
    target_->insert_watchpoint(type, address, length);
    return s;
  }

  sim::World world_;
  sim::Board* rx_ = nullptr;
  std::unique_ptr<BoardDebugTarget> target_;
  std::optional<Stop> stop_;
};

class DebuggedReceiver : public ::testing::Test, public Rig {};

TEST_F(DebuggedReceiver, BreakpointsStopBeforeTheirInstructionOnceEachTime) {
  const std::uint32_t handler = symbol("IRQ_Handler");
  const std::uint32_t flag = symbol("Receive_Sign");
  // The vector through its flash address: the core takes the IRQ at the mirror, 0x18.
  ASSERT_EQ(target_->insert_breakpoint(BreakpointType::Hardware, kFlashVector), sim::debug::Planting::Planted);
  ASSERT_EQ(target_->insert_breakpoint(BreakpointType::Software, handler), sim::debug::Planting::Planted);

  auto s = go();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, Stop::Reason::Breakpoint);
  EXPECT_EQ(s->breakpoint, BreakpointType::Hardware);
  EXPECT_EQ(pc(), sim::Cpu::kIrqVector);
  EXPECT_EQ(cpsr() & 0x1F, kIrqModeBits);
  const Time first = rx_->now();

  s = go();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->breakpoint, BreakpointType::Software);
  EXPECT_EQ(pc(), handler);
  EXPECT_EQ(cpsr() & 0x20, 0u) << "the handler is ARM code";
  EXPECT_EQ(byte_at(flag), 0) << "stopped before the handler's first line ran";

  // Resuming at a breakpoint runs its instruction: the next stop is the next frame's IRQ.
  s = go();
  ASSERT_TRUE(s);
  EXPECT_EQ(pc(), sim::Cpu::kIrqVector);
  EXPECT_GT(rx_->now(), first + 100 * kMs);
  EXPECT_EQ(byte_at(flag), 0) << "the report loop took the first reception";

  // Gone: the board runs to the end without stopping.
  target_->remove_breakpoint(BreakpointType::Hardware, kFlashVector);
  target_->remove_breakpoint(BreakpointType::Software, handler);
  const Time end = world_.now() + 100 * kMs;
  EXPECT_FALSE(go(DebugTarget::Resume::Continue, end));
  EXPECT_EQ(world_.now(), end);
}

// Where the shipped frame's 0xFF lands: the watchpoint stops at that store, before it.
TEST_F(DebuggedReceiver, WriteWatchpointStopsBeforeTheStoreOfTheTerminator) {
  const std::uint32_t cell = symbol("buff") + 18;
  ASSERT_EQ(target_->insert_watchpoint(WatchType::Write, cell, 1), sim::debug::Planting::Planted);

  // Start-up clears .bss first, with word stores over the byte.
  auto s = go();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, Stop::Reason::Watchpoint);
  EXPECT_EQ(s->data_address, cell);
  EXPECT_EQ(rx_->function_at(pc()).substr(0, 13), "Reset_Handler");
  EXPECT_EQ(byte_at(cell), sim::kThisBoard.reset.sram_fill) << "not cleared yet";
  s = step_over_watch(WatchType::Write, cell, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, Stop::Reason::Step);
  EXPECT_EQ(byte_at(cell), 0);

  s = go();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, Stop::Reason::Watchpoint);
  EXPECT_EQ(s->watch, WatchType::Write);
  EXPECT_EQ(rx_->function_at(pc()).substr(0, 11), "IRQ_Handler");
  EXPECT_EQ(byte_at(cell), 0) << "the store has not happened yet";
  const std::uint64_t before = rx_->instructions();
  s = step_over_watch(WatchType::Write, cell, 1);
  EXPECT_EQ(byte_at(cell), 0xFF);
  EXPECT_EQ(rx_->instructions(), before + 1);
  EXPECT_EQ(byte_at(cell - 1), 'a') << "the text's last byte went before it";
}

// One instruction per step, in ARM and Thumb; the step after which the IRQ is taken
// stops at the vector, at the same cycle as the undisturbed run reaches it.
TEST_F(DebuggedReceiver, StepsAreOneInstructionAndTheIrqStopsAStepAtTheVector) {
  sim::Cycles vector_cycles = 0;
  std::uint64_t vector_instructions = 0;
  Time vector_time = 0;
  {
    Rig first;
    first.target_->insert_breakpoint(BreakpointType::Software, kFlashVector);
    ASSERT_TRUE(first.go());
    vector_cycles = first.rx_->cycles();
    vector_instructions = first.rx_->instructions();
    vector_time = first.rx_->now();
  }
  // A little before it, stepping.
  EXPECT_FALSE(run(vector_time - 2 * sim::kPicosPerMicro));
  bool thumb_seen = false;
  for (int i = 0; i < 400 && pc() != sim::Cpu::kIrqVector; ++i) {
    const std::uint64_t before = rx_->instructions();
    const std::uint32_t from = pc();
    thumb_seen |= (cpsr() & 0x20) != 0;
    const auto s = go(DebugTarget::Resume::Step);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->reason, Stop::Reason::Step);
    ASSERT_EQ(rx_->instructions(), before + 1) << "at " << rx_->function_at(from);
  }
  EXPECT_TRUE(thumb_seen) << "the receiver waits in Thumb code in flash";
  EXPECT_EQ(pc(), sim::Cpu::kIrqVector);
  EXPECT_EQ(cpsr() & 0x1F, kIrqModeBits);
  EXPECT_EQ(rx_->cycles(), vector_cycles);
  EXPECT_EQ(rx_->instructions(), vector_instructions);
  // And on into the handler: ARM now.
  ASSERT_TRUE(go(DebugTarget::Resume::Step));
  EXPECT_EQ(rx_->instructions(), vector_instructions + 1);
  EXPECT_EQ(cpsr() & 0x20, 0u);
}

struct Figures {
  sim::Cycles cycles;
  std::uint64_t instructions;
  std::string console;
  std::uint64_t bits_sent, missed_bits, diagnostics;
  bool operator==(const Figures&) const = default;
};

std::vector<Figures> figures(sim::World& world) {
  std::vector<Figures> out;
  for (sim::Board* b : world.boards())
    out.push_back({b->cycles(), b->instructions(), b->uart().text(), b->transceiver().bits_sent(),
                   b->transceiver().missed_bit_count(), b->diagnostics().count()});
  return out;
}

// A debugger that stops the receiver, steps it and looks at everything changes nothing:
// the same cycles, console bytes and bits on both boards as a run that nobody debugged.
TEST_F(DebuggedReceiver, AStoppedAndSteppedRunEndsAsAnUndebuggedOne) {
  constexpr Time kEnd = 600 * kMs;
  sim::World plain;
  plain.add_board("tx", fwtest::transmitter_image());
  plain.add_board("rx", fwtest::receiver_image());
  plain.run_until(kEnd);

  const std::uint32_t cell = symbol("buff") + 18;
  target_->insert_breakpoint(BreakpointType::Software, symbol("IRQ_Handler"));
  target_->insert_watchpoint(WatchType::Access, cell, 1);
  int stops = 0, watch_stops = 0;
  std::array<std::uint8_t, 64> scratch{};
  for (auto s = go(DebugTarget::Resume::Continue, kEnd); s; s = go(DebugTarget::Resume::Continue, kEnd)) {
    ++stops;
    // What a debugger does at a stop: registers, memory, the port registers, steps.
    for (unsigned r = 0; r < sim::debug::kRegisterCount; ++r) target_->read_register(Register{r});
    target_->read_memory(symbol("buff"), scratch);
    target_->read_memory(sim::mcu::Gpio::kBase + sim::mcu::Gpio::kGP4DAT, std::span(scratch).first(4));
    target_->read_memory(sim::mcu::PowerControl::kBase + sim::mcu::PowerControl::kPOWCON, std::span(scratch).first(4));
    target_->write_register(Register::Pc, pc());
    std::string out;
    target_->monitor("time", out);
    target_->monitor("events", out);
    if (s->reason == Stop::Reason::Watchpoint) {
      ++watch_stops;
      step_over_watch(WatchType::Access, cell, 1);
    } else {
      for (int i = 0; i < 5; ++i) go(DebugTarget::Resume::Step);
    }
    if (stops == 3) {  // the rest free, with the fast-forward back
      target_->remove_breakpoint(BreakpointType::Software, symbol("IRQ_Handler"));
      target_->remove_watchpoint(WatchType::Access, cell, 1);
    }
  }
  // Start-up's clearing of the cell, the handler, the terminator's store.
  EXPECT_EQ(stops, 3);
  EXPECT_EQ(watch_stops, 2);
  EXPECT_EQ(world_.now(), kEnd);
  EXPECT_EQ(figures(world_), figures(plain));
  EXPECT_NE(rx_->uart().text().find(std::string(sim::firmware::kReceivedPrefix).append(sim::firmware::kFrameText)), std::string::npos);
}

// A point inside a loop that the fast-forward skips in an undebugged run: every pass
// must stop, at the cycle the fully emulated board reaches it. The same stops are taken
// with the fast-forward on and off; then, the point gone, the fast-forward must take the
// same loop over again (else the comparison proved nothing).
struct LoopStopCase {
  const char* label;
  // Brings the board to the loop and plants the point; the step GDB takes past a stop.
  void (*plant)(Rig&);
  void (*pass)(Rig&);
};

struct LoopStop {
  sim::Cycles cycles;
  std::uint64_t instructions;
  Time now;
  std::uint32_t pc, r0, r3;
  bool operator==(const LoopStop&) const = default;
};

// The long power-on delay (my_delay(100000), Thumb in flash): its loop's head is where
// the PC first goes back.
void plant_in_the_delay(Rig& r) {
  const std::uint32_t entry = r.symbol("my_delay") & ~1u;
  r.target_->insert_breakpoint(BreakpointType::Software, entry);
  for (int calls = 0; calls < 20000 && r.target_->read_register(Register{0}) != 100000; ++calls)
    ASSERT_TRUE(r.go()) << "my_delay(100000) never called";
  ASSERT_EQ(r.target_->read_register(Register{0}), 100000u);
  r.target_->remove_breakpoint(BreakpointType::Software, entry);
  std::uint32_t before = r.pc();
  for (int i = 0; i < 50 && r.pc() >= before; ++i) {
    before = r.pc();
    ASSERT_TRUE(r.go(DebugTarget::Resume::Step));
  }
  ASSERT_LT(r.pc(), before) << "no loop in my_delay";
  // Past the loop's head, where the skipper decides: a point there is checked before any
  // skip, one further in is skipped over with the passes.
  const std::uint32_t head = r.pc();
  ASSERT_TRUE(r.go(DebugTarget::Resume::Step));
  ASSERT_GT(r.pc(), head);
  ASSERT_LT(r.pc(), before);
  r.target_->insert_breakpoint(BreakpointType::Software, r.pc());
}

// The report loop's poll of Receive_Sign while no frame has come: each pass reads it.
void plant_on_the_flag(Rig& r) {
  r.target_->insert_watchpoint(WatchType::Read, r.symbol("Receive_Sign"), 1);
  ASSERT_TRUE(r.go());
  ASSERT_EQ(r.rx_->function_at(r.pc()).substr(0, 8), "RECEIVER");
}

void continue_past(Rig& r) { r.go(); }
// GDB's way: out, one step, back in, continue.
void step_past_flag_read(Rig& r) {
  r.step_over_watch(WatchType::Read, r.symbol("Receive_Sign"), 1);
  r.go();
}

class PointsInSkippedLoops : public ::testing::TestWithParam<LoopStopCase> {};

TEST_P(PointsInSkippedLoops, StopAtEveryPassAsTheFullyEmulatedBoard) {
  constexpr int kStops = 200;
  auto stops_of = [&](Rig& r) {
    std::vector<LoopStop> stops;
    GetParam().plant(r);
    for (int i = 0; i < kStops && !::testing::Test::HasFatalFailure(); ++i) {
      if (i > 0) GetParam().pass(r);
      if (!r.stop_) break;
      stops.push_back({r.rx_->cycles(), r.rx_->instructions(), r.rx_->now(), r.pc(),
                       r.target_->read_register(Register{0}), r.target_->read_register(Register{3})});
    }
    return stops;
  };
  Rig fast(true), exact(false);
  const std::vector<LoopStop> with_skipper = stops_of(fast);
  const std::vector<LoopStop> without = stops_of(exact);
  ASSERT_EQ(with_skipper.size(), std::size_t{kStops});
  EXPECT_TRUE(with_skipper == without) << "the stops differ from the fully emulated board's";
  // Each pass the same instructions: no pass was left out between two stops.
  std::vector<std::uint64_t> per_pass;
  for (std::size_t i = 1; i < with_skipper.size(); ++i)
    per_pass.push_back(with_skipper[i].instructions - with_skipper[i - 1].instructions);
  EXPECT_EQ(std::count(per_pass.begin(), per_pass.end(), per_pass.front()), std::ssize(per_pass));
  EXPECT_EQ(with_skipper.front().pc, with_skipper.back().pc);

  // The point gone, the fast-forward takes the loop again.
  fast.target_->detach();
  const std::uint64_t skips = fast.rx_->fast_forward_stats().skips;
  fast.run(fast.world_.now() + 2 * kMs);
  EXPECT_GT(fast.rx_->fast_forward_stats().skips, skips) << "the loop is not one the fast-forward skips";
}

INSTANTIATE_TEST_SUITE_P(Cases, PointsInSkippedLoops,
                         ::testing::Values(LoopStopCase{"breakpoint_in_the_delay", plant_in_the_delay, continue_past},
                                           LoopStopCase{"read_watch_on_the_polled_flag", plant_on_the_flag,
                                                        step_past_flag_read}),
                         [](const auto& info) { return info.param.label; });

TEST_F(DebuggedReceiver, RegisterWritesKeepOrSwitchTheInstructionSet) {
  // At power-on: ARM at the reset vector.
  EXPECT_EQ(pc(), 0u);
  target_->write_register(Register{4}, 0x12345678);
  EXPECT_EQ(target_->read_register(Register{4}), 0x12345678u);

  // Into Thumb code: a new PC alone would keep ARM; the CPSR's T bit switches.
  const std::uint32_t put_char = symbol("put_char") & ~1u;
  target_->write_register(Register::Pc, put_char);
  EXPECT_EQ(cpsr() & 0x20, 0u);
  target_->write_register(Register::Cpsr, cpsr() | 0x20);
  EXPECT_EQ(pc(), put_char);
  ASSERT_TRUE(go(DebugTarget::Resume::Step));
  EXPECT_EQ(pc(), put_char + 2) << "one Thumb instruction (movs r2, #32)";
  EXPECT_EQ(target_->read_register(Register{2}), 32u);

  // A PC write keeps the state it finds.
  target_->write_register(Register::Pc, put_char);
  EXPECT_EQ(pc(), put_char);
  EXPECT_NE(cpsr() & 0x20, 0u) << "the debugger must see the state the core resumes in";
  ASSERT_TRUE(go(DebugTarget::Resume::Step));
  EXPECT_EQ(pc(), put_char + 2);
}

TEST_F(DebuggedReceiver, ReadsAndWritesReachTheModelsWithoutAFirmwareAccessesEffects) {
  namespace mcu = sim::mcu;
  constexpr std::uint32_t gp4dat = mcu::Gpio::kBase + mcu::Gpio::kGP4DAT;
  constexpr std::uint32_t gp4set = gp4dat + mcu::Gpio::kSetOffset;
  constexpr std::uint32_t powcon = mcu::PowerControl::kBase + mcu::PowerControl::kPOWCON;
  int samples = 0;
  for (auto& net : rx_->nets().all()) net.on_read([&](Time) { ++samples; });

  // A port read: the value a firmware read gets, but no pin sampled for the transceiver.
  std::array<std::uint8_t, 4> word{};
  ASSERT_EQ(target_->read_memory(gp4dat, word), 4u);
  EXPECT_EQ(samples, 0);
  const std::uint32_t seen = rx_->read_register(gp4dat);
  EXPECT_GT(samples, 0) << "a firmware-style read does sample";
  EXPECT_EQ(word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24, static_cast<int>(seen));
  // A part of a register comes from the whole word.
  std::array<std::uint8_t, 1> part{};
  ASSERT_EQ(target_->read_memory(gp4dat + 3, part), 1u);
  EXPECT_EQ(part[0], seen >> 24);

  // A POWCON look in the middle of the key sequence leaves it whole: the clock changes.
  rx_->write_register(mcu::PowerControl::kBase + mcu::PowerControl::kPOWKEY1, mcu::PowerControl::kKey1);
  ASSERT_EQ(target_->read_memory(powcon, word), 4u);
  EXPECT_EQ(word[0], mcu::PowerControl::kResetPOWCON);
  rx_->write_register(powcon, 0x01);
  rx_->write_register(mcu::PowerControl::kBase + mcu::PowerControl::kPOWKEY2, mcu::PowerControl::kKey2);
  EXPECT_EQ(rx_->clock().divider(), 1u);
  EXPECT_EQ(rx_->diagnostics().count(), 0u);

  // A register write is the register's write: the pin moves. TxDATA is P4.4: an
  // output driving low, then set.
  const std::array<std::uint8_t, 4> output_low{0, 0, 0, 0x10};
  const std::array<std::uint8_t, 4> pin4{0, 0, 0x10, 0};
  rx_->net(sim::signal::kTxData).drive(true, rx_->now());
  ASSERT_TRUE(target_->write_memory(gp4dat, output_low));
  EXPECT_FALSE(rx_->net(sim::signal::kTxData).level());
  ASSERT_TRUE(target_->write_memory(gp4set, pin4));
  EXPECT_TRUE(rx_->net(sim::signal::kTxData).level());

  // What cannot be read or written gets nothing: a write-only register, half a
  // register, the bench's return page, unmapped memory.
  EXPECT_EQ(target_->read_memory(gp4set, word), 0u);
  EXPECT_EQ(target_->read_memory(mcu::Uart::kBase + mcu::Uart::kCOMTX, word), 0u);
  EXPECT_FALSE(target_->write_memory(gp4set, std::span(pin4).first(2)));
  EXPECT_EQ(target_->read_memory(sim::kReturnPage, word), 0u);
  EXPECT_EQ(target_->read_memory(0x00200000, word), 0u);
  // A read that runs off the end of SRAM stops there.
  std::array<std::uint8_t, 8> tail{};
  EXPECT_EQ(target_->read_memory(sim::MemoryMap::kSramBase + sim::MemoryMap::kSramSize - 3, tail), 3u);
}

// A write the board cannot take whole takes none of its bytes, through the stub's
// packets as through the target: off the end of SRAM, SRAM running into unmapped
// memory, a register write followed by half a register.
TEST_F(DebuggedReceiver, AWriteThatCannotBeDoneWholeWritesNothing) {
  namespace mcu = sim::mcu;
  constexpr std::uint32_t sram_last = sim::MemoryMap::kSramBase + sim::MemoryMap::kSramSize - 1;
  constexpr std::uint32_t gp4dat = mcu::Gpio::kBase + mcu::Gpio::kGP4DAT;
  sim::debug::RspSession session(*target_);
  const auto reply = [&](const std::string& packet) {
    session.receive(sim::debug::frame(packet));
    std::string out = session.take_output();
    session.receive("+");
    return out;
  };
  const std::uint8_t before = byte_at(sram_last);
  EXPECT_EQ(reply(fmt::format("X{:x},2:ab", sram_last)), "+" + sim::debug::frame("E0e"));
  EXPECT_EQ(reply(fmt::format("M{:x},2:6162", sram_last)), "+" + sim::debug::frame("E0e"));
  EXPECT_EQ(byte_at(sram_last), before);
  EXPECT_EQ(reply(fmt::format("M{:x},1:61", sram_last)), "+" + sim::debug::frame("OK"));
  EXPECT_EQ(byte_at(sram_last), 0x61);

  rx_->net(sim::signal::kTxData).drive(true, rx_->now());
  const std::array<std::uint8_t, 6> output_low_and_half{0, 0, 0, 0x10, 0, 0};
  EXPECT_FALSE(target_->write_memory(gp4dat, output_low_and_half));
  EXPECT_TRUE(rx_->net(sim::signal::kTxData).level()) << "the first register was written";
}

TEST_F(DebuggedReceiver, FlashWritesChangeTheCodeAndAFaultStopsTheBoardForGood) {
  // The reset vector's word, through the mirror: the core decodes it afresh.
  const std::array<std::uint8_t, 4> undefined{0xF0, 0x00, 0xF0, 0xE7};  // 0xE7F000F0
  ASSERT_TRUE(target_->write_memory(0, undefined));
  std::array<std::uint8_t, 4> back{};
  ASSERT_EQ(target_->read_memory(sim::MemoryMap::kFlashBase, back), 4u);
  EXPECT_EQ(back, undefined);

  auto s = go(DebugTarget::Resume::Step);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, Stop::Reason::Faulted);
  EXPECT_EQ(s->signal, Signal::Ill);
  EXPECT_NE(s->text.find("undefined instruction 0xE7F000F0"), std::string::npos) << s->text;
  ASSERT_TRUE(target_->fault());
  // It cannot go on: every slice says so again.
  s = go();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, Stop::Reason::Faulted);

  // A reset is the way out; the board boots again.
  target_->reset();
  EXPECT_FALSE(target_->fault());
  ASSERT_EQ(target_->read_memory(0, back), 4u);
  EXPECT_NE(back, undefined) << "the image's flash again";
  target_->write_register(Register::Pc, 0x00200000);
  s = go(DebugTarget::Resume::Step);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, Stop::Reason::Faulted);
  EXPECT_EQ(s->signal, Signal::Segv) << s->text;
}

TEST_F(DebuggedReceiver, MonitorShowsTheTimesAndEventsAndResetKeepsTheTimeLine) {
  target_->insert_breakpoint(BreakpointType::Software, symbol("IRQ_Handler"));
  ASSERT_TRUE(go());
  std::string time;
  ASSERT_TRUE(target_->monitor("time", time));
  EXPECT_NE(time.find(fmt::format("rx: {:.9f} s, {} cycles", sim::to_seconds(rx_->now()), rx_->cycles())),
            std::string::npos) << time;
  // The transmitter, added first, ran its quantum first: it stands at the quantum's end, ahead.
  const sim::Board& tx = *world_.boards().front();
  EXPECT_GE(tx.now(), rx_->now());
  EXPECT_LE(tx.now(), rx_->now() + world_.quantum());
  EXPECT_NE(time.find(fmt::format("tx: {:.9f} s", sim::to_seconds(tx.now()))), std::string::npos) << time;

  std::string events;
  ASSERT_TRUE(target_->monitor("events", events));
  EXPECT_NE(events.find("transceiver rx: bit sample"), std::string::npos) << events;
  std::string unknown;
  EXPECT_FALSE(target_->monitor("frobnicate", unknown));

  // Reset in the middle of the run: power-on again, at the time it was made.
  const Time at = rx_->now();
  target_->reset();
  EXPECT_EQ(pc(), 0u);
  EXPECT_EQ(rx_->instructions(), 0u);
  EXPECT_EQ(rx_->now(), at);
  target_->remove_breakpoint(BreakpointType::Software, symbol("IRQ_Handler"));
  EXPECT_FALSE(go(DebugTarget::Resume::Continue, at + 100 * kMs));
  const std::string_view start = sim::firmware::kReceiverStartLines;
  EXPECT_NE(rx_->uart().text().find(start.substr(0, start.find('\n'))), std::string::npos) << rx_->uart().text();
}

}  // namespace
