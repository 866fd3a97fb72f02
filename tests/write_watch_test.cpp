// The write watch: the core's store and block watches it is built on, the SRAM map it
// reads from the image, stray stores and stack overflows caught with their PC, function,
// address and what they hit, rules that catch a store one byte past buff, and the shipped
// images running clean under the rule for the interrupt handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "sim/air/channel.h"
#include "sim/app/linksim.h"
#include "sim/board/world.h"
#include "sim/core/cpu.h"
#include "sim/core/write_watch.h"
#include "tests/firmware_fixture.h"
#include "tests/linksim_support.h"

namespace fwtest {
namespace {

using sim::Time;
using Bytes = std::vector<std::uint8_t>;

const sim::Image& overrun_image() {
  static const sim::Image image = sim::Image::load(FIRMWARE_DIR "/receiver-overrun.elf");
  return image;
}

const std::vector<sim::WriteRule> kHandlerRule = {sim::WriteRule::parse("IRQ_Handler=buff,Receive_Sign,Receive_bytes")};

sim::WriteWatch watch_of(sim::Board& b, std::vector<sim::WriteRule> rules = {}) {
  return sim::WriteWatch(b.cpu(), b.clock(), b.image(), b.diagnostics(), std::move(rules));
}

std::vector<std::string> kinds(const sim::WriteWatch& w) {
  std::vector<std::string> out;
  for (const auto& f : w.findings()) out.push_back(f.kind);
  return out;
}

// ---- the core's watches ----

class CoreWatches : public FirmwareBoard {};

TEST_F(CoreWatches, StoreWatchSeesCodeTranslatedBeforeItAndStopsWithItsHandle) {
  const std::uint32_t bbram = board().address_of("ADF7023BBRAM");
  call("ADF7023BBRAM_TRANSMITTER_config");  // its code is translated now
  std::set<std::uint32_t> written;
  {
    auto watch = board().cpu().watch_stores([&](const sim::Cpu::Store& s) {
      for (std::uint32_t a = s.address; a < s.address + s.size; ++a)
        if (a >= bbram && a < bbram + 64) written.insert(a);
    });
    call("ADF7023BBRAM_TRANSMITTER_config");
    EXPECT_EQ(written.size(), 64u) << "every byte of the image's array, stored by code translated earlier";
  }
  written.clear();
  call("ADF7023BBRAM_TRANSMITTER_config");
  EXPECT_TRUE(written.empty()) << "the watch went with its handle";
}

TEST_F(CoreWatches, WatchesSurviveAResetAndSeeStartUp) {
  std::set<std::uint32_t> stored;
  std::uint64_t entries = 0;
  const std::uint32_t initiate = board().address_of("ADuC7026_Initiate");
  auto stores = board().cpu().watch_stores([&](const sim::Cpu::Store& s) { stored.insert(s.address); });
  auto blocks = board().cpu().watch_blocks([&](std::uint32_t a) { entries += a == initiate; });
  board().reset();
  board().run_to("ADF7023_GPIO_config", 5'000'000);  // main's second call
  // Start-up zeroes .bss word by word: every word of it is stored.
  for (std::uint32_t a = board().address_of("__bss_start"); a < board().address_of("__bss_end"); a += 4)
    EXPECT_TRUE(stored.contains(a)) << std::hex << a;
  EXPECT_EQ(entries, 1u) << "main's first call entered once";
}

// ---- the map ----

TEST(SramMap, ObjectsStacksCodeAndUnusedSramFromTheImage) {
  const auto map = sim::SramMap::of(receiver_image());
  const auto& img = receiver_image();
  auto at = [&](std::string_view symbol, std::uint32_t offset = 0) {
    return map.at(img.find(symbol)->address + offset);
  };
  using K = sim::SramMap::Kind;
  EXPECT_EQ(at("buff").kind, K::Object);
  EXPECT_EQ(at("buff").name, "buff");
  EXPECT_EQ(at("buff", 30).name, "Address") << "the object after buff";
  EXPECT_EQ(at("IRQ_Handler").kind, K::Code);
  EXPECT_EQ(at("__stack_limit").name, "program stack");
  EXPECT_EQ(at("__irq_stack_limit").name, "IRQ stack");
  EXPECT_EQ(at("__bss_end").kind, K::Nothing) << "SRAM above the globals";
  EXPECT_EQ(at("__irq_stack_top").kind, K::Code) << "the SRAM code follows the stacks directly";
  EXPECT_EQ(at("__irq_stack_top", -4u).name, "IRQ stack") << "up to its top word";
  // The regions cover SRAM once, in order.
  EXPECT_EQ(map.regions.front().start, sim::MemoryMap::kSramBase);
  EXPECT_EQ(map.regions.back().end, sim::MemoryMap::kSramBase + sim::MemoryMap::kSramSize);
  for (std::size_t i = 1; i < map.regions.size(); ++i) EXPECT_EQ(map.regions[i].start, map.regions[i - 1].end);
}

// ---- rules ----

struct BadRule {
  const char* label;
  const char* text;
  const char* says;
};

class BadRules : public ::testing::TestWithParam<BadRule> {};

TEST_P(BadRules, OneLineNamingTheProblem) {
  sim::Board board("rx", receiver_image());
  try {
    auto w = watch_of(board, {sim::WriteRule::parse(GetParam().text)});
    FAIL() << "accepted " << GetParam().text;
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(GetParam().says), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRules,
    ::testing::Values(BadRule{"no_equals", "IRQ_Handler", "no '='"},
                      BadRule{"no_function", "=buff", "no function"},
                      BadRule{"no_objects", "IRQ_Handler=", "no object"},
                      BadRule{"empty_object", "IRQ_Handler=buff,,Receive_Sign", "empty object"},
                      BadRule{"unknown_function", "IRQ_Handlr=buff", "no function named IRQ_Handlr"},
                      BadRule{"object_is_a_function", "IRQ_Handler=RECEIVER", "no object named RECEIVER"},
                      BadRule{"unknown_object", "IRQ_Handler=bufff", "no object named bufff"}),
    [](const auto& info) { return info.param.label; });

// ---- stray stores and stack overflows ----

// A driver function called on a stack pointer the test chooses: its push is the store.
struct StackCase {
  const char* label;
  std::uint32_t cpsr;        // mode to call it in (IRQ masked)
  std::uint32_t sp;          // 0: the mode's own stack as start-up left it
  const char* kind;          // expected finding, "" for none
  const char* hit;
};

class StrayStores : public FirmwareBoard, public ::testing::WithParamInterface<StackCase> {};

TEST_P(StrayStores, CaughtWithPcFunctionAddressAndWhatItHit) {
  const auto& c = GetParam();
  auto watch = watch_of(board());
  sim::Cpu& cpu = board().cpu();
  cpu.set_cpsr(c.cpsr);
  if (c.sp) cpu.set_reg(13, c.sp);
  call("ADF7023_frame_end");  // pushes r4 and lr, then calls my_delay
  if (std::string(c.kind).empty()) {
    EXPECT_TRUE(watch.findings().empty()) << watch.findings().front().text;
    return;
  }
  ASSERT_EQ(watch.findings().size(), 1u) << "one finding for the one push";
  const auto& f = watch.findings().front();
  EXPECT_EQ(f.kind, c.kind);
  EXPECT_EQ(f.hit, c.hit);
  // The push is the function's first instruction.
  EXPECT_EQ(f.pc, board().address_of("ADF7023_frame_end")) << f.text;
  EXPECT_EQ(f.function, "ADF7023_frame_end") << f.text;
  EXPECT_EQ(f.count, 2u) << "both words of the push, reported once";
  EXPECT_EQ(f.address, (c.sp & ~7u) - 8) << f.text;
  EXPECT_NE(f.text.find(fmt::format("0x{:08X}", f.address)), std::string::npos) << f.text;
  // Reported at once in the board's channel, where PC and function are added.
  ASSERT_EQ(board().diagnostics().count_kind(c.kind), 1u);
  const auto& d = board().diagnostics().kept().back();
  EXPECT_EQ(d.model, "write watch");
  EXPECT_EQ(d.severity, sim::Severity::Warning);
  EXPECT_EQ(d.pc, f.pc);
  EXPECT_EQ(d.function, "ADF7023_frame_end");
}

constexpr std::uint32_t kSvc = 0xD3, kIrq = 0xD2;
INSTANTIATE_TEST_SUITE_P(
    Cases, StrayStores,
    ::testing::Values(
        // The program stack as start-up set it: nothing to report.
        StackCase{"own_stack", kSvc, 0, "", ""},
        // SP run astray into SRAM the image leaves unused.
        StackCase{"sp_in_unused_sram", kSvc, 0x00011E00, "stray-store", "nothing"},
        // The IRQ stack used up: the push lands below its limit, in the program stack.
        StackCase{"irq_stack_overflow", kIrq, 0x00010404, "stack-overflow", "program stack"},
        // Supervisor code on the IRQ stack: a stack, but not its mode's.
        StackCase{"svc_on_the_irq_stack", kSvc, 0x00010480, "stray-store", "IRQ stack"}),
    [](const auto& info) { return info.param.label; });

// ---- rules on a reception ----

const sim::air::Channel kChannel{0x23313B, 400};  // 915 MHz, 40.0 kbps
constexpr Time kBit = 25'000'000;                  // 40 kbps
const Time kArmed = sim::from_seconds(0.5);

// Preamble, sync word and `payload` on the air from `start`; returns the end.
Time send(sim::air::Air& air, int tx, Time start, const Bytes& payload) {
  Bytes frame(8, 0x55);
  frame.insert(frame.end(), {0xFA, 0xAA, 0xAE});
  frame.insert(frame.end(), payload.begin(), payload.end());
  Time t = start;
  for (auto byte : frame)
    for (int i = 7; i >= 0; --i, t += kBit) air.put_bit(tx, kChannel, t, t + kBit, (byte >> i) & 1);
  return t;
}

struct RuleCase {
  const char* label;
  bool overrun_image;
  bool rule;
  std::vector<std::string> kinds;
};

class HandlerRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HandlerRule, CatchesTheStoreOneBytePastBuff) {
  const auto& c = GetParam();
  sim::air::Air air(7, 0.0);
  const int tx = air.attach_transmitter("fixture");
  sim::Board board("rx", c.overrun_image ? overrun_image() : receiver_image(), &air);
  auto watch = watch_of(board, c.rule ? kHandlerRule : std::vector<sim::WriteRule>{});
  board.run_until(kArmed);
  // No terminator: the handler stops at its bound, 30 bytes (31 in the overrun image).
  const Time end = send(air, tx, kArmed, Bytes(40, 'x'));
  board.run_until(end + sim::from_seconds(0.1));
  ASSERT_NE(board.uart().text().find(sim::firmware::kCountPrefix), std::string::npos) << "the reception ended";
  EXPECT_EQ(kinds(watch), c.kinds);
  if (watch.findings().empty()) return;
  const auto& f = watch.findings().front();
  EXPECT_EQ(f.hit, "Address") << "the global after buff";
  EXPECT_EQ(f.address, board.address_of("buff") + 30);
  EXPECT_EQ(f.value, 'x');
  EXPECT_EQ(f.rule, "IRQ_Handler");
  EXPECT_TRUE(f.function.starts_with("IRQ_Handler+")) << f.function;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerRule,
    ::testing::Values(
        // The map alone: Address is a global like any other, so the overrun goes unseen.
        RuleCase{"overrun_without_rule", true, false, {}},
        RuleCase{"overrun_with_rule", true, true, {"rule"}},
        RuleCase{"shipped_with_rule", false, true, {}}),
    [](const auto& info) { return info.param.label; });

// Both shipped images on one air, under the rule, through receptions: no finding, and the
// rule's extent saw what the handler and its callees stored.
TEST(ShippedImages, RunCleanUnderTheRuleForTheHandler) {
  sim::World world(3, 0.0);
  auto& tx = world.add_board("tx", transmitter_image());
  auto& rx = world.add_board("rx", receiver_image());
  auto tx_watch = watch_of(tx, kHandlerRule);
  auto rx_watch = watch_of(rx, kHandlerRule);
  world.run_until(sim::from_seconds(1.6));
  ASSERT_NE(rx.uart().text().find(std::string(sim::firmware::kCountPrefix).append(sim::firmware::kFrameCount)), std::string::npos) << rx.uart().text();
  for (const auto* w : {&tx_watch, &rx_watch}) {
    EXPECT_TRUE(w->findings().empty()) << w->findings().front().text;
    EXPECT_GT(w->stores(), 1000u);
  }
  const auto written = rx_watch.written();
  auto hits_of = [&](std::string_view function, bool with_callees) {
    for (const auto& w : written)
      if (w.function == function && w.with_callees == with_callees) return w.hits;
    return std::vector<std::string>{};
  };
  EXPECT_EQ(hits_of("IRQ_Handler", true), (std::vector<std::string>{"IRQ stack", "Receive_Sign", "Receive_bytes", "buff"}));
  EXPECT_EQ(hits_of("IRQ_Handler", false), (std::vector<std::string>{"IRQ stack", "Receive_Sign", "Receive_bytes", "buff"}));
  // The loop clears the flag and works on the count and the digits.
  const auto receiver = hits_of("RECEIVER", false);
  for (const char* o : {"Receive_Sign", "Receive_bytes", "buf"})
    EXPECT_NE(std::find(receiver.begin(), receiver.end(), o), receiver.end()) << o;
}

// ---- linksim run --watch-writes ----

struct CliCase {
  const char* label;
  const char* image;
  std::vector<std::string> watch;  // the --watch-writes values
  std::vector<const char*> says;
  std::size_t findings;
};

class WatchWritesOption : public ::testing::TestWithParam<CliCase> {};

// The receiver alone, a frame with no terminator planted on the air: the run's lines,
// the summary and the events say what the watch found and what each function wrote.
TEST_P(WatchWritesOption, FindingsInTheRunTheSummaryAndTheEvents) {
  const auto& c = GetParam();
  const auto path = (linksim_support::scratch_dir() / fmt::format("{}_watch_{}.jsonl", ::getpid(), c.label)).string();
  std::vector<std::string> args = {"run", "--rx", fmt::format("{}/{}.elf", FIRMWARE_DIR, c.image), "--seconds", "1",
                                   "--events", path};
  for (const auto& w : c.watch) {
    args.push_back("--watch-writes");
    if (!w.empty()) args.push_back(w);
  }
  std::ostringstream out, err;
  const int code = sim::app::run_linksim(args, out, err, {.before_run = [](sim::World& world) {
    const int tx = world.air().attach_transmitter("fixture");
    send(world.air(), tx, kArmed, Bytes(40, 'x'));
  }});
  ASSERT_EQ(code, 0) << err.str() << out.str();
  for (const char* s : c.says) EXPECT_NE(out.str().find(s), std::string::npos) << s << " in " << out.str();
  EXPECT_NE(out.str().find(fmt::format("stores checked, {} findings", c.findings)), std::string::npos) << out.str();

  std::ifstream in(path);
  nlohmann::json summary;
  for (std::string line; std::getline(in, line);) summary = nlohmann::json::parse(line);
  std::filesystem::remove(path);
  ASSERT_EQ(summary["type"], "summary");
  const auto& w = summary["nodes"][0]["write_watch"];
  EXPECT_EQ(w["findings"].size(), c.findings) << w.dump();
  EXPECT_GT(w["stores"].get<std::uint64_t>(), 1000u);
  // The handler's own stores, callees included when a rule names it.
  bool handler_seen = false;
  for (const auto& f : w["wrote"]) {
    if (f["function"] != "IRQ_Handler") continue;
    handler_seen = true;
    const auto objects = f["objects"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(objects.begin(), objects.end(), "buff"), objects.end()) << f.dump();
    EXPECT_EQ(std::find(objects.begin(), objects.end(), "Address") != objects.end(), std::string(c.image) == "receiver-overrun")
        << f.dump();
  }
  EXPECT_TRUE(handler_seen) << w.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchWritesOption,
    ::testing::Values(
        CliCase{"overrun_caught_by_the_rule", "receiver-overrun", {"IRQ_Handler=buff,Receive_Sign,Receive_bytes"},
                {"rx  | ! write watch: warning rule: store of 1 byte (0x78) at 0x", "hits Address: outside the rule",
                 "(PC 0x", "in IRQ_Handler+0x", "attention: rx write watch: rule at "},
                1},
        // The map alone lets it through: Address is a global like any other.
        CliCase{"overrun_with_the_map_alone", "receiver-overrun", {""}, {"write watch: "}, 0},
        CliCase{"shipped_under_the_rule", "receiver", {"", "IRQ_Handler=buff,Receive_Sign,Receive_bytes"},
                {"write watch: "}, 0}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace fwtest
