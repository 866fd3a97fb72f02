// The page and the trace in a real browser: headless Chromium (Debian's chromium, driven
// by puppeteer-core from npm, tools/browser) with the network off. The page of a passing
// run opens without an error, shows every node, its verdict, a frame's bytes after a click
// and a frame's bits when zoomed in; the page of a failing run puts the failure above
// everything else; the trace opens in speedscope (from npm) without an error. Screenshots
// stay in the build tree (browser-shots/).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <filesystem>
#include <string>

#include "tests/scenario_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kBuild = fs::path(FIRMWARE_DIR).parent_path();
const fs::path kBrowser = fs::path(SOURCE_DIR) / "tools" / "browser";

// Runs tools/browser/open_in_browser.mjs; its last line of output is what it found.
// What the page script found, or nothing (the failure already reported): a caller stops
// there, as reading a key the browser never wrote from a const json is undefined.
std::optional<json> open_in_browser(const std::string& what, const fs::path& file, const std::string& shot) {
  fs::create_directories(kBuild / "browser-shots");
  const std::string command = "node " + (kBrowser / "open_in_browser.mjs").string() + " " + what + " " +
                              file.string() + " " + (kBuild / "browser-shots" / shot).string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command << "\n" << out;
  }
  const auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const std::string line = out.substr(last == std::string::npos ? 0 : last + 1);
  if (!json::accept(line)) {
    ADD_FAILURE() << "no result from " << command << " (tools/setup.sh installs chromium, node and tools/browser): " << out;
    return std::nullopt;
  }
  return json::parse(line);
}

class InBrowser : public linksim_support::ScenarioDir {
 protected:
  fs::path shipped(const std::string& file) {
    std::ifstream in(fs::path(SOURCE_DIR) / "scenarios" / file);
    std::stringstream text;
    text << in.rdbuf();
    return write(file, text.str());
  }
};

void expect_clean(const json& found) {
  EXPECT_EQ(found.value("consoleErrors", json::array()), json::array()) << found.dump();
  EXPECT_EQ(found.value("pageErrors", json::array()), json::array()) << found.dump();
  EXPECT_EQ(found.value("requestsRefused", json::array()), json::array()) << "the page asked the network";
}

