// linksim scenario: the shipped scenarios run with their expectations met on the
// receivers' consoles, and each shows what it is there to show; small scenarios give
// each verdict its exit code; the transceiver overrides move a node's channel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "sim/app/linksim.h"
#include "sim/cli/exit_codes.h"
#include "sim/firmware/this_firmware.h"
#include "tests/linksim_support.h"
#include "tests/scenario_dir.h"

namespace {

namespace fs = std::filesystem;
using sim::app::ExitCode;

const fs::path kShipped = fs::path(SOURCE_DIR) / "scenarios";

using linksim_support::kReportLine;
using linksim_support::lines_of;
using linksim_support::linksim;
using linksim_support::Outcome;
using linksim_support::ScenarioDir;

// The receiver's report line up to its payload, which bit errors may change.
const std::string kReceivedPrefix{sim::firmware::kReceivedPrefix};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}


// ---- the shipped scenarios ----

struct Shipped {
  const char* file;
  std::vector<std::string> shows;  // lines (or their parts) of the output
};

class ShippedScenario : public ScenarioDir, public ::testing::WithParamInterface<Shipped> {};

TEST_P(ShippedScenario, RunsWithEveryExpectationMet) {
  const std::string text = read(kShipped / GetParam().file);
  ASSERT_FALSE(text.empty()) << GetParam().file;
  EXPECT_NE(text.find("image = \"../build/firmware/"), std::string::npos) << "images relative to the file, as make builds them";
  // Under --strict: what a node is meant not to hear is said in the file, so nothing is
  // left to call to attention.
  const Outcome r = linksim({"scenario", write(GetParam().file, text).string(), "--strict"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.out.find("attention:"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  expectations met: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NOT MET"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SEEN"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verdict: success (exit 0)\n"), std::string::npos) << r.out;
  for (const std::string& line : GetParam().shows) EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in:\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShippedScenario,
    ::testing::Values(
        Shipped{"two-node-link.toml",
                {"  tx   transmitter console", "  rx   receiver    console",
                 "reached PHY_RX: receptions reported 4, matching a sent payload 4, missed bits 0, diagnostics 0"}},
        Shipped{"one-to-three.toml",
                {"  rx1  receiver", "  rx2  receiver", "  rx3  receiver", "powered on at 0.037500 s",
                 "powered on at 0.110000 s", "from tx: 215.4 m"}},
        Shipped{"other-channel.toml",
                {"rx     | " + kReportLine,
                 "rx868  | ~ transceiver configured: 868.300 MHz (override; the image configured 915.000 MHz), 40.0 kbps",
                 "rx38k4 | ~ transceiver configured: 915.000 MHz, 38.4 kbps (override; the image configured 40.0 kbps)",
                 "channel 868.300 MHz (override; the image configured 915.000 MHz)",
                 "from tx: on another channel (915.000 MHz, 40.0 kbps)"}},
        Shipped{"collision.toml",
                {"air     | collision at rx_near on 915.000 MHz, 40.0 kbps: tx_a + tx_b, tx_a heard, 38.4 dB above",
                 "air     | collision at rx_mid on 915.000 MHz, 40.0 kbps: tx_a + tx_b, bits corrupted: 0.0 dB apart",
                 ", collisions: 2\n", "collisions heard 1 (1 captured by the stronger carrier)",
                 "collisions heard 1 (0 captured by the stronger carrier)"}},
        Shipped{"out-of-range.toml",
                {// Close: every frame. At the edge: frames, some damaged. Past it: damaged
                 // only. Far past it: nothing at all.
                 "receptions reported 2, matching a sent payload 2, missed bits 0, diagnostics 0\n"
                 "          at (200.0, 0.0, 0.0) m",
                 "at (600.0, 0.0, 0.0) m\n          from tx: 600.0 m, -105.0 dBm, margin 0.2 dB",
                 "receptions reported 2, matching a sent payload 0, missed bits 0, diagnostics 0\n"
                 "          at (800.0, 0.0, 0.0) m",
                 "receptions reported 0, matching a sent payload 0, missed bits 0, diagnostics 0\n"
                 "          at (1500.0, 0.0, 0.0) m",
                 "below the noise: not heard"}}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The run's text without its wall-clock figures, which no record holds.
std::string without_wall_clock(std::string text) {
  const auto line = text.find("\nSummary after ");
  if (line == std::string::npos) return text;
  const auto open = text.find(" (", line), close = text.find(")\n", line);
  return text.replace(open, close + 1 - open, " (wall clock)");
}

// `linksim report` of the events file a run wrote prints the run's text and exits with
// its code: the text output is a reader of the record, and the file is the record.
void expect_report_reproduces(std::vector<std::string> args, const fs::path& events) {
  args.insert(args.end(), {"--events", events.string()});
  const Outcome run = linksim(args);
  ASSERT_NE(run.code, 2) << run.err;
  const Outcome report = linksim({"report", events.string()});
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(report.code, run.code);
  EXPECT_EQ(without_wall_clock(report.out), without_wall_clock(run.out));
  EXPECT_NE(report.out.find(" s simulated (wall time not recorded)\n"), std::string::npos) << report.out;
}

TEST_P(ShippedScenario, ItsReportIsItsText) {
  const fs::path file = write(GetParam().file, read(kShipped / GetParam().file));
  expect_report_reproduces({"scenario", file.string(), "--spi-log"}, dir_ / "events.jsonl");
}

struct ReportedRun {
  const char* label;
  std::vector<std::string> args;
};
void PrintTo(const ReportedRun& r, std::ostream* os) { *os << r.label; }

class ReportedRunOf : public ScenarioDir, public ::testing::WithParamInterface<ReportedRun> {};

TEST_P(ReportedRunOf, ItsReportIsItsText) {
  std::vector<std::string> args = {"run", "--tx", linksim_support::kTx, "--rx", linksim_support::kRx};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  expect_report_reproduces(args, dir_ / "events.jsonl");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportedRunOf,
    ::testing::Values(
        // Damaged frames and receptions on a noisy link, every transaction shown.
        ReportedRun{"noisy_link", {"--seconds", "2", "--ber", "2e-3", "--seed", "11", "--spi-log"}},
        // A flood of late bits: the first few shown, the rest counted in the summary.
        ReportedRun{"late_bits", {"--seconds", "0.4", "--data-rate", "1000000"}},
        // Checks met and missed, a fail text, the write watch's figures.
        ReportedRun{"checks", {"--seconds", "1", "--expect", "rx:017", "--expect", "rx:never", "--fail-on", "tx:Come",
                               "--watch-writes", "--quiet"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ShippedScenarios, EachIsInTheTable) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(kShipped)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"collision.toml", "one-to-three.toml", "other-channel.toml",
                                          "out-of-range.toml", "two-node-link.toml"}));
}

// The collisions of the shipped file as events: one per receiver, with who was heard,
// and the summary's figures and roles as the text gives them.
TEST_F(ScenarioDir, CollisionsAreEventsToo) {
  std::string text = read(kShipped / "collision.toml");
  const auto at = text.find("seconds = 2.0");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 13, "seconds = 0.4");  // both carriers are up from about 0.2 s
  const auto events_path = dir_ / "collision.jsonl";
  const Outcome r = linksim({"scenario", write("collision.toml", text).string(), "--events", events_path.string()});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  std::ifstream in(events_path);
  std::vector<nlohmann::json> collisions;
  nlohmann::json summary, run;
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line);
    if (e["type"] == "collision") collisions.push_back(e);
    if (e["type"] == "summary") summary = e;
    if (e["type"] == "run") run = e;
  }
  ASSERT_EQ(collisions.size(), 2u) << r.out;
  std::map<std::string, nlohmann::json> by_receiver;
  for (const auto& c : collisions) by_receiver[c["board"].get<std::string>()] = c;
  EXPECT_EQ(by_receiver["rx_near"]["heard"], "tx_a");
  EXPECT_EQ(by_receiver["rx_near"]["transmitters"], (nlohmann::json{"tx_a", "tx_b"}));
  EXPECT_EQ(by_receiver["rx_mid"]["heard"], nullptr);
  for (const auto& c : collisions)
    EXPECT_NE(r.out.find(c["text"].get<std::string>()), std::string::npos) << c.dump() << " is a line of the text";
  EXPECT_EQ(summary["collisions"], 2);
  for (const auto& b : run["boards"]) EXPECT_EQ(b["role"], nullptr) << "a scenario's roles are the firmware's to show";
  std::map<std::string, std::string> roles;
  for (const auto& n : summary["nodes"]) roles[n["name"].get<std::string>()] = n["role"].get<std::string>();
  EXPECT_EQ(roles, (std::map<std::string, std::string>{
                       {"tx_a", "transmitter"}, {"tx_b", "transmitter"}, {"rx_near", "receiver"}, {"rx_mid", "receiver"}}));
}

// ---- the order of the nodes ----

// A scenario split at its [[nodes]] tables: what comes before them, then each table with
// the comments that follow it.
struct NodeTables {
  std::string head;
  std::vector<std::string> nodes;
  std::string text(const std::vector<std::size_t>& order) const {
    std::string out = head;
    for (std::size_t i : order) out += nodes[i];
    return out;
  }
};
NodeTables split_nodes(const std::string& text) {
  NodeTables t;
  std::size_t at = text.find("[[nodes]]");
  t.head = text.substr(0, at);
  while (at != std::string::npos) {
    const std::size_t next = text.find("[[nodes]]", at + 1);
    t.nodes.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return t;
}

// What a run shows, with what only the listing order may change put in one order: the
// lines of the run byte for byte (every console line, frame, collision and diagnostic,
// stamped and ordered by time and name), the summary's lines as a sorted list (its nodes
// come in the file's order), and every event, with its lists in the file's order of the
// nodes sorted (sort_listed).
struct OrderFree {
  int code = 0;
  std::string err, lines;
  std::vector<std::string> summary, events;
  bool operator==(const OrderFree&) const = default;
};
// The lists an event gives in the file's order of the nodes (boards, nodes, what each
// hears and the summary's lines on it, findings, checks), at any depth, put in one order.
void sort_listed(nlohmann::json& j) {
  if (!j.is_object()) return;
  for (auto& [key, value] : j.items()) {
    if (!value.is_array()) continue;
    for (auto& element : value) sort_listed(element);
    if (key == "boards" || key == "nodes" || key == "hears" || key == "details" || key == "findings" ||
        key == "expectations" || key == "fail_on")
      std::sort(value.begin(), value.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
  }
}

OrderFree order_free(const Outcome& r, const fs::path& events) {
  OrderFree o{r.code, r.err, {}, {}, {}};
  const auto summary = r.out.find("\nSummary after ");
  o.lines = r.out.substr(0, summary);
  std::istringstream rest(r.out.substr(summary == std::string::npos ? r.out.size() : summary));
  for (std::string line; std::getline(rest, line);)
    if (!line.starts_with("Summary after ")) o.summary.push_back(line);  // it has the wall-clock figures
  std::sort(o.summary.begin(), o.summary.end());
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line);
    sort_listed(e);
    o.events.push_back(e.dump());
  }
  return o;
}

struct NodeOrderCase {
  const char* file;
  const char* air;  // added to the file's top-level keys
  std::vector<std::string> shows;  // the reference run's, so the comparison means something
};
void PrintTo(const NodeOrderCase& c, std::ostream* os) { *os << c.file; }

class NodeOrder : public ScenarioDir, public ::testing::WithParamInterface<NodeOrderCase> {};

// The same nodes listed in another order are the same run: noise, bit errors and the
// winner between equal carriers follow the nodes' names, not their places in the list.
TEST_P(NodeOrder, ChangesNoLineNoFrameNoCollisionNoEvent) {
  const NodeOrderCase& c = GetParam();
  NodeTables tables = split_nodes(read(kShipped / c.file));
  ASSERT_GE(tables.nodes.size(), 3u) << c.file;
  tables.head += c.air;
  const auto run_in = [&](const std::string& label, const std::vector<std::size_t>& order) {
    const auto events = dir_ / (label + ".jsonl");
    const Outcome r =
        linksim({"scenario", write(label + ".toml", tables.text(order)).string(), "--events", events.string()});
    return order_free(r, events);
  };
  const std::size_t n = tables.nodes.size();
  std::vector<std::size_t> listed(n), reversed(n), receivers_first, shuffled(n);
  std::iota(listed.begin(), listed.end(), std::size_t{0});
  std::reverse_copy(listed.begin(), listed.end(), reversed.begin());
  for (bool receivers : {true, false})
    for (std::size_t i = 0; i < n; ++i)
      if ((tables.nodes[i].find("receiver.elf") != std::string::npos) == receivers) receivers_first.push_back(i);
  for (std::size_t i = 0; i < n; ++i) shuffled[i] = (i * 3 + 1) % n;  // 3 and n share no factor here
  ASSERT_EQ(std::set<std::size_t>(shuffled.begin(), shuffled.end()).size(), n);

  const OrderFree reference = run_in("listed", listed);
  for (const std::string& line : c.shows) EXPECT_NE(reference.lines.find(line), std::string::npos) << line << " in\n" << reference.lines;
  for (const auto& [label, order] : {std::pair{"reversed", reversed}, std::pair{"receivers_first", receivers_first},
                                     std::pair{"shuffled", shuffled}}) {
    const OrderFree r = run_in(label, order);
    EXPECT_EQ(r.code, reference.code) << label;
    EXPECT_EQ(r.err, reference.err) << label;
    EXPECT_EQ(r.lines, reference.lines) << label;
    EXPECT_EQ(r.summary, reference.summary) << label;
    EXPECT_TRUE(r.events == reference.events) << label << ": the events differ";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, NodeOrder,
    ::testing::Values(
        // Bit errors on every link, receivers powered on at three offsets.
        NodeOrderCase{"one-to-three.toml", "\n[air]\nber = 1e-3\n", {"rx3 | " + kReceivedPrefix, "rx2 | " + kReceivedPrefix}},
        // Two carriers of equal power at rx_mid, one captured at rx_near, a late power-on.
        NodeOrderCase{"collision.toml", "", {"air     | collision at rx_mid", "tx_a + tx_b, bits corrupted"}},
        // The model's bit error rates, from none to the noise floor.
        NodeOrderCase{"out-of-range.toml", "", {"at600m  | " + kReceivedPrefix, "at1500m | " + lines_of(sim::firmware::kReceiverStartLines).at(4)}}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- verdicts ----

constexpr const char* kLink = R"(
[[nodes]]
name = "tx"
image = "../build/firmware/transmitter.elf"

[[nodes]]
name = "rx"
image = "../build/firmware/receiver.elf"
)";

struct VerdictCase {
  const char* label;
  std::string text;  // appended to a 0.4 s link of tx and rx
  ExitCode code;
  std::vector<const char*> out;
};

class ScenarioVerdict : public ScenarioDir, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ScenarioVerdict, ExitCodeAndItsLines) {
  const auto& c = GetParam();
  const Outcome r = run(write("verdict.toml", std::string("seconds = 0.4\n") + kLink + c.text));
  EXPECT_EQ(r.code, sim::app::exit_status(c.code)) << r.err << r.out;
  for (const char* line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in:\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioVerdict,
    ::testing::Values(
        // Met early, and the scenario still runs its whole length.
        VerdictCase{"all_met",
                    "expect = [\"The received data:I am \", \"get the data\\n\", \"receive data: 017\"]\n",
                    ExitCode::Success,
                    {"  expectations met: 3 of 3\n", "    rx \"The received data:I am \" met at 0.",
                     "    rx \"get the data\\n\" met at 0.", "    rx \"receive data: 017\" met at 0.",
                     "Summary after 0.400000 s"}},
        // In order: a text met early does not count again for one expected after it.
        VerdictCase{"out_of_order",
                    "expect = [\"The number of receive data: 017\", \"The received data:\"]\n",
                    ExitCode::ExpectationNotMet,
                    {"    rx \"The number of receive data: 017\" met at", "    rx \"The received data:\" NOT MET"}},
        // Every bit flipped on the way: the receiver reports bytes that were never sent.
        VerdictCase{"nothing_arrives_whole",
                    "expect = [\"The received data:I am get the data\"]\n[air]\nber = 1.0\n",
                    ExitCode::ExpectationNotMet,
                    {"\"The received data:I am get the data\" NOT MET"}},
        VerdictCase{"fail_text_seen",
                    "fail_on = [\"get the\"]\nexpect = [\"never printed\"]\n",
                    ExitCode::FailTextSeen,
                    {"  fail text rx \"get the\" SEEN at 0.", "    rx \"never printed\" NOT MET"}},
        // A receiver meant to hear at most N frames: more is an expectation not met, a
        // quiet one no attention line (and no failure under --strict).
        VerdictCase{"more_frames_than_meant", "frames_at_most = 0\n", ExitCode::ExpectationNotMet,
                    {"frames crossing: at most 0 expected, 1 crossed: NOT MET\n"}},
        VerdictCase{"frames_within_the_bound", "frames_at_most = 5\n", ExitCode::Success,
                    {"frames crossing: at most 5 expected, 1 crossed\n"}},
        // Bytes no console text may spell plainly: given back with their escapes.
        VerdictCase{"fail_text_not_seen",
                    "fail_on = [\"gEt\", \"tab\\there\", \"back\\\\slash\", \"\\u00e9\"]\n",
                    ExitCode::Success,
                    {"  fail text rx \"gEt\" not seen", "  fail text rx \"tab\\there\" not seen",
                     "  fail text rx \"back\\\\slash\" not seen", "  fail text rx \"\\xC3\\xA9\" not seen"}}),
    [](const auto& info) { return info.param.label; });

struct BadCase {
  const char* label;
  std::string text;
  const char* says;
};

class ScenarioRefused : public ScenarioDir, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ScenarioRefused, OneLineNamingTheFaultAndExitCode2) {
  const auto path = write("bad.toml", GetParam().text);
  const Outcome r = run(path);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "nothing ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioRefused,
    ::testing::Values(BadCase{"misspelt_key", std::string(kLink) + "positon = [1, 2]\n", "bad.toml:9: nodes[1].positon: unknown key"},
                      BadCase{"missing_image", "[[nodes]]\nname = \"a\"\nimage = \"nowhere.elf\"\n", "no such file"},
                      BadCase{"not_an_elf", "[[nodes]]\nname = \"a\"\nimage = \"bad.toml\"\n", "ELF"},
                      BadCase{"no_file", "", "bad.toml:1: nodes: a scenario needs at least one [[nodes]]"}),
    [](const auto& info) { return info.param.label; });

TEST(ScenarioCommand, MissingFileIsOneLine) {
  const Outcome r = linksim({"scenario", "/nonexistent/set-up.toml"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("/nonexistent/set-up.toml: cannot read the scenario file"), std::string::npos) << r.err;
}

// ---- overrides ----

// A transmitter and a receiver both moved to 868.3 MHz talk to each other; a receiver
// left on the images' 915 MHz hears nothing of them. The transmit power override shows
// in the received power.
TEST_F(ScenarioDir, FrequencyOverrideMovesTheWholeLink) {
  const Outcome r = run(write("moved.toml", R"(seconds = 0.35
[[nodes]]
name = "tx"
image = "../build/firmware/transmitter.elf"
frequency_mhz = 868.3
tx_power_dbm = 0
[[nodes]]
name = "rx"
image = "../build/firmware/receiver.elf"
position = [10, 0]
frequency_mhz = 868.3
expect = ["The received data:I am get the data"]
[[nodes]]
name = "rx915"
image = "../build/firmware/receiver.elf"
position = [10, 0]
fail_on = ["The received data:"]
)"));
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  for (const char* line :
       {"air   | tx frame: preamble 64 bits", "transmit power +0.0 dBm (override; the model's default +10.0 dBm)",
        // 0 dBm less 31.2 dB at 1 m (868.3 MHz) and 30 dB more for 10 m.
        "from tx: 10.0 m, -61.2 dBm", "from tx: on another channel (868.300 MHz, 40.0 kbps)"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in:\n" << r.out;
}

}  // namespace
