// The cycle profile and the coverage of the shipped images (sim/profile): every cycle in
// it, the skipped busy-loop passes as if they had run, the receiver's interrupt handler
// against the data clock that paces it, and branch coverage against what the receiver was
// sent.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/board/board.h"
#include "sim/core/cost_model.h"
#include "sim/profile/lcov.h"
#include "sim/profile/profile_report.h"
#include "sim/profile/recorder.h"
#include "tests/firmware_fixture.h"
#include "tests/linksim_support.h"

namespace {

using linksim_support::kRx;
using linksim_support::kTx;
using linksim_support::linksim;
using sim::Time;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path scratch(const std::string& name) {
  const auto dir = linksim_support::scratch_dir() / fmt::format("profile_test_{}", ::getpid());
  std::filesystem::create_directories(dir);
  return dir / name;
}

// ---- the split of one instruction's cycles ----

struct WaitCase {
  const char* label;
  bool thumb;
  std::uint32_t word;     // the instruction
  std::uint32_t address;  // where it runs
  std::uint32_t base;     // r1, the address it touches
  std::uint32_t cpsr;
  unsigned core, flash, peripheral;
};

class MemoryWaits : public ::testing::TestWithParam<WaitCase> {};

// Core cycles are the S, N and I cycles of the instruction (cost_model.h); the waits are
// what the memories it fetches from and touches add: together its whole cost.
TEST_P(MemoryWaits, SplitTheCostByTheMemoryTouched) {
  const WaitCase& c = GetParam();
  const sim::Decoded d = c.thumb ? sim::decode_thumb(c.word, 2, c.address) : sim::decode_arm(c.word, c.address);
  auto reg = [&](unsigned n) { return n == 1 ? c.base : 0u; };
  auto cpsr = [&] { return c.cpsr; };
  const sim::MemoryWaits w = sim::memory_waits(d, c.address, c.thumb, reg, cpsr);
  EXPECT_EQ(w.flash, c.flash);
  EXPECT_EQ(w.peripheral, c.peripheral);
  EXPECT_EQ(sim::execution_cycles(d, reg, cpsr), c.core + c.flash + c.peripheral);
}

constexpr std::uint32_t kFlash = 0x80100, kSram = 0x10100, kMmio = 0xFFFFF400;
constexpr std::uint32_t kZ = 1u << 30;
INSTANTIATE_TEST_SUITE_P(
    Instructions, MemoryWaits,
    ::testing::Values(
        // LDR r0, [r1] is 1S+1N+1I: from flash its 32-bit fetch takes two accesses.
        WaitCase{"arm_ldr_flash_code_sram_data", false, 0xE5910000, kFlash, kSram + 0x80, 0, 3, 1, 0},
        WaitCase{"arm_ldr_sram_code_register", false, 0xE5910000, kSram, kMmio, 0, 3, 0, 1},
        WaitCase{"arm_ldr_sram_code_flash_word", false, 0xE5910000, kSram, kFlash + 0x40, 0, 3, 1, 0},
        WaitCase{"arm_ldrb_flash_byte", false, 0xE5D10000, kSram, kFlash + 0x40, 0, 3, 0, 0},
        // STR r0, [r1] is 2N.
        WaitCase{"arm_str_register_from_flash", false, 0xE5810000, kFlash, kMmio, 0, 2, 1, 1},
        // LDMIA r1, {r0, r2, r3}: 3S+1N+1I, each word a register access.
        WaitCase{"arm_ldm_registers", false, 0xE891000D, kSram, kMmio, 0, 5, 0, 3},
        // LDRNE with Z set: 1S, the fetch alone.
        WaitCase{"arm_condition_failed", false, 0x15910000, kFlash, kMmio, kZ, 1, 1, 0},
        WaitCase{"arm_condition_passed", false, 0x15910000, kFlash, kMmio, 0, 3, 1, 1},
        // Thumb LDR r0, [r1]: a 16-bit fetch is one flash access.
        WaitCase{"thumb_ldr_register", true, 0x6808, kFlash, kMmio, 0, 3, 0, 1},
        WaitCase{"thumb_alu", true, 0x1C08, kFlash, 0, 0, 1, 0, 0}),
    [](const auto& info) { return info.param.label; });

// ---- a run's profile and coverage ----

struct RunFiles {
  linksim_support::Outcome outcome;
  nlohmann::json speedscope;
  std::string folded, coverage;
  std::map<std::string, std::uint64_t> summary_cycles;  // by board, from the events' summary
};

RunFiles profiled_run(const std::string& label, std::vector<std::string> extra) {
  const auto profile = scratch(label + ".speedscope.json"), coverage = scratch(label + ".info"),
             events = scratch(label + ".jsonl");
  std::vector<std::string> args{"run",       "--tx",     kTx,          "--rx",       kRx,
                                "--seconds", "0.6",      "--quiet",    "--profile",  profile.string(),
                                "--coverage", coverage.string(), "--events", events.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  RunFiles r{linksim(args), {}, read(profile.string() + ".folded"), read(coverage), {}};
  r.speedscope = nlohmann::json::parse(read(profile));
  std::istringstream lines(read(events));
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["type"] == "summary")
      for (const auto& n : j["nodes"]) r.summary_cycles[n["name"]] = n["cycles"].get<std::uint64_t>();
  }
  return r;
}

