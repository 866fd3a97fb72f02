// linksim's command line: its error paths, a short run, and the exit code and message of
// each way a run can end badly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "sim/app/exit_codes.h"
#include "sim/app/linksim.h"
#include "sim/board/world.h"

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome linksim(std::vector<std::string> args, const sim::app::RunHooks& hooks = {}) {
  std::ostringstream out, err;
  const int code = sim::app::run_linksim(args, out, err, hooks);
  return {code, out.str(), err.str()};
}

std::string temp_file(const std::string& name, const std::string& content) {
  const auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream(path) << content;
  return path.string();
}

int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

struct ErrorCase {
  const char* label;
  std::vector<std::string> args;
  const char* says;
};

class LinksimErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LinksimErrors, OneClearLineAndExitCode2) {
  const auto r = linksim(GetParam().args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

const std::string kTx = FIRMWARE_DIR "/transmitter.elf";
const std::string kRx = FIRMWARE_DIR "/receiver.elf";

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksimErrors,
    ::testing::Values(ErrorCase{"missing_image", {"run", "--tx", "/nonexistent/image.elf"}, "/nonexistent/image.elf"},
                      ErrorCase{"not_an_elf", {"run", "--tx", temp_file("linksim_not_elf.elf", "hello\n")}, "ELF"},
                      ErrorCase{"host_elf", {"run", "--tx", "/bin/true"}, "ARM"},
                      ErrorCase{"unknown_option", {"run", "--tx", kTx, "--frobnicate"}, "frobnicate"},
                      ErrorCase{"bad_ber", {"run", "--tx", kTx, "--ber", "2"}, "ber"},
                      // Refused before the run: no console line, no summary on stdout.
                      ErrorCase{"vcd_unwritable", {"run", "--tx", kTx, "--vcd", "/nonexistent/x.vcd"}, "/nonexistent/x.vcd"},
                      ErrorCase{"vcd_timescale", {"run", "--tx", kTx, "--vcd", "x.vcd", "--vcd-timescale", "5ps"},
                                "1ns, 100ps, 10ps or 1ps"},
                      ErrorCase{"no_board", {"run"}, "--tx"},
                      ErrorCase{"no_command", {}, "subcommand"}),
    [](const auto& info) { return info.param.label; });

TEST(Linksim, HelpDocumentsEveryOption) {
  const auto r = linksim({"run", "--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* option : {"--tx", "--rx", "--seconds", "--ber", "--seed", "--spi-log", "--vcd", "--vcd-timescale"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(Linksim, ShortTransmitterRunShowsConsoleFramesAndSummary) {
  const auto vcd = (std::filesystem::temp_directory_path() / "linksim_test.vcd").string();
  const auto r = linksim({"run", "--tx", kTx, "--seconds", "0.6", "--spi-log", "--vcd", vcd});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* seen : {"tx  | Come to the Initialization: ", "tx  | The stutus: PHY_TX", "air | tx frame:",
                           "I am get the data", "CMD_PHY_TX", "frames on the air: ", "late bits 0", "9600 8N2"})
    EXPECT_NE(r.out.find(seen), std::string::npos) << seen << " missing in:\n" << r.out;
  std::ifstream dump(vcd);
  std::stringstream content;
  content << dump.rdbuf();
  // One module per board, one wire per pin, named with the board: tx_SCLK, tx_UART_TX.
  for (const char* name : {"$timescale 1ns $end", "$scope module tx $end", " tx_SCLK $end", " tx_TxRxCLK $end",
                           " tx_UART_TX $end", "$enddefinitions"})
    EXPECT_NE(content.str().find(name), std::string::npos) << name;
}

// ---- how a run ends: the firmware's fault, a bench bug, a warning ----

using sim::app::ExitCode;

sim::Board& board_named(sim::World& world, std::string_view name) {
  for (auto* b : world.boards())
    if (b->name() == name) return *b;
  throw std::out_of_range("no board " + std::string(name));
}

// An undefined instruction in place of put_string's first one (in flash): the receiver's
// first console line runs into it, a real fault on the real path through the core.
void plant_undefined_instruction(sim::World& world) {
  sim::Board& rx = board_named(world, "rx");
  const auto put_string = *rx.image().find("put_string");
  if (put_string.thumb)
    rx.write_memory(put_string.address, std::vector<std::uint8_t>{0x00, 0xDE});  // Thumb: permanently undefined
  else
    rx.write_memory(put_string.address, std::vector<std::uint8_t>{0xF0, 0x00, 0xF0, 0xE7});  // ARM
}

// A model of `board` doing `what` `ms` milliseconds into the run.
std::function<void(sim::World&)> after_ms(int ms, const char* board, std::function<void(sim::Board&)> what) {
  return [ms, board, what](sim::World& world) {
    sim::Board& b = board_named(world, board);
    b.scheduler().at(ms * sim::kPicosPerMicro * 1000, [&b, what](sim::Time) { what(b); });
  };
}

struct EndCase {
  const char* label;
  std::function<void(sim::World&)> plant;
  ExitCode code;
  std::vector<const char*> err;  // each on stderr's one line
  std::vector<const char*> out;
  bool summary;
};

class LinksimEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(LinksimEnds, WithItsOwnCodeAndMessage) {
  const EndCase& c = GetParam();
  const auto r = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.05"}, {.before_run = c.plant});
  EXPECT_EQ(r.code, sim::app::exit_status(c.code)) << r.err;
  EXPECT_LE(lines(r.err), 1) << r.err;
  for (const char* part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part << " not in: " << r.err;
  for (const char* part : c.out) EXPECT_NE(r.out.find(part), std::string::npos) << part << " not in:\n" << r.out;
  EXPECT_EQ(r.out.find("Summary after") != std::string::npos, c.summary) << r.out;
  if (c.code == ExitCode::InternalError) {
    EXPECT_EQ(r.err.find("fault"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksimEnds,
    ::testing::Values(
        EndCase{"firmware_fault",
                plant_undefined_instruction,
                ExitCode::FirmwareFault,
                {"linksim: fault at ", " s on rx: undefined instruction 0x", "in put_string"},
                {"rx  | ! core: fault undefined-instruction: undefined instruction 0x", "(PC 0x", " in put_string)",
                 "rx   radio idle"},  // stopped before its transceiver reached PHY_RX
                true},
        EndCase{"fault_reported_by_a_model",
                after_ms(1, "tx",
                       [](sim::Board& b) {
                         b.diagnostics().report({.model = "UART", .reg = "COMTX", .kind = "no-baud-rate",
                                                 .text = "written with a divisor of 0", .severity = sim::Severity::Fault});
                       }),
                ExitCode::FirmwareFault,
                {"linksim: fault at 0.001", " s on tx: UART COMTX: written with a divisor of 0 at PC 0x"},
                {"tx  | ! UART COMTX: fault no-baud-rate: written with a divisor of 0 (PC 0x"},
                true},
        EndCase{"internal_error",
                after_ms(10, "rx", [](sim::Board&) { throw sim::InternalError("receive FIFO count below zero"); }),
                ExitCode::InternalError,
                {"linksim: internal error: receive FIFO count below zero"},
                {"rx  | ~ transceiver configured: "},  // what ran before is shown
                false},
        EndCase{"unexpected_exception",
                after_ms(1, "tx", [](sim::Board&) { throw std::logic_error("map::at"); }),
                ExitCode::InternalError,
                {"linksim: internal error: map::at"},
                {},
                false},
        EndCase{"warning_counted_per_board",
                after_ms(1, "tx",
                       [](sim::Board& b) {
                         b.diagnostics().report({.model = "power control", .reg = "POWCON", .kind = "ignored-key-write",
                                                 .text = "POWCON written without POWKEY1 before it"});
                       }),
                ExitCode::Success,
                {},
                {"tx  | ! power control POWCON: warning ignored-key-write: POWCON written without POWKEY1 before it",
                 "tx   radio idle", "never reached PHY_TX or PHY_RX, diagnostics 1\n",
                 "never reached PHY_TX or PHY_RX, diagnostics 0\n"},
                true}),
    [](const auto& info) { return info.param.label; });

}  // namespace
