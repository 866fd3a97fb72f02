// The run's record as JSON lines, both ways (see events.h; the schema is the README's table).
#include "sim/app/events.h"

#include <fmt/format.h>

#include <ostream>

#include "sim/view/output_file.h"

namespace sim::app {
namespace {

using json = EventJson;

// Console and payload bytes are not always text (a receiver prints what it took off the
// air, noise included): each byte becomes the code point of the same value, so the JSON
// string is valid UTF-8 and a reader gets the bytes back exactly by encoding it as Latin-1.
std::string latin1(std::string_view bytes) {
  // A byte below 0x80 is its own UTF-8 code; any other takes two bytes, its top two bits in the
  // first and its low six in the second. 0xE9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is
  // 0x29.
  std::string utf8;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      // With c in 0x80..0xFF the shift gives 2 or 3, so the lead byte is C2 or C3, the two that
      // bytes_of accepts.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// The inverse of latin1, so bytes_of(latin1(x)) gives x back. A character above U+00FF has no
// single byte to go to and is refused rather than cut short.
std::string bytes_of(const std::string& utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Plain char may be signed: without the cast 0xC3 would be negative, pass as below 0x80 and be
    // copied as it stands.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if ((c & 0xFE) == 0xC2 && i + 1 < utf8.size()) {
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9. The ++i takes the second byte along with the first; a
      // lead byte that ends the string has none, fails the bounds test above and throws.
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      throw EventsError("a text field holds a character beyond Latin-1 (not bytes as linksim writes them)");
    }
  }
  return bytes;
}

// The fields every event has.
json event(std::string_view type, Time at, std::string_view board) {
  // An empty board is written as null, as for the run and summary events, which belong to no
  // single board. The time goes out twice: record_of and summary_of read t_ps, so rounding in the
  // seconds of t does not reach them.
  json j;
  j["type"] = type;
  j["t"] = to_seconds(at);
  j["t_ps"] = at;
  j["board"] = board.empty() ? json(nullptr) : json(board);
  return j;
}

// Null stands for "no time", which keeps it apart from time 0; time_or_null turns it back.
json optional_time(const std::optional<Time>& t) { return t ? json(*t) : json(nullptr); }
std::optional<Time> time_or_null(const json& j) {
  return j.is_null() ? std::nullopt : std::optional<Time>(j.get<Time>());
}
// The pair string_or_null and string_or_empty treats an empty string and null as one value: "" is
// written as null and read back as "".
std::string string_or_empty(const json& j) { return j.is_null() ? std::string() : j.get<std::string>(); }
json string_or_null(std::string_view s) { return s.empty() ? json(nullptr) : json(s); }

// Comparing with severity_name keeps the spellings in one place. A severity missing from this list
// can be written but throws when read.
Severity severity_named(const std::string& name) {
  for (Severity s : {Severity::Note, Severity::Warning, Severity::Fault})
    if (name == severity_name(s)) return s;
  throw EventsError(fmt::format("unknown severity \"{}\"", name));
}

// One put_fields overload for each kind of fact, picked by the visit in record_event. The keys
// here must match those fact_of reads. A fact's start time is left out, as event() has already
// written it as t_ps.
void put_fields(json& j, const ConsoleLine& c) {
  j["end_t_ps"] = c.end_at;
  j["text"] = latin1(c.bytes);
  // Two fields carry the three line ends: complete is true for LineFeed, false with cut for Cut,
  // and false without cut for Unterminated.
  j["complete"] = c.end == LineEnd::LineFeed;
  if (c.end == LineEnd::Cut) j["cut"] = true;
}
void put_fields(json& j, const ConfigApplied& c) {
  j["text"] = c.text;
  j["in_force"] = c.in_force;
}
// Whether this was an expectation met or a failure seen is not a field: fact_of tells it from the
// event's type.
void put_fields(json& j, const CheckSeen& c) {
  j["text"] = latin1(c.text);
  j["spelled"] = c.spelled;
}
void put_fields(json& j, const radio::Transaction& t) {
  j["end_t_ps"] = t.end;
  j["mosi"] = t.in;
  j["miso"] = t.out;
  j["meaning"] = t.meaning;
  j["waited_ready"] = t.waited_ready;
}
// The payload goes out twice, as numbers and as text; fact_of rebuilds it from the numbers and
// ignores the text. The frame's channel is not written, so a frame read back has a default one.
void put_fields(json& j, const air::Frame& f) {
  j["end_t_ps"] = f.end;
  j["preamble_bits"] = f.preamble_bits;
  j["sync_word"] = f.sync_word;
  j["sync_bits"] = f.sync_bits;
  j["payload"] = f.payload;
  j["text"] = latin1(std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
  j["terminated"] = f.terminated;
}
void put_fields(json& j, const CollisionSeen& c) {
  j["transmitters"] = c.transmitters;
  j["heard"] = string_or_null(c.heard);
  j["text"] = c.text;
}
// The diagnostic's own time and board are not repeated here; fact_of fills them in from the
// record.
void put_fields(json& j, const Diagnostic& d) {
  j["severity"] = severity_name(d.severity);
  j["model"] = d.model;
  j["reg"] = d.reg;
  j["kind"] = d.kind;
  j["text"] = d.text;
  j["pc"] = d.pc;
  j["function"] = d.function;
}
void put_fields(json& j, const PhyStateReached& p) { j["state"] = radio::state_name(p.state); }
void put_fields(json& j, const ReceptionSeen& r) {
  j["end_t_ps"] = r.end;
  j["transmitter"] = string_or_null(r.transmitter);
  j["bits"] = r.bits;
}
void put_fields(json& j, const IrqRun& i) {
  j["end_t_ps"] = i.end;
  j["function"] = i.function;
  j["interrupted"] = i.interrupted;
}
void put_fields(json& j, const FaultStop& f) {
  j["message"] = f.message;
  j["registers"] = string_or_null(f.registers);
}

// Undoes put_fields for the event's type. at() and get() throw a json::exception when a field is
// absent or of the wrong type, so call this inside decoding(), which turns that into an
// EventsError.
Fact fact_of(std::string_view type, const json& j, const Record& r) {
  if (type == "console") {
    // The cut field is read with a default because it is written just for cut lines; complete must
    // be there.
    const LineEnd end = j.at("complete").get<bool>() ? LineEnd::LineFeed
                        : j.value("cut", false)      ? LineEnd::Cut
                                                     : LineEnd::Unterminated;
    return ConsoleLine{bytes_of(j.at("text").get<std::string>()), end, j.at("end_t_ps").get<Time>()};
  }
  if (type == "config") return ConfigApplied{j.at("text").get<std::string>(), j.at("in_force").get<std::string>()};
  if (type == "expect_met" || type == "fail_seen")
    return CheckSeen{type == "expect_met", bytes_of(j.at("text").get<std::string>()), j.at("spelled").get<std::string>()};
  if (type == "spi")
    return radio::Transaction{r.at, j.at("end_t_ps").get<Time>(), j.at("mosi").get<std::vector<std::uint8_t>>(),
                              j.at("miso").get<std::vector<std::uint8_t>>(), j.at("waited_ready").get<bool>(),
                              j.at("meaning").get<std::string>()};
  if (type == "frame") {
    air::Frame f;
    f.start = r.at;
    f.end = j.at("end_t_ps").get<Time>();
    f.preamble_bits = j.at("preamble_bits").get<unsigned>();
    f.sync_word = j.at("sync_word").get<std::uint32_t>();
    f.sync_bits = j.at("sync_bits").get<unsigned>();
    f.payload = j.at("payload").get<std::vector<std::uint8_t>>();
    f.terminated = j.at("terminated").get<bool>();
    return f;
  }
  if (type == "collision")
    return CollisionSeen{j.at("transmitters").get<std::vector<std::string>>(), string_or_empty(j.at("heard")),
                         j.at("text").get<std::string>()};
  // The three types share one set of fields and become the same kind of fact; the type name is
  // used here just to choose the branch.
  if (type == "late_bit" || type == "missed_bit" || type == "diagnostic")
    return Diagnostic{r.at,
                      r.board,
                      j.at("pc").get<std::uint32_t>(),
                      j.at("function").get<std::string>(),
                      j.at("model").get<std::string>(),
                      j.at("reg").get<std::string>(),
                      j.at("kind").get<std::string>(),
                      j.at("text").get<std::string>(),
                      severity_named(j.at("severity").get<std::string>())};
  if (type == "fault") return FaultStop{j.at("message").get<std::string>(), string_or_empty(j.at("registers"))};
  // Like severity_named, this matches on the written name, so a new PHY state has to join the list
  // before its events can be read.
  if (type == "phy_state") {
    for (auto s : {radio::PhyState::Sleep, radio::PhyState::Off, radio::PhyState::On, radio::PhyState::Rx,
                   radio::PhyState::Tx})
      if (j.at("state").get<std::string>() == radio::state_name(s)) return PhyStateReached{s};
    throw EventsError(fmt::format("unknown PHY state {}", j.at("state").dump()));
  }
  if (type == "reception")
    return ReceptionSeen{j.at("end_t_ps").get<Time>(), string_or_empty(j.at("transmitter")),
                         j.at("bits").get<std::uint64_t>()};
  if (type == "irq")
    return IrqRun{j.at("end_t_ps").get<Time>(), j.at("function").get<std::string>(),
                  j.at("interrupted").get<std::string>()};
  throw EventsError(fmt::format("unknown event type \"{}\"", type));
}

// Fields that do not apply to a node are either null (channel, waiting, frames_at_most) or absent
// (the sending, receiving and write_watch figures). node_figures_of depends on which way each one
// goes: at() for the first group, value() or contains() for the second.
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
  // A node without the receiver role still gets these two figures if it had receptions, so that
  // the count is not lost.
  if (n.received || n.receptions > 0) {
    j["receptions"] = n.receptions;
    j["matched"] = n.matched;
  }
  j["channel"] = n.channel ? json{{"frequency_mhz", n.channel->frequency_mhz}, {"rate_kbps", n.channel->rate_kbps}}
                          : json(nullptr);
  if (n.received) {
    // Starting from array() makes a receiver that hears nobody write [] instead of null, which is
    // what a default json holds.
    json hears = json::array();
    for (const auto& h : n.hears)
      hears.push_back({{"from", h.from}, {"same_channel", h.same_channel}, {"distance_m", h.distance_m},
                       {"power_dbm", h.power_dbm}, {"margin_db", h.margin_db}, {"ber", h.ber}, {"audible", h.audible}});
    j["hears"] = hears;
  }
  j["waiting"] = n.waiting ? json(*n.waiting) : json(nullptr);
  j["hang_warned"] = n.hang_warned;
  // The presence of the write_watch object is itself the flag: node_figures_of sets n.write_watch
  // when it finds the key, even if there were no stores or findings.
  if (n.write_watch) {
    json wrote = json::array();
    for (const auto& w : n.wrote)
      wrote.push_back({{"function", w.function}, {"with_callees", w.with_callees}, {"objects", w.objects}});
    j["write_watch"] = {{"stores", n.stores_checked}, {"findings", n.write_findings}, {"wrote", wrote}};
  }
  j["details"] = n.details;
  // Null means no bound is known, which a bound of 0 must not be mistaken for.
  j["frames_at_most"] = n.frames_at_most ? json(*n.frames_at_most) : json(nullptr);
  return j;
}

NodeFigures node_figures_of(const json& j) {
  NodeFigures n;
  n.name = j.at("name").get<std::string>();
  const std::string role = j.at("role").get<std::string>();
  // Both flags come back from the role's wording: one that starts with "transmitter" and ends with
  // "receiver" sets both, plain "receiver" just the second. A change to the strings role() returns
  // has to be made here too.
  n.transmitted = role.starts_with("transmitter");
  n.received = role.ends_with("receiver");
  n.line = j.at("uart").get<std::string>();
  n.console_bytes = j.at("console_bytes").get<std::uint64_t>();
  n.instructions = j.at("instructions").get<std::uint64_t>();
  n.cycles = j.at("cycles").get<std::uint64_t>();
  n.late_bits = j.at("late_bits").get<std::uint64_t>();
  n.missed_bits = j.at("missed_bits").get<std::uint64_t>();
  n.diagnostics = j.at("diagnostics").get<std::uint64_t>();
  n.collisions = j.at("collisions").get<std::uint64_t>();
  // These four are absent for nodes they do not apply to, and then read as 0.
  n.bits_sent = j.value("bits_sent", std::uint64_t{0});
  n.frames_sent = j.value("frames_sent", std::uint64_t{0});
  n.receptions = j.value("receptions", std::uint64_t{0});
  n.matched = j.value("matched", std::uint64_t{0});
  if (!j.at("channel").is_null())
    n.channel = NodeFigures::Channel{j.at("channel").at("frequency_mhz").get<double>(),
                                     j.at("channel").at("rate_kbps").get<double>()};
  if (j.contains("hears"))
    for (const auto& h : j.at("hears"))
      n.hears.push_back({h.at("from").get<std::string>(), h.at("same_channel").get<bool>(), h.at("distance_m").get<double>(),
                         h.at("power_dbm").get<double>(), h.at("margin_db").get<double>(), h.at("ber").get<double>(),
                         h.at("audible").get<bool>()});
  if (!j.at("waiting").is_null()) n.waiting = j.at("waiting").get<std::string>();
  n.hang_warned = j.at("hang_warned").get<bool>();
  if (j.contains("write_watch")) {
    const json& w = j.at("write_watch");
    n.write_watch = true;
    n.stores_checked = w.at("stores").get<std::uint64_t>();
    n.write_findings = w.at("findings").get<std::vector<std::string>>();
    for (const auto& f : w.at("wrote"))
      n.wrote.push_back({f.at("function").get<std::string>(), f.at("with_callees").get<bool>(),
                         f.at("objects").get<std::vector<std::string>>()});
  }
  n.details = j.at("details").get<std::vector<std::string>>();
  if (!j.at("frames_at_most").is_null()) n.frames_at_most = j.at("frames_at_most").get<std::uint64_t>();
  return n;
}

// The key for the time is the caller's choice, met_t_ps for expectations and seen_t_ps for
// fail_on, and checks_of must be given the same one. A check that never came true has null there.
json checks_json(const std::vector<ConsoleChecks::Entry>& entries, const char* when) {
  json list = json::array();
  for (const auto& e : entries)
    list.push_back(
        {{"board", e.what.node}, {"text", latin1(e.what.text)}, {"spelled", e.what.spelled}, {when, optional_time(e.at)}});
  return list;
}

std::vector<ConsoleChecks::Entry> checks_of(const json& list, const char* when) {
  std::vector<ConsoleChecks::Entry> entries;
  for (const auto& e : list)
    entries.push_back({{e.at("board").get<std::string>(), bytes_of(e.at("text").get<std::string>()),
                        e.at("spelled").get<std::string>()},
                       time_or_null(e.at(when))});
  return entries;
}

// Every decoder's json::exception as the one error of a file that is not what it claims.
template <class F>
auto decoding(std::string_view what, F&& f) {
  // f runs inside the try, so a json::exception from however deep in the decoding is caught here.
  // An EventsError that f throws itself, such as for an unknown type, passes through with its own
  // message.
  try {
    return f();
  } catch (const json::exception& e) {
    throw EventsError(fmt::format("not a {} event of linksim ({})", what, e.what()));
  }
}

}  // namespace

