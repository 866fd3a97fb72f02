// The way onto a real board, checked as far as it goes without one: OpenOCD itself reads
// tools/openocd/board.cfg (with its dummy adapter), places the flash bank where the
// images load and reads the images by load address; GDB runs tools/gdb/board.gdb
// against OpenOCD's server through the script make debug uses; make flash and make
// debug refuse bad arguments with one line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/core/image.h"
#include "tests/shell_support.h"
#include "tests/test_ports.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();
const fs::path kBuild = fs::path(FIRMWARE_DIR).parent_path();
const std::string kBoardCfg = (kRoot / "tools/openocd/board.cfg").string();

using shell_support::quoted;
using shell_support::Ran;
using shell_support::sh;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool have(const std::string& program) { return sh("command -v " + program).code == 0; }


// OpenOCD with its dummy adapter, no servers, board.cfg, then `commands`.
std::string openocd(const std::vector<std::string>& commands) {
  std::string cmd = "timeout 120 openocd -c 'adapter driver dummy' -c 'gdb_port disabled' -c 'telnet_port disabled' "
                    "-c 'tcl_port disabled' -f " + quoted(kBoardCfg);
  for (const auto& c : commands) cmd += " -c " + quoted(c);
  return cmd;
}

struct Segment {
  std::uint32_t load, size;
  bool operator==(const Segment&) const = default;
  bool operator<(const Segment& o) const { return load < o.load; }
};

// The image's loadable segments with file contents, by load (physical) address, as the
// toolchain's readelf shows them.
std::vector<Segment> load_segments(const std::string& elf) {
  const Ran r = sh("arm-none-eabi-readelf -lW " + quoted(elf));
  EXPECT_EQ(r.code, 0) << r.output;
  std::vector<Segment> out;
  for (const auto& line : lines_of(r.output)) {
    unsigned offset = 0, run = 0, load = 0, size = 0;
    if (std::sscanf(line.c_str(), " LOAD %x %x %x %x", &offset, &run, &load, &size) == 4 && size > 0)
      out.push_back({load, size});
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Bank {
  std::uint32_t base, size;
};

// The banks `flash banks` listed: "#0 : aduc702x.flash (aduc702x) at 0x00080000, size 0x0000f800, ...".
std::vector<Bank> flash_banks(const std::string& openocd_output) {
  std::vector<Bank> out;
  for (const auto& line : lines_of(openocd_output)) {
    const auto at = line.find("aduc702x.flash (aduc702x) at ");
    unsigned base = 0, size = 0;
    if (line.starts_with("#") && at != std::string::npos &&
        std::sscanf(line.c_str() + at, "aduc702x.flash (aduc702x) at %x, size %x", &base, &size) == 2)
      out.push_back({base, size});
  }
  return out;
}

const std::vector<std::string> kImages = {FIRMWARE_DIR "/transmitter.elf", FIRMWARE_DIR "/receiver.elf"};

class OpenOcdBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("openocd")) GTEST_SKIP() << "openocd is not installed (tools/setup.sh installs it): not checked";
  }
};

TEST_F(OpenOcdBoard, ConfigIsAcceptedAndTheFlashBankStartsWhereTheImagesLoad) {
  const Ran r = sh(openocd({"flash banks", "shutdown"}));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
  const auto banks = flash_banks(r.output);
  ASSERT_EQ(banks.size(), 1u) << r.output;
  for (const auto& elf : kImages) {
    const auto segments = load_segments(elf);
    ASSERT_FALSE(segments.empty()) << elf;
    EXPECT_EQ(banks[0].base, segments.front().load) << elf << ": the image does not start at the bank's base";
    EXPECT_EQ(banks[0].base, sim::MemoryMap::kFlashBase);
    const Segment& last = segments.back();
    EXPECT_LE(last.load + last.size, banks[0].base + banks[0].size) << elf << " does not fit the bank";
  }
}

