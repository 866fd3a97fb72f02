// linksim for CI and for a person at a terminal: the verdict's exit codes on real runs,
// the console checks, the JSON events read back, a console on a pty read by a program
// and by picocom, and pacing to the wall clock that changes no figure.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/app/events.h"
#include "sim/app/expectations.h"
#include "sim/app/linksim.h"
#include "sim/cli/exit_codes.h"
#include "tests/linksim_support.h"
#include "sim/app/pacing.h"
#include "sim/app/pty.h"
#include "sim/app/text_report.h"
#include "sim/board/world.h"
#include "sim/core/fault.h"
#include "sim/firmware/this_firmware.h"

namespace {

using nlohmann::json;
using sim::app::ConsoleChecks;
using sim::app::ConsoleText;
using sim::app::ExitCode;

const std::string kTx = FIRMWARE_DIR "/transmitter.elf";
const std::string kRx = FIRMWARE_DIR "/receiver.elf";

using linksim_support::linksim;
using linksim_support::Outcome;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Named per process: several build trees may run these tests at once on one machine.
std::string temp_path(const std::string& name) {
  return (linksim_support::scratch_dir() / fmt::format("{}_{}", ::getpid(), name)).string();
}

std::vector<json> read_events(const std::string& path) {
  std::ifstream in(path);
  std::vector<json> events;
  for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));  // throws on a bad line
  return events;
}

// The bytes a JSON text field stands for: one byte per code point (Latin-1).
std::string bytes_of(const json& text) {
  std::string bytes;
  const std::string utf8 = text.get<std::string>();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      bytes += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    }
  }
  return bytes;
}

sim::Board& board_named(sim::World& world, std::string_view name) {
  for (auto* b : world.boards())
    if (b->name() == name) return *b;
  throw std::out_of_range("no board " + std::string(name));
}

// ---- the console checks on a stream of bytes ----

TEST(ConsoleText, SplitsAtTheFirstColonAndTakesEscapes) {
  const ConsoleText t = sim::app::parse_console_text(R"(rx:data:I am\n\x30\\17\t)");
  EXPECT_EQ(t.node, "rx");
  EXPECT_EQ(t.text, "data:I am\n0\\17\t");
  EXPECT_EQ(t.spelled, R"(data:I am\n\x30\\17\t)");
  for (const char* bad : {"rx", ":text", "rx:", R"(rx:a\q)", R"(rx:a\)", R"(rx:\x4)", R"(rx:\xZZ)"})
    EXPECT_THROW(sim::app::parse_console_text(bad), std::invalid_argument) << bad;
}

struct StreamCase {
  const char* label;
  std::vector<std::string> stream;  // each fed to its node in turn: "rx:bytes"
  std::vector<std::string> expect;
  std::vector<std::string> fail_on;
  std::vector<bool> met;
  std::vector<bool> seen;
};

class ConsoleStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ConsoleStream, MetInOrderSeenOnce) {
  const StreamCase& c = GetParam();
  auto parse = [](const std::vector<std::string>& args) {
    std::vector<ConsoleText> texts;
    for (const auto& a : args) texts.push_back(sim::app::parse_console_text(a));
    return texts;
  };
  ConsoleChecks checks(parse(c.expect), parse(c.fail_on));
  int told = 0;
  checks.on_check([&](ConsoleChecks::Kind, const ConsoleChecks::Entry&) { ++told; });
  sim::Time t = 0;
  for (const auto& chunk : c.stream) {
    const auto colon = chunk.find(':');
    for (char byte : chunk.substr(colon + 1)) checks.feed(chunk.substr(0, colon), static_cast<std::uint8_t>(byte), ++t);
  }
  std::vector<bool> met, seen;
  for (const auto& e : checks.expectations()) met.push_back(e.at.has_value());
  for (const auto& f : checks.fail_on()) seen.push_back(f.at.has_value());
  EXPECT_EQ(met, c.met);
  EXPECT_EQ(seen, c.seen);
  EXPECT_EQ(told, std::count(met.begin(), met.end(), true) + std::count(seen.begin(), seen.end(), true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleStream,
    ::testing::Values(
        // A text is looked for in the stream: inside a line, or over a line feed.
        StreamCase{"inside_a_line", {"rx:The received data:I am get the data\n"}, {"rx:get the"}, {}, {true}, {}},
        StreamCase{"over_a_line_feed", {"rx:da", "rx:ta\nThe num"}, {R"(rx:data\nThe)"}, {}, {true}, {}},
        // A partial match that fails restarts inside itself.
        StreamCase{"restarts_inside_a_partial_match", {"rx:aaab"}, {"rx:aab"}, {}, {true}, {}},
        // In order: the second is looked for after the end of the first.
        StreamCase{"in_order", {"rx:ON PHY_RX 017"}, {"rx:PHY_RX", "rx:ON"}, {}, {true, false}, {}},
        StreamCase{"the_same_text_twice_needs_two", {"rx:017 017"}, {"rx:017", "rx:017"}, {}, {true, true}, {}},
        StreamCase{"the_same_text_twice_seen_once", {"rx:017"}, {"rx:017", "rx:017"}, {}, {true, false}, {}},
        // Each node has its own console: the tx's bytes meet nothing of the rx's.
        StreamCase{"per_node", {"tx:I am", "rx:I"}, {"rx:I am"}, {"rx:am"}, {false}, {false}},
        // A fail text counts anywhere, also before an expectation met.
        StreamCase{"fail_anywhere", {"rx:295 then 017"}, {"rx:017"}, {"rx:295", "rx:busy"}, {true}, {true, false}}),
    [](const auto& info) { return info.param.label; });

// ---- the verdict: one exit code for each way a run ends ----

// An undefined instruction in place of put_string's first one: the receiver's first
// console line runs into it.
void plant_undefined_instruction(sim::World& world) {
  sim::Board& rx = board_named(world, "rx");
  const auto put_string = *rx.image().find("put_string");
  if (put_string.thumb)
    rx.write_memory(put_string.address, std::vector<std::uint8_t>{0x00, 0xDE});
  else
    rx.write_memory(put_string.address, std::vector<std::uint8_t>{0xF0, 0x00, 0xF0, 0xE7});
}

struct VerdictCase {
  const char* label;
  std::vector<std::string> args;
  ExitCode code;
  std::vector<std::string> says;  // each on stdout
  std::function<void(sim::World&)> plant = {};
};

class Verdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, ExitCodeAndSummary) {
  const VerdictCase& c = GetParam();
  const auto r = linksim(c.args, {.before_run = c.plant});
  EXPECT_EQ(r.code, sim::app::exit_status(c.code)) << r.err << r.out;
  for (const std::string& part : c.says) EXPECT_TRUE(contains(r.out, part)) << part << " not in:\n" << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("verdict: {} (exit {})\n", sim::app::exit_code_meaning(c.code),
                                          sim::app::exit_status(c.code))))
      << r.out;
}

