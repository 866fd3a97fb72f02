// A campaign's coverage: per shard, merged into exactly the unsharded campaign's, refused
// from shards of another image; the receiver's branches named with the families that took
// them; the tracefile accepted by genhtml.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/app/exit_codes.h"
#include "sim/fuzz/campaign.h"
#include "tests/shell_support.h"

namespace {

using namespace sim::fuzz;
using sim::app::ExitCode;
using sim::app::exit_status;
namespace fs = std::filesystem;

const std::string kMended = FIRMWARE_DIR "/receiver.elf";
constexpr std::uint64_t kCases = 2 * kFamilyCount;  // two cases of every family

std::string temp_path(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("fuzz_coverage_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  return (dir / name).string();
}
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int status;
  std::string out, err;
};
Ran fuzz(const FuzzOptions& o) {
  std::ostringstream out, err;
  const int status = run_fuzz(o, out, err);
  return {status, out.str(), err.str()};
}
FuzzOptions campaign(const std::string& name, std::string shard, bool coverage = true) {
  FuzzOptions o;
  o.rx_image = kMended;
  o.cases = kCases;
  o.seed = 3;
  o.shard = std::move(shard);
  o.results = temp_path(name + ".jsonl");
  if (coverage) o.coverage = temp_path(name + ".info");
  return o;
}
// The report's lines from the coverage section on.
std::string coverage_section(const std::string& out) {
  const auto at = out.find("coverage of IRQ_Handler and RECEIVER");
  return at == std::string::npos ? "" : out.substr(at, out.find("coverage written to") - at);
}

TEST(CampaignCoverage, ShardsMergeIntoTheWholeCampaignsCoverageOfOneImageOnly) {
  const Ran whole = fuzz(campaign("whole", "1/1"));
  ASSERT_EQ(whole.status, exit_status(ExitCode::Success)) << whole.out << whole.err;
  std::vector<std::string> shards;
  for (const char* k : {"1/2", "2/2"}) {
    const std::string name = std::string("shard") + k[0];
    ASSERT_EQ(fuzz(campaign(name, k)).status, exit_status(ExitCode::Success));
    shards.push_back(temp_path(name + ".jsonl"));
  }
  FuzzOptions m;
  m.merge = shards;
  m.coverage = temp_path("merged.info");
  const Ran merged = fuzz(m);
  ASSERT_EQ(merged.status, exit_status(ExitCode::Success)) << merged.err;
  EXPECT_EQ(read(m.coverage), read(temp_path("whole.info")));
  EXPECT_EQ(coverage_section(merged.out), coverage_section(whole.out));

  // The receiver's decisions by family: the start's look at a sync word heard while it
  // armed goes one way only in the family that sends a frame during the first arming.
  const std::string section = coverage_section(merged.out);
  const auto stale = section.find("if (!irq0_raised()) {");
  ASSERT_NE(stale, std::string::npos) << section;
  std::size_t end = stale;
  for (int line = 0; line < 3 && end != std::string::npos; ++line) end = section.find('\n', end + 1);
  const std::string ways = section.substr(stale, end - stale + 1);  // its line, taken, not taken
  EXPECT_NE(ways.find(": first_arming\n"), std::string::npos) << ways;
  // The way of the frame loop's exit every family takes.
  EXPECT_NE(section.find("while (stop == 0) {\n      taken"), std::string::npos) << section;

  const auto g = shell_support::sh("genhtml --branch-coverage --quiet -o " + shell_support::quoted(temp_path("html")) +
                                   " " + shell_support::quoted(m.coverage));
  EXPECT_EQ(g.code, 0) << g.output;

  // Refused: a shard without coverage beside shards with it, and coverage of another image.
  ASSERT_EQ(fuzz(campaign("plain1", "1/2", false)).status, exit_status(ExitCode::Success));
  ASSERT_EQ(fuzz(campaign("plain2", "2/2", false)).status, exit_status(ExitCode::Success));
  const std::string forged = temp_path("forged2.jsonl");
  {
    std::string text = read(shards[1]);
    const auto line = text.find("{\"coverage\"");
    const auto id = text.find("\"image_id\":\"", line) + 12;
    text.replace(id, 16, "0123456789abcdef");
    std::ofstream(forged) << text;
  }
  struct Bad {
    std::vector<std::string> files;
    std::string says;
  };
  for (const Bad& bad : {Bad{{shards[0], temp_path("plain2.jsonl")}, "run them all with --coverage or none"},
                         Bad{{shards[0], forged}, "coverage of image 0123456789abcdef, not of the campaign's image"}}) {
    FuzzOptions mm;
    mm.merge = bad.files;
    mm.coverage = temp_path("refused.info");
    const Ran r = fuzz(mm);
    EXPECT_EQ(r.status, exit_status(ExitCode::Usage)) << bad.says;
    EXPECT_NE(r.err.find(bad.says), std::string::npos) << r.err;
  }
  // And a merge asked for coverage of shards that carry none.
  FuzzOptions none;
  none.merge = {temp_path("plain1.jsonl"), temp_path("plain2.jsonl")};
  none.coverage = temp_path("none.info");
  EXPECT_NE(fuzz(none).err.find("the shards carry no coverage"), std::string::npos);
}

}  // namespace