// What OpenOCD would write: the sections it reads from each ELF, each in the bank. The
// SRAM code is linked to run at 0x10800 but loads from flash; read by its run address
// it would land outside the bank, in RAM the start-up code overwrites.
TEST_F(OpenOcdBoard, ReadsEachImageByLoadAddressIntoTheBank) {
  for (const auto& elf : kImages) {
    const Ran r = sh(openocd({"init", "flash banks", "test_image " + elf, "shutdown"}));
    const auto banks = flash_banks(r.output);
    ASSERT_EQ(banks.size(), 1u) << r.output;
    std::vector<Segment> seen;  // test_image: "address 0x00080000 length 0x00000b38"
    for (const auto& line : lines_of(r.output)) {
      unsigned load = 0, size = 0;
      if (std::sscanf(line.c_str(), "address %x length %x", &load, &size) == 2) seen.push_back({load, size});
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, load_segments(elf)) << r.output;
    for (const auto& s : seen) {
      EXPECT_GE(s.load, banks[0].base) << elf;
      EXPECT_LE(s.load + s.size, banks[0].base + banks[0].size) << elf;
    }
  }
}

// A TCP port nobody listens on now (the kernel's choice).
// Runs `session(port)` on a port of this process's block; again on the next port when
// another process took the port first (the server then says it is in use).
Ran on_a_free_port(const std::function<Ran(int port)>& session, int& port) {
  Ran r{-1, "no free port in this process's block"};
  for (int attempt = 0; attempt < 4; ++attempt) {
    port = testports::next_port();
    if (port == 0) break;
    r = session(port);
    if (r.code == 0 || r.output.find("already in use") == std::string::npos) break;
  }
  return r;
}