EventJson run_event(const RunStart& start) {
  json run = event("run", 0, "");
  run["schema"] = kEventsSchema;
  run["seconds"] = start.seconds;
  run["ber"] = start.ber;
  run["seed"] = start.seed;
  // Set before the loop so that a run without boards has an empty list.
  run["boards"] = json::array();
  for (const auto& b : start.boards)
    run["boards"].push_back(
        {{"name", b.name}, {"role", string_or_null(b.role)}, {"image", b.image}, {"position", b.position}});
  run["spi_log"] = start.spi_log;
  run["quiet"] = start.quiet;
  return run;
}

RunStart run_start_of(const EventJson& j) {
  return decoding("run", [&] {
    // Type and schema are checked before the other fields are touched, so a file of another kind
    // or schema is refused for that reason and not for some missing field.
    if (j.at("type") != "run") throw EventsError("the first line is not the run event");
    if (j.at("schema") != kEventsSchema)
      throw EventsError(fmt::format("schema {}, not {}: written by another linksim", j.at("schema").dump(), kEventsSchema));
    // The empty braces are the board list, which the loop below fills.
    RunStart s{j.at("seconds").get<double>(), j.at("ber").get<double>(), j.at("seed").get<std::uint64_t>(), {},
               j.at("spi_log").get<bool>(), j.at("quiet").get<bool>()};
    for (const auto& b : j.at("boards"))
      s.boards.push_back({b.at("name").get<std::string>(), string_or_empty(b.at("role")), b.at("image").get<std::string>(),
                          b.at("position").get<std::array<double, 3>>()});
    return s;
  });
}

