// The views of a run (sim/view): the trace for a timeline viewer, the map of the air and
// the page, each a reader of the run's one stream of events. Every shipped scenario
// yields all three; the trace keeps the format's rules (spans nest per track, each flow
// has one start and one finish, each bound to a span); collision.toml's trace shows the
// colliding frames and which receiver heard which; the map colours each link by its
// margin; the page carries exactly the events the events file has.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sim/view/air_map.h"
#include "tests/linksim_support.h"
#include "tests/scenario_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using linksim_support::linksim;
using linksim_support::Outcome;

const fs::path kShipped = fs::path(SOURCE_DIR) / "scenarios";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<json> read_events(const fs::path& p) {
  std::vector<json> events;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
  return events;
}

// ---- The trace-event format's rules ----

std::uint64_t ps_of(double micros) { return static_cast<std::uint64_t>(std::llround(micros * 1e6)); }

struct Span {
  std::uint64_t start, end;
  std::string name;
  double ts, ts_end;  // as a viewer computes them: ts, and ts + dur
};
using TrackKey = std::pair<int, int>;  // pid, tid

// What breaks the format's rules, one line each: a span without its times (or whose
// microseconds disagree with its picoseconds), spans of one track that overlap without
// nesting, a flow id without exactly one start and one finish, a flow end bound to no span,
// a process without a name.
std::vector<std::string> trace_rule_violations(const json& trace) {
  std::vector<std::string> bad;
  std::map<TrackKey, std::vector<Span>> spans;
  std::map<std::uint64_t, std::vector<json>> flows;
  std::set<int> pids, named;
  for (const auto& e : trace.at("traceEvents")) {
    const std::string ph = e.at("ph");
    pids.insert(e.at("pid").get<int>());
    if (ph == "M") {
      if (e.at("name") == "process_name") named.insert(e.at("pid").get<int>());
      continue;
    }
    if (ph == "X") {
      const double ts = e.at("ts"), dur = e.at("dur");
      const std::uint64_t start = e.at("args").at("t_ps"), end = e.at("args").at("end_t_ps");
      if (dur < 0 || end < start) bad.push_back("negative span " + e.dump());
      if (std::llabs(static_cast<long long>(ps_of(ts)) - static_cast<long long>(start)) > 2 ||
          std::llabs(static_cast<long long>(ps_of(ts + dur)) - static_cast<long long>(end)) > 2)
        bad.push_back("microseconds and picoseconds disagree " + e.dump());
      spans[{e["pid"], e["tid"]}].push_back({start, end, e.at("name"), ts, ts + dur});
    } else if (ph == "s" || ph == "f") {
      flows[e.at("id").get<std::uint64_t>()].push_back(e);
    } else if (ph != "i") {
      bad.push_back("unexpected phase " + e.dump());
    }
  }
  // Nesting, in the exact picoseconds and as a viewer adds ts and dur (a sum a little past
  // the next span's start makes a viewer nest the next span inside).
  auto check_nesting = [&bad](const TrackKey& track, std::vector<Span> list, auto start, auto end, const char* how) {
    std::sort(list.begin(), list.end(), [&](const Span& a, const Span& b) {
      return start(a) != start(b) ? start(a) < start(b) : end(a) > end(b);
    });
    std::vector<const Span*> open;
    for (const auto& s : list) {
      while (!open.empty() && end(*open.back()) <= start(s)) open.pop_back();
      if (!open.empty() && end(s) > end(*open.back()))
        bad.push_back(std::string("spans overlap (") + how + ") on pid " + std::to_string(track.first) + " tid " +
                      std::to_string(track.second) + ": " + open.back()->name + " and " + s.name);
      open.push_back(&s);
    }
  };
  for (const auto& [track, list] : spans) {
    check_nesting(track, list, [](const Span& s) { return s.start; }, [](const Span& s) { return s.end; }, "picoseconds");
    check_nesting(track, list, [](const Span& s) { return s.ts; }, [](const Span& s) { return s.ts_end; }, "ts + dur");
  }
  auto bound = [&](const json& e) {
    const std::uint64_t at = ps_of(e.at("ts"));
    const auto it = spans.find({e.at("pid"), e.at("tid")});
    return it != spans.end() && std::any_of(it->second.begin(), it->second.end(),
                                            [at](const Span& s) { return s.start <= at + 2 && at <= s.end + 2; });
  };
  for (const auto& [id, ends] : flows) {
    const auto starts = std::count_if(ends.begin(), ends.end(), [](const json& e) { return e["ph"] == "s"; });
    if (ends.size() != 2 || starts != 1) {
      bad.push_back("flow " + std::to_string(id) + " has " + std::to_string(ends.size()) + " ends");
      continue;
    }
    const json& s = ends[0]["ph"] == "s" ? ends[0] : ends[1];
    const json& f = ends[0]["ph"] == "s" ? ends[1] : ends[0];
    if (f.value("bp", "") != "e") bad.push_back("flow finish not bound to its enclosing span " + f.dump());
    if (s.at("ts").get<double>() > f.at("ts").get<double>()) bad.push_back("flow goes back in time " + s.dump());
    if (!bound(s) || !bound(f)) bad.push_back("flow end outside every span of its track " + s.dump() + f.dump());
  }
  for (int pid : pids)
    if (!named.count(pid)) bad.push_back("process " + std::to_string(pid) + " has no name");
  return bad;
}

