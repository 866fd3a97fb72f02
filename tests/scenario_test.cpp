// Scenario files: one file with every key read into the value linksim runs, and a table
// of bad files, each refused with the line and the key of its fault.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/air/channel.h"
#include "sim/scenario/scenario.h"
#include "tests/linksim_support.h"

namespace {

namespace fs = std::filesystem;
namespace scenario = sim::scenario;
using sim::kPicosPerMicro;

// A folder with stand-in image files (the parser checks that they exist; loading them as
// ELF images is the board's business) and the scenario written next to them.
class ScenarioFile : public ::testing::Test {
 protected:
  // Each test gets its own folder, named after its suite and its own name, so tests run at the
  // same time do not overwrite each other's scenario.toml.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test has slashes in both names, such as Table/ScenarioRefuses and
    // WithTheLineAndTheKey/syntax. Left in, they would turn one folder name into several nested
    // ones.
    std::string name = fmt_name(info->test_suite_name()) + "_" + fmt_name(info->name());
    dir_ = linksim_support::scratch_dir() / ("scenario_test_" + name);
    // A run that was killed before TearDown leaves its folder behind. It is cleared first so that
    // a stale image cannot satisfy the parser's check that the file exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "images");
    for (const char* image : {"images/transmitter.elf", "images/receiver.elf", "other.elf"})
      std::ofstream(dir_ / image) << "stand-in";
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so the folder of a failing
  // test is gone as well.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the text to the test's scenario.toml and parses it from disk, because image paths are
  // resolved against the folder of that file. A second call in the same test overwrites the first
  // text.
  scenario::Scenario load(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it. A named stream would still be open there, perhaps with
    // text in its buffer.
    std::ofstream(file()) << text;
    return scenario::load(file());
  }
  fs::path file() const { return dir_ / "scenario.toml"; }
  fs::path dir_;

