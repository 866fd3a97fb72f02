// linksim's command line: its error paths (every bad value refused before the run), a
// short run, and the exit code and message of each way a run can end badly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "sim/app/linksim.h"
#include "sim/board/world.h"
#include "sim/cli/exit_codes.h"
#include "sim/firmware/this_firmware.h"
#include "tests/linksim_support.h"

namespace {

using linksim_support::kRx;
using linksim_support::kTx;
using linksim_support::linksim;
using linksim_support::lines;

std::string temp_file(const std::string& name, const std::string& content) {
  const auto path = linksim_support::scratch_dir() / name;
  std::ofstream(path) << content;
  return path.string();
}

// Another name for the transmitter's image: a symlink or a hard link to it.
// In the build tree: a hard link cannot cross into another file system's temp directory.
std::string link_to_image(const std::string& name, bool symbolic) {
  const auto path = std::filesystem::path(TEST_IMAGE_DIR) / name;
  std::filesystem::create_directories(TEST_IMAGE_DIR);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (symbolic)
    std::filesystem::create_symlink(kTx, path, ec);
  else
    std::filesystem::create_hard_link(kTx, path, ec);
  return path.string();
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksimErrors,
    ::testing::Values(ErrorCase{"missing_image", {"run", "--tx", "/nonexistent/image.elf"}, "/nonexistent/image.elf"},
                      ErrorCase{"not_an_elf", {"run", "--tx", temp_file("linksim_not_elf.elf", "hello\n")}, "ELF"},
                      ErrorCase{"host_elf", {"run", "--tx", "/bin/true"}, "ARM"},
                      ErrorCase{"unknown_option", {"run", "--tx", kTx, "--frobnicate"}, "frobnicate"},
                      ErrorCase{"bad_ber", {"run", "--tx", kTx, "--ber", "2"}, "ber"},
                      // Not a number, or not finite: a bare range check lets NaN through
                      // (--seconds nan ran without end, --ber nan threw out of the run).
                      ErrorCase{"seconds_nan", {"run", "--tx", kTx, "--seconds", "nan"}, "--seconds: nan is not a finite"},
                      ErrorCase{"seconds_inf", {"run", "--tx", kTx, "--seconds", "inf"}, "--seconds: inf is not a finite"},
                      ErrorCase{"seconds_text", {"run", "--tx", kTx, "--seconds", "long"}, "--seconds: 'long' is not a decimal number"},
                      ErrorCase{"seconds_zero", {"run", "--tx", kTx, "--seconds", "0"}, "--seconds: 0 is not in"},
                      ErrorCase{"ber_nan", {"run", "--tx", kTx, "--ber", "nan"}, "--ber: nan is not a finite"},
                      ErrorCase{"ber_minus_inf", {"run", "--tx", kTx, "--ber", "-inf"}, "--ber: -inf is not a finite"},
                      ErrorCase{"data_rate_nan", {"run", "--tx", kTx, "--data-rate", "nan"}, "--data-rate: nan is not"},
                      ErrorCase{"data_rate_inf", {"run", "--tx", kTx, "--data-rate", "inf"}, "--data-rate: inf is not"},
                      // Seeds were clipped to a uint64 without a word.
                      ErrorCase{"seed_negative", {"run", "--tx", kTx, "--seed", "-1"}, "--seed: '-1' is not a whole number"},
                      ErrorCase{"seed_2_64", {"run", "--tx", kTx, "--seed", "18446744073709551616"},
                                "--seed: 18446744073709551616 is not in 0 to 18446744073709551615"},
                      ErrorCase{"seed_exponent", {"run", "--tx", kTx, "--seed", "1e30"}, "--seed: '1e30' is not a whole"},
                      ErrorCase{"seed_text", {"run", "--tx", kTx, "--seed", "abc"}, "--seed: 'abc' is not a whole"},
                      ErrorCase{"rx_lead_fraction", {"run", "--tx", kTx, "--rx-lead", "0.5"}, "--rx-lead: '0.5' is not"},
                      // Refused before the run: no console line, no summary on stdout.
                      ErrorCase{"vcd_unwritable", {"run", "--tx", kTx, "--vcd", "/nonexistent/x.vcd"}, "/nonexistent/x.vcd"},
                      ErrorCase{"vcd_directory", {"run", "--tx", kTx, "--vcd", "/tmp"}, "--vcd /tmp cannot be written"},
                      // An output that is an input image would overwrite it, by any of its names.
                      ErrorCase{"vcd_is_input", {"run", "--tx", kTx, "--vcd", kTx}, "is the input image"},
                      ErrorCase{"vcd_is_input_dotted",
                                {"run", "--tx", kTx, "--vcd", FIRMWARE_DIR "/./../firmware/transmitter.elf"},
                                "is the input image"},
                      ErrorCase{"vcd_is_input_by_symlink",
                                {"run", "--tx", kTx, "--vcd", link_to_image("linksim_image_symlink.elf", true)},
                                "is the input image"},
                      ErrorCase{"input_is_symlink_to_vcd",
                                {"run", "--tx", link_to_image("linksim_image_symlink2.elf", true), "--vcd", kTx},
                                "is the input image"},
                      ErrorCase{"vcd_is_input_by_hard_link",
                                {"run", "--rx", link_to_image("linksim_image_hardlink.elf", false), "--vcd", kTx},
                                "is the input image"},
                      // The events file is an output like the VCD: the same checks.
                      ErrorCase{"events_is_input", {"run", "--rx", kRx, "--events", kRx}, "is the input image"},
                      ErrorCase{"events_directory", {"run", "--tx", kTx, "--events", "/tmp"},
                                "--events /tmp cannot be written"},
                      ErrorCase{"events_is_the_vcd",
                                {"run", "--tx", kTx, "--vcd", SCRATCH_DIR "/linksim_both.out", "--events", SCRATCH_DIR "/./linksim_both.out"},
                                "/./linksim_both.out is also the file of --vcd"},
                      // The profile (and the folded stacks beside it) and the coverage: outputs too.
                      ErrorCase{"profile_is_input", {"run", "--rx", kRx, "--profile", kRx}, "is the input image"},
                      ErrorCase{"profile_directory", {"run", "--tx", kTx, "--profile", "/nonexistent/p.json"},
                                "--profile /nonexistent/p.json cannot be written"},
                      ErrorCase{"folded_is_the_coverage",
                                {"run", "--tx", kTx, "--profile", SCRATCH_DIR "/linksim_p.json", "--coverage",
                                 SCRATCH_DIR "/linksim_p.json.folded"},
                                "/linksim_p.json.folded is also the file of --profile"},
                      ErrorCase{"coverage_is_input", {"run", "--tx", kTx, "--coverage", kTx}, "is the input image"},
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
  const auto vcd = (linksim_support::scratch_dir() / "linksim_test.vcd").string();
  const auto r = linksim({"run", "--tx", kTx, "--seconds", "0.6", "--spi-log", "--vcd", vcd});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each of the transmitter's start lines, in order.
  std::size_t at = 0;
  for (const std::string& line : linksim_support::lines_of(sim::firmware::kTransmitterStartLines)) {
    at = r.out.find("tx  | " + line + "\n", at);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << r.out;
  }
  for (const std::string_view seen : {std::string_view("air | tx frame:"), sim::firmware::kFrameText, std::string_view("CMD_PHY_TX"),
                                      std::string_view("frames on the air: "), std::string_view("late bits 0"), std::string_view("9600 8N2")})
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
        // The board, the PC and its function, the mode on stderr; every register after
        // the fault's own line on stdout.
        EndCase{"firmware_fault",
                plant_undefined_instruction,
                ExitCode::FirmwareFault,
                {"linksim run: fault at ", " s on rx: undefined instruction 0x", "in put_string", "(supervisor mode, "},
                {"rx  | ! core: fault undefined-instruction: undefined instruction 0x", "(PC 0x", " in put_string)\n",
                 "rx  | ! core registers at the fault (supervisor mode, ", " r0=0x", " r12=0x", " sp=0x00", " lr=0x",
                 " pc=0x", " cpsr=0x", "(pc in put_string)\n",
                 "rx   radio idle"},  // stopped before its transceiver reached PHY_RX
                true},
        // The line the board was printing is shown, marked, before the fault.
        EndCase{"fault_in_the_middle_of_a_line",
                [](sim::World& world) {
                  sim::Board& tx = board_named(world, "tx");
                  tx.uart().on_byte([&tx, bytes = 0](const sim::mcu::ConsoleByte&) mutable {
                    if (++bytes == 10)
                      tx.diagnostics().report({.model = "UART", .kind = "planted", .text = "stop here",
                                               .severity = sim::Severity::Fault});
                  });
                },
                ExitCode::FirmwareFault,
                {"linksim run: fault at 0.01", " s on tx: UART: stop here"},
                {"tx  | Come to th [no line feed]\n", "tx  | ! UART: fault planted: stop here",
                 "tx  | ! core registers at the fault ("},
                true},
        EndCase{"fault_reported_by_a_model",
                after_ms(1, "tx",
                       [](sim::Board& b) {
                         b.diagnostics().report({.model = "UART", .reg = "COMTX", .kind = "no-baud-rate",
                                                 .text = "written with a divisor of 0", .severity = sim::Severity::Fault});
                       }),
                ExitCode::FirmwareFault,
                {"linksim run: fault at 0.001", " s on tx: UART COMTX: written with a divisor of 0 at PC 0x"},
                {"tx  | ! UART COMTX: fault no-baud-rate: written with a divisor of 0 (PC 0x"},
                true},
        EndCase{"internal_error",
                after_ms(10, "rx", [](sim::Board&) { throw sim::InternalError("receive FIFO count below zero"); }),
                ExitCode::InternalError,
                {"linksim run: internal error: receive FIFO count below zero"},
                {"rx  | ~ transceiver configured: "},  // what ran before is shown
                false},
        EndCase{"unexpected_exception",
                after_ms(1, "tx", [](sim::Board&) { throw std::logic_error("map::at"); }),
                ExitCode::InternalError,
                {"linksim run: internal error: map::at"},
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