// The checker finds what it is there to find: each fault, alone in a small trace.
TEST(TraceRules, FindEachFault) {
  auto span = [](int tid, double ts, double dur) {
    return json{{"ph", "X"}, {"name", "s"}, {"pid", 1}, {"tid", tid}, {"ts", ts}, {"dur", dur},
                {"args", {{"t_ps", ps_of(ts)}, {"end_t_ps", ps_of(ts + dur)}}}};
  };
  const json name = {{"ph", "M"}, {"name", "process_name"}, {"pid", 1}, {"tid", 0}, {"args", {{"name", "b"}}}};
  auto flow = [](const char* ph, int tid, double ts) {
    return json{{"ph", ph}, {"id", 7}, {"pid", 1}, {"tid", tid}, {"ts", ts}, {"bp", "e"}};
  };
  struct Case {
    const char* what;
    json events;
    bool fine;
  };
  const std::vector<Case> cases = {
      {"nested and following spans, a flow between two", {name, span(1, 0, 10), span(1, 2, 3), span(1, 10, 5), span(2, 4, 1), flow("s", 1, 3), flow("f", 2, 4)}, true},
      {"spans overlapping on one track", {name, span(1, 0, 10), span(1, 5, 10)}, false},
      {"a flow without its finish", {name, span(1, 0, 10), flow("s", 1, 3)}, false},
      {"a flow finish outside every span", {name, span(1, 0, 10), flow("s", 1, 3), flow("f", 2, 4)}, false},
      {"a process without a name", {span(1, 0, 10)}, false},
  };
  for (const auto& c : cases) {
    const auto bad = trace_rule_violations(json{{"traceEvents", c.events}});
    EXPECT_EQ(bad.empty(), c.fine) << c.what << (bad.empty() ? "" : ": " + bad[0]);
  }
}

// ---- Every shipped scenario yields its views ----

class Views : public linksim_support::ScenarioDir {
 protected:
  // The shipped file, naming this build tree's images.
  fs::path scenario(const std::string& file) { return write(file, read(kShipped / file)); }
  // Runs it with every view and the events file.
  Outcome run_with_views(const fs::path& file) {
    return linksim({"scenario", file.string(), "--quiet", "--events", (dir_ / "run.jsonl").string(), "--trace",
                    (dir_ / "run.trace.json").string(), "--map", (dir_ / "run.svg").string(), "--html",
                    (dir_ / "run.html").string()});
  }
};

