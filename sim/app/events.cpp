// The run's events as JSON lines (see events.h; the schema is the README's table).
#include "sim/app/events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "sim/air/frame_decoder.h"
#include "sim/app/console_lines.h"
#include "sim/app/pty.h"
#include "sim/board/board.h"
#include "sim/core/diagnostics.h"

namespace sim::app {
namespace {

using json = nlohmann::ordered_json;  // fields in the order written: type, t, t_ps, board first

// Console and payload bytes are not always text (a receiver prints what it took off the
// air, noise included): each byte becomes the code point of the same value, so the JSON
// string is valid UTF-8 and a reader gets the bytes back exactly by encoding it as Latin-1.
std::string latin1(std::string_view bytes) {
  std::string utf8;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// The fields every event has.
json event(std::string_view type, Time at, std::string_view board) {
  json j;
  j["type"] = type;
  j["t"] = to_seconds(at);
  j["t_ps"] = at;
  j["board"] = board.empty() ? json(nullptr) : json(board);
  return j;
}

json optional_time(const std::optional<Time>& t) { return t ? json(*t) : json(nullptr); }

json diagnostic(const Diagnostic& d) {
  // Late and missed bits are the link's own figures: events of their own type.
  const bool bit = d.kind == "late-bit" || d.kind == "missed-bit";
  json j = event(d.kind == "late-bit" ? "late_bit" : d.kind == "missed-bit" ? "missed_bit" : "diagnostic", d.at, d.board);
  if (!bit) {
    j["severity"] = severity_name(d.severity);
    j["model"] = d.model;
    j["reg"] = d.reg;
    j["kind"] = d.kind;
  }
  j["text"] = d.text;
  j["pc"] = d.pc;
  j["function"] = d.function;
  return j;
}

json node_figures(const NodeFigures& n) {
  json j = {{"name", n.name},
            {"role", n.role()},
            {"uart", n.line},
            {"console_bytes", n.console_bytes},
            {"instructions", n.instructions},
            {"cycles", n.cycles},
            {"late_bits", n.late_bits},
            {"missed_bits", n.missed_bits},
            {"diagnostics", n.diagnostics},
            {"collisions", n.collisions}};
  if (n.transmitted) {
    j["bits_sent"] = n.bits_sent;
    j["frames_sent"] = n.frames_sent;
  }
  if (n.received || n.receptions > 0) {
    j["receptions"] = n.receptions;
    j["matched"] = n.matched;
  }
  j["waiting"] = n.waiting ? json(*n.waiting) : json(nullptr);
  j["hang_warned"] = n.hang_warned;
  if (n.write_watch) {
    json wrote = json::array();
    for (const auto& w : n.wrote)
      wrote.push_back({{"function", w.function}, {"with_callees", w.with_callees}, {"objects", w.objects}});
    j["write_watch"] = {{"stores", n.stores_checked}, {"findings", n.write_findings}, {"wrote", wrote}};
  }
  return j;
}

json checks_json(const std::vector<ConsoleChecks::Entry>& entries, const char* when) {
  json list = json::array();
  for (const auto& e : entries)
    list.push_back({{"board", e.what.node}, {"text", latin1(e.what.text)}, {when, optional_time(e.at)}});
  return list;
}

}  // namespace

EventLog::EventLog(const std::string& path, std::ostream& std_out, const std::vector<BoardInfo>& boards,
                   double seconds, double ber, std::uint64_t seed)
    : path_(path), out_(&std_out) {
  if (path != "-") {
    file_.open(path, std::ios::binary | std::ios::trunc);
    out_ = &file_;
  }
  if (!*out_) throw EventsError(fmt::format("cannot write the events file {}", path));
  json run = event("run", 0, "");
  run["schema"] = kSchema;
  run["seconds"] = seconds;
  run["ber"] = ber;
  run["seed"] = seed;
  run["boards"] = json::array();
  for (const auto& b : boards)
    run["boards"].push_back(
        {{"name", b.name}, {"role", b.role.empty() ? json(nullptr) : json(b.role)}, {"image", b.image}});
  *out_ << run.dump() << '\n';
  out_->flush();
  if (!*out_) throw EventsError(fmt::format("cannot write the events file {}: {}", path, std::strerror(errno)));
}

EventLog::~EventLog() = default;

void EventLog::add(Time at, std::string_view board, std::string line) {
  pending_.push_back({at, std::string(board), seq_++, std::move(line)});
}

void EventLog::watch(Board& board) {
  auto& line = *lines_.emplace_back(std::make_unique<ConsoleLine>(ConsoleLine{board.name(), {}, 0}));
  board.uart().on_byte([this, &line](const mcu::ConsoleByte& b) {
    auto emit = [this, &line](bool complete) {
      json j = event("console", line.start, line.board);
      j["text"] = latin1(line.text);
      j["complete"] = complete;
      if (!complete) j["cut"] = true;
      add(line.start, line.board, j.dump());
      line.text.clear();
    };
    if (b.byte == '\n') {
      if (line.text.empty()) line.start = b.at;
      return emit(true);
    }
    // Cut where the text output cuts it: a firmware that never sends a line feed must
    // not make the line grow for the whole run.
    if (line.text.size() >= ConsoleLines::kMaxLine) emit(false);
    if (line.text.empty()) line.start = b.at;
    line.text += static_cast<char>(b.byte);
  });
  board.transceiver().on_config([this, name = board.name()](const radio::Config& c, Time at) {
    json j = event("config", at, name);
    j["text"] = c.describe();
    add(at, name, j.dump());
  });
  board.transceiver().on_transaction([this, name = board.name()](const radio::Transaction& t) {
    json j = event("spi", t.start, name);
    j["end_t_ps"] = t.end;
    j["mosi"] = t.in;
    j["miso"] = t.out;
    j["meaning"] = t.meaning;
    j["waited_ready"] = t.waited_ready;
    add(t.start, name, j.dump());
  });
  board.diagnostics().on_report([this](const Diagnostic& d) { add(d.at, d.board, diagnostic(d).dump()); });
}

void EventLog::frame(std::string_view transmitter, const air::Frame& f) {
  json j = event("frame", f.start, transmitter);
  j["end_t_ps"] = f.end;
  j["preamble_bits"] = f.preamble_bits;
  j["sync_word"] = f.sync_word;
  j["sync_bits"] = f.sync_bits;
  j["payload"] = f.payload;
  j["text"] = latin1(std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
  j["terminated"] = f.terminated;
  add(f.start, transmitter, j.dump());
}

void EventLog::collision(Time start, std::string_view receiver, const std::vector<std::string>& transmitters,
                         std::string_view heard, std::string_view text) {
  json j = event("collision", start, receiver);
  j["transmitters"] = transmitters;
  j["heard"] = heard.empty() ? json(nullptr) : json(heard);
  j["text"] = text;
  add(start, receiver, j.dump());
}

void EventLog::check(ConsoleChecks::Kind kind, const ConsoleChecks::Entry& e) {
  const Time at = e.at.value_or(0);
  json j = event(kind == ConsoleChecks::Kind::ExpectationMet ? "expect_met" : "fail_seen", at, e.what.node);
  j["text"] = latin1(e.what.text);
  add(at, e.what.node, j.dump());
}

void EventLog::fault(std::string_view board, Time at, std::string_view message) {
  json j = event("fault", at, board);
  j["message"] = message;
  add(at, board, j.dump());
}

void EventLog::flush(Time before) {
  // Events held back stay at the end, in no particular order; the next flush sorts again.
  const auto held = std::partition(pending_.begin(), pending_.end(), [before](const Pending& p) { return p.at < before; });
  std::sort(pending_.begin(), held, [](const Pending& a, const Pending& b) {
    return std::tie(a.at, a.board, a.seq) < std::tie(b.at, b.board, b.seq);
  });
  for (auto it = pending_.begin(); it != held; ++it) *out_ << it->line << '\n';
  pending_.erase(pending_.begin(), held);
}

void EventLog::finish(Time end, const RunFigures& figures, const std::vector<std::string>& findings,
                      const ConsoleChecks& checks, ExitCode verdict, std::string_view ended,
                      const std::vector<PtyFigures>& ptys) {
  for (auto& line : lines_) {
    if (line->text.empty()) continue;
    json j = event("console", line->start, line->board);
    j["text"] = latin1(line->text);
    j["complete"] = false;  // the run ended before its line feed
    add(line->start, line->board, j.dump());
  }
  flush();
  json s = event("summary", end, "");
  s["ended"] = ended;
  s["exit"] = exit_status(verdict);
  s["verdict"] = exit_code_meaning(verdict);
  s["frames_on_air"] = figures.frames_on_air;
  s["collisions"] = figures.collisions;
  s["nodes"] = json::array();
  for (const auto& n : figures.nodes) s["nodes"].push_back(node_figures(n));
  s["findings"] = findings;
  s["expectations"] = checks_json(checks.expectations(), "met_t_ps");
  s["fail_on"] = checks_json(checks.fail_on(), "seen_t_ps");
  s["ptys"] = json::array();
  for (const auto& p : ptys)
    s["ptys"].push_back({{"board", p.node}, {"path", p.path}, {"written", p.written}, {"dropped", p.dropped}});
  *out_ << s.dump() << '\n';
  out_->flush();
  if (file_.is_open()) file_.close();
  if (!*out_) throw EventsError(fmt::format("could not write the events file {}", path_));
}

}  // namespace sim::app
