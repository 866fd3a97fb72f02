// Value Change Dump writer. Header: $date, $version, $timescale, one $scope module per
// board with a $var wire per net, $enddefinitions, then the initial values under
// $dumpvars at #0. After it, one #time line per timestamp at which some wire changed, in
// increasing order, and a last #time line at the end of the run so viewers show its
// whole length. A wire written at a timestamp shows its final level there: two values of
// one wire at one time would be ambiguous to a reader.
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

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

VcdTimescale VcdTimescale::parse(std::string_view text) {
  for (Time unit : {Time{1000}, Time{100}, Time{10}, Time{1}}) {
    const VcdTimescale ts(unit);
    if (text == ts.text()) return ts;
  }
  throw std::invalid_argument(fmt::format("VCD timescale must be {}, not '{}'", kChoices, text));
}

std::string VcdTimescale::text() const { return unit_ == 1000 ? "1ns" : fmt::format("{}ps", unit_); }

VcdWriter::VcdWriter(const std::string& path, VcdTimescale timescale)
    : file_(std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc)),
      out_(file_.get()),
      path_(path),
      timescale_(timescale) {
  if (!*file_) throw VcdError(fmt::format("cannot write VCD file {}: {}", path, std::strerror(errno)));
}

VcdWriter::VcdWriter(std::ostream& out, VcdTimescale timescale) : out_(&out), path_("stream"), timescale_(timescale) {}

VcdWriter::~VcdWriter() { close(); }

void VcdWriter::close() {
  for (auto& p : pending_) p->open = false;
}

void VcdWriter::add_scope(std::string_view board, NetList& nets) {
  if (header_written_) throw std::logic_error("VCD: a scope added after the header was written");
  const std::string scope = vcd_name(board);
  for (const auto& s : scopes_)
    if (s.name == scope) throw std::invalid_argument(fmt::format("VCD: two scopes are named {}", scope));
  std::set<std::string> names(var_names_.begin(), var_names_.end());
  scopes_.push_back({scope, static_cast<std::uint32_t>(var_names_.size())});
  const auto& pending = pending_.emplace_back(std::make_shared<Pending>());
  for (Net& net : nets.all()) {
    const auto var = static_cast<std::uint32_t>(var_names_.size());
    std::string name = scope + "_" + vcd_name(net.name());
    if (!names.insert(name).second) throw std::invalid_argument(fmt::format("VCD: two wires would be named {}", name));
    var_names_.push_back(std::move(name));
    shown_.push_back(net.level());
    net.on_drive([p = pending, var](bool level, bool changed, Time at) {
      if (changed && p->open) p->changes.push_back({at, var, level});
    });
  }
}

std::size_t VcdWriter::buffered() const {
  std::size_t n = changes_.size();
  for (const auto& p : pending_) n += p->changes.size();
  return n;
}

// Each board's changes come in its own time order, and each wire is one board's: the
// stable sort in write_until keeps every wire's order whichever board is gathered first.
void VcdWriter::gather() {
  for (auto& p : pending_) {
    changes_.insert(changes_.end(), p->changes.begin(), p->changes.end());
    p->changes.clear();
  }
}

void VcdWriter::flush(Time upto) {
  if (finished_) return;
  peak_buffered_ = std::max(peak_buffered_, buffered());
  // A board may have run a little past `upto`, and another may still drive at `upto`
  // itself: only timestamps whose whole unit lies before `upto` are complete.
  write_until(timescale_.stamp(upto));
}

void VcdWriter::finish(Time end) {
  if (finished_) throw std::logic_error("VCD: finished twice");
  peak_buffered_ = std::max(peak_buffered_, buffered());
  gather();
  auto& changes = changes_;
  std::erase_if(changes, [end](const Change& c) { return c.at > end; });
  const Time last = timescale_.stamp(end);
  write_until(last + 1);
  if (last > last_stamp_) put(fmt::format("#{}\n", last));
  errno = 0;
  out_->flush();
  check_stream("flush");
  finished_ = true;
  close();
  if (file_) {
    static_cast<std::ofstream&>(*file_).close();
    if (file_->fail() && error_.empty()) error_ = fmt::format("cannot write VCD file {}: close failed", path_);
  }
  if (!error_.empty()) throw VcdError(error_);
}

