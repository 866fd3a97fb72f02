// The emulator library's instances (engines): what each one costs in memory, and boards of
// one image sharing one, run in turn, giving the run they give with one each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "sim/board/board.h"
#include "sim/board/world.h"
#include "sim/core/cost_model.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"
#include "tests/linksim_support.h"
#include "tests/scenario_dir.h"

namespace {

namespace fs = std::filesystem;
using sim::Time;
constexpr Time kMs = 1000 * sim::kPicosPerMicro;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- memory ----

// The process's anonymous mappings that are writable and executable: the library's code
// buffers, one per instance (1 GiB reserved each, touched as translations are written).
struct CodeBuffers {
  unsigned count = 0;
  long resident_kib = 0;
  long huge_kib = 0;  // of which transparent huge pages
};

CodeBuffers code_buffers() {
  std::ifstream in("/proc/self/smaps");
  CodeBuffers b;
  bool in_buffer = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string first, perms, offset, dev, inode, name;
    f >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      f >> perms >> offset >> dev >> inode >> name;
      in_buffer = perms == "rwxp" && inode == "0" && name.empty();
      b.count += in_buffer;
      continue;
    }
    long kib = 0;
    f >> kib;
    if (!in_buffer) continue;
    if (first == "Rss:") b.resident_kib += kib;
    if (first == "AnonHugePages:") b.huge_kib += kib;
  }
  return b;
}