// Every cycle of every board is in its profile, in each of speedscope's views of it (all
// cycles = core cycles + flash waits + peripheral waits), and the busy-loop passes the
// fast-forward skipped are in it as if they had run: the profile, the folded stacks and the
// coverage are the same bytes with the skipping off.
TEST(Profile, HoldsEveryCycleAndTheSkippedPassesAsIfTheyRan) {
  const RunFiles fast = profiled_run("fast", {});
  const RunFiles slow = profiled_run("slow", {"--no-loop-skip"});
  ASSERT_EQ(fast.outcome.code, 0) << fast.outcome.err;
  ASSERT_EQ(slow.outcome.code, 0) << slow.outcome.err;
  EXPECT_EQ(fast.folded, slow.folded);
  EXPECT_EQ(fast.coverage, slow.coverage);
  EXPECT_EQ(fast.speedscope, slow.speedscope);

  const auto& j = fast.speedscope;
  EXPECT_EQ(j["$schema"], "https://www.speedscope.app/file-format-schema.json");
  const auto& frames = j["shared"]["frames"];
  ASSERT_EQ(fast.summary_cycles.size(), 2u);
  for (const auto& [board, cycles] : fast.summary_cycles) {
    std::map<std::string, std::uint64_t> view;
    for (const auto& p : j["profiles"]) {
      const std::string name = p["name"];
      if (!name.starts_with(board + ": ")) continue;
      EXPECT_EQ(p["type"], "sampled");
      ASSERT_EQ(p["samples"].size(), p["weights"].size());
      std::uint64_t sum = 0;
      for (const auto& w : p["weights"]) sum += w.get<std::uint64_t>();
      for (const auto& stack : p["samples"])
        for (const auto& f : stack) EXPECT_LT(f.get<std::size_t>(), frames.size());
      EXPECT_EQ(p["endValue"].get<std::uint64_t>(), sum);
      view[name.substr(board.size() + 2)] = sum;
    }
    EXPECT_EQ(view["cycles"], cycles) << board;
    EXPECT_EQ(view["core cycles"] + view["flash waits"] + view["peripheral waits"], cycles) << board;
    EXPECT_GT(view["flash waits"], 0u) << board;
    EXPECT_GT(view["peripheral waits"], 0u) << board;
    // The folded stacks, board first on every line, add up the same.
    std::uint64_t folded = 0;
    std::istringstream in(fast.folded);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(board + ";")) folded += std::stoull(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(folded, cycles) << board;
  }
  // The summary names each board's top functions; the receiver's wait in my_delay leads.
  EXPECT_NE(fast.outcome.out.find("profile of rx:"), std::string::npos) << fast.outcome.out;
  EXPECT_NE(fast.outcome.out.find("profile of tx:"), std::string::npos);
  // The interrupt's stacks start at its entry.
  EXPECT_NE(fast.folded.find("rx;IRQ;__vectors;IRQ_Handler "), std::string::npos) << fast.folded;
}

// ---- the receiver's interrupt handler against its frames ----

const sim::air::Channel kChannel{0x23313B, 400};  // 915 MHz, 40.0 kbps
constexpr Time kBit = 25'000'000;                  // 40 kbps

class ProfiledReceiver : public ::testing::Test {
 protected:
  ProfiledReceiver() : air_(7, 0.0), tx_(air_.attach_transmitter("fixture")) {
    board_ = std::make_unique<sim::Board>("rx", fwtest::receiver_image(), &air_);
    for (auto s : {sim::signal::kIrq0, sim::signal::kTxRxClk}) board_->net(s).keep_history(true);
    recorder_ = std::make_unique<sim::profile::Recorder>(board_->cpu(), board_->image(),
                                                          sim::profile::Recorder::Parts{true, true});
  }
  // Preamble, sync word, `payload`, then idle ones.
  Time send(Time start, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame(8, 0x55);
    frame.insert(frame.end(), {0xFA, 0xAA, 0xAE});
    frame.insert(frame.end(), payload.begin(), payload.end());
    Time t = start;
    for (auto byte : frame)
      for (int i = 7; i >= 0; --i, t += kBit) air_.put_bit(tx_, kChannel, t, t + kBit, (byte >> i) & 1);
    for (int i = 0; i < 64; ++i, t += kBit) air_.put_bit(tx_, kChannel, t, t + kBit, true);
    return t;
  }
  sim::profile::FunctionFigures figures_of(const std::string& name) const {
    for (const auto& f : sim::profile::function_figures(*recorder_->calls()))
      if (f.name == name) return f;
    return {};
  }
  sim::Cycles cycles_between(Time a, Time b) const {
    const auto& clock = board_->clock();
    return clock.cycles_at(b) - clock.cycles_at(a);
  }

  sim::air::Air air_;
  int tx_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::profile::Recorder> recorder_;
};