 private:
  static std::string fmt_name(std::string s) {
    // The cast in the next line is needed because isalnum is undefined for a negative char other
    // than EOF.
    for (char& c : s)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
  }
};

TEST_F(ScenarioFile, EveryKeyIsRead) {
  const auto s = load(R"(# a transmitter, a far receiver behind a wall, one on another channel
seconds = 2.5
seed = 42

[air]
ber = 1e-5
path_loss_exponent = 2.7
min_distance_m = 0.5
capture_margin_db = 4.5
floor_db = 12
latency_us = 40

[[nodes]]
name = "tx"
image = "images/transmitter.elf"
position = [0, 0]
tx_power_dbm = 13
expect = ["Finished sentting the data"]

[[nodes]]
name = "rx-far.1"
image = "images/../images/receiver.elf"
position = [250.5, -3, 1.5]
power_on_ms = 3.5
frequency_mhz = 868.3
data_rate_kbps = 38.4
ber = 0.002
expect = ["The received data:I am get the data", "The number of receive data: 017"]
fail_on = ["gEt"]

[[nodes]]
name = "rx_other"
image = "other.elf"
frequency_code = 0x23313B

[[links]]
from = "tx"
to = "rx-far.1"
extra_loss_db = 20

[[links]]
from = "rx_other"
to = "tx"
ber = 0.5
)");
  EXPECT_EQ(s.file, file());
  EXPECT_EQ(s.seconds, 2.5);
  // 2.5 s is 2,500,000 us, and times inside the simulator are counted in picoseconds.
  EXPECT_EQ(s.run_length(), 2'500'000 * kPicosPerMicro);
  EXPECT_EQ(s.seed, 42u);
  EXPECT_EQ(s.ber, 1e-5);
  EXPECT_EQ(s.model.path_loss_exponent, 2.7);
  EXPECT_EQ(s.model.min_distance_m, 0.5);
  EXPECT_EQ(s.model.capture_margin_db, 4.5);
  EXPECT_EQ(s.model.floor_db, 12.0);
  EXPECT_EQ(s.model.latency, 40 * kPicosPerMicro);
  EXPECT_EQ(s.model.sensitivity.size(), sim::air::RadioModel{}.sensitivity.size()) << "untouched keys keep defaults";
  // ASSERT rather than EXPECT, since the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(s.nodes.size(), 3u);

  const auto& tx = s.nodes[0];
  EXPECT_EQ(tx.name, "tx");
  EXPECT_EQ(tx.image, dir_ / "images/transmitter.elf");
  // The file gives two numbers, and the missing third one becomes 0. The extra parentheses keep
  // the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(tx.position, (sim::air::Position{0, 0, 0}));
  EXPECT_EQ(tx.tx_power_dbm, 13.0);
  EXPECT_EQ(tx.power_on, 0u);
  // These keys are absent from the node, and the value must show them as unset, not as zero, so
  // that a default can apply later.
  EXPECT_FALSE(tx.frequency_code || tx.rate_code || tx.ber);
  EXPECT_EQ(tx.expect, std::vector<std::string>{"Finished sentting the data"});
  EXPECT_TRUE(tx.fail_on.empty());
  // A node's line is that of its [[nodes]] header, not of its first key.
  EXPECT_EQ(tx.line, 13);

  const auto& far = s.nodes[1];
  EXPECT_EQ(far.name, "rx-far.1");
  // Paths compare by their text, not by the file they reach, so this holds only if the loader has
  // folded away the "images/.." part.
  EXPECT_EQ(far.image, dir_ / "images/receiver.elf") << "relative to the file, normalised";
  EXPECT_EQ(far.position, (sim::air::Position{250.5, -3, 1.5}));
  // 3.5 ms is 3,500 us, so the fraction of a millisecond has to survive the conversion.
  EXPECT_EQ(far.power_on, 3'500 * kPicosPerMicro);
  EXPECT_FALSE(far.tx_power_dbm);
  // 868.3 MHz = 26 MHz x 2188650 / 2^16 to the nearest code; 38.4 kbps = 384 x 100 bps.
  EXPECT_EQ(far.frequency_code, 2188650u);
  // One code step is 26 MHz / 2^16, about 397 Hz, so the nearest code is at most about 198 Hz off
  // and 200 Hz is just enough. Here the exact quotient is about 2188650.34, which leaves an error
  // near 134 Hz.
  EXPECT_NEAR((sim::air::Channel{*far.frequency_code, 384}.frequency_hz()), 868.3e6, 200.0);
  EXPECT_EQ(far.rate_code, 384u);
  EXPECT_EQ(far.ber, 0.002);
  EXPECT_EQ(far.expect.size(), 2u);
  // The odd capitals check that the text is kept exactly as written.
  EXPECT_EQ(far.fail_on, std::vector<std::string>{"gEt"});

  EXPECT_EQ(s.nodes[2].frequency_code, 0x23313Bu);
  EXPECT_EQ(s.nodes[2].position, sim::air::Position{}) << "no position: the origin";

  ASSERT_EQ(s.links.size(), 2u);
  EXPECT_EQ(s.links[0].from, "tx");
  EXPECT_EQ(s.links[0].to, "rx-far.1");
  EXPECT_EQ(s.links[0].extra_loss_db, 20.0);
  EXPECT_FALSE(s.links[0].ber);
  EXPECT_EQ(s.links[1].ber, 0.5);
  EXPECT_EQ(s.links[1].line, 41);

  // The value makes an air: the far receiver hears the transmitter through its wall.
  sim::air::Air air(s.air_settings());
  // Nodes are added in file order, so the indices 0 and 1 used below are the same as in s.nodes.
  for (const auto& n : s.nodes) air.add_node(n.name, n.air_settings());
  air.set_link(0, 1, s.links[0].air_settings());
  const sim::air::Channel ch{*far.frequency_code, *far.rate_code};
  const auto budget = air.link(0, 1, ch);
  // Transmit power 13 dBm, less the path loss, less the link's 20 dB wall. The distance comes from
  // the budget itself, so this checks the sum and not the geometry.
  EXPECT_NEAR(budget.power_dbm,
              13 - sim::air::Air::path_loss_db(s.model, budget.distance_m, ch.frequency_hz()) - 20, 1e-9);
  // Three places could set the rate: this link leaves it unset, the receiving node says 0.002 and
  // the air says 1e-5.
  EXPECT_EQ(budget.ber, 0.002) << "the node's fixed rate before the air's";
  EXPECT_EQ(air.lookahead(), 40 * kPicosPerMicro);
}

// The scenario holds a single node and no other keys, so it also serves to check the defaults.
TEST_F(ScenarioFile, AbsoluteImagePathsStayAsGiven) {
  const auto s = load("[[nodes]]\nname = \"a\"\nimage = \"" + (dir_ / "other.elf").string() + "\"\n");
  EXPECT_EQ(s.nodes[0].image, dir_ / "other.elf");
  EXPECT_EQ(s.seconds, 5.0) << "default run length";
  EXPECT_EQ(s.seed, 1u);
  EXPECT_FALSE(s.ber);
}

// One refused scenario. The letters and digits of what also become the test's name, so they must
// differ from row to row.
struct BadFile {
  const char* what;
  std::string text;
  std::string where;  // "line: key" after the file name
  std::string says;   // part of the message after it
};

const std::string kTx = "[[nodes]]\nname = \"tx\"\nimage = \"images/transmitter.elf\"\n";  // lines 1-3
const std::string kRx = "[[nodes]]\nname = \"rx\"\nimage = \"images/receiver.elf\"\n";     // the next three

class ScenarioRefuses : public ScenarioFile, public ::testing::WithParamInterface<BadFile> {};

// Anything thrown that is not a ScenarioError passes the catch below and is reported by GoogleTest
// as a failure.
TEST_P(ScenarioRefuses, WithTheLineAndTheKey) {
  const BadFile& c = GetParam();
  try {
    load(c.text);
    FAIL() << c.what << ": accepted";
  } catch (const scenario::ScenarioError& e) {
    const std::string msg = e.what();
    const std::string prefix = file().string() + ":" + c.where;
    // The place must open the message, while the wording in says may stand anywhere in it.
    // Comparing a cut-out string prints both sides on a mismatch, and a message shorter than the
    // prefix simply compares unequal.
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << c.what << ": " << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << c.what << ": " << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << "one line: " << msg;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioRefuses,
    ::testing::Values(
        BadFile{"syntax", "seconds = 3\nseed =\n" + kTx, "2: ", "expected value"},
        BadFile{"duplicate key", kTx + "name = \"again\"\n", "4: ", "redefine"},
        BadFile{"unknown top-level key", "secnds = 3\n" + kTx, "1: secnds: ", "unknown key"},
        BadFile{"unknown node key", kTx + "colour = \"red\"\n", "4: nodes[0].colour: ", "unknown key"},
        BadFile{"negative frame bound", kTx + "frames_at_most = -1\n", "4: nodes[0].frames_at_most: ", "-1 is negative"},
        BadFile{"unknown air key", "[air]\nlatency = 3\n" + kTx, "2: air.latency: ", "unknown key"},
        BadFile{"no nodes", "seconds = 1\n", "1: nodes: ", "at least one"},
        BadFile{"nodes not tables", "nodes = 3\n", "1: nodes: ", "expected tables"},
        BadFile{"air not a table", "air = 3\n" + kTx, "1: air: ", "expected a table"},
        BadFile{"seconds infinite", "seconds = inf\n" + kTx, "1: seconds: ", "not a finite number"},
        BadFile{"seconds zero", "seconds = 0\n" + kTx, "1: seconds: ", "outside"},
        BadFile{"seconds a string", "seconds = \"5\"\n" + kTx, "1: seconds: ", "expected a number"},
        BadFile{"seed negative", "seed = -1\n" + kTx, "1: seed: ", "negative"},
        BadFile{"seed fractional", "seed = 1.5\n" + kTx, "1: seed: ", "expected an integer"},
        BadFile{"air ber", "[air]\nber = 2\n" + kTx, "2: air.ber: ", "outside 0..1"},
        BadFile{"no lookahead", "[air]\nlatency_us = 0\n" + kTx, "2: air.latency_us: ", "outside"},
        // Below 10 us a board's last instruction could run past what the lookahead covers.
        BadFile{"lookahead too short to step in", "[air]\nlatency_us = 1\n" + kTx, "2: air.latency_us: ", "outside"},
        BadFile{"name missing", "[[nodes]]\nimage = \"other.elf\"\n", "1: nodes[0].name: ", "missing"},
        BadFile{"image missing", "[[nodes]]\nname = \"a\"\n", "1: nodes[0].image: ", "missing"},
        BadFile{"image not there", kTx + kRx + "[[nodes]]\nname = \"c\"\nimage = \"nope.elf\"\n",
                "9: nodes[2].image: ", "no such file"},
        BadFile{"name with a colon", "[[nodes]]\nname = \"rx:1\"\nimage = \"other.elf\"\n", "2: nodes[0].name: ",
                "letters, digits"},
        BadFile{"duplicate name", kTx + kRx + "[[nodes]]\nname = \"tx\"\nimage = \"other.elf\"\n",
                "8: nodes[2].name: ", "already the name of nodes[0]"},
        BadFile{"position of one number", kTx + "position = [1]\n", "4: nodes[0].position: ",
                "expected an array of 2 or 3 numbers"},
        BadFile{"position of four", kTx + "position = [1, 2, 3, 4]\n", "4: nodes[0].position: ",
                "expected an array of 2 or 3 numbers"},
        BadFile{"position of text", kTx + kRx + "position = [1, \"north\"]\n", "7: nodes[1].position: ",
                "expected an array of 2 or 3 numbers"},
        BadFile{"position NaN", kTx + "position = [nan, 0]\n", "4: nodes[0].position: ", "not a finite number"},
        BadFile{"negative power-on", kTx + "power_on_ms = -1\n", "4: nodes[0].power_on_ms: ", "negative"},
        BadFile{"power-on after the end", "seconds = 1\n" + kTx + "power_on_ms = 1000\n", "5: nodes[0].power_on_ms: ",
                "not before the run's end"},
        BadFile{"power", kTx + "tx_power_dbm = 100\n", "4: nodes[0].tx_power_dbm: ", "outside -40..20"},
        BadFile{"frequency out of band", kTx + "frequency_mhz = 700\n", "4: nodes[0].frequency_mhz: ", "bands"},
        BadFile{"frequency twice", kTx + "frequency_mhz = 868\nfrequency_code = 0x2165C1\n",
                "5: nodes[0].frequency_code: ", "not both"},
        BadFile{"frequency code too wide", kTx + "frequency_code = 0x1000000\n", "4: nodes[0].frequency_code: ",
                "24-bit"},
        BadFile{"rate too low", kTx + "data_rate_kbps = 0.5\n", "4: nodes[0].data_rate_kbps: ", "outside 1..300"},
        BadFile{"rate between codes", kTx + "data_rate_kbps = 38.45\n", "4: nodes[0].data_rate_kbps: ", "0.1 kbps"},
        BadFile{"node ber", kTx + "ber = 1.5\n", "4: nodes[0].ber: ", "outside 0..1"},
        BadFile{"expect a string", kTx + "expect = \"ok\"\n", "4: nodes[0].expect: ", "array of strings"},
        BadFile{"expect a number", kTx + "expect = [\"ok\", 3]\n", "4: nodes[0].expect[1]: ", "expected a string"},
        BadFile{"fail_on empty text", kTx + "fail_on = [\"\"]\n", "4: nodes[0].fail_on[0]: ", "must not be empty"},
        BadFile{"link to nobody", kTx + "[[links]]\nfrom = \"tx\"\nto = \"rx\"\nber = 0.1\n", "6: links[0].to: ",
                "no node named \"rx\""},
        BadFile{"link to itself", kTx + "[[links]]\nfrom = \"tx\"\nto = \"tx\"\nber = 0.1\n", "6: links[0].to: ",
                "itself"},
        BadFile{"link that sets nothing", kTx + kRx + "[[links]]\nfrom = \"tx\"\nto = \"rx\"\n", "7: links[0]: ",
                "sets ber or extra_loss_db"},
        BadFile{"link set twice",
                kTx + kRx + "[[links]]\nfrom = \"tx\"\nto = \"rx\"\nber = 0.1\n" +
                    "[[links]]\nfrom = \"tx\"\nto = \"rx\"\nextra_loss_db = 3\n",
                "11: links[1]: ", "already set by links[0]"},
        BadFile{"negative extra loss", kTx + kRx + "[[links]]\nfrom = \"tx\"\nto = \"rx\"\nextra_loss_db = -3\n",
                "10: links[0].extra_loss_db: ", "outside 0..300"}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a test name, so "unknown
      // top-level key" becomes unknowntoplevelkey.
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// Uses no fixture, because the path must not exist and nothing has to be written.
TEST(ScenarioLoad, AFileThatCannotBeReadIsOneLine) {
  try {
    scenario::load("/nonexistent/scenario.toml");
    FAIL() << "accepted";
  } catch (const scenario::ScenarioError& e) {
    // The whole text is compared here. With nothing parsed there is no line or key to give, so the
    // message follows the path directly.
    EXPECT_STREQ(e.what(), "/nonexistent/scenario.toml: cannot read the scenario file");
  }
}

}  // namespace