// The receiver's report of the frame, its line feeds written as --expect takes them.
const std::string kReport = "rx:" + linksim_support::kReportLine + "\\n" + linksim_support::kCountLine + "\\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Verdict,
    ::testing::Values(
        // The first report is complete at about 0.32 s: the run stops there, not at 3 s.
        VerdictCase{"expect_met_stops_early",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "3", "--expect", "rx:PHY_RX", "--expect", kReport},
                    ExitCode::Success,
                    {"expectations met: 2 of 2", "rx  | = expectation met: \"PHY_RX\"\n", "rx \"PHY_RX\" met at 0.2", "rx \"" + linksim_support::kReportLine, "Summary after 0.3"}},
        // The images on the wrong boards: the "receiver" sends nothing.
        VerdictCase{"expect_not_met_roles_swapped",
                    {"run", "--tx", kRx, "--rx", kTx, "--seconds", "1", "--expect", kReport},
                    ExitCode::ExpectationNotMet,
                    {"Summary after 1.000000 s", "expectations met: 0 of 1", "017\\n\" NOT MET"}},
        // Every bit inverted: the sync word is never found.
        VerdictCase{"expect_not_met_every_bit_wrong",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "1", "--ber", "1", "--expect", kReport},
                    ExitCode::ExpectationNotMet,
                    {"NOT MET", "attention: no frame crossed to rx: 5 on the air, 0 receptions reported"}},
        // The receiver's line comes before its count: asked the other way round, the
        // second is never met.
        VerdictCase{"expect_not_met_out_of_order",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "1", "--expect", "rx:receive data: 017", "--expect",
                     "rx:Come to the RECEIVER"},
                    ExitCode::ExpectationNotMet,
                    {"expectations met: 1 of 2", "rx \"Come to the RECEIVER\" NOT MET"}},
        // A fail text stops the run at the end of that quantum, and wins over an
        // expectation not met.
        VerdictCase{"fail_on_seen",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "3", "--expect", "rx:receive data: 017",
                     "--fail-on", "rx:The stutus: PHY_RX", "--fail-on", "tx:busy"},
                    ExitCode::FailTextSeen,
                    {"rx  | ! fail text seen: \"The stutus: PHY_RX\"", "fail text rx \"The stutus: PHY_RX\" SEEN at 0.2",
                     "fail text tx \"busy\" not seen", "rx \"receive data: 017\" NOT MET", "Summary after 0.21"}},
        VerdictCase{"fail_on_not_seen",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.5", "--fail-on", "rx:busy"},
                    ExitCode::Success,
                    {"fail text rx \"busy\" not seen", "Summary after 0.500000 s"}},
        // Too short for a frame: said plainly, a failure only under --strict.
        VerdictCase{"no_frame_said_plainly",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.2"},
                    ExitCode::Success,
                    {"attention: no frame crossed to rx: 0 on the air, 0 receptions reported"}},
        VerdictCase{"strict_no_frame",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.2", "--strict"},
                    ExitCode::StrictFinding,
                    {"attention: no frame crossed to rx"}},
        // No receiver, and too short for the transmitter's first frame.
        VerdictCase{"strict_transmitter_alone_never_sends",
                    {"run", "--tx", kTx, "--seconds", "0.2", "--strict"},
                    ExitCode::StrictFinding,
                    {"attention: no frame crossed: none went on the air"}},
        // A role is what the firmware does: the receiver's image on --tx listens, and
        // hears nothing.
        VerdictCase{"strict_receiver_image_given_as_transmitter",
                    {"run", "--tx", kRx, "--seconds", "0.5", "--strict"},
                    ExitCode::StrictFinding,
                    {"  tx   receiver    console", "attention: no frame crossed to tx: 0 on the air, 0 receptions reported"}},
        VerdictCase{"strict_late_bits",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.5", "--data-rate", "1000000", "--strict"},
                    ExitCode::StrictFinding,
                    {"attention: tx had ", " late bits"}},
        VerdictCase{"strict_healthy_link",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.5", "--strict"},
                    ExitCode::Success,
                    {"matching a sent payload 1"}},
        // The firmware's fault (the receiver's first line, before 4 ms) is the verdict,
        // whatever the expectations.
        VerdictCase{"fault_over_expectations",
                    {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.5", "--expect", "tx:Come to the ON"},
                    ExitCode::FirmwareFault,
                    {"tx \"Come to the ON\" NOT MET", "Summary after 0.003"},
                    plant_undefined_instruction}),
    [](const auto& info) { return info.param.label; });

TEST(VerdictOfABenchBug, InternalErrorOverExpectations) {
  const auto r = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.5", "--expect", "rx:017"},
                         {.before_run = [](sim::World& w) {
                           sim::Board& b = board_named(w, "rx");
                           b.scheduler().at(5 * sim::kPicosPerMicro * 1000,
                                            [](sim::Time) { throw sim::InternalError("FIFO below zero"); });
                         }});
  EXPECT_EQ(r.code, 70);
  EXPECT_TRUE(contains(r.err, "linksim run: internal error: FIFO below zero")) << r.err;
}

