// The run as trace events (see trace.h).
#include "sim/view/trace.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/view/event_fields.h"

namespace sim::view {
namespace {

// Frames older than this are no longer looked for by a reception: a receiver hears a bit
// 50 us after it is latched, and a reception starts within its frame.
constexpr std::uint64_t kFrameKept = 1'000'000'000'000;  // one second

constexpr const char* kTrackNames[] = {"",      "PHY state",           "firmware: interrupts", "console",
                                       "SPI link", "transceiver: frames sent", "transceiver: receptions",
                                       "diagnostics and checks"};

// The format's unit is the microsecond; a double keeps the picoseconds of an hour's run.
double micros(std::uint64_t ps) { return static_cast<double>(ps) / 1e6; }

}  // namespace

TraceWriter::TraceWriter(const std::string& path, std::ostream& std_out) : file_(path, std_out, "trace file") {
  // displayTimeUnit: the viewers show nanoseconds, so a frame's bits stay readable.
  file_.out() << "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"generator\":\"linksim\"},\"traceEvents\":[\n";
}

void TraceWriter::write(const Json& e) {
  if (!first_) file_.out() << ",\n";
  first_ = false;
  file_.out() << e.dump();
}

void TraceWriter::metadata(int pid, int tid, const char* what, const Json& value) {
  Json m{{"ph", "M"}, {"name", what}, {"pid", pid}, {"tid", tid}};
  m["args"] = std::string_view(what).ends_with("sort_index") ? Json{{"sort_index", value}} : Json{{"name", value}};
  write(m);
}

TraceWriter::Board& TraceWriter::board(const std::string& name) {
  auto [it, added] = boards_.try_emplace(name);
  if (added) {  // a board the run event did not name: give it a process all the same
    it->second.pid = static_cast<int>(boards_.size()) + 1000;
    metadata(it->second.pid, 0, "process_name", name);
  }
  return it->second;
}

int TraceWriter::air_track(std::map<std::string, int>& tracks, const std::string& name, const std::string& label) {
  auto [it, added] = tracks.try_emplace(name, 0);
  if (added) {
    // Frames first, then collisions, each in the order they first show.
    it->second = (&tracks == &frame_tracks_ ? 100 : 200) + static_cast<int>(tracks.size());
    metadata(air_pid_, it->second, "thread_name", label);
    metadata(air_pid_, it->second, "thread_sort_index", it->second);
  }
  return it->second;
}

// The duration is the difference of the two microsecond values, not the microseconds of
// the difference: a viewer adds it to ts again, and so lands on the end it was given (a
// span that ends where the next begins then does not seem to overlap it).
void TraceWriter::span(int pid, int tid, const std::string& name, std::uint64_t start, std::uint64_t end, Json args) {
  end = std::max(end, start);
  args["t_ps"] = start;
  args["end_t_ps"] = end;
  write({{"ph", "X"}, {"name", name}, {"cat", tid <= 7 ? kTrackNames[tid] : "air"}, {"pid", pid}, {"tid", tid},
         {"ts", micros(start)}, {"dur", micros(end) - micros(start)}, {"args", std::move(args)}});
}

void TraceWriter::instant(int pid, int tid, const std::string& name, std::uint64_t at, Json args) {
  args["t_ps"] = at;
  write({{"ph", "i"}, {"s", "t"}, {"name", name}, {"pid", pid}, {"tid", tid}, {"ts", micros(at)}, {"args", std::move(args)}});
}

// A flow arrow: its start binds to the span enclosing `from` on its track, its finish
// ("bp": "e") to the span enclosing `to`.
void TraceWriter::flow(std::uint64_t id, int from_pid, int from_tid, std::uint64_t from, int to_pid, int to_tid,
                       std::uint64_t to) {
  write({{"ph", "s"}, {"name", "heard"}, {"cat", "air"}, {"id", id}, {"pid", from_pid}, {"tid", from_tid},
         {"ts", micros(from)}});
  write({{"ph", "f"}, {"bp", "e"}, {"name", "heard"}, {"cat", "air"}, {"id", id}, {"pid", to_pid}, {"tid", to_tid},
         {"ts", micros(to)}});
}

void TraceWriter::close_state(const std::string& name, Board& b, std::uint64_t until) {
  if (b.carrier) {
    span(air_pid_, air_track(frame_tracks_, name, "frames from " + name), "carrier of " + name + " (PHY_TX)",
         *b.carrier, until, Json::object());
    b.carrier.reset();
  }
  if (!b.state) return;
  span(b.pid, static_cast<int>(Track::Phy), b.state->first, b.state->second, until, Json::object());
  b.state.reset();
}

void TraceWriter::event(const Json& e) {
  const std::string type = e.value("type", "");
  const std::uint64_t t = e.value("t_ps", std::uint64_t{0});
  if (type == "run") {
    int pid = 1;
    for (const auto& b : e.value("boards", Json::array())) {
      const std::string name = b.value("name", "");
      boards_[name].pid = pid;
      metadata(pid, 0, "process_name", fmt::format("{} ({})", name, base_name(b.value("image", ""))));
      metadata(pid, 0, "process_sort_index", pid);
      for (int tid = 1; tid <= 7; ++tid) {
        metadata(pid, tid, "thread_name", kTrackNames[tid]);
        metadata(pid, tid, "thread_sort_index", tid);
      }
      ++pid;
    }
    air_pid_ = pid;
    metadata(air_pid_, 0, "process_name", "air");
    metadata(air_pid_, 0, "process_sort_index", air_pid_);
    return;
  }
  if (type == "summary") {
    for (auto& [name, b] : boards_) close_state(name, b, t);
    instant(air_pid_, 0, "verdict: " + e.value("verdict", std::string()), t, {{"exit", e.value("exit", 0)}});
    return;
  }
  const std::string name = e["board"].is_string() ? e["board"].get<std::string>() : std::string();
  if (name.empty()) return;
  Board& b = board(name);
  const std::uint64_t end = e.value("end_t_ps", t);
  if (type == "phy_state") {
    close_state(name, b, t);
    b.state.emplace(e.value("state", "?"), t);
    if (b.state->first == "PHY_TX") b.carrier = t;
  } else if (type == "irq") {
    span(b.pid, static_cast<int>(Track::Irq), e.value("function", "IRQ"), t, end,
         {{"interrupted", e.value("interrupted", "")}});
  } else if (type == "console") {
    on_console(e);
  } else if (type == "spi") {
    span(b.pid, static_cast<int>(Track::Spi), e.value("meaning", "transaction"), t, end,
         {{"mosi", hex_bytes(e.value("mosi", Json::array()))},
          {"miso", hex_bytes(e.value("miso", Json::array()))},
          {"waited_ready", e.value("waited_ready", false)}});
  } else if (type == "frame") {
    on_frame(e);
  } else if (type == "reception") {
    on_reception(e);
  } else if (type == "collision") {
    const int tid = air_track(collision_tracks_, name, "collisions at " + name);
    instant(air_pid_, tid, "collision at " + name, t,
            {{"text", e.value("text", "")}, {"transmitters", e.value("transmitters", Json::array())},
             {"heard", e.value("heard", Json())}});
  } else {
    // Diagnostics, late and missed bits, configurations, console checks, the fault.
    const std::string what = e.contains("text") ? e["text"].get<std::string>() : e.value("message", "");
    instant(b.pid, static_cast<int>(Track::Diagnostics), type + ": " + what, t, {{"event", e}});
  }
}

void TraceWriter::on_console(const Json& e) {
  const std::string name = e["board"].get<std::string>();
  Board& b = board(name);
  const std::uint64_t t = e.value("t_ps", std::uint64_t{0});
  const std::string text = e.value("text", "");
  const int tid = static_cast<int>(Track::Console);
  span(b.pid, tid, text.empty() ? "(empty line)" : text, t, e.value("end_t_ps", t),
       {{"text", text}, {"complete", e.value("complete", true)}});
  // The receiver's report of the reception before it.
  if (b.reception && is_reception_report(text)) {
    flow(next_flow_++, b.pid, static_cast<int>(Track::Receptions), *b.reception, b.pid, tid, t);
    b.reception.reset();
  }
}

void TraceWriter::on_frame(const Json& e) {
  const std::string name = e["board"].get<std::string>();
  Board& b = board(name);
  const std::uint64_t t = e.value("t_ps", std::uint64_t{0}), end = e.value("end_t_ps", t);
  const std::string label = frame_label(e);
  const Json args{{"text", e.value("text", "")},
                  {"payload", hex_bytes(e.value("payload", Json::array()))},
                  {"sync_word", fmt::format("0x{:X}", e.value("sync_word", 0u))},
                  {"preamble_bits", e.value("preamble_bits", 0)},
                  {"terminated", e.value("terminated", false)}};
  span(b.pid, static_cast<int>(Track::FramesSent), label, t, end, args);
  span(air_pid_, air_track(frame_tracks_, name, "frames from " + name), label, t, end, args);
  auto& recent = recent_frames_[name];
  recent.push_back({t, end});
  while (!recent.empty() && recent.front().end + kFrameKept < t) recent.pop_front();
}

void TraceWriter::on_reception(const Json& e) {
  const std::string name = e["board"].get<std::string>();
  Board& b = board(name);
  const std::uint64_t t = e.value("t_ps", std::uint64_t{0});
  const std::string from = e["transmitter"].is_string() ? e["transmitter"].get<std::string>() : std::string();
  const int tid = static_cast<int>(Track::Receptions);
  span(b.pid, tid, from.empty() ? "reception of noise" : "reception from " + from, t, e.value("end_t_ps", t),
       {{"transmitter", e["transmitter"]}, {"bits", e.value("bits", 0)}});
  // The frame it heard: the latest of that transmitter to have begun before it (a
  // receiver hears a bit after the transmitter latched it).
  if (!from.empty()) {
    const auto& recent = recent_frames_[from];
    const auto heard = std::find_if(recent.rbegin(), recent.rend(), [t](const FrameOnAir& f) { return f.start <= t; });
    if (heard != recent.rend())
      flow(next_flow_++, air_pid_, air_track(frame_tracks_, from, "frames from " + from), heard->start, b.pid, tid, t);
  }
  b.reception = t;
}

void TraceWriter::finish() {
  file_.out() << "\n]}\n";
  file_.close();
}

}  // namespace sim::view