EventJson record_event(const Record& r) {
  json j = event(r.type(), r.at, r.board);
  // The lambda is generic, so the compiler picks the put_fields overload for each alternative; a
  // new kind of fact without one does not compile.
  std::visit([&j](const auto& fact) { put_fields(j, fact); }, r.fact);
  return j;
}

Record record_of(const EventJson& j) {
  return decoding("record", [&] {
    Record r;
    // Time and board must be set before fact_of is called: it copies them from r into
    // transactions, frames and diagnostics.
    r.at = j.at("t_ps").get<Time>();
    r.board = string_or_empty(j.at("board"));
    r.fact = fact_of(j.at("type").get<std::string>(), j, r);
    return r;
  });
}

EventJson summary_event(const RunSummary& sum) {
  json s = event("summary", sum.end, "");
  s["ended"] = sum.ended;
  // The exit goes out as a number for programs and as a verdict in words for people; summary_of
  // reads back the number alone.
  s["exit"] = exit_status(sum.exit);
  s["verdict"] = exit_code_meaning(sum.exit);
  s["frames_on_air"] = sum.figures.frames_on_air;
  s["collisions"] = sum.figures.collisions;
  s["nodes"] = json::array();
  for (const auto& n : sum.figures.nodes) s["nodes"].push_back(node_figures(n));
  s["findings"] = sum.findings;
  s["expectations"] = checks_json(sum.expectations, "met_t_ps");
  s["fail_on"] = checks_json(sum.fail_on, "seen_t_ps");
  s["ptys"] = json::array();
  for (const auto& p : sum.ptys)
    s["ptys"].push_back({{"board", p.node}, {"path", p.path}, {"written", p.written}, {"dropped", p.dropped}});
  s["vcd"] = string_or_null(sum.vcd);
  return s;
}