TEST_F(InBrowser, PageOfAPassingRunShowsNodesVerdictAndAFramesBytes) {
  const auto page = dir_ / "collision.html";
  const auto r = linksim_support::linksim({"scenario", shipped("collision.toml").string(), "--quiet", "--html", page.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto found_result = open_in_browser("page", page, "collision-page.png");
  ASSERT_TRUE(found_result);
  const json& found = *found_result;
  expect_clean(found);
  EXPECT_EQ(found["verdict"], "verdict: success (exit 0)");
  EXPECT_EQ(found["verdictClass"], "success");
  EXPECT_EQ(found["nodes"], (json{"tx_a", "tx_b", "rx_near", "rx_mid", "air"}));
  EXPECT_EQ(found["consoles"], (json{"tx_a", "tx_b", "rx_near", "rx_mid"}));
  EXPECT_EQ(found["mapNodes"], (json{"tx_a", "tx_b", "rx_near", "rx_mid"}));
  // The frame the shipped transmitter sends, byte for byte, after a click on the first frame.
  EXPECT_NE(found.value("detail", "").find("bytes: 49 20 61 6D 20 67 65 74 20 74 68 65 20 64 61 74 61 FF"), std::string::npos)
      << found.value("detail", "");
  EXPECT_GT(found.value("bitsShown", 0), 8) << "zoomed in to a frame, its bits show";
  EXPECT_EQ(found["underCursor"].size(), 4u) << "each console marks the line under the cursor";
}

TEST_F(InBrowser, PageOfAFailingRunPutsTheFailureFirst) {
  const auto page = dir_ / "failing.html";
  const auto r = linksim_support::linksim({"run", "--tx", linksim_support::kTx, "--rx", linksim_support::kRx, "--seconds",
                                           "0.4", "--quiet", "--expect", "rx:a line it never prints", "--html",
                                           page.string()});
  ASSERT_EQ(r.code, 3) << r.err;
  const auto found_result = open_in_browser("page", page, "failing-page.png");
  ASSERT_TRUE(found_result);
  const json& found = *found_result;
  expect_clean(found);
  EXPECT_EQ(found["verdictClass"], "failure");
  EXPECT_NE(found.value("verdict", "").find("exit 3"), std::string::npos) << found.dump();
  ASSERT_FALSE(found["attention"].empty());
  EXPECT_EQ(found["attention"][0], "expectation NOT MET on rx: \"a line it never prints\"");
  EXPECT_LT(found.value("attentionTop", 1e9), found.value("timelineTop", 0.0)) << "the failure stands above the timeline";
}

TEST_F(InBrowser, TraceLoadsInSpeedscope) {
  const auto trace = dir_ / "collision.trace.json";
  const auto r = linksim_support::linksim({"scenario", shipped("collision.toml").string(), "--quiet", "--trace", trace.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto found_result = open_in_browser("trace", trace, "collision-trace-speedscope.png");
  ASSERT_TRUE(found_result);
  const json& found = *found_result;
  expect_clean(found);
  EXPECT_FALSE(found.value("timedOut", false)) << found.dump();
  EXPECT_EQ(found["profile"], "tx_a (transmitter.elf) (pid 1), PHY state (tid 1)") << found.dump();
  EXPECT_GE(found.value("profiles", 0), 10) << "a profile for each track with spans";
}

// The cycle profile of a 60 s two-node link in speedscope, its totals the summary's cycles,
// and its coverage rendered by Debian's genhtml and opened at the receiver's handler.
TEST_F(InBrowser, ProfileOfASixtySecondLinkInSpeedscopeAndItsCoverageThroughGenhtml) {
  const auto profile = dir_ / "two-node-link.speedscope.json", coverage = dir_ / "two-node-link.info",
             events = dir_ / "two-node-link.jsonl";
  const std::string command = std::string(LINKSIM_PATH) + " run --tx " + linksim_support::kTx + " --rx " +
                              linksim_support::kRx + " --seconds 60 --quiet --profile " + profile.string() +
                              " --coverage " + coverage.string() + " --events " + events.string() + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::map<std::string, std::uint64_t> cycles;
  std::ifstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line);
    if (j["type"] == "summary")
      for (const auto& n : j["nodes"]) cycles[n["name"]] = n["cycles"].get<std::uint64_t>();
  }
  std::ifstream in(profile);
  const json speedscope = json::parse(in);
  ASSERT_EQ(cycles.size(), 2u);
  for (const auto& [board, n] : cycles) {
    const auto p = std::find_if(speedscope["profiles"].begin(), speedscope["profiles"].end(),
                                [&](const json& q) { return q["name"] == board + ": cycles"; });
    ASSERT_NE(p, speedscope["profiles"].end()) << board;
    EXPECT_EQ((*p)["endValue"].get<std::uint64_t>(), n) << board;
  }
  const auto found_result = open_in_browser("trace", profile, "two-node-link-profile-speedscope.png");
  ASSERT_TRUE(found_result);
  const json& found = *found_result;
  expect_clean(found);
  EXPECT_FALSE(found.value("timedOut", false)) << found.dump();
  EXPECT_EQ(found["profile"], "tx: cycles") << found.dump();
  EXPECT_EQ(found.value("profiles", 0), 8) << "each board's cycles, core cycles, flash waits and peripheral waits";

  const fs::path html = dir_ / "coverage";
  const std::string genhtml = "genhtml --branch-coverage --quiet -o " + html.string() + " " + coverage.string() + " 2>&1";
  ASSERT_EQ(std::system(genhtml.c_str()), 0) << genhtml;
  for (const auto& [page, shot] : {std::pair{(html / "index.html").string(), "two-node-link-coverage.png"},
                                   std::pair{(html / "src" / "main.cpp.gcov.html").string() + "#200",
                                             "two-node-link-coverage-irq-handler.png"}}) {
    const auto shown_result = open_in_browser("document", page, shot);
    ASSERT_TRUE(shown_result);
    const json& shown = *shown_result;
    expect_clean(shown);
    EXPECT_NE(shown.value("title", "").find("LCOV"), std::string::npos) << shown.dump();
    EXPECT_GT(shown.value("textLength", 0), 200) << shown.dump();
  }
}

}  // namespace
