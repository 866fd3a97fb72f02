// linksim run --node: a node's role is what its firmware does with its transceiver, not
// the name or the option it came from; bad --node values are refused in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "sim/app/linksim.h"
#include "sim/firmware/this_firmware.h"
#include "tests/linksim_support.h"

namespace {

using linksim_support::linksim;
using linksim_support::Outcome;

using linksim_support::kReportLine;
using linksim_support::kRx;
using linksim_support::kTx;

void expect_lines(const Outcome& r, const std::vector<std::string>& lines) {
  for (const auto& line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in:\n" << r.out;
}

// Names say nothing: "tx" runs the receiver image, "rx" the transmitter image. The
// frames on the air are decoded from whichever node transmits, and the receptions of
// whichever node receives are matched against them.
TEST(NodeRoles, ComeFromTheFirmwareNotFromTheOption) {
  const auto r = linksim({"run", "--tx", kRx, "--rx", kTx, "--seconds", "0.4"});
  ASSERT_EQ(r.code, 0) << r.err;
  expect_lines(r, {"air | rx frame: preamble 64 bits, sync FA AA AE, payload \"" + std::string(sim::firmware::kFrameText) + "\"",
                   "tx  | " + kReportLine,
                   "  tx   receiver    console",
                   "       reached PHY_RX: receptions reported 1, matching a sent payload 1, missed bits 0",
                   "  rx   transmitter console",
                   "       reached PHY_TX: bits sent ", "frames sent 1, late bits 0, diagnostics 0"});
}

TEST(NodeRoles, NodesNamedOnTheCommandLine) {
  const auto r = linksim({"run", "--node", "gateway=" + kRx, "--node", "sensor_7=" + kTx, "--node", "spare=" + kRx,
                          "--seconds", "0.4"});
  ASSERT_EQ(r.code, 0) << r.err;
  expect_lines(r, {"air      | sensor_7 frame: ", "gateway  | " + kReportLine,
                   "spare    | " + kReportLine, "  gateway  receiver    console",
                   "  sensor_7 transmitter console", "frames on the air: 1, collisions: 0"});
}

// A node stopped before its firmware commands PHY_TX or PHY_RX says so, and --strict
// counts it against the run.
TEST(NodeRoles, TransceiverThatNeverTransmitsNorReceivesSaysSo) {
  for (const bool strict : {false, true}) {
    std::vector<std::string> args{"run", "--node", "early=" + kTx, "--seconds", "0.1"};
    if (strict) args.push_back("--strict");
    const auto r = linksim(args);
    EXPECT_EQ(r.code, strict ? 5 : 0) << r.err;
    expect_lines(r, {"  early radio idle  console", "its transceiver never reached PHY_TX or PHY_RX, diagnostics 0",
                     "attention: early's transceiver never reached PHY_TX or PHY_RX\n"});
  }
}

struct BadNode {
  const char* label;
  std::vector<std::string> args;
  const char* says;
};

class NodeRefused : public ::testing::TestWithParam<BadNode> {};

TEST_P(NodeRefused, OneLineAndExitCode2) {
  const auto r = linksim(GetParam().args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeRefused,
    ::testing::Values(BadNode{"no_equals", {"run", "--node", kTx}, "expected NAME=IMAGE"},
                      BadNode{"no_name", {"run", "--node", "=" + kTx}, "expected NAME=IMAGE"},
                      BadNode{"no_image", {"run", "--node", "a="}, "expected NAME=IMAGE"},
                      BadNode{"bad_name", {"run", "--node", "a b=" + kTx}, "a name is up to 32 letters"},
                      BadNode{"missing_image", {"run", "--node", "a=/nonexistent.elf"}, "no such file: /nonexistent.elf"},
                      BadNode{"same_name_twice", {"run", "--node", "a=" + kTx, "--node", "a=" + kRx}, "two nodes are named \"a\""},
                      BadNode{"clashes_with_tx", {"run", "--tx", kTx, "--node", "tx=" + kRx}, "two nodes are named \"tx\""}),
    [](const auto& info) { return info.param.label; });

}  // namespace