RunSummary summary_of(const EventJson& j) {
  return decoding("summary", [&] {
    if (j.at("type") != "summary") throw EventsError("the last line is not the summary event");
    RunSummary s;
    s.end = j.at("t_ps").get<Time>();
    s.ended = j.at("ended").get<std::string>();
    s.exit = static_cast<ExitCode>(j.at("exit").get<int>());
    // The simulated time has no field of its own, being the time of the summary event.
    s.figures.simulated = s.end;
    s.figures.frames_on_air = j.at("frames_on_air").get<std::uint64_t>();
    s.figures.collisions = j.at("collisions").get<std::uint64_t>();
    for (const auto& n : j.at("nodes")) s.figures.nodes.push_back(node_figures_of(n));
    // Just the two signals set ended_by, in capitals as the figures show them; any other ending
    // leaves it as it was constructed.
    if (s.ended == "sigint") s.figures.ended_by = "SIGINT";
    if (s.ended == "sigterm") s.figures.ended_by = "SIGTERM";
    s.findings = j.at("findings").get<std::vector<std::string>>();
    s.expectations = checks_of(j.at("expectations"), "met_t_ps");
    s.fail_on = checks_of(j.at("fail_on"), "seen_t_ps");
    for (const auto& p : j.at("ptys"))
      s.ptys.push_back({p.at("board").get<std::string>(), p.at("path").get<std::string>(),
                        p.at("written").get<std::uint64_t>(), p.at("dropped").get<std::uint64_t>()});
    s.vcd = string_or_empty(j.at("vcd"));
    return s;
  });
}