// The handler runs from the sync word's interrupt until it has taken every bit the data
// clock gave it: per reception its cycles (with the command that ends the reception) are
// the interrupt's window on IRQ0, from the rise to the fall at that command, plus the same
// few instructions each time (the entry through the vector before it, the return after).
// Frames of different lengths move the handler's time by exactly their bits.
TEST_F(ProfiledReceiver, IrqHandlerTimeIsWhatTheInterruptAndTheDataClockImply) {
  const std::vector<std::size_t> lengths{4, 17, 9, 29};
  Time t = sim::from_seconds(0.5);
  board_->run_until(t);
  std::vector<sim::Cycles> handler, window, bits;
  sim::Cycles before = 0;
  std::size_t irq_edges = 0;
  for (std::size_t n : lengths) {
    std::vector<std::uint8_t> payload(n, 'a');
    payload.push_back(0xFF);
    const Time end = send(t, payload);
    // The report, and the receiver armed again, some 1.3 s later.
    t = end + sim::from_seconds(1.6);
    board_->run_until(t);
    const auto& edges = board_->net(sim::signal::kIrq0).edges();
    ASSERT_EQ(edges.size(), irq_edges + 2) << "one interrupt per frame";
    const Time rise = edges[irq_edges].at, fall = edges[irq_edges + 1].at;
    irq_edges += 2;
    const sim::Cycles now = figures_of("IRQ_Handler").with_callees.total();
    handler.push_back(now - before);
    before = now;
    window.push_back(cycles_between(rise, fall));
    // The data clock's bits inside the window: the falls the handler waited for.
    const auto& clock = board_->net(sim::signal::kTxRxClk).edges();
    bits.push_back(static_cast<sim::Cycles>(std::count_if(clock.begin(), clock.end(), [&](const sim::Net::Edge& e) {
      return !e.level && e.at > rise && e.at < fall;
    })));
    EXPECT_GE(bits.back(), 8 * std::min<std::size_t>(n, 29)) << n;
  }
  const auto h = figures_of("IRQ_Handler");
  EXPECT_EQ(h.calls, lengths.size());
  EXPECT_EQ(h.irq_cycles, h.with_callees.total()) << "all of it in IRQ mode";
  // The same few cycles beside the window each time (the entry's latency varies with the
  // instruction the interrupt came at by a cycle or two).
  const auto around = [&](std::size_t i) { return static_cast<std::int64_t>(handler[i]) - static_cast<std::int64_t>(window[i]); };
  for (std::size_t i = 1; i < lengths.size(); ++i) EXPECT_NEAR(around(i), around(0), 4) << i;
  EXPECT_GT(around(0), -60);
  EXPECT_LT(around(0), 60);
  // Frame against frame: the difference is their difference in bits of the data clock.
  const double bit_cycles = board_->clock().hz() * sim::to_seconds(kBit);  // the core at full clock by now
  for (std::size_t i = 1; i < lengths.size(); ++i) {
    const double extra_bits = static_cast<double>(bits[i]) - static_cast<double>(bits[0]);
    EXPECT_NEAR(static_cast<double>(handler[i]) - static_cast<double>(handler[0]), extra_bits * bit_cycles, 8.0) << i;
  }
}

// Branch coverage follows what the receiver was sent: the handler's 30-byte bound is
// reached only by a frame with no terminator in its first 30 bytes, the terminator's test
// passes once per terminated frame.
TEST_F(ProfiledReceiver, BranchCoverageShowsTheBoundOnlyForAFrameThatReachesIt) {
  Time t = sim::from_seconds(0.5);
  board_->run_until(t);
  auto bound_taken = [&]() -> std::optional<std::uint64_t> {
    const auto lines = sim::profile::line_coverage(sim::profile::SourceLines::load(board_->image().path()),
                                                   *recorder_->counts());
    for (const auto& [file, f] : lines) {
      if (!file.ends_with("src/main.cpp")) continue;
      // The bound's line: the one line of the handler comparing Receive_bytes with the buffer's size.
      std::ifstream src(file);
      std::string text;
      for (std::uint32_t n = 1; std::getline(src, text); ++n) {
        if (text.find("if (Receive_bytes == sizeof buff) {") == std::string::npos) continue;
        std::optional<std::uint64_t> taken;
        for (const auto& [key, count] : f.branches)
          if (std::get<0>(key) == n && std::get<2>(key) == 0 && count) taken = taken.value_or(0) + *count;
        return taken;
      }
    }
    ADD_FAILURE() << "no line of the bound in main.cpp's coverage";
    return std::nullopt;
  };
  std::vector<std::uint8_t> terminated(12, 'x');
  terminated.push_back(0xFF);
  t = send(t, terminated) + sim::from_seconds(1.6);
  board_->run_until(t);
  EXPECT_EQ(bound_taken(), 0u) << "the bound's test ran, and never passed";
  t = send(t, std::vector<std::uint8_t>(34, 'y')) + sim::from_seconds(1.6);
  board_->run_until(t);
  EXPECT_EQ(bound_taken(), 1u);
  EXPECT_EQ(figures_of("IRQ_Handler").calls, 2u);
}

}  // namespace