// make debug TARGET=board's script with OpenOCD's dummy adapter: the command file
// connects to OpenOCD's server on the port given, resets the target through it, knows
// the image's symbols, and the server is gone when GDB ends.
TEST_F(OpenOcdBoard, DebugSessionThroughOpenOcdsServerWithTheSharedCommandFile) {
  if (!have("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed: not checked";
  int port = 0;
  const Ran r = on_a_free_port(
      [](int port) {
        return sh("timeout 120 env ADAPTER=interface/dummy.cfg GDB_PORT=" + std::to_string(port) + " BUILD=" +
                  quoted(kBuild.string()) + " " + quoted((kRoot / "tools/gdb/debug.sh").string()) +
                  " board receiver -batch -ex 'p &buff'");
      },
      port);
  EXPECT_EQ(r.code, 0) << r.output;
  const auto buff = sim::Image::load(FIRMWARE_DIR "/receiver.elf").find("buff");
  ASSERT_TRUE(buff);
  char expected[64];
  std::snprintf(expected, sizeof expected, "(uint8_t (*)[30]) 0x%x <buff>", buff->address);
  EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("debug-request"), std::string::npos) << "monitor reset halt did not reach the target\n"
                                                              << r.output;
  std::ifstream log(kBuild / "debug-board.log");
  const std::string server((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(server.find("accepting 'gdb' connection on tcp/" + std::to_string(port)), std::string::npos) << server;
  EXPECT_FALSE(testports::listening(port)) << "the server outlived the session";
}

// The same script against the bench's GDB stub: held at the reset vector, the image's
// symbols, and the command file's own words reaching the bench (board-reset is the
// bench's monitor reset there, not OpenOCD's).
TEST(BenchDebug, DebugSessionThroughTheBenchStubWithTheSharedCommandFile) {
  if (!have("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed: not checked";
  int port = 0;
  const Ran r = on_a_free_port(
      [](int port) {
        return sh("timeout 120 env GDB_PORT=" + std::to_string(port) + " BUILD=" + quoted(kBuild.string()) + " " +
                  quoted((kRoot / "tools/gdb/debug.sh").string()) +
                  " bench receiver -batch -ex 'p/x $pc' -ex 'p &buff' -ex 'break RECEIVER' -ex continue"
                  " -ex board-reset -ex 'p/x $pc' -ex 'monitor time'");
      },
      port);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("= 0x0\n"), std::string::npos) << "not held at the reset vector\n" << r.output;
  EXPECT_NE(r.output.find("<buff>"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Breakpoint 1, RECEIVER"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("reset: stopped before the first instruction"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("$3 = 0x0\n"), std::string::npos) << "gdb's registers are those after the reset\n" << r.output;
  EXPECT_NE(r.output.find(" cycles, 0 instructions"), std::string::npos) << "monitor time after the reset\n" << r.output;
  EXPECT_FALSE(testports::listening(port)) << "the bench outlived the session";
}

// The region lines of `info mem` ("0   y  \t0x00000000 0x0000f800 flash blocksize 0x200 nocache").
std::vector<std::string> memory_regions(const std::string& gdb_output) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(gdb_output)) {
    unsigned n = 0;
    char enabled = 0;
    if (std::sscanf(line.c_str(), "%u %c", &n, &enabled) == 2 && enabled == 'y' && line.find("0x") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

// gdb-multiarch through make debug's script against `target` (bench or board: OpenOCD
// with its dummy adapter) with `commands` after the command file's own; the server's
// log goes to a file of this test's own.
Ran debug_session(const std::string& target, const std::string& commands) {
  const fs::path log = fs::path(::testing::TempDir()) / ("board_tools_test_" + std::to_string(::getpid()) + ".log");
  int port = 0;
  const Ran r = on_a_free_port(
      [&](int port) {
        return sh("timeout 120 env ADAPTER=interface/dummy.cfg GDB_PORT=" + std::to_string(port) +
                  " DEBUG_LOG=" + quoted(log.string()) + " BUILD=" + quoted(kBuild.string()) + " " +
                  quoted((kRoot / "tools/gdb/debug.sh").string()) + " " + target + " receiver -batch " + commands);
      },
      port);
  fs::remove(log);
  return r;
}

// GDB learns the memory from each server's map: the flash at 0x80000 and its mirror at
// 0 as flash with the board's erase block, the rest as RAM. The bench gives the map the
// board's OpenOCD gives.
TEST_F(OpenOcdBoard, InfoMemOnTheBenchIsTheBoardsMemoryMap) {
  if (!have("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed: not checked";
  const Ran board = debug_session("board", "-ex 'info mem'");
  const Ran bench = debug_session("bench", "-ex 'info mem'");
  const auto regions = memory_regions(board.output);
  ASSERT_EQ(regions.size(), 4u) << board.output;
  EXPECT_NE(regions[0].find("0x00000000 0x0000f800 flash blocksize 0x200"), std::string::npos) << regions[0];
  EXPECT_NE(regions[2].find("0x00080000 0x0008f800 flash blocksize 0x200"), std::string::npos) << regions[2];
  EXPECT_EQ(memory_regions(bench.output), regions) << bench.output;
}

// Hardware breakpoints beyond the debug unit's two comparators: GDB plants them at the
// resume, and the third is refused by either server (GDB's own limit, which the command
// file sets, is lifted here so that the servers are asked). trust-readonly-sections lets
// GDB see the instructions in the ELF: the dummy adapter reads all ones from the target,
// which GDB would take for the first half of a 32-bit Thumb instruction.
TEST_F(OpenOcdBoard, AThirdHardwareComparatorIsRefusedOnTheBenchAsOnTheBoard) {
  if (!have("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed: not checked";
  const std::string commands =
      "-ex 'set remote hardware-breakpoint-limit -1' -ex 'set trust-readonly-sections on' "
      "-ex 'hbreak main' -ex 'hbreak RECEIVER' -ex 'hbreak read_data' -ex stepi";
  for (const char* target : {"board", "bench"}) {
    const Ran r = debug_session(target, commands);
    EXPECT_NE(r.output.find("Hardware assisted breakpoint 3 at"), std::string::npos) << target << "\n" << r.output;
    // Planted by address: read_data (0x80158), RECEIVER, then main, which finds none free.
    EXPECT_NE(r.output.find("Cannot insert hardware breakpoint 1."), std::string::npos) << target << "\n" << r.output;
    EXPECT_EQ(r.output.find("Cannot insert hardware breakpoint 2."), std::string::npos) << target << "\n" << r.output;
    EXPECT_EQ(r.output.find("Cannot insert hardware breakpoint 3."), std::string::npos) << target << "\n" << r.output;
    EXPECT_NE(r.output.find("You may have requested too many hardware breakpoints/watchpoints"), std::string::npos)
        << target << "\n" << r.output;
  }
}

struct MakeCase {
  const char* label;
  const char* arguments;
  const char* says;
};

class MakeRefuses : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakeRefuses, OneClearLineAndNothingRun) {
  const Ran r = sh("timeout 120 make -s -C " + quoted(kRoot.string()) + " " + GetParam().arguments);
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeRefuses,
    ::testing::Values(MakeCase{"flash_without_role", "flash", "ROLE=transmitter or ROLE=receiver"},
                      MakeCase{"flash_unknown_role", "flash ROLE=sender", "(got \"sender\")"},
                      MakeCase{"flash_two_roles", "flash 'ROLE=transmitter receiver'", "ROLE="},
                      MakeCase{"debug_unknown_target", "debug ROLE=receiver TARGET=moon", "TARGET=bench or TARGET=board"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
