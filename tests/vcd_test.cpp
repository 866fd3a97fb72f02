// The VCD writer, read back with a small parser that follows the format's grammar (header
// sections closed by $end, scopes, one identifier per wire, #time and value changes), so a
// file that a viewer would misread fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/core/net.h"
#include "sim/core/vcd.h"

namespace {

using sim::Time;

struct Dump {
  std::string timescale;
  std::vector<std::string> names;                 // "<scope>.<wire>" in declaration order
  std::map<std::string, std::string> id_to_name;  // identifier code to full name
  std::map<std::string, bool> initial;            // by full name
  std::map<std::string, std::vector<sim::Net::Edge>> changes;
  std::vector<Time> stamps;                       // every #time, in file order
};

// Parses what write_vcd produces; any deviation from the grammar fails the test.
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
  for (bool header = true; header;) {
    const std::string t = next();
    if (t == "$date" || t == "$version" || t == "$comment") {
      until_end();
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
  Time now = 0;
  bool in_dumpvars = false;
  while (i < tok.size()) {
    const std::string t = next();
    if (t == "$dumpvars") {
      in_dumpvars = true;
    } else if (t == "$end") {
      in_dumpvars = false;
    } else if (t[0] == '#') {
      const Time at = std::stoull(t.substr(1));
      if (!d.stamps.empty()) {
        EXPECT_GT(at, d.stamps.back()) << "time went backwards or repeated";
      }
      d.stamps.push_back(at);
      now = at;
    } else if (t[0] == '0' || t[0] == '1') {
      const auto it = d.id_to_name.find(t.substr(1));
      if (it == d.id_to_name.end()) throw std::runtime_error("undeclared identifier in " + t);
      if (in_dumpvars)
        d.initial[it->second] = t[0] == '1';
      else
        d.changes[it->second].push_back({now, t[0] == '1'});
    } else {
      throw std::runtime_error("unexpected token " + t);
    }
  }
  return d;
}

std::string dump(std::span<const sim::VcdScope> scopes, Time end) {
  std::ostringstream out;
  sim::write_vcd(out, scopes, end);
  return out.str();
}

class VcdDump : public ::testing::Test {
 protected:
  VcdDump() {
    auto& sclk = tx_.add("SCLK", false);
    auto& cs = tx_.add("CS", true);
    auto& rx_sclk = rx_.add("SCLK", false);
    sclk.drive(true, 1'000);
    sclk.drive(false, 2'500);
    cs.drive(false, 1'000);  // same instant as an SCLK edge
    rx_sclk.drive(true, 0);  // at time 0: part of the initial value
    rx_sclk.drive(false, 7'000);
    rx_sclk.drive(true, 7'000);  // zero-width glitch: nothing to show
    rx_sclk.drive(false, 9'000);
    sclk.drive(true, 20'000);  // after the end of the dump
  }
  sim::NetList tx_, rx_;
  std::vector<sim::VcdScope> scopes_{{"tx", &tx_}, {"rx0", &rx_}};
};

TEST_F(VcdDump, DeclaresEveryNetAndWritesItsChangesAtTheirTimes) {
  const Dump d = parse(dump(scopes_, 10'000));
  EXPECT_EQ(d.timescale, "1ps");
  EXPECT_EQ(d.names, (std::vector<std::string>{"tx.SCLK", "tx.CS", "rx0.SCLK"}));
  EXPECT_EQ(d.initial, (std::map<std::string, bool>{{"tx.SCLK", false}, {"tx.CS", true}, {"rx0.SCLK", true}}));
  using E = sim::Net::Edge;
  auto same = [](const std::vector<E>& a, const std::vector<E>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const E& x, const E& y) { return x.at == y.at && x.level == y.level; });
  };
  EXPECT_TRUE(same(d.changes.at("tx.SCLK"), {{1'000, true}, {2'500, false}}));
  EXPECT_TRUE(same(d.changes.at("tx.CS"), {{1'000, false}}));
  EXPECT_TRUE(same(d.changes.at("rx0.SCLK"), {{9'000, false}}));
  // #0 for the initial values, one stamp per instant with a change, then the end.
  EXPECT_EQ(d.stamps, (std::vector<Time>{0, 1'000, 2'500, 9'000, 10'000}));
}

TEST_F(VcdDump, FileMatchesTheStreamAndBadTargetsGiveOneLine) {
  const auto path = std::filesystem::temp_directory_path() / "vcd_test_dump.vcd";
  sim::write_vcd(path.string(), scopes_, 10'000);
  std::ifstream in(path);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  // Everything after the date (which is the time of writing) is the same.
  auto body = [](const std::string& s) { return s.substr(s.find("$version")); };
  EXPECT_EQ(body(file), body(dump(scopes_, 10'000)));

  try {
    sim::write_vcd("/nonexistent-dir/x.vcd", scopes_, 10'000);
    FAIL() << "no error for an unwritable path";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("/nonexistent-dir/x.vcd"), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
  const std::vector<sim::VcdScope> twice{{"tx", &tx_}, {"tx", &rx_}};
  EXPECT_THROW(dump(twice, 10'000), std::invalid_argument);
  const std::vector<sim::VcdScope> no_nets{{"tx", nullptr}};
  EXPECT_THROW(dump(no_nets, 10'000), std::invalid_argument);
}

TEST(Vcd, ManyNetsGetDistinctIdentifiersAndNamesStayWhole) {
  sim::NetList nets;
  for (int n = 0; n < 300; ++n) nets.add("n" + std::to_string(n), n % 2 == 0).drive(n % 2 != 0, 100 + n);
  nets.add("has space", false);
  const std::vector<sim::VcdScope> scopes{{"board one", &nets}};
  const Dump d = parse(dump(scopes, 1'000));
  ASSERT_EQ(d.names.size(), 301u);  // the parser already failed on any identifier used twice
  EXPECT_EQ(d.names[299], "board_one.n299");
  EXPECT_EQ(d.names[300], "board_one.has_space");
  for (int n : {0, 93, 94, 95, 299}) {
    const std::string name = "board_one.n" + std::to_string(n);
    ASSERT_EQ(d.changes.at(name).size(), 1u) << name;
    EXPECT_EQ(d.changes.at(name)[0].at, static_cast<Time>(100 + n));
    EXPECT_EQ(d.changes.at(name)[0].level, n % 2 != 0);
  }
}

}  // namespace
