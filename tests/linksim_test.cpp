// linksim's command line: its error paths and a short run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/app/linksim.h"

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome linksim(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = sim::app::run_linksim(args, out, err);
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

}  // namespace