struct UsageCase {
  const char* label;
  std::vector<std::string> extra;
  const char* says;
};

class CiUsage : public ::testing::TestWithParam<UsageCase> {};

// Refused before the first instruction: one line on stderr, nothing on stdout.
TEST_P(CiUsage, OneLineNoRun) {
  std::vector<std::string> args = {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.1"};
  args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
  const auto r = linksim(args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(contains(r.err, GetParam().says)) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CiUsage,
    ::testing::Values(UsageCase{"expect_unknown_node", {"--expect", "rx1:017"}, "--expect names no board 'rx1' (the boards are tx, rx)"},
                      UsageCase{"fail_on_unknown_node", {"--fail-on", "air:x"}, "--fail-on names no board 'air'"},
                      UsageCase{"expect_without_text", {"--expect", "rx:"}, "empty TEXT"},
                      UsageCase{"expect_without_node", {"--expect", "017"}, "is not NODE:TEXT"},
                      UsageCase{"expect_bad_escape", {"--expect", R"(rx:\d)"}, "unknown escape \\d"},
                      UsageCase{"events_unwritable", {"--events", "/nonexistent/run.jsonl"}, "/nonexistent/run.jsonl"},
                      UsageCase{"pty_unknown_node", {"--pty", "rx0"}, "--pty names no board 'rx0'"},
                      UsageCase{"pty_twice", {"--pty", "rx", "--pty", "rx"}, "--pty names board 'rx' twice"},
                      UsageCase{"write_rule_without_equals", {"--watch-writes", "IRQ_Handler"}, "no '='"},
                      UsageCase{"write_rule_without_objects", {"--watch-writes", "IRQ_Handler="}, "no object"},
                      UsageCase{"write_rule_unknown_function", {"--watch-writes", "IRQ_Handlr=buff"},
                                "no board's image has a function named IRQ_Handlr"},
                      UsageCase{"write_rule_unknown_object", {"--watch-writes", "IRQ_Handler=bufff"},
                                "has no object named bufff"},
                      UsageCase{"hang_after_negative", {"--hang-after", "-1"}, "--hang-after"},
                      UsageCase{"no_threads", {"--threads", "0"}, "--threads: 0 is not in 1 to 256"},
                      UsageCase{"threads_not_a_number", {"--threads", "four"}, "--threads: 'four' is not a whole number"},
                      UsageCase{"no_boards_per_engine", {"--boards-per-engine", "0"},
                                "--boards-per-engine: 0 is not in 1 to 256"},
                      UsageCase{"boards_per_engine_not_a_number", {"--boards-per-engine", "8x"},
                                "--boards-per-engine: '8x' is not a whole number"}),
    [](const auto& info) { return info.param.label; });

// --quiet leaves out every line of the run, and nothing of the summary and verdict.
TEST(Quiet, OnlyTheSummaryAndTheVerdict) {
  const std::vector<std::string> args = {"run", "--tx", kTx, "--rx", kRx, "--seconds", "1", "--expect", "rx:017"};
  auto quiet_args = args;
  quiet_args.push_back("--quiet");
  const auto loud = linksim(args), quiet = linksim(quiet_args);
  ASSERT_EQ(loud.code, 0);
  ASSERT_EQ(quiet.code, 0);
  ASSERT_TRUE(quiet.out.starts_with("\nSummary after ")) << quiet.out;
  // The same from the summary's second line on (its first holds the wall time).
  const auto after_first = [](const std::string& s, std::size_t from) { return s.substr(s.find('\n', from + 1)); };
  EXPECT_EQ(after_first(quiet.out, 0), after_first(loud.out, loud.out.find("\nSummary after")));
  EXPECT_TRUE(quiet.out.ends_with("verdict: success (exit 0)\n")) << quiet.out;
}

// ---- --events ----

// The transmitter's frame text with two bytes above 0x7F in it (bytes 0x80 to 0xFF
// belong to a message): the receiver prints them unchanged.
void plant_high_bytes(sim::World& world) {
  sim::Board& tx = board_named(world, "tx");
  const std::string_view text = sim::firmware::kFrameText;
  const auto& flash = tx.image().flash();
  const auto at = std::search(flash.begin(), flash.end(), text.begin(), text.end());
  ASSERT_NE(at, flash.end());
  const std::uint32_t address = tx.image().memory().flash_base + static_cast<std::uint32_t>(at - flash.begin());
  tx.write_memory(address + 11, std::vector<std::uint8_t>{0xE9});  // "th\xE9"
  tx.write_memory(address + 14, std::vector<std::uint8_t>{0xBE});  // "d\xBEta"
}

TEST(Events, ReadBackTheyAgreeWithTheConsoleAndTheSummary) {
  const auto path = temp_path("linksim_ci_events.jsonl");
  const auto r = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.7", "--spi-log", "--events", path, "--expect",
                          "rx:receive data: 017", "--fail-on", "rx:busy"},
                         {.before_run = plant_high_bytes});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const auto events = read_events(path);
  ASSERT_GE(events.size(), 3u);

  for (const auto& e : events) {
    for (const char* field : {"type", "t", "t_ps", "board"}) ASSERT_TRUE(e.contains(field)) << field << " in " << e.dump();
    EXPECT_DOUBLE_EQ(e["t"].get<double>(), sim::to_seconds(e["t_ps"].get<sim::Time>())) << e.dump();
  }
  const json& run = events.front();
  EXPECT_EQ(run["type"], "run");
  EXPECT_EQ(run["schema"], sim::app::kEventsSchema);
  EXPECT_EQ(run["boards"][1]["name"], "rx");
  EXPECT_EQ(run["boards"][1]["role"], "receiver");
  const json& summary = events.back();
  ASSERT_EQ(summary["type"], "summary");

  // Every console line of the text output is an event, and no other: same time, board, bytes.
  std::multiset<std::string> text_lines, event_lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    const auto bar = line.find("| ");
    if (line.starts_with("[") && bar != std::string::npos && !contains(line, "| ~ ") && !contains(line, "| = ") &&
        !contains(line, "| ! ") && !contains(line, "| spi ") && !contains(line, "air |"))
      text_lines.insert(line);
  }
  std::map<std::string, int> count;
  const std::string prefix{sim::firmware::kReceivedPrefix};
  std::string rx_report;
  for (const auto& e : events) {
    ++count[e["type"].get<std::string>()];
    if (e["type"] == "console") {
      // A line the run cut short is in the text too, marked.
      const char* marker = e["complete"].get<bool>() ? "" : " [no line feed]";
      event_lines.insert(fmt::format("{} {:<4}| {}{}", sim::app::stamp(e["t_ps"].get<sim::Time>()), e["board"].get<std::string>(),
                                     sim::app::printable(bytes_of(e["text"])), marker));
      if (e["board"] == "rx" && contains(e["text"].get<std::string>(), prefix)) rx_report = bytes_of(e["text"]);
    }
    if (e["type"] == "frame") {
      EXPECT_EQ(e["board"], "tx");
      EXPECT_EQ(e["payload"].get<std::vector<std::uint8_t>>(),
                (std::vector<std::uint8_t>{'I', ' ', 'a', 'm', ' ', 'g', 'e', 't', ' ', 't', 'h', 0xE9, ' ', 'd', 0xBE, 't', 'a'}));
      EXPECT_TRUE(e["terminated"].get<bool>());
    }
    if (e["type"] == "spi") {
      EXPECT_FALSE(e["meaning"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(event_lines, text_lines);
  EXPECT_EQ(rx_report, prefix + "I am get th\xE9 d\xBEta");
  EXPECT_TRUE(contains(r.out, "rx  | " + prefix + "I am get th\\xE9 d\\xBEta"));
  EXPECT_EQ(count["run"], 1);
  EXPECT_EQ(count["summary"], 1);
  EXPECT_EQ(count["config"], 2);
  EXPECT_EQ(count["expect_met"], 1);
  EXPECT_EQ(count["fail_seen"], 0);
  long spi_lines = 0;
  std::istringstream again(r.out);
  for (std::string l; std::getline(again, l);) spi_lines += contains(l, "| spi ");
  EXPECT_GT(spi_lines, 0);
  EXPECT_EQ(count["spi"], spi_lines);

  // The summary's figures are the text summary's.
  EXPECT_EQ(summary["exit"], 0);
  EXPECT_EQ(summary["ended"], "expectations-met");
  EXPECT_EQ(summary["frames_on_air"].get<int>(), count["frame"]);
  EXPECT_TRUE(contains(r.out, fmt::format("frames on the air: {}, collisions: 0\n", count["frame"])));
  for (const auto& n : summary["nodes"])
    EXPECT_TRUE(contains(r.out, fmt::format("{:<4} {:<11} console {} ({} bytes), {} instructions, {} cycles",
                                            n["name"].get<std::string>(), n["role"].get<std::string>(),
                                            n["uart"].get<std::string>(), n["console_bytes"].get<int>(),
                                            n["instructions"].get<std::uint64_t>(), n["cycles"].get<std::uint64_t>())))
        << n.dump();
  EXPECT_EQ(summary["expectations"][0]["text"], "receive data: 017");
  const sim::Time step = sim::World().step();
  EXPECT_EQ(summary["t_ps"].get<sim::Time>() / step * step,
            summary["t_ps"].get<sim::Time>());  // it stopped at the end of a step
  EXPECT_GE(summary["t_ps"].get<sim::Time>(), summary["expectations"][0]["met_t_ps"].get<sim::Time>());
  EXPECT_EQ(summary["fail_on"][0]["seen_t_ps"], nullptr);
}

TEST(Events, LateBitsFaultsAndFindingsEachAnEvent) {
  const auto late = temp_path("linksim_ci_late.jsonl");
  const auto r = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.4", "--data-rate", "1000000", "--events", late});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto events = read_events(late);
  const auto late_bits = std::count_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "late_bit"; });
  const json& summary = events.back();
  EXPECT_GT(late_bits, 0);
  EXPECT_EQ(summary["nodes"][0]["late_bits"].get<long>(), late_bits);
  EXPECT_EQ(summary["findings"][0], fmt::format("tx had {} late bits", late_bits));
  EXPECT_TRUE(contains(r.out, fmt::format("attention: tx had {} late bits", late_bits)));

  const auto faulted = temp_path("linksim_ci_fault.jsonl");
  const auto f = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.5", "--events", faulted},
                         {.before_run = plant_undefined_instruction});
  ASSERT_EQ(f.code, 1) << f.err;
  const auto fault_events = read_events(faulted);
  const auto diag = std::find_if(fault_events.begin(), fault_events.end(), [](const json& e) { return e["type"] == "diagnostic"; });
  ASSERT_NE(diag, fault_events.end());
  EXPECT_EQ((*diag)["board"], "rx");
  EXPECT_EQ((*diag)["severity"], "fault");
  EXPECT_EQ((*diag)["kind"], "undefined-instruction");
  EXPECT_EQ((*diag)["function"], "put_string");
  const auto fault_at = std::find_if(fault_events.begin(), fault_events.end(), [](const json& e) { return e["type"] == "fault"; });
  ASSERT_NE(fault_at, fault_events.end());
  const json& fault = *fault_at;
  EXPECT_EQ(fault["board"], "rx");
  EXPECT_EQ(fault["t_ps"], (*diag)["t_ps"]);
  EXPECT_EQ(fault_events.back()["ended"], "fault");
  EXPECT_EQ(fault_events.back()["exit"], 1);
}