class ShippedViews : public Views, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShippedViews, TraceMapAndPageFromTheSameEvents) {
  const Outcome r = run_with_views(scenario(GetParam()));
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const auto events = read_events(dir_ / "run.jsonl");
  ASSERT_GE(events.size(), 2u);
  const json& summary = events.back();
  ASSERT_EQ(summary["type"], "summary");

  // The trace: the format's rules, a process per board and one for the air.
  const json trace = json::parse(read(dir_ / "run.trace.json"));
  const auto bad = trace_rule_violations(trace);
  EXPECT_TRUE(bad.empty()) << bad.size() << " violations, the first: " << bad.front();
  std::set<std::string> processes;
  for (const auto& e : trace["traceEvents"])
    if (e["ph"] == "M" && e["name"] == "process_name") processes.insert(e["args"]["name"].get<std::string>().substr(0, e["args"]["name"].get<std::string>().find(' ')));
  std::set<std::string> expected{"air"};
  for (const auto& b : events.front()["boards"]) expected.insert(b["name"].get<std::string>());
  EXPECT_EQ(processes, expected);
  // Every frame on the air is a span on its transmitter's air track (beside its carrier's).
  const auto frames = std::count_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "frame"; });
  const auto air_frames = std::count_if(trace["traceEvents"].begin(), trace["traceEvents"].end(), [](const json& e) {
    return e["ph"] == "X" && e["tid"].get<int>() > 100 && e["tid"].get<int>() < 200 &&
           !e["name"].get<std::string>().starts_with("carrier of ");
  });
  EXPECT_EQ(air_frames, frames);

  // The map: every node, and every link a receiver has with the colour of its margin.
  const std::string svg = read(dir_ / "run.svg");
  for (const auto& n : summary["nodes"]) {
    EXPECT_NE(svg.find("data-node=\"" + n["name"].get<std::string>() + "\""), std::string::npos) << n["name"];
    for (const auto& h : n.value("hears", json::array())) {
      const auto link = svg.find("data-from=\"" + h["from"].get<std::string>() + "\" data-to=\"" +
                                 n["name"].get<std::string>() + "\"");
      ASSERT_NE(link, std::string::npos) << h.dump();
      const auto stroke = svg.find("stroke=\"", link);
      ASSERT_NE(stroke, std::string::npos);
      const std::string colour = !h["same_channel"].get<bool>()
                                     ? "#9a9a9a"
                                     : sim::view::margin_colour(h["margin_db"], !h["audible"].get<bool>());
      EXPECT_EQ(svg.substr(stroke + 8, 7), colour) << h.dump();
    }
  }

  // The page: the very events of the file, nothing fetched from elsewhere.
  const std::string page = read(dir_ / "run.html");
  const std::string open = "<script type=\"application/json\" id=\"run-events\">";
  const auto from = page.find(open), to = page.find("</script>", from);
  ASSERT_NE(from, std::string::npos);
  const json embedded = json::parse(page.substr(from + open.size(), to - from - open.size()));
  ASSERT_EQ(embedded.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(embedded[i], events[i]) << "event " << i;
  EXPECT_EQ(page.find("src="), std::string::npos) << "a self-contained page loads nothing";
  EXPECT_EQ(page.find("href="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ShippedViews,
                         ::testing::Values("two-node-link.toml", "one-to-three.toml", "other-channel.toml",
                                           "collision.toml", "out-of-range.toml"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// collision.toml: both transmitters keep their carriers up, so each frame of one meets the
// other's carrier on the air (the collisions at both receivers); rx_near hears tx_a (an
// arrow from a frame of tx_a to each of its receptions, the interrupt handler inside it,
// and on to the console line that reports it); rx_mid hears neither.
TEST_F(Views, CollisionTraceShowsTheFramesAndWhoHeardEach) {
  const Outcome r = run_with_views(scenario("collision.toml"));
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const json trace = json::parse(read(dir_ / "run.trace.json"));
  std::map<int, std::string> process, track;
  std::map<std::string, std::pair<int, int>> track_of;  // "board/track" -> pid, tid
  for (const auto& e : trace["traceEvents"]) {
    if (e["ph"] != "M") continue;
    const std::string name = e["args"].value("name", "");
    if (e["name"] == "process_name") process[e["pid"]] = name.substr(0, name.find(' '));
  }
  for (const auto& e : trace["traceEvents"])
    if (e["ph"] == "M" && e["name"] == "thread_name")
      track_of[process[e["pid"]] + "/" + e["args"]["name"].get<std::string>()] = {e["pid"], e["tid"]};
  auto spans_on = [&](const std::string& key) {
    std::vector<json> out;
    const auto at = track_of.find(key);
    if (at == track_of.end()) return out;
    for (const auto& e : trace["traceEvents"])
      if (e["ph"] == "X" && e["pid"] == at->second.first && e["tid"] == at->second.second) out.push_back(e);
    return out;
  };
  auto named = [](std::vector<json> spans, bool carrier) {
    std::erase_if(spans, [carrier](const json& e) { return e["name"].get<std::string>().starts_with("carrier of ") != carrier; });
    return spans;
  };
  const auto a = named(spans_on("air/frames from tx_a"), false), b = named(spans_on("air/frames from tx_b"), false);
  const auto a_carrier = named(spans_on("air/frames from tx_a"), true), b_carrier = named(spans_on("air/frames from tx_b"), true);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(a_carrier.size(), 1u);
  ASSERT_EQ(b_carrier.size(), 1u);
  auto within = [](const json& x, const json& y) {
    return y["args"]["t_ps"] <= x["args"]["t_ps"] && x["args"]["end_t_ps"] <= y["args"]["end_t_ps"];
  };
  // Every frame of one transmitter but the first few of tx_a (sent before tx_b's carrier came up) meets the other's carrier.
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [&](const json& f) { return within(f, a_carrier[0]); }));
  EXPECT_GE(std::count_if(a.begin(), a.end(), [&](const json& f) { return within(f, b_carrier[0]); }), static_cast<long>(a.size()) - 1);
  std::set<std::string> collided_at;
  for (const auto& e : trace["traceEvents"])
    if (e["ph"] == "i" && e["name"].get<std::string>().starts_with("collision at ")) collided_at.insert(e["name"].get<std::string>().substr(13));
  EXPECT_EQ(collided_at, (std::set<std::string>{"rx_near", "rx_mid"}));

  const auto receptions = spans_on("rx_near/transceiver: receptions");
  ASSERT_FALSE(receptions.empty());
  EXPECT_TRUE(spans_on("rx_mid/transceiver: receptions").empty()) << "rx_mid hears only corrupted bits";
  const auto handlers = spans_on("rx_near/firmware: interrupts"), lines = spans_on("rx_near/console");
  std::map<std::uint64_t, std::vector<json>> flows;
  for (const auto& e : trace["traceEvents"])
    if (e["ph"] == "s" || e["ph"] == "f") flows[e["id"]].push_back(e);
  auto inside = [](const json& at, const json& span) {
    const auto t = ps_of(at["ts"]);
    return span["args"]["t_ps"].get<std::uint64_t>() <= t + 2 && t <= span["args"]["end_t_ps"].get<std::uint64_t>() + 2;
  };
  auto on = [&](const json& end, const std::string& key) {
    return std::make_pair(end["pid"].get<int>(), end["tid"].get<int>()) == track_of[key];
  };
  for (const auto& rec : receptions) {
    EXPECT_EQ(rec["name"], "reception from tx_a");
    bool from_frame = false, reported = false;
    for (const auto& [id, ends] : flows) {
      const json& s = ends[0]["ph"] == "s" ? ends[0] : ends[1];
      const json& f = ends[0]["ph"] == "s" ? ends[1] : ends[0];
      if (on(f, "rx_near/transceiver: receptions") && inside(f, rec))
        from_frame = from_frame || (on(s, "air/frames from tx_a") &&
                                    std::any_of(a.begin(), a.end(), [&](const json& x) { return inside(s, x); }));
      if (on(s, "rx_near/transceiver: receptions") && inside(s, rec) && on(f, "rx_near/console"))
        reported = reported || std::any_of(lines.begin(), lines.end(), [&](const json& l) {
                     return inside(f, l) && l["name"].get<std::string>().starts_with(linksim_support::kReportLine);
                   });
    }
    EXPECT_TRUE(from_frame) << "an arrow from tx_a's frame to " << rec.dump();
    EXPECT_TRUE(reported) << "an arrow from " << rec.dump() << " to its report";
    EXPECT_TRUE(std::any_of(handlers.begin(), handlers.end(), [&](const json& h) {
      return h["name"] == "IRQ_Handler" && h["args"]["t_ps"] >= rec["args"]["t_ps"] &&
             h["args"]["t_ps"] < rec["args"]["end_t_ps"];
    })) << "the handler runs in the reception " << rec.dump();
  }
}

// `linksim report EVENTS` draws the same views from the events file, byte for byte: the
// views read the record, not the run. A file that is no whole events file is refused.
TEST_F(Views, ReportDrawsTheSameViewsFromTheEventsFile) {
  const Outcome r = run_with_views(scenario("collision.toml"));
  ASSERT_EQ(r.code, 0) << r.err;
  const Outcome again = linksim({"report", (dir_ / "run.jsonl").string(), "--trace", (dir_ / "again.json").string(),
                                 "--map", (dir_ / "again.svg").string(), "--html", (dir_ / "again.html").string()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(read(dir_ / "again.json"), read(dir_ / "run.trace.json"));
  EXPECT_EQ(read(dir_ / "again.svg"), read(dir_ / "run.svg"));
  // The page's title names what it was drawn from; all else is the same.
  std::string page = read(dir_ / "again.html"), live = read(dir_ / "run.html");
  page.erase(0, page.find("</title>"));
  live.erase(0, live.find("</title>"));
  EXPECT_EQ(page, live);

  const std::string events = read(dir_ / "run.jsonl");
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"cut short", events.substr(0, events.rfind("{\"type\":\"summary\"")), "ends before the run's \"summary\""},
      {"not JSON", "{\"type\":\"run\",\"t_ps\":0}\nnot json\n", ":2: not an event"},
      {"no run first", events.substr(events.find('\n') + 1), ":1: an events file starts with its \"run\" event"},
      {"empty", "", "empty"},
  };
  for (const auto& c : cases) {
    const auto bad = dir_ / "bad.jsonl";
    std::ofstream(bad, std::ios::binary) << c.text;
    const Outcome refused = linksim({"report", bad.string(), "--trace", (dir_ / "bad.json").string()});
    EXPECT_EQ(refused.code, 2) << c.what;
    EXPECT_EQ(linksim_support::lines(refused.err), 1) << c.what << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << c.what << ": " << refused.err;
  }
}

// A view's file is checked like every output: one line and exit code 2 before the run.
TEST_F(Views, BadViewPathsAreUsageErrors) {
  const std::string missing = (dir_ / "no-such-dir" / "x").string();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--trace", missing}, "--trace"},
      {{"--map", missing}, "--map"},
      {{"--html", missing}, "--html"},
      {{"--trace", linksim_support::kRx}, "is the input image"},
      {{"--html", (dir_ / "same").string(), "--events", (dir_ / "same").string()}, "is also the file of"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "--tx", linksim_support::kTx, "--rx", linksim_support::kRx, "--seconds", "0.01"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = linksim(args);
    EXPECT_EQ(r.code, 2) << c.says;
    EXPECT_EQ(linksim_support::lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