namespace {

// The JSON lines of `--events`.
class EventsFile final : public view::EventReader {
 public:
  EventsFile(const std::string& path, std::ostream& std_out) : file_(path, std_out, "events file") {}
  void event(const json& e) override {
    // dump() without an indent gives a single line and escapes line feeds inside strings, so each
    // line of the file is one whole event. It throws on a string that is not valid UTF-8, which is
    // why console and payload bytes pass through latin1 first.
    file_.out() << e.dump() << '\n';
    if (e["type"] == "run") file_.flush();  // a file that takes no bytes is refused before the run
  }
  // Closing here and not in a destructor lets a failed write reach EventReaders::end as an
  // exception.
  void finish() override { file_.close(); }

 private:
  view::OutputFile file_;
};

}  // namespace

std::unique_ptr<view::EventReader> events_file(const std::string& path, std::ostream& std_out) {
  return std::make_unique<EventsFile>(path, std_out);
}

// Each reader gets the same event, in the order they are held. An exception from one leaves the
// loop at once, so the readers after it do not get that event.
void EventReaders::emit(const EventJson& e) {
  for (auto& r : readers_) r->event(e);
}

// Call begin first, then read for each record, then end: run_start_of expects the run event on the
// first line and summary_of the summary on the last.
void EventReaders::begin(const RunStart& start) { emit(run_event(start)); }

void EventReaders::read(const Record& record) { emit(record_event(record)); }

// Sends the summary, then finishes each reader even if an earlier one failed to, so one full disk
// does not leave the other outputs unclosed.
void EventReaders::end(const RunSummary& summary) {
  emit(summary_event(summary));
  std::optional<std::string> failed;
  for (auto& r : readers_) {
    try {
      r->finish();
    } catch (const std::runtime_error& e) {  // a view::OutputError
      // The first failure is the one reported: if the second and third readers both fail, the
      // second's message is kept.
      if (!failed) failed = e.what();
    }
  }
  // Thrown after the loop, once each reader has had its finish().
  if (failed) throw EventsError(*failed);
}

}  // namespace sim::app
