// Reading a scenario: toml++ gives the tree and the line of every key and value; each
// table is read by a Reader that knows its path ("nodes[2]") and refuses keys it does not
// know, so a misspelt key is an error rather than a silently ignored setting.
#include "sim/scenario/scenario.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

namespace sim::scenario {
namespace {

// The transceiver's bands and data rates (the configuration check uses the same).
bool in_band(double mhz) { return (mhz >= 431.0 && mhz <= 464.0) || (mhz >= 862.0 && mhz <= 928.0); }
constexpr double kMinRateKbps = 1.0, kMaxRateKbps = 300.0;
constexpr double kMinPowerDbm = -40.0, kMaxPowerDbm = 20.0;
constexpr double kMaxSeconds = 3600.0;
constexpr double kMaxCoordinate = 1e7;  // metres: 10 000 km

// Typed access to one table. An absent optional key comes back as nullopt (an empty vector from
// strings()), so the caller's default stands; a value of the wrong type or out of bounds ends the
// whole read through fail(), which throws ScenarioError.
class Reader {
 public:
  Reader(const std::string& file, const toml::table& table, std::string path)
      : file_(file), table_(table), path_(std::move(path)) {}

  // The message reads file:line: key: reason, for example "a.toml:12: nodes[2].ber: expected a
  // number". Being [[noreturn]], it lets the getters dereference right after their checks.
  [[noreturn]] void fail(int line, std::string_view key, std::string_view what) const {
    throw ScenarioError(fmt::format("{}:{}: {}: {}", file_, line, qualified(key), what));
  }
  [[noreturn]] void fail(const toml::node& at, std::string_view key, std::string_view what) const {
    fail(static_cast<int>(at.source().begin.line), key, what);
  }
  // Where the table itself begins: the place to report when a key is missing and so has no line of
  // its own.
  int line() const { return static_cast<int>(table_.source().begin.line); }
  // With path "nodes[2]", key "ber" gives "nodes[2].ber" and an empty key gives "nodes[2]" alone;
  // the top table has an empty path, so its keys stand bare.
  std::string qualified(std::string_view key) const {
    if (path_.empty()) return std::string(key);
    return key.empty() ? path_ : fmt::format("{}.{}", path_, key);
  }

  // Stops at the first unknown key in the table's own order, which toml++ keeps sorted by key, so
  // with two misspelt keys the one reported need not come first in the file.
  void only(std::initializer_list<std::string_view> known) const {
    for (auto&& [key, value] : table_)
      if (std::find(known.begin(), known.end(), key.str()) == known.end())
        fail(static_cast<int>(key.source().begin.line), key.str(), "unknown key");
  }

  // Null when the key is absent. The *find(key) calls in error paths rely on a getter having
  // already found that key.
  const toml::node* find(std::string_view key) const { return table_.get(key); }

  std::optional<double> number(std::string_view key) const {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    if (!n->is_number()) fail(*n, key, "expected a number");
    // An integer beyond 2^53 has no exact double: toml++ then gives no value at all.
    const double v = n->is_integer() ? static_cast<double>(*n->value<std::int64_t>()) : *n->value<double>();
    // TOML itself allows inf and nan as floats, so they are refused here, before any range check
    // or cast sees them.
    if (!std::isfinite(v)) fail(*n, key, fmt::format("{} is not a finite number", v));
    return v;
  }
  // A number in [lo, hi].
  std::optional<double> number(std::string_view key, double lo, double hi, std::string_view unit = "") const {
    // Both bounds are included. An absent key skips the check and stays nullopt.
    const auto v = number(key);
    if (v && !(*v >= lo && *v <= hi))
      fail(*find(key), key, fmt::format("{}{} is outside {}..{}{}", *v, unit, lo, hi, unit));
    return v;
  }
  std::optional<double> ber(std::string_view key) const { return number(key, 0.0, 1.0); }
  std::optional<std::int64_t> integer(std::string_view key) const {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    // A float is refused even when it is whole: 5 passes, 5.0 does not.
    if (!n->is_integer()) fail(*n, key, "expected an integer");
    return *n->value<std::int64_t>();
  }
  std::optional<std::string> string(std::string_view key) const {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    if (!n->is_string()) fail(*n, key, "expected a string");
    return *n->value<std::string>();
  }
  // A missing key is reported at the table's line, an empty string at the key's own line.
  std::string required_string(std::string_view key) const {
    auto s = string(key);
    if (!s) fail(line(), key, "missing");
    if (s->empty()) fail(*find(key), key, "must not be empty");
    return *s;
  }
  std::vector<std::string> strings(std::string_view key) const {
    const toml::node* n = find(key);
    // An absent key and an empty array give the same empty result.
    if (!n) return {};
    const toml::array* arr = n->as_array();
    if (!arr) fail(*n, key, "expected an array of strings");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const toml::node& item = *arr->get(i);
      // The index goes into the key, so the message names the item, as in "nodes[0].expect[1]".
      const std::string at = fmt::format("{}[{}]", key, i);
      if (!item.is_string()) fail(item, at, "expected a string");
      out.push_back(*item.value<std::string>());
      if (out.back().empty()) fail(item, at, "must not be empty");
    }
    return out;
  }
  std::optional<air::Position> position(std::string_view key) const {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    const toml::array* arr = n->as_array();
    if (!arr || arr->size() < 2 || arr->size() > 3 ||
        !std::all_of(arr->begin(), arr->end(), [](const toml::node& c) { return c.is_number(); }))
      fail(*n, key, "expected an array of 2 or 3 numbers");
    // A third coordinate left out stays 0: [3, 4.5] gives {3.0, 4.5, 0.0}. Integers and floats may
    // be mixed.
    double v[3] = {0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const toml::node& c = *arr->get(i);
      v[i] = c.is_integer() ? static_cast<double>(*c.value<std::int64_t>()) : *c.value<double>();
      if (!std::isfinite(v[i])) fail(*n, key, fmt::format("coordinate {} is not a finite number", v[i]));
      // Distances far beyond any radio's reach would overflow the path loss's arithmetic.
      if (std::abs(v[i]) > kMaxCoordinate)
        fail(*n, key, fmt::format("coordinate {} m is outside -{:g}..{:g} m", v[i], kMaxCoordinate, kMaxCoordinate));
    }
    return air::Position{v[0], v[1], v[2]};
  }

