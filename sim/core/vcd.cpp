// Value Change Dump writer. Header ($date, $version, $timescale 1ps, one $scope module per
// board, a $var wire per net), initial values under $dumpvars at #0, then one #time line
// per instant at which some net changed, and a last #time line at the end of the run so
// viewers show its whole length. When a net changes more than once at one instant, only
// its final level is written (a zero-width glitch cannot be shown, and two values of one
// wire at one time would be ambiguous to a reader).
#include "sim/core/vcd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

// Identifier codes: printable ASCII '!' to '~', as short as possible.
std::string identifier(std::size_t index) {
  constexpr char kFirst = '!';
  constexpr std::size_t kRange = '~' - '!' + 1;
  std::string id;
  do {
    id += static_cast<char>(kFirst + index % kRange);
    index /= kRange;
  } while (index != 0);
  return id;
}

// VCD names end at white space; keep a name in one piece whatever the board was called.
std::string vcd_name(std::string_view name) {
  std::string out(name.empty() ? "_" : name);
  for (char& c : out)
    if (c <= ' ' || c > '~') c = '_';
  return out;
}

struct Change {
  Time at;
  std::size_t var;
  bool level;
};

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

void write_vcd(std::ostream& out, std::span<const VcdScope> scopes, Time end) {
  std::set<std::string> names;
  for (const auto& s : scopes) {
    if (!s.nets) throw std::invalid_argument(fmt::format("VCD: scope {} has no net list", s.name));
    if (!names.insert(vcd_name(s.name)).second)
      throw std::invalid_argument(fmt::format("VCD: two scopes are named {}", vcd_name(s.name)));
  }

  fmt::memory_buffer buf;
  auto it = std::back_inserter(buf);
  fmt::format_to(it, "$date\n  {}\n$end\n$version\n  linksim bench\n$end\n$timescale 1ps $end\n", utc_now());

  std::vector<bool> initial;
  std::vector<Change> changes;
  for (const auto& s : scopes) {
    fmt::format_to(it, "$scope module {} $end\n", vcd_name(s.name));
    for (const Net& net : s.nets->all()) {
      const std::size_t var = initial.size();
      fmt::format_to(it, "$var wire 1 {} {} $end\n", identifier(var), vcd_name(net.name()));
      // Edges at time 0 belong to the initial value.
      bool level = net.initial();
      for (const auto& e : net.edges()) {
        if (e.at > end) break;
        if (e.at == 0)
          level = e.level;
        else
          changes.push_back({e.at, var, e.level});
      }
      initial.push_back(level);
    }
    fmt::format_to(it, "$upscope $end\n");
  }
  fmt::format_to(it, "$enddefinitions $end\n#0\n$dumpvars\n");
  for (std::size_t v = 0; v < initial.size(); ++v) fmt::format_to(it, "{}{}\n", initial[v] ? '1' : '0', identifier(v));
  fmt::format_to(it, "$end\n");

  // Each net's edges are already in time order; a stable sort by time keeps that order
  // within an instant, so the last change of a net at an instant is its final level.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  std::vector<bool> shown = initial;
  Time last = 0;
  for (std::size_t i = 0; i < changes.size();) {
    const Time at = changes[i].at;
    std::size_t j = i;
    while (j < changes.size() && changes[j].at == at) ++j;
    std::vector<std::pair<std::size_t, bool>> finals;  // (var, level) in first-seen order
    for (std::size_t k = i; k < j; ++k) {
      auto f = std::find_if(finals.begin(), finals.end(), [&](const auto& p) { return p.first == changes[k].var; });
      if (f == finals.end())
        finals.emplace_back(changes[k].var, changes[k].level);
      else
        f->second = changes[k].level;
    }
    bool stamped = false;
    for (const auto& [var, level] : finals) {
      if (shown[var] == level) continue;
      if (!stamped) fmt::format_to(it, "#{}\n", at);
      stamped = true;
      shown[var] = level;
      fmt::format_to(it, "{}{}\n", level ? '1' : '0', identifier(var));
    }
    if (stamped) last = at;
    i = j;
  }
  if (end > last) fmt::format_to(it, "#{}\n", end);
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

void write_vcd(const std::string& path, std::span<const VcdScope> scopes, Time end) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error(fmt::format("cannot write VCD file {}: {}", path, std::strerror(errno)));
  write_vcd(file, scopes, end);
  file.flush();
  if (!file) throw std::runtime_error(fmt::format("cannot write VCD file {}: write failed", path));
}

}  // namespace sim
