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
#include "sim/view/output_file.h"
#include "sim/core/diagnostics.h"

namespace sim::app {
namespace {

using json = view::Json;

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
  j["channel"] = n.channel ? json{{"frequency_mhz", n.channel->frequency_mhz}, {"rate_kbps", n.channel->rate_kbps}}
                          : json(nullptr);
  if (n.received) {
    json hears = json::array();
    for (const auto& h : n.hears)
      hears.push_back({{"from", h.from}, {"same_channel", h.same_channel}, {"distance_m", h.distance_m},
                       {"power_dbm", h.power_dbm}, {"margin_db", h.margin_db}, {"ber", h.ber}, {"audible", h.audible}});
    j["hears"] = hears;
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

// The JSON lines of `--events`.
class EventsFile final : public view::EventReader {
 public:
  EventsFile(const std::string& path, std::ostream& std_out) : file_(path, std_out, "events file") {}
  void event(const json& e) override {
    file_.out() << e.dump() << '\n';
    if (e["type"] == "run") file_.flush();  // a file that takes no bytes is refused before the run
  }
  void finish() override { file_.close(); }

 private:
  view::OutputFile file_;
};
// "IRQ_Handler+0x1A4" -> "IRQ_Handler": the function an address is in.
std::string function_of(const std::string& where) { return where.substr(0, where.find('+')); }

}  // namespace

std::unique_ptr<view::EventReader> events_file(const std::string& path, std::ostream& std_out) {
  return std::make_unique<EventsFile>(path, std_out);
}

EventLog::EventLog(std::vector<std::unique_ptr<view::EventReader>> readers, const std::vector<BoardInfo>& boards,
                   double seconds, double ber, std::uint64_t seed)
    : readers_(std::move(readers)) {
  json run = event("run", 0, "");
  run["schema"] = kSchema;
  run["seconds"] = seconds;
  run["ber"] = ber;
  run["seed"] = seed;
  run["boards"] = json::array();
  for (const auto& b : boards)
    run["boards"].push_back({{"name", b.name},
                             {"role", b.role.empty() ? json(nullptr) : json(b.role)},
                             {"image", b.image},
                             {"position", b.position}});
  emit(run);
}

EventLog::~EventLog() = default;

void EventLog::add(Time at, std::string_view board, json event) {
  pending_.push_back({at, std::string(board), seq_++, std::move(event)});
}

void EventLog::emit(const json& event) {
  for (auto& r : readers_) r->event(event);
}

void EventLog::watch(Board& board) {
  auto& line = *lines_.emplace_back(std::make_unique<ConsoleLine>(ConsoleLine{board.name(), {}, 0, 0}));
  board.uart().on_byte([this, &line, &uart = board.uart()](const mcu::ConsoleByte& b) {
    auto emit = [this, &line](bool complete) {
      json j = event("console", line.start, line.board);
      j["end_t_ps"] = line.end;
      j["text"] = latin1(line.text);
      j["complete"] = complete;
      if (!complete) j["cut"] = true;
      add(line.start, line.board, j);
      line.text.clear();
    };
    if (b.byte == '\n') {
      if (line.text.empty()) line.start = b.at;
      line.end = b.at + uart.frame_time(b.line);
      return emit(true);
    }
    // Cut where the text output cuts it: a firmware that never sends a line feed must
    // not make the line grow for the whole run.
    if (line.text.size() >= ConsoleLines::kMaxLine) emit(false);
    if (line.text.empty()) line.start = b.at;
    line.end = b.at + uart.frame_time(b.line);
    line.text += static_cast<char>(b.byte);
  });
  // The state the transceiver is in as the watch begins (power-on's), then each one reached.
  auto phy_state = [this, name = board.name()](radio::PhyState s, Time at) {
    json j = event("phy_state", at, name);
    j["state"] = radio::state_name(s);
    add(at, name, j);
  };
  phy_state(board.transceiver().state(), board.power_on_time());
  board.transceiver().on_state(phy_state);
  board.transceiver().on_reception([this, name = board.name()](const radio::Reception& r) {
    json j = event("reception", r.start, name);
    j["end_t_ps"] = r.end;
    j["transmitter"] = r.transmitter.empty() ? json(nullptr) : json(r.transmitter);
    j["bits"] = r.bits_clocked;
    add(r.start, name, j);
  });
  // Each interrupt handler's run, from the exception's entry to its return; one the run's
  // end (or a reset) cut short is not an event.
  auto& open = *irqs_.emplace_back(std::make_unique<std::optional<OpenIrq>>());
  board.on_irq([this, &open, &board](bool entered, Time at, std::uint32_t pc) {
    if (entered) {
      open = OpenIrq{at, pc};
      return;
    }
    if (!open) return;
    json j = event("irq", open->entered, board.name());
    j["end_t_ps"] = at;
    j["function"] = function_of(board.function_at(pc));
    j["interrupted"] = board.function_at(open->interrupted);
    add(open->entered, board.name(), j);
    open.reset();
  });
  board.transceiver().on_config([this, name = board.name()](const radio::Config& c, Time at) {
    json j = event("config", at, name);
    j["text"] = c.describe();
    add(at, name, j);
  });
  board.transceiver().on_transaction([this, name = board.name()](const radio::Transaction& t) {
    json j = event("spi", t.start, name);
    j["end_t_ps"] = t.end;
    j["mosi"] = t.in;
    j["miso"] = t.out;
    j["meaning"] = t.meaning;
    j["waited_ready"] = t.waited_ready;
    add(t.start, name, j);
  });
  board.diagnostics().on_report([this](const Diagnostic& d) { add(d.at, d.board, diagnostic(d)); });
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
  add(f.start, transmitter, j);
}

void EventLog::collision(Time start, std::string_view receiver, const std::vector<std::string>& transmitters,
                         std::string_view heard, std::string_view text) {
  json j = event("collision", start, receiver);
  j["transmitters"] = transmitters;
  j["heard"] = heard.empty() ? json(nullptr) : json(heard);
  j["text"] = text;
  add(start, receiver, j);
}

void EventLog::check(ConsoleChecks::Kind kind, const ConsoleChecks::Entry& e) {
  const Time at = e.at.value_or(0);
  json j = event(kind == ConsoleChecks::Kind::ExpectationMet ? "expect_met" : "fail_seen", at, e.what.node);
  j["text"] = latin1(e.what.text);
  add(at, e.what.node, j);
}

void EventLog::fault(std::string_view board, Time at, std::string_view message) {
  json j = event("fault", at, board);
  j["message"] = message;
  add(at, board, j);
}

void EventLog::flush(Time before) {
  // Events held back stay at the end, in no particular order; the next flush sorts again.
  const auto held = std::partition(pending_.begin(), pending_.end(), [before](const Pending& p) { return p.at < before; });
  std::sort(pending_.begin(), held, [](const Pending& a, const Pending& b) {
    return std::tie(a.at, a.board, a.seq) < std::tie(b.at, b.board, b.seq);
  });
  for (auto it = pending_.begin(); it != held; ++it) emit(it->event);
  pending_.erase(pending_.begin(), held);
}

void EventLog::finish(Time end, const RunFigures& figures, const std::vector<std::string>& findings,
                      const ConsoleChecks& checks, ExitCode verdict, std::string_view ended,
                      const std::vector<PtyFigures>& ptys) {
  for (auto& line : lines_) {
    if (line->text.empty()) continue;
    json j = event("console", line->start, line->board);
    j["end_t_ps"] = line->end;
    j["text"] = latin1(line->text);
    j["complete"] = false;  // the run ended before its line feed
    add(line->start, line->board, j);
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
  emit(s);
  // Every output is completed, even after one failed; the first failure is the one told.
  std::optional<std::string> failed;
  for (auto& r : readers_) {
    try {
      r->finish();
    } catch (const std::runtime_error& e) {  // an EventsError or a view's OutputError
      if (!failed) failed = e.what();
    }
  }
  if (failed) throw EventsError(*failed);
}

}  // namespace sim::app