 private:
  // Borrowed, not copied: the file name and the parsed tree must outlive the Reader. In parse()
  // both are locals declared before the first Reader.
  const std::string& file_;
  const toml::table& table_;
  std::string path_;
};

// The size is counted in bytes and the ranges are spelt out in ASCII, so accented letters and
// spaces are refused whatever the locale.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
         });
}

// Runs before the nodes are read, because read_node() checks power_on_ms against the run length.
void read_run(const Reader& top, Scenario& s) {
  if (auto v = top.number("seconds", 1e-6, kMaxSeconds, " s")) s.seconds = *v;
  if (auto v = top.integer("seed")) {
    if (*v < 0) top.fail(*top.find("seed"), "seed", fmt::format("{} is negative", *v));
    s.seed = static_cast<std::uint64_t>(*v);
  }
}

void read_air(const Reader& air, Scenario& s) {
  air.only({"ber", "path_loss_exponent", "min_distance_m", "capture_margin_db", "floor_db", "latency_us"});
  // Assigned even when absent, unlike the model's values below, which keep their defaults unless
  // the key is given.
  s.ber = air.ber("ber");
  auto& m = s.model;
  if (auto v = air.number("path_loss_exponent", 1.0, 6.0)) m.path_loss_exponent = *v;
  if (auto v = air.number("min_distance_m", 0.01, 1000.0, " m")) m.min_distance_m = *v;
  if (auto v = air.number("capture_margin_db", 0.0, 40.0, " dB")) m.capture_margin_db = *v;
  if (auto v = air.number("floor_db", 0.0, 40.0, " dB")) m.floor_db = *v;
  // The latency is the boards' lookahead: each runs in quanta of half of it, and may end
  // a quantum past its end by its last instruction and the events due by then (about
  // 1.2 us at the clock the core starts from, where a cycle is 0.19 us). 10 us leaves the
  // other half, 5 us, well above that; less would make the stepping itself unsafe.
  if (auto v = air.number("latency_us", 10.0, 10000.0, " us")) m.latency = static_cast<Time>(*v * 1e6 + 0.5);
}