void VcdWriter::write_header() {
  fmt::memory_buffer buf;
  auto it = std::back_inserter(buf);
  fmt::format_to(it, "$date\n  {}\n$end\n$version\n  linksim bench\n$end\n$timescale {} $end\n", utc_now(),
                 timescale_.text());
  for (std::size_t s = 0; s < scopes_.size(); ++s) {
    fmt::format_to(it, "$scope module {} $end\n", scopes_[s].name);
    const std::size_t end = s + 1 < scopes_.size() ? scopes_[s + 1].first_var : var_names_.size();
    for (std::size_t v = scopes_[s].first_var; v < end; ++v)
      fmt::format_to(it, "$var wire 1 {} {} $end\n", identifier(v), var_names_[v]);
    fmt::format_to(it, "$upscope $end\n");
  }
  fmt::format_to(it, "$enddefinitions $end\n#0\n$dumpvars\n");
  for (std::size_t v = 0; v < shown_.size(); ++v) fmt::format_to(it, "{}{}\n", shown_[v] ? '1' : '0', identifier(v));
  fmt::format_to(it, "$end\n");
  put({buf.data(), buf.size()});
  header_written_ = true;
  last_stamp_ = 0;
}

// Writes the changes whose timestamp is below `stamp_limit` and drops them from the buffer.
void VcdWriter::write_until(Time stamp_limit) {
  if (stamp_limit == 0) return;
  gather();
  auto& changes = changes_;
  // Each board's changes arrive in its own time order, but boards take turns within a
  // quantum. A stable sort by time keeps each wire's order, so its last change at a
  // timestamp is its final level there.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  const auto ready = std::find_if(changes.begin(), changes.end(),
                                  [&](const Change& c) { return timescale_.stamp(c.at) >= stamp_limit; });
  auto next = changes.begin();
  if (!header_written_) {
    // Changes at timestamp 0 belong to the initial values.
    for (; next != ready && timescale_.stamp(next->at) == 0; ++next) shown_[next->var] = next->level;
    write_header();
  }

  fmt::memory_buffer buf;
  auto it = std::back_inserter(buf);
  std::vector<std::int8_t> final_level(shown_.size(), -1);
  std::vector<std::uint32_t> touched;
  while (next != ready) {
    const Time stamp = timescale_.stamp(next->at);
    for (; next != ready && timescale_.stamp(next->at) == stamp; ++next) {
      if (final_level[next->var] < 0) touched.push_back(next->var);
      final_level[next->var] = next->level ? 1 : 0;
    }
    // Wires in declaration order, so the file does not depend on which board ran first.
    std::sort(touched.begin(), touched.end());
    bool stamped = false;
    for (std::uint32_t var : touched) {
      const bool level = final_level[var] == 1;
      final_level[var] = -1;
      if (shown_[var] == level) continue;  // a pulse within one unit: nothing to show
      if (!stamped) fmt::format_to(it, "#{}\n", stamp);
      stamped = true;
      shown_[var] = level;
      ++changes_written_;
      fmt::format_to(it, "{}{}\n", level ? '1' : '0', identifier(var));
    }
    touched.clear();
    if (stamped) last_stamp_ = stamp;
  }
  changes.erase(changes.begin(), ready);
  if (buf.size() != 0) put({buf.data(), buf.size()});
}

void VcdWriter::put(std::string_view bytes) {
  errno = 0;  // so a failure below names its own cause
  out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check_stream("write");
}

void VcdWriter::check_stream(std::string_view doing) {
  if (*out_ || !error_.empty()) return;
  const int e = errno;
  error_ = e != 0 ? fmt::format("cannot write VCD file {}: {}", path_, std::strerror(e))
                  : fmt::format("cannot write VCD file {}: {} failed", path_, doing);
}

}  // namespace sim