// Boards of both images, each run past its start-up, so every instance has written its
// translations.
TEST(EngineMemory, CodeBuffersTakeNoHugePages) {
  std::vector<std::unique_ptr<sim::Board>> boards;
  for (const sim::Image* image : {&fwtest::transmitter_image(), &fwtest::receiver_image(), &fwtest::receiver_image()}) {
    boards.push_back(std::make_unique<sim::Board>("b" + std::to_string(boards.size()), *image));
    boards.back()->run_until(20 * kMs);
    ASSERT_GT(boards.back()->instructions(), 10'000u);
  }
  const CodeBuffers b = code_buffers();
  ASSERT_GE(b.count, boards.size()) << "every board's instance has a code buffer";
  ASSERT_GT(b.resident_kib, 0) << "the translations are there to be counted";
  EXPECT_EQ(b.huge_kib, 0) << "the code buffers hold " << b.huge_kib << " KiB of huge pages (" << b.count
                           << " buffers, " << b.resident_kib << " KiB resident)";
}

// ---- which boards share ----

// Boards tx, rx, rx, rx (share_core off), rx, rx-unmended: a group per engine.
using Groups = std::vector<std::vector<std::size_t>>;
std::vector<std::pair<const char*, std::pair<std::size_t, Groups>>> group_cases() {
  return {
      {"eight_per_engine", {8, {{0}, {1, 2, 4}, {3}, {5}}}},
      {"two_per_engine", {2, {{0}, {1, 2}, {3}, {4}, {5}}}},
      {"none_shared", {1, {{0}, {1}, {2}, {3}, {4}, {5}}}},
  };
}

TEST(EngineGroups, BoardsOfOneImageShareUpToTheLimitAndNeverAcrossImages) {
  for (const auto& [name, c] : group_cases()) {
    const auto& [per_engine, expected] = c;
    sim::World world;
    world.set_cores_per_engine(per_engine);
    world.add_board("tx", fwtest::transmitter_image());
    world.add_board("rx0", fwtest::receiver_image());
    world.add_board("rx1", fwtest::receiver_image());
    sim::BoardOptions own;
    own.share_core = false;
    world.add_board("rx2", fwtest::receiver_image(), own);
    world.add_board("rx3", fwtest::receiver_image());
    world.add_board("odd", fwtest::receiver_unmended_image());
    EXPECT_EQ(world.core_groups(), expected) << name;
  }
  sim::World world;
  EXPECT_THROW(world.set_cores_per_engine(0), std::invalid_argument);
}

// ---- the same run, shared or not ----

struct RunCase {
  const char* name;
  std::vector<std::string> args;  // a run, or a shipped scenario by its file name
  std::size_t cores_per_engine;
  std::size_t groups;  // engines the boards use when shared: sharing did happen
  enum Order { Added, Reversed, Shuffled } order;
  std::vector<std::pair<std::string, std::string>> outputs = {};  // more output files: option, name
};

struct RunOutput {
  int code;
  std::string out, err, events, vcd;
  std::size_t groups;
  std::vector<std::string> outputs;
};

class EngineSharing : public linksim_support::ScenarioDir, public ::testing::WithParamInterface<RunCase> {
 protected:
  RunOutput run(std::size_t cores_per_engine) {
    const RunCase& c = GetParam();
    const fs::path events = dir_ / "events.jsonl", vcd = dir_ / "run.vcd";
    std::vector<std::string> args = c.args;
    if (args[0].ends_with(".toml")) {
      const fs::path file = fs::path(SOURCE_DIR) / "scenarios" / args[0];
      args = {"scenario", write(args[0], read_file(file)).string()};
    }
    args.insert(args.end(), {"--events", events.string(), "--vcd", vcd.string()});
    for (const auto& [option, name] : c.outputs) args.insert(args.end(), {option, (dir_ / name).string()});
    RunOutput r{};
    sim::app::RunHooks hooks;
    hooks.before_boards = [&](sim::World& w) { w.set_cores_per_engine(cores_per_engine); };
    hooks.before_run = [&](sim::World& w) {
      r.groups = w.core_groups().size();
      const std::size_t n = w.boards().size();
      if (c.order == RunCase::Reversed) w.reverse_step_order();
      if (c.order == RunCase::Shuffled)
        w.set_step_order([n](std::uint64_t q) {
          std::vector<std::size_t> order(n);
          std::iota(order.begin(), order.end(), std::size_t{0});
          std::mt19937_64 rng(q);
          std::shuffle(order.begin(), order.end(), rng);
          return order;
        });
    };
    const auto o = linksim_support::linksim(args, hooks);
    r.code = o.code;
    r.out = linksim_support::without_wall_clock(o.out);
    r.err = o.err;
    r.events = read_file(events);
    // The VCD's $date is the wall-clock time of the run.
    const std::string v = read_file(vcd);
    r.vcd = v.substr(std::min(v.find("$end"), v.size()));
    for (const auto& output : c.outputs) r.outputs.push_back(read_file(dir_ / output.second));
    return r;
  }
};

TEST_P(EngineSharing, GivesTheRunOfAnEngineEach) {
  const RunCase& c = GetParam();
  const RunOutput alone = run(1);
  ASSERT_EQ(alone.code, 0) << alone.err << alone.out;
  ASSERT_NE(alone.out.find("The number of receive data:"), std::string::npos) << "frames were received:\n" << alone.out;
  ASSERT_NE(alone.events.find("\"type\":\"frame\""), std::string::npos);
  ASSERT_GT(alone.vcd.size(), 10'000u);
  const RunOutput shared = run(c.cores_per_engine);
  EXPECT_EQ(shared.groups, c.groups) << "the boards shared the engines meant";
  EXPECT_EQ(shared.code, alone.code);
  EXPECT_EQ(shared.err, alone.err);
  EXPECT_EQ(shared.out, alone.out);
  EXPECT_TRUE(shared.events == alone.events) << "the events files differ";
  EXPECT_TRUE(shared.vcd == alone.vcd) << "the VCD files differ";
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    EXPECT_GT(alone.outputs[i].size(), 1000u) << c.outputs[i].first;
    EXPECT_TRUE(shared.outputs[i] == alone.outputs[i]) << c.outputs[i].first << ": the files differ";
  }
}

using linksim_support::kRx;
using linksim_support::kTx;

// linksim's --boards-per-engine: how many boards of one image share an instance (the
// receivers here; the transmitter's image has one board), for run and scenario alike.
TEST(EngineSharingOption, SetsTheBoardsPerInstance) {
  struct Case {
    std::vector<std::string> given;
    std::size_t run_groups;       // a transmitter and four receivers
    std::size_t scenario_groups;  // the shipped scenario's transmitter and three receivers
  };
  const std::vector<Case> cases{{{}, 2, 2}, {{"--boards-per-engine", "1"}, 5, 4}, {{"--boards-per-engine", "3"}, 3, 2}};
  for (const bool scenario : {false, true})
    for (const Case& c : cases) {
      std::vector<std::string> args;
      if (scenario)
        args = {"scenario", SOURCE_DIR "/scenarios/one-to-three.toml"};
      else
        args = {"run", "--tx", kTx, "--rx", kRx, "--rx", kRx, "--rx", kRx, "--rx", kRx};
      args.insert(args.end(), {"--seconds", "0.12", "--quiet"});  // past the scenario's last power-on
      args.insert(args.end(), c.given.begin(), c.given.end());
      std::size_t groups = 0;
      sim::app::RunHooks hooks;
      hooks.before_run = [&](sim::World& w) { groups = w.core_groups().size(); };
      const auto r = linksim_support::linksim(args, hooks);
      ASSERT_TRUE(r.err.empty()) << args[0] << "\n" << r.err;  // ran (the scenario's verdict comes later)
      EXPECT_EQ(groups, scenario ? c.scenario_groups : c.run_groups)
          << args[0] << (c.given.empty() ? " by default" : " " + c.given[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EngineSharing,
    ::testing::Values(
        // Bit errors on the air: the receivers' reports differ from board to board.
        RunCase{"three_receivers_noisy",
                {"run", "--tx", kTx, "--rx", kRx, "--rx", kRx, "--rx", kRx, "--seconds", "0.7", "--ber", "0.01",
                 "--spi-log"},
                8, 2, RunCase::Added},
        RunCase{"three_receivers_reversed",
                {"run", "--tx", kTx, "--rx", kRx, "--rx", kRx, "--rx", kRx, "--seconds", "0.7", "--spi-log"}, 8, 2,
                RunCase::Reversed},
        // Two engines of the receiver's image, the boards in another order every round.
        RunCase{"two_per_engine_shuffled",
                {"run", "--tx", kTx, "--rx", kRx, "--rx", kRx, "--rx", kRx, "--seconds", "0.7", "--ber", "0.001"}, 2,
                3, RunCase::Shuffled},
        // Receivers powered on late: one copies its SRAM code while the others run theirs.
        RunCase{"staggered_power_on", {"one-to-three.toml"}, 8, 2, RunCase::Reversed},
        // Two transmitters on one engine, their frames colliding at two receivers.
        RunCase{"two_transmitters", {"collision.toml"}, 8, 2, RunCase::Added},
        // The straightforward path: lockstep, every instruction emulated.
        RunCase{"straightforward_path",
                {"run", "--tx", kTx, "--rx", kRx, "--rx", kRx, "--seconds", "0.7", "--no-fast-forward"}, 8, 2,
                RunCase::Added},
        // Every board observed (the per-instruction hook that tells a profile and coverage).
        RunCase{"profiled_and_covered",
                {"run", "--tx", kTx, "--rx", kRx, "--rx", kRx, "--seconds", "0.4"},
                8,
                2,
                RunCase::Reversed,
                {{"--profile", "profile.json"}, {"--coverage", "coverage.info"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SRAM code and flash, per board ----

// Two receivers on one engine, each with code of its own at the same SRAM address (a
// function of the image's SRAM code, each board's copy overwritten differently): each
// board runs its own, however their turns go. An engine that kept the other board's
// translation would return the other board's value.
TEST(EngineSram, EachBoardRunsItsOwnSramCode) {
  sim::World world;
  std::vector<sim::Board*> boards{&world.add_board("a", fwtest::receiver_image()),
                                  &world.add_board("b", fwtest::receiver_image())};
  ASSERT_EQ(world.core_groups().size(), 1u) << "both on one engine";
  for (sim::Board* b : boards) b->run_to("main", 1'000'000);
  const std::uint32_t at = boards[0]->address_of("sent_char");
  ASSERT_EQ(sim::region_of(at), sim::Region::Sram);
  auto plant = [&](std::size_t board, std::uint32_t value) {
    const std::uint32_t words[] = {0xE3A00000u | value, 0xE12FFF1Eu};  // mov r0, #value; bx lr
    std::vector<std::uint8_t> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    boards[board]->write_memory(at, bytes);
  };
  struct Step {
    std::size_t board;
    int plant = -1;  // a new value planted first, or none
  };
  const Step steps[] = {{0, 1}, {1, 2}, {0}, {1}, {1}, {0, 3}, {1}, {0}, {1, 4}, {0}, {1}};
  std::uint32_t planted[2] = {0, 0};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.plant >= 0) {
      plant(s.board, static_cast<std::uint32_t>(s.plant));
      planted[s.board] = static_cast<std::uint32_t>(s.plant);
    }
    EXPECT_EQ(boards[s.board]->call("sent_char", {0}, 10'000), planted[s.board]) << "step " << i;
  }
}

// Each board's watches hear its own core only, while the other board's core runs on the
// same engine in between.
TEST(EngineSram, EachBoardsWatchesHearItsOwnCoreOnly) {
  sim::World world;
  std::vector<sim::Board*> boards{&world.add_board("a", fwtest::receiver_image()),
                                  &world.add_board("b", fwtest::receiver_image())};
  for (sim::Board* b : boards) b->run_to("main", 1'000'000);
  // Each board's sent_char becomes a store of its second argument at its first.
  const std::uint32_t at = boards[0]->address_of("sent_char");
  const std::uint32_t words[] = {0xE5801000u, 0xE12FFF1Eu};  // str r1, [r0]; bx lr
  std::vector<std::uint8_t> code(sizeof words);
  std::memcpy(code.data(), words, sizeof words);
  std::vector<std::vector<std::uint32_t>> stored(2), entered(2);
  std::vector<sim::Cpu::Watch> watches;
  for (std::size_t i = 0; i < 2; ++i) {
    boards[i]->write_memory(at, code);
    watches.push_back(boards[i]->cpu().watch_stores([&stored, i](const sim::Cpu::Store& s) { stored[i].push_back(s.value); }));
    watches.push_back(boards[i]->cpu().watch_blocks([&entered, i, at](std::uint32_t a) {
      if (a == at) entered[i].push_back(a);
    }));
  }
  struct Call {
    std::size_t board;
    std::uint32_t value;
  };
  const Call calls[] = {{0, 0xA1}, {1, 0xB1}, {1, 0xB2}, {0, 0xA2}, {1, 0xB3}, {0, 0xA3}, {0, 0xA4}};
  std::vector<std::vector<std::uint32_t>> expected(2);
  for (const Call& c : calls) {
    boards[c.board]->call("sent_char", {fwtest::kScratch, c.value}, 10'000);
    expected[c.board].push_back(c.value);
    EXPECT_EQ(boards[c.board]->read_u32(fwtest::kScratch), c.value);
  }
  // Each board's last store stays its own, above the image's SRAM as below it.
  EXPECT_EQ(boards[0]->read_u32(fwtest::kScratch), 0xA4u);
  EXPECT_EQ(boards[1]->read_u32(fwtest::kScratch), 0xB3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stored[i], expected[i]) << "board " << i << "'s stores";
    EXPECT_EQ(entered[i].size(), expected[i].size()) << "board " << i << "'s calls";
  }
  watches.clear();
}

// Each board's SRAM stays its own, above the image's sections too, whether the firmware
// stored there or the bench wrote it, with the board resident or not.
TEST(EngineSram, SramAboveTheImageIsEachBoards) {
  sim::World world;
  std::vector<sim::Board*> boards;
  for (const char* name : {"a", "b", "c"}) boards.push_back(&world.add_board(name, fwtest::receiver_image()));
  const std::uint32_t at = boards[0]->address_of("sent_char");
  const std::uint32_t words[] = {0xE5801000u, 0xE12FFF1Eu};  // str r1, [r0]; bx lr
  std::vector<std::uint8_t> code(sizeof words);
  std::memcpy(code.data(), words, sizeof words);
  for (sim::Board* b : boards) {
    b->run_to("main", 1'000'000);
    b->write_memory(at, code);
  }
  const std::uint32_t word = boards[0]->read_u32(fwtest::kScratch + 4);  // the reset fill, as yet
  enum Kind { Store, Poke, Expect };
  struct Step {
    std::size_t board;
    Kind kind;
    std::uint32_t value;
  };
  const Step steps[] = {
      {0, Expect, word}, {1, Store, 0x11}, {0, Expect, word}, {2, Expect, word}, {1, Expect, 0x11},
      {2, Poke, 0x22},   {0, Store, 0x33}, {2, Expect, 0x22}, {1, Expect, 0x11}, {0, Expect, 0x33},
      {1, Poke, 0x44},   {1, Expect, 0x44}, {2, Store, 0x55}, {0, Expect, 0x33}, {2, Expect, 0x55},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    sim::Board& b = *boards[s.board];
    if (s.kind == Store) b.call("sent_char", {fwtest::kScratch + 4, s.value}, 10'000);
    if (s.kind == Poke) b.write_u32(fwtest::kScratch + 4, s.value);
    if (s.kind == Expect) {
      EXPECT_EQ(b.read_u32(fwtest::kScratch + 4), s.value) << "step " << i;
    }
  }
}

// ---- what a seat switch moves ----

// A board's state that a switch must carry: the registers of the mode it is in and the
// whole of its SRAM, read with the board resident (a register read takes the seat).
struct CoreView {
  std::vector<std::uint32_t> registers;  // r0-r15, CPSR, and SPSR in a mode that has one
  std::vector<std::uint8_t> sram;
  bool operator==(const CoreView&) const = default;
};

CoreView view_of(const sim::Board& b) {
  CoreView v;
  const sim::Cpu& cpu = b.cpu();
  for (unsigned n = 0; n < 16; ++n) v.registers.push_back(cpu.reg(n));
  v.registers.push_back(cpu.cpsr());
  if (cpu.mode_has_spsr()) v.registers.push_back(cpu.spsr());
  v.sram = b.read_memory(sim::MemoryMap::kSramBase, sim::MemoryMap::kSramSize);
  return v;
}

// Five receivers on one engine, the boards in another order every round, against the
// same boards on an engine each: after every step each board's SRAM, all of it, and its
// registers are its twin's. Bit errors make the receptions, stacks and globals differ
// from board to board, and the boards leave their seats mid-loop and in the interrupt
// handler. The bench writes each board's SRAM between steps too, in space the firmware
// never uses (one board resident then, the others not). A chunk the switch failed to
// move or to bring back shows here at once, even where the firmware never reads it.
TEST(EngineSeat, EveryBoardKeepsItsOwnSramAndRegistersAtEveryStep) {
  constexpr std::size_t kReceivers = 5;
  sim::World shared(7, 0.01), alone(7, 0.01);
  alone.set_cores_per_engine(1);
  shared.set_step_order([](std::uint64_t q) {
    std::vector<std::size_t> order(kReceivers + 1);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937_64 rng(q);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
  });
  for (sim::World* w : {&shared, &alone}) {
    w->add_board("tx", fwtest::transmitter_image());
    for (std::size_t i = 0; i < kReceivers; ++i) w->add_board("rx" + std::to_string(i), fwtest::receiver_image());
  }
  ASSERT_EQ(shared.core_groups().size(), 2u) << "the receivers share one engine";
  std::vector<CoreView> last(kReceivers + 1);
  unsigned different = 0, in_irq = 0;
  for (Time t = kMs; t <= 600 * kMs; t += 3 * kMs) {
    for (sim::World* w : {&shared, &alone})
      for (std::size_t i = 0; i <= kReceivers; ++i)
        w->boards()[i]->write_u32(fwtest::kScratch + 0x80 * static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(t / kMs));
    shared.run_until(t);
    alone.run_until(t);
    for (std::size_t i = 0; i <= kReceivers; ++i) {
      const CoreView mine = view_of(*shared.boards()[i]);
      ASSERT_TRUE(mine == view_of(*alone.boards()[i])) << shared.boards()[i]->name() << " at " << t / kMs << " ms";
      if (i > 1 && mine.sram != last[1].sram) ++different;
      in_irq += (mine.registers[16] & 0x1F) == 0x12;
      last[i] = mine;
    }
  }
  EXPECT_GT(different, 100u) << "the receivers' SRAM differed from one another";
  EXPECT_GT(in_irq, 0u) << "a receiver was seen in its interrupt handler";
}

// Stores a compiler never makes, each planted as a function of a board that shares its
// engine and of its twin alone: after the other board has had its turn, the first board
// is its twin again. An STM from an unaligned base, which the library carries a byte
// into the next chunk (the core would align it), and an RRX offset, whose carry moves the
// address by 2 GiB, back into SRAM.
TEST(EngineSeat, StoresACompilerNeverMakesStayTheirBoards) {
  const std::uint32_t edge = fwtest::kScratch + 0x100;  // a chunk boundary
  struct Case {
    const char* name;
    std::vector<std::uint32_t> code;
    std::vector<std::uint32_t> args;
    std::vector<std::uint32_t> other_args;  // the other board's: other bytes, in the same place
  };
  const std::vector<Case> cases{
      {"stmia r0, {r1, r2} from an unaligned base",
       {0xE8800006, 0xE12FFF1E},
       {edge - 7, 0x11223344, 0x55667788},
       {edge - 7, 0x99AABBCC, 0xDDEEFF00}},
      {"str r1, [r0, r2, rrx] with the carry set",  // cmp r0, r0 sets it
       {0xE1500000, 0xE7801062, 0xE12FFF1E},
       {edge - 1 - 0x80000000u, 0xA5A5A5A5, 2},
       {edge - 1 - 0x80000000u, 0x5A5A5A5A, 2}},
  };
  for (const Case& c : cases) {
    sim::World shared, alone;
    alone.set_cores_per_engine(1);
    sim::Board& mine = shared.add_board("a", fwtest::receiver_image());
    sim::Board& other = shared.add_board("b", fwtest::receiver_image());
    sim::Board& twin = alone.add_board("a", fwtest::receiver_image());
    std::vector<std::uint8_t> code(4 * c.code.size());
    std::memcpy(code.data(), c.code.data(), code.size());
    for (sim::Board* b : {&mine, &other, &twin}) {
      b->run_to("main", 1'000'000);
      b->write_memory(b->address_of("sent_char"), code);
    }
    for (sim::Board* b : {&mine, &twin}) b->call("sent_char", c.args, 10'000);
    other.call("sent_char", c.other_args, 10'000);
    EXPECT_TRUE(view_of(mine) == view_of(twin)) << c.name;
  }
}

TEST(EngineFlash, OnlyABoardAloneOnItsEngineHasItsFlashWritten) {
  const std::uint32_t at = fwtest::receiver_image().find("main")->address & ~1u;
  const std::vector<std::uint8_t> patch{0xFE, 0xE7};
  {
    sim::World world;
    sim::Board& a = world.add_board("a", fwtest::receiver_image());
    sim::Board& b = world.add_board("b", fwtest::receiver_image());
    const auto before = a.read_memory(at, 2);
    EXPECT_THROW(a.write_memory(at, patch), sim::InternalError) << "b's flash would change with it";
    EXPECT_EQ(a.read_memory(at, 2), before);
    EXPECT_EQ(b.read_memory(at, 2), before);
  }
  sim::World world;
  sim::Board& a = world.add_board("a", fwtest::receiver_image());
  const auto original = a.read_memory(at, 2);
  ASSERT_NE(original, patch);
  a.write_memory(at, patch);
  EXPECT_EQ(a.read_memory(at, 2), patch);
  sim::Board& b = world.add_board("b", fwtest::receiver_image());
  EXPECT_EQ(b.read_memory(at, 2), original) << "a board added later runs the image";
  EXPECT_EQ(world.core_groups().size(), 2u) << "on an engine of its own";
  a.reset();
  EXPECT_EQ(a.read_memory(at, 2), original) << "reset reloads the image";
}

}  // namespace