// Checks one [[nodes]] table and turns its values into the units the simulation uses: picoseconds,
// the frequency code, the rate in steps of 100 bps. The first problem throws, so a Node that is
// returned has passed all the checks here.
Node read_node(const Reader& r, const std::filesystem::path& folder, Time run_length) {
  r.only({"name", "image", "position", "power_on_ms", "tx_power_dbm", "frequency_mhz", "frequency_code",
          "data_rate_kbps", "ber", "expect", "fail_on", "frames_at_most"});
  Node n;
  n.line = r.line();
  n.key = r.qualified("");
  n.name = r.required_string("name");
  if (!valid_name(n.name))
    r.fail(*r.find("name"), "name",
           fmt::format("\"{}\": use up to 32 letters, digits, '_', '-' or '.'", n.name));
  const std::filesystem::path image = r.required_string("image");
  // A relative image is taken from the scenario file's folder, not from the working directory.
  // Normalising works on the text alone: "fw/../a.hex" becomes "a.hex" without looking at the
  // disk.
  n.image = (image.is_absolute() ? image : folder / image).lexically_normal();
  n.image_line = static_cast<int>(r.find("image")->source().begin.line);
  // The error_code overloads return false instead of throwing, so a path that cannot be examined
  // ends in the "no such file" report below. Directories are tested first because they would fail
  // that test too, with a less helpful message.
  std::error_code ec;
  if (std::filesystem::is_directory(n.image, ec))
    r.fail(*r.find("image"), "image", fmt::format("{} is a directory, not a firmware image", n.image.string()));
  if (!std::filesystem::is_regular_file(n.image, ec))
    r.fail(*r.find("image"), "image", fmt::format("no such file: {}", n.image.string()));
  if (auto p = r.position("position")) n.position = *p;
  if (auto ms = r.number("power_on_ms")) {
    if (*ms < 0) r.fail(*r.find("power_on_ms"), "power_on_ms", fmt::format("{} ms is negative", *ms));
    if (*ms >= to_seconds(run_length) * 1e3)  // before the cast: 1e308 ms has no Time
      r.fail(*r.find("power_on_ms"), "power_on_ms",
             fmt::format("{} ms is not before the run's end ({} s)", *ms, to_seconds(run_length)));
    // Milliseconds to picoseconds; the cast truncates, so the added 0.5 rounds to the nearest.
    n.power_on = static_cast<Time>(*ms * 1e9 + 0.5);
    // The rounding can reach the end although the check above passed: in a 1 s run, 999.9999999999
    // ms is 999999999999.9 ps, which rounds to 1000000000000, the run's end itself.
    if (n.power_on >= run_length)
      r.fail(*r.find("power_on_ms"), "power_on_ms",
             fmt::format("{} ms is not before the run's end ({} s)", *ms, to_seconds(run_length)));
  }
  n.tx_power_dbm = r.number("tx_power_dbm", kMinPowerDbm, kMaxPowerDbm, " dBm");
  // Tested by presence before either value is read, so neither key can silently win over the
  // other.
  if (r.find("frequency_mhz") && r.find("frequency_code"))
    r.fail(*r.find("frequency_code"), "frequency_code", "give frequency_mhz or frequency_code, not both");
  if (auto mhz = r.number("frequency_mhz")) {
    if (!in_band(*mhz))
      r.fail(*r.find("frequency_mhz"), "frequency_mhz",
             fmt::format("{} MHz is outside the 431-464 and 862-928 MHz bands", *mhz));
    n.frequency_code = frequency_code_for(*mhz);
  }
  if (auto code = r.integer("frequency_code")) {
    // The inverse of frequency_code_for(), so that a raw code is held to the same bands as a
    // frequency in MHz.
    const double mhz = 26.0 * static_cast<double>(*code) / 65536.0;
    if (*code < 0 || *code > 0xFFFFFF || !in_band(mhz))
      r.fail(*r.find("frequency_code"), "frequency_code",
             fmt::format("{:#x} is not a 24-bit code in the 431-464 and 862-928 MHz bands", *code));
    n.frequency_code = static_cast<std::uint32_t>(*code);
  }
  if (auto kbps = r.number("data_rate_kbps", kMinRateKbps, kMaxRateKbps, " kbps")) {
    // 38.4 kbps gives code 384. 38.45 gives 384.5, which rounds to 385, half a step away, and is
    // refused. The small tolerance is there because most tenths have no exact double.
    const double code = std::round(*kbps * 10.0);  // DATA_RATE counts 100 bps
    if (std::abs(code - *kbps * 10.0) > 1e-6)
      r.fail(*r.find("data_rate_kbps"), "data_rate_kbps", fmt::format("{} kbps is not a multiple of 0.1 kbps", *kbps));
    n.rate_code = static_cast<std::uint32_t>(code);
  }
  n.ber = r.ber("ber");
  n.expect = r.strings("expect");
  n.fail_on = r.strings("fail_on");
  if (auto most = r.integer("frames_at_most")) {
    if (*most < 0) r.fail(*r.find("frames_at_most"), "frames_at_most", fmt::format("{} is negative", *most));
    n.frames_at_most = static_cast<std::uint64_t>(*most);
  }
  return n;
}