// ---- --pty and --realtime ----

TEST(Pty, NobodyReadingNeverBlocksAndDropsAreCounted) {
  sim::app::Pty pty;
  ASSERT_TRUE(pty.path().starts_with("/dev/pts/")) << pty.path();
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 256; ++i) {  // 1 MiB, far beyond what a terminal buffers
    for (char c : chunk) pty.put(c);
    pty.flush();
  }
  EXPECT_EQ(pty.written() + pty.dropped(), 256u * 4096u);
  EXPECT_GT(pty.dropped(), 0u);
  EXPECT_GT(pty.written(), 0u);

  // What was taken is there for a reader that comes later, byte for byte.
  const int slave = ::open(pty.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(slave, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(slave);
  EXPECT_EQ(got.size(), pty.written());
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

// linksim as its own process: the pty lives as long as the run, and is read meanwhile.
struct Child {
  FILE* out = nullptr;
  explicit Child(const std::string& command) : out(::popen(command.c_str(), "r")) {}
  ~Child() {
    if (out) ::pclose(out);
  }
  std::string line() {
    char buf[512];
    return std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
  }
  std::string rest() {
    std::string all;
    for (std::string l; !(l = line()).empty();) all += l;
    return all;
  }
  int wait() {
    const int status = ::pclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::string pty_path(const std::string& announce) {
  const std::string key = "console on ";
  const auto at = announce.find(key);
  if (at == std::string::npos) return {};
  std::string path = announce.substr(at + key.size());
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

TEST(Pty, AProgramReadsTheBoardsConsole) {
  const auto events_path = temp_path("linksim_ci_pty.jsonl");
  Child linksim(fmt::format("{} run --tx {} --rx {} --seconds 2 --realtime --quiet --pty rx --events {}", LINKSIM_PATH,
                            kTx, kRx, events_path));
  const std::string path = pty_path(linksim.line());
  ASSERT_TRUE(path.starts_with("/dev/pts/")) << path;
  // Bytes written before the slave is opened wait in the terminal's buffer, so the reader
  // sees the console from its first byte.
  const int slave = ::open(path.c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(slave, 0) << path;
  std::string got;
  char buf[1024];
  for (;;) {
    pollfd p{slave, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;  // a safety net only: the run's end hangs the line up
    const ssize_t n = ::read(slave, buf, sizeof buf);
    if (n <= 0) break;  // EIO: linksim closed the master at its end
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(slave);
  const std::string summary = linksim.rest();
  EXPECT_EQ(linksim.wait(), 0) << summary;

  std::string console;
  for (const auto& e : read_events(events_path))
    if (e["type"] == "console" && e["board"] == "rx") console += bytes_of(e["text"]) + (e["complete"].get<bool>() ? "\n" : "");
  EXPECT_TRUE(contains(console, sim::firmware::received_report(sim::firmware::kFrameText, sim::firmware::kFrameCount))) << console;
  EXPECT_EQ(got, console);  // raw: no carriage return added, nothing lost
  EXPECT_TRUE(contains(summary, fmt::format("rx   console on {}: {} bytes written, 0 dropped", path, got.size())))
      << summary;
}

TEST(Pty, PicocomShowsTheConsole) {
  if (std::system("command -v picocom >/dev/null 2>&1") != 0) GTEST_SKIP() << "picocom is not installed (tools/setup.sh)";
  Child linksim(fmt::format("{} run --tx {} --rx {} --seconds 3.5 --realtime --quiet --pty rx", LINKSIM_PATH, kTx, kRx));
  const std::string path = pty_path(linksim.line());
  ASSERT_TRUE(path.starts_with("/dev/pts/")) << path;
  // picocom flushes what waited before it opened the port, and shows the console from
  // then on; the receiver reports a frame about every 1.4 s, so it sees at least one
  // whole report. It ends when linksim's end hangs the line up.
  const auto capture = temp_path("linksim_ci_picocom.txt");
  const int status = std::system(
      fmt::format("timeout 20 picocom --quiet --nolock --exit-after 10000 --imap lfcrlf {} </dev/null >{} 2>&1", path, capture).c_str());
  EXPECT_NE(WEXITSTATUS(status), 124) << "picocom did not end with the run";
  const std::string summary = linksim.rest();
  EXPECT_EQ(linksim.wait(), 0) << summary;
  std::ifstream in(capture);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(contains(seen, linksim_support::kReportLine + "\r\n" + linksim_support::kCountLine + "\r\n")) << seen;
}

TEST(Pacer, NeverAheadOfTheWallClock) {
  using Clock = sim::app::Pacer::Clock;
  Clock::time_point now{};
  std::vector<Clock::duration> sleeps;
  sim::app::Pacer pacer([&] { return now; },
                        [&](Clock::time_point until) {
                          sleeps.push_back(until - now);
                          now = until;
                        });
  pacer.pace(100 * sim::kPicosPerMicro);  // 100 us simulated in no wall time: wait for it
  EXPECT_EQ(now, Clock::time_point{} + std::chrono::microseconds(100));
  now += std::chrono::milliseconds(5);    // the host fell behind: no wait
  pacer.pace(200 * sim::kPicosPerMicro);
  EXPECT_EQ(sleeps.size(), 1u);
  pacer.pace(sim::kPicosPerSecond + 1);  // rounded up: never short of simulated time
  EXPECT_EQ(now, Clock::time_point{} + std::chrono::seconds(1) + std::chrono::nanoseconds(1));
  EXPECT_EQ(pacer.waited(), std::chrono::microseconds(100) + (std::chrono::seconds(1) + std::chrono::nanoseconds(1) -
                                                                std::chrono::microseconds(5100)));
}

// A debugger held the run for a while: that wall time is left out, so the run goes on at
// the board's pace instead of racing to make up for it.
TEST(Pacer, WallTimeADebuggerHeldTheRunIsLeftOut) {
  using Clock = sim::app::Pacer::Clock;
  Clock::time_point now{};
  sim::app::Pacer pacer([&] { return now; }, [&](Clock::time_point until) { now = until; });
  pacer.pace(100 * sim::kPicosPerMicro);
  now += std::chrono::seconds(5);  // held at a breakpoint
  pacer.discount(std::chrono::seconds(5));
  pacer.pace(300 * sim::kPicosPerMicro);
  EXPECT_EQ(now, Clock::time_point{} + std::chrono::seconds(5) + std::chrono::microseconds(300));
  EXPECT_EQ(pacer.waited(), std::chrono::microseconds(300));
}

// Pacing and a pty nobody reads change when things happen on the host, never what the
// boards do: the events (which carry no wall time) are the same line for line.
TEST(Pacer, RealtimeAndAnUnreadPtyChangeNoFigure) {
  const auto plain = temp_path("linksim_ci_plain.jsonl"), paced = temp_path("linksim_ci_paced.jsonl");
  const std::vector<std::string> base = {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.35"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return linksim(args);
  };
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = with({"--events", plain});
  const auto b = with({"--events", paced, "--realtime", "--pty", "rx", "--pty", "tx"});
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  auto ea = read_events(plain), eb = read_events(paced);
  ASSERT_EQ(ea.size(), eb.size());
  EXPECT_EQ(eb.back()["ptys"].size(), 2u);
  ea.back().erase("ptys");
  eb.back().erase("ptys");
  for (std::size_t i = 0; i < ea.size(); ++i) EXPECT_EQ(ea[i], eb[i]) << "event " << i;
  // Loosely, the paced run took at least its simulated time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
  // The text after the summary's first line (its wall time) is the same too, but for
  // the pty lines.
  auto figures = [](const std::string& out) {
    std::string kept;
    std::istringstream in(out.substr(out.find("\n  frames on the air")));
    for (std::string l; std::getline(in, l);)
      if (!contains(l, "console on")) kept += l + "\n";
    return kept;
  };
  EXPECT_EQ(figures(a.out), figures(b.out));
  // And every line before the summary, after the two pty paths.
  const auto report = [](const std::string& out) { return out.substr(0, out.find("\nSummary after")); };
  std::string after_paths;
  std::istringstream lines(b.out);
  int paths = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("linksim: ") && contains(l, " console on /dev/pts/"))
      ++paths;
    else
      after_paths += l + "\n";
  }
  EXPECT_EQ(paths, 2) << b.out;
  EXPECT_EQ(report(a.out), report(after_paths));
}

}  // namespace
