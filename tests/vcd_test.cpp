// The streaming VCD writer, read back with a small parser that follows the format's
// grammar (header sections closed by $end, scopes, one identifier per wire, #time and
// value changes), so a file that a viewer would misread fails here; and a capture of the
// two-node link decoded by sigrok-cli, which is what PulseView reads VCD files with.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "sim/board/world.h"
#include "sim/core/image.h"
#include "sim/core/net.h"
#include "sim/core/vcd.h"
#include "tests/linksim_support.h"

namespace {

using sim::Time;

struct Change {
  Time at;  // in the dump's unit
  bool level;
  bool operator==(const Change&) const = default;
};

struct Dump {
  std::string timescale;
  std::vector<std::string> names;                 // "<scope>.<wire>" in declaration order
  std::map<std::string, std::string> id_to_name;  // identifier code to full name
  std::map<std::string, bool> initial;            // by full name
  std::map<std::string, std::vector<Change>> changes;
  std::vector<Time> stamps;                       // every #time, in file order
};

// Parses a whole dump; any deviation from the grammar fails the test.
Dump parse(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> tok;
  for (std::string t; in >> t;) tok.push_back(t);
  Dump d;
  std::size_t i = 0;
  auto next = [&]() -> const std::string& {
    if (i >= tok.size()) throw std::runtime_error("unexpected end of file");
    return tok[i++];
  };
  auto until_end = [&] {
    std::string body;
    for (std::string t = next(); t != "$end"; t = next()) body += (body.empty() ? "" : " ") + t;
    return body;
  };
  std::vector<std::string> scope;
  std::set<std::string> seen;  // header sections a viewer expects
  for (bool header = true; header;) {
    const std::string t = next();
    seen.insert(t);
    if (t == "$date" || t == "$version" || t == "$comment") {
      EXPECT_FALSE(until_end().empty()) << t << " is empty";
    } else if (t == "$timescale") {
      d.timescale = until_end();
    } else if (t == "$scope") {
      EXPECT_EQ(next(), "module");
      scope.push_back(next());
      EXPECT_EQ(next(), "$end");
    } else if (t == "$upscope") {
      EXPECT_EQ(next(), "$end");
      scope.pop_back();
    } else if (t == "$var") {
      EXPECT_EQ(next(), "wire");
      EXPECT_EQ(next(), "1");
      const std::string id = next();
      std::string name;
      for (const auto& s : scope) name += s + ".";
      name += next();
      EXPECT_EQ(next(), "$end");
      EXPECT_TRUE(d.id_to_name.emplace(id, name).second) << "identifier used twice: " << id;
      d.names.push_back(name);
    } else if (t == "$enddefinitions") {
      EXPECT_EQ(next(), "$end");
      EXPECT_TRUE(scope.empty());
      header = false;
    } else {
      throw std::runtime_error("unexpected header token " + t);
    }
  }
  for (const char* section : {"$date", "$version", "$timescale", "$scope", "$var", "$upscope"})
    EXPECT_TRUE(seen.contains(section)) << "no " << section;
  // The initial values: #0, then $dumpvars with every wire once.
  EXPECT_EQ(next(), "#0");
  d.stamps.push_back(0);
  EXPECT_EQ(next(), "$dumpvars");
  for (std::string t = next(); t != "$end"; t = next()) {
    const auto it = d.id_to_name.find(t.substr(1));
    if ((t[0] != '0' && t[0] != '1') || it == d.id_to_name.end()) throw std::runtime_error("bad initial value " + t);
    EXPECT_TRUE(d.initial.emplace(it->second, t[0] == '1').second) << "two initial values for " << it->second;
  }
  EXPECT_EQ(d.initial.size(), d.names.size()) << "a wire without an initial value";
  Time now = 0;
  std::set<std::string> at_this_time;
  while (i < tok.size()) {
    const std::string t = next();
    if (t[0] == '#') {
      const Time at = std::stoull(t.substr(1));
      EXPECT_GT(at, d.stamps.back()) << "time went backwards or repeated";
      d.stamps.push_back(at);
      now = at;
      at_this_time.clear();
    } else if (t[0] == '0' || t[0] == '1') {
      const auto it = d.id_to_name.find(t.substr(1));
      if (it == d.id_to_name.end()) throw std::runtime_error("undeclared identifier in " + t);
      EXPECT_TRUE(at_this_time.insert(it->second).second) << it->second << " written twice at " << now;
      d.changes[it->second].push_back({now, t[0] == '1'});
    } else {
      throw std::runtime_error("unexpected token " + t);
    }
  }
  return d;
}

// Two boards' nets, written through quanta the way the World runs them.
class VcdStream : public ::testing::Test {
 protected:
  VcdStream() {
    vcd_.add_scope("tx", tx_);
    vcd_.add_scope("rx0", rx_);
  }
  sim::NetList tx_, rx_;
  sim::Net& tx_sclk_ = tx_.add("SCLK", false);
  sim::Net& tx_cs_ = tx_.add("CS", true);
  sim::Net& rx_sclk_ = rx_.add("SCLK", false);
  std::ostringstream out_;
  sim::VcdWriter vcd_{out_};  // after the nets: destroyed before them
};

TEST_F(VcdStream, WritesEachQuantumInTimeOrderAcrossBoards) {
  // First quantum, to 10 ns. The transmitter runs first, and a little past the end.
  tx_sclk_.drive(true, 1'000);
  tx_sclk_.drive(false, 2'500);  // rounds up to 3 ns
  tx_cs_.drive(false, 1'000);
  tx_sclk_.drive(true, 10'200);  // after the quantum's end
  rx_sclk_.drive(true, 0);       // at time 0: the initial value
  rx_sclk_.drive(false, 7'000);
  rx_sclk_.drive(true, 7'400);   // a pulse within one unit: nothing to show
  rx_sclk_.drive(false, 9'000);
  vcd_.flush(10'000);
  // Written as the run goes: up to 9 ns now, 10 ns held until no board can add to it.
  EXPECT_NE(out_.str().find("#9\n"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("#10\n"), std::string::npos) << out_.str();
  EXPECT_EQ(vcd_.buffered(), 1u);

  // Second quantum: the receiver still drives at 10 ns, where the transmitter already did.
  rx_sclk_.drive(true, 10'000);
  tx_sclk_.drive(false, 15'000);
  vcd_.flush(20'000);
  tx_cs_.drive(true, 30'000);  // past the end of the run
  vcd_.finish(25'400);

  const Dump d = parse(out_.str());
  EXPECT_EQ(d.timescale, "1ns");
  // sigrok and PulseView show the wire's name alone: it carries the board.
  EXPECT_EQ(d.names, (std::vector<std::string>{"tx.tx_SCLK", "tx.tx_CS", "rx0.rx0_SCLK"}));
  EXPECT_EQ(d.initial, (std::map<std::string, bool>{{"tx.tx_SCLK", false}, {"tx.tx_CS", true}, {"rx0.rx0_SCLK", true}}));
  EXPECT_EQ(d.changes.at("tx.tx_SCLK"), (std::vector<Change>{{1, true}, {3, false}, {10, true}, {15, false}}));
  EXPECT_EQ(d.changes.at("tx.tx_CS"), (std::vector<Change>{{1, false}}));
  EXPECT_EQ(d.changes.at("rx0.rx0_SCLK"), (std::vector<Change>{{9, false}, {10, true}}));
  // #0 for the initial values, one stamp per instant with a change, then the end.
  EXPECT_EQ(d.stamps, (std::vector<Time>{0, 1, 3, 9, 10, 15, 25}));
  EXPECT_EQ(vcd_.changes_written(), 7u);
  EXPECT_EQ(vcd_.buffered(), 0u);

  // Finished: later drives are not kept, and a second finish is a mistake.
  tx_sclk_.drive(true, 40'000);
  EXPECT_EQ(vcd_.buffered(), 0u);
  EXPECT_THROW(vcd_.finish(50'000), std::logic_error);
}

TEST_F(VcdStream, ScopesAreFixedOnceTheHeaderIsOut) {
  sim::NetList late;
  late.add("SCLK", false);
  EXPECT_THROW(vcd_.add_scope("tx", late), std::invalid_argument);  // a second "tx"
  vcd_.flush(5'000);
  EXPECT_THROW(vcd_.add_scope("rx1", late), std::logic_error);
}

struct TimescaleCase {
  const char* text;
  Time edge_stamp;    // of an edge at 1.45 ns
  bool pulse_shown;   // a 0.4 ns pulse
};

void PrintTo(const TimescaleCase& c, std::ostream* os) { *os << c.text; }

class VcdTimescales : public ::testing::TestWithParam<TimescaleCase> {};

TEST_P(VcdTimescales, RoundToTheUnitAndCollapsePulsesShorterThanIt) {
  const auto& c = GetParam();
  sim::NetList nets;
  sim::Net& a = nets.add("A", false);
  sim::Net& b = nets.add("B", false);
  std::ostringstream out;
  sim::VcdWriter vcd(out, sim::VcdTimescale::parse(c.text));
  vcd.add_scope("tx", nets);
  a.drive(true, 1'450);
  b.drive(true, 3'000);
  b.drive(false, 3'400);
  vcd.finish(10'000);
  const Dump d = parse(out.str());
  EXPECT_EQ(d.timescale, c.text);
  EXPECT_EQ(d.changes.at("tx.tx_A"), (std::vector<Change>{{c.edge_stamp, true}}));
  EXPECT_EQ(d.changes.contains("tx.tx_B"), c.pulse_shown);
  EXPECT_EQ(d.stamps.back(), 10'000 / vcd.timescale().picos());
}

INSTANTIATE_TEST_SUITE_P(Units, VcdTimescales,
                         ::testing::Values(TimescaleCase{"1ns", 1, false}, TimescaleCase{"100ps", 15, true},
                                           TimescaleCase{"10ps", 145, true}, TimescaleCase{"1ps", 1'450, true}),
                         [](const auto& info) { return std::string(info.param.text); });

TEST(VcdTimescale, RefusesAnythingButTheListedUnitsInOneLine) {
  EXPECT_EQ(sim::VcdTimescale().text(), "1ns");
  for (const char* bad : {"", "2ns", "1 ns", "1000ps", "1us", "ns", "1NS", "-1ps"}) {
    try {
      sim::VcdTimescale::parse(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("1ns, 100ps, 10ps or 1ps"), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

TEST(VcdNames, ManyNetsGetDistinctIdentifiersAndWholeNames) {
  sim::NetList nets;
  for (int n = 0; n < 300; ++n) nets.add("n" + std::to_string(n), n % 2 == 0);
  nets.add("has space", false);
  std::ostringstream out;
  sim::VcdWriter vcd(out);
  vcd.add_scope("board one", nets);
  for (int n = 0; n < 300; ++n) nets.all()[static_cast<std::size_t>(n)].drive(n % 2 != 0, 1'000 * (n + 1));
  vcd.finish(400'000);
  const Dump d = parse(out.str());
  ASSERT_EQ(d.names.size(), 301u);  // the parser already failed on any identifier used twice
  EXPECT_EQ(d.names[299], "board_one.board_one_n299");
  EXPECT_EQ(d.names[300], "board_one.board_one_has_space");
  for (int n : {0, 93, 94, 95, 299}) {
    const std::string name = "board_one.board_one_n" + std::to_string(n);
    EXPECT_EQ(d.changes.at(name), (std::vector<Change>{{static_cast<Time>(n + 1), n % 2 != 0}})) << name;
  }

  // Board "tx" with a net "a_b" and board "tx_a" with a net "b" would share a name.
  sim::NetList first, second;
  first.add("a_b", false);
  second.add("b", false);
  std::ostringstream unused;
  sim::VcdWriter clash(unused);
  clash.add_scope("tx", first);
  EXPECT_THROW(clash.add_scope("tx_a", second), std::invalid_argument);
}

TEST(VcdFile, BadPathsFailAtOnceAndWriteErrorsAtTheEnd) {
  sim::NetList nets;
  sim::Net& net = nets.add("SCLK", false);
  try {
    sim::VcdWriter vcd("/nonexistent-dir/x.vcd");
    ADD_FAILURE() << "no error for an unwritable path";
  } catch (const sim::VcdError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("/nonexistent-dir/x.vcd"), std::string::npos) << what;
    EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
  {
    // A full disk: the run goes on, finish() says what happened.
    sim::VcdWriter vcd("/dev/full");
    vcd.add_scope("tx", nets);
    for (Time t = 1; t <= 2'000; ++t) {
      net.drive(t % 2 == 1, t * 1'000);
      vcd.flush(t * 1'000 + 500);
    }
    try {
      vcd.finish(3'000'000);
      ADD_FAILURE() << "no error writing to /dev/full";
    } catch (const sim::VcdError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("/dev/full"), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  // The writer is gone; its listener on the net must not touch it.
  net.drive(true, 5'000'000);
  net.drive(false, 6'000'000);

  const auto path = linksim_support::scratch_dir() / "vcd_test_file.vcd";
  {
    sim::VcdWriter vcd(path.string(), sim::VcdTimescale::parse("100ps"));
    vcd.add_scope("tx", nets);
    net.drive(true, 7'000'000);
    vcd.finish(8'000'000);
  }
  std::ifstream in(path);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  const Dump d = parse(file);
  EXPECT_EQ(d.timescale, "100ps");
  EXPECT_EQ(d.changes.at("tx.tx_SCLK"), (std::vector<Change>{{70'000, true}}));
  EXPECT_EQ(d.stamps.back(), 80'000u);
}

// ---- the two-node link ---------------------------------------------------------------

const sim::Image& image(const char* name) {
  static std::map<std::string, sim::Image> images;
  auto it = images.find(name);
  if (it == images.end()) it = images.emplace(name, sim::Image::load(std::string(FIRMWARE_DIR "/") + name)).first;
  return it->second;
}

// Counts what goes through without keeping it, as a file would.
class CountingBuf : public std::streambuf {
 public:
  std::uint64_t bytes = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) ++bytes;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::uint64_t>(n);
    return n;
  }
};

// Seconds of the link with the VCD on: what the bench holds stays the size of one step.
TEST(VcdLink, HistoriesStayBoundedOverALongRun) {
  sim::World world(1, 0.0);
  sim::Board& tx = world.add_board("tx", image("transmitter.elf"));
  sim::Board& rx = world.add_board("rx", image("receiver.elf"));
  CountingBuf sink;
  std::ostream out(&sink);
  sim::VcdWriter vcd(out);
  vcd.add_scope("tx", tx.nets());
  vcd.add_scope("rx", rx.nets());
  const auto run = [&](double seconds) {
    world.run_until(sim::from_seconds(seconds), [&](Time t) { vcd.flush(t); });
  };
  run(1.0);
  const std::uint64_t bytes_at_1s = sink.bytes;
  const std::size_t peak_at_1s = vcd.peak_buffered();
  run(4.0);
  vcd.finish(world.now());

  EXPECT_EQ(tx.nets().edges_kept(), 0u);
  EXPECT_EQ(rx.nets().edges_kept(), 0u);
  // The dump went out as the run went, not at its end.
  EXPECT_GT(bytes_at_1s, sink.bytes / 8);
  // One step of the world (5 ms) holds a few thousand changes at most: the bit-banged SPI
  // clock's half period is about 2 us and the data clock's 12.5 us. Four seconds hold
  // hundreds of thousands.
  EXPECT_EQ(vcd.peak_buffered(), peak_at_1s) << "the busiest step is in the first second (the SPI bursts)";
  EXPECT_LT(vcd.peak_buffered(), 10'000u);
  EXPECT_GT(vcd.changes_written(), 300'000u);
}

struct RunResult {
  int status;
  std::string output;
};

RunResult run_command(const std::string& command) {
  RunResult r{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) r.output.append(chunk, n);
  r.status = pclose(pipe);
  return r;
}

// sigrok-cli's annotation lines, "uart-1: 43" or "spi-2: B1 B1 B1", by decoder instance.
std::map<std::string, std::vector<std::vector<std::uint8_t>>> annotations(const std::string& output) {
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "not an annotation: " << line;
      continue;
    }
    std::istringstream hex(line.substr(colon + 2));
    std::vector<std::uint8_t> bytes;
    for (unsigned v; hex >> std::hex >> v;) bytes.push_back(static_cast<std::uint8_t>(v));
    out[line.substr(0, colon)].push_back(std::move(bytes));
  }
  return out;
}

// A third of a second of the link: both boards' console lines and their SPI traffic with
// the transceiver. sigrok-cli's UART and SPI decoders must read back from the VCD exactly
// the bytes the models saw.
TEST(VcdLink, SigrokDecodesBothBoardsConsoleAndSpi) {
  const auto path = (linksim_support::scratch_dir() / "vcd_test_link.vcd").string();
  sim::World world(1, 0.0);
  std::vector<sim::Board*> boards{&world.add_board("tx", image("transmitter.elf")),
                                  &world.add_board("rx", image("receiver.elf"))};
  {
    sim::VcdWriter vcd(path);
    for (auto* b : boards) vcd.add_scope(b->name(), b->nets());
    world.run_until(sim::from_seconds(0.3), [&](Time t) { vcd.flush(t); });
    vcd.finish(world.now());
  }
  // The input options the README gives: 1 ns samples down to 100 ns (10 MHz), still
  // several samples for the shortest pulse (CS high between transactions, about 0.7 us).
  const std::string sigrok = "sigrok-cli -i " + path + " -I vcd:downsample=100";
  std::string uart = sigrok, spi = sigrok;
  for (auto* b : boards) {
    const std::string n = b->name();
    uart += " -P uart:baudrate=9600:data_bits=8:parity=none:stop_bits=2.0:rx=" + n + "_UART_TX";
    spi += " -P spi:cpol=0:cpha=0:clk=" + n + "_SCLK:mosi=" + n + "_MOSI:miso=" + n + "_MISO:cs=" + n + "_CS";
  }
  const auto console = run_command(uart + " -A uart=rx-data");
  const auto mosi = run_command(spi + " -A spi=mosi-transfer");
  const auto miso = run_command(spi + " -A spi=miso-transfer");
  std::filesystem::remove(path);
  for (const auto* r : {&console, &mosi, &miso})
    ASSERT_EQ(r->status, 0) << "sigrok-cli (installed by tools/setup.sh) failed:\n" << r->output;

  const auto bytes = annotations(console.output), ins = annotations(mosi.output), outs = annotations(miso.output);
  for (std::size_t i = 0; i < boards.size(); ++i) {
    sim::Board& b = *boards[i];
    SCOPED_TRACE(b.name());
    const std::string decoder = std::to_string(i + 1);
    // Console bytes whose whole frame is on the line by the end of the capture.
    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& c : b.uart().console())
      if (c.at + b.uart().frame_time(c.line) <= world.now()) sent.push_back({c.byte});
    ASSERT_GT(sent.size(), 100u) << "the start-up lines";
    EXPECT_EQ(bytes.contains("uart-" + decoder) ? bytes.at("uart-" + decoder) : decltype(sent){}, sent);

    std::vector<std::vector<std::uint8_t>> in, out;
    for (const auto& t : b.transceiver().transactions()) {
      in.push_back(t.in);
      out.push_back(t.out);
    }
    ASSERT_GE(in.size(), 8u) << "the configuration, PHY_OFF, PHY_ON and a role's command";
    EXPECT_EQ(ins.contains("spi-" + decoder) ? ins.at("spi-" + decoder) : decltype(in){}, in);
    EXPECT_EQ(outs.contains("spi-" + decoder) ? outs.at("spi-" + decoder) : decltype(out){}, out);
  }
}

}  // namespace