// Needs the names of all nodes, so parse() calls it after the node loop; where the tables stand in
// the file does not matter.
Link read_link(const Reader& r, const std::map<std::string, std::size_t>& names) {
  r.only({"from", "to", "ber", "extra_loss_db"});
  Link l;
  l.line = r.line();
  l.from = r.required_string("from");
  l.to = r.required_string("to");
  for (const char* key : {"from", "to"}) {
    // The string_view makes this compare characters; key is a plain pointer, and == on it would
    // compare addresses.
    const std::string& name = std::string_view(key) == "from" ? l.from : l.to;
    if (!names.count(name)) r.fail(*r.find(key), key, fmt::format("no node named \"{}\"", name));
  }
  if (l.from == l.to) r.fail(*r.find("to"), "to", fmt::format("a link from \"{}\" to itself", l.from));
  l.ber = r.ber("ber");
  if (auto v = r.number("extra_loss_db", 0.0, 300.0, " dB")) l.extra_loss_db = *v;
  // Asks whether the keys are present, not what they hold, so an explicit "ber = 0.0" counts as
  // setting the link.
  if (!r.find("ber") && !r.find("extra_loss_db")) r.fail(l.line, "", "a link sets ber or extra_loss_db");
  return l;
}

// [[name]]: an array of tables (an inline array of inline tables is the same in TOML).
const toml::array* tables(const Reader& top, const toml::table& root, std::string_view key) {
  const toml::node* n = root.get(key);
  // Null means the key is absent. An empty array passes the test below, as all_of holds for no
  // elements, so a caller that needs an entry must check for that itself. Since the elements are
  // known to be tables, parse() can dereference as_table() on them.
  if (!n) return nullptr;
  const toml::array* arr = n->as_array();
  if (!arr || !std::all_of(arr->begin(), arr->end(), [](const toml::node& c) { return c.is_table(); }))
    top.fail(*n, key, fmt::format("expected tables, as [[{}]]", key));
  return arr;
}

}  // namespace

// An unset power leaves the default of air::NodeSettings in place, while ber is handed on even
// when unset.
air::NodeSettings Node::air_settings() const {
  air::NodeSettings s;
  s.position = position;
  if (tx_power_dbm) s.tx_power_dbm = *tx_power_dbm;
  s.ber = ber;
  return s;
}

// Rounds to the nearest step of 26 MHz / 65536, about 397 Hz: 868 MHz is 2187894.15 steps and
// gives 2187894. There is no range check here; read_node() tests the band before calling.
std::uint32_t frequency_code_for(double mhz) {
  return static_cast<std::uint32_t>(std::llround(mhz * 1e6 * 65536.0 / 26e6));
}

// Does not open `file`: its name goes into the messages and its folder is where relative images
// are looked up. Image files themselves are checked on disk by read_node(), so even a scenario
// given as text needs them to exist.
Scenario parse(std::string_view text, const std::filesystem::path& file) {
  const std::string name = file.string();
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(name));
  } catch (const toml::parse_error& e) {
    // toml++'s own words, on one line, after the place.
    std::string what(e.description());
    if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
    throw ScenarioError(fmt::format("{}:{}: not valid TOML: {}", name, e.source().begin.line, what));
  }
  Scenario s;
  s.file = file;
  const Reader top(name, root, "");
  top.only({"seconds", "seed", "air", "nodes", "links"});
  read_run(top, s);
  if (const toml::node* air = root.get("air")) {
    if (!air->is_table()) top.fail(*air, "air", "expected a table, as [air]");
    read_air(Reader(name, *air->as_table(), "air"), s);
  }
  const toml::array* nodes = tables(top, root, "nodes");
  if (!nodes || nodes->empty()) top.fail(1, "nodes", "a scenario needs at least one [[nodes]]");
  std::map<std::string, std::size_t> names;
  const auto folder = file.parent_path();
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const Reader r(name, *nodes->get(i)->as_table(), fmt::format("nodes[{}]", i));
    Node n = read_node(r, folder, s.run_length());
    // emplace() leaves an existing entry alone, so on a duplicate it->second is still the index of
    // the first node with that name. This has to come before the move below, which empties n.
    if (auto [it, fresh] = names.emplace(n.name, i); !fresh)
      r.fail(*r.find("name"), "name", fmt::format("\"{}\" is already the name of nodes[{}]", n.name, it->second));
    s.nodes.push_back(std::move(n));
  }
  if (const toml::array* links = tables(top, root, "links")) {
    for (std::size_t i = 0; i < links->size(); ++i) {
      const Reader r(name, *links->get(i)->as_table(), fmt::format("links[{}]", i));
      Link l = read_link(r, names);
      // Links are directed: a -> b and b -> a may both be given, but the same ordered pair may not
      // appear twice.
      for (std::size_t j = 0; j < s.links.size(); ++j)
        if (s.links[j].from == l.from && s.links[j].to == l.to)
          r.fail(l.line, "", fmt::format("the link {} -> {} is already set by links[{}]", l.from, l.to, j));
      s.links.push_back(std::move(l));
    }
  }
  return s;
}

Scenario load(const std::filesystem::path& file) {
  // Binary mode hands the parser the file's bytes as they are, with no line-end translation.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ScenarioError(fmt::format("{}: cannot read the scenario file", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), file);
}

}  // namespace sim::scenario
