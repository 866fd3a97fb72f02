// The fault campaign on the real receiving images: it finds the first-arming fault in
// the unmended test image and nothing in the shipped one; shards merge into the
// unsharded run; a failing case replays alone and as a fixture; the oracle's own parts
// (the console parser, the memory check) see the faults they are for.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/cli/exit_codes.h"
#include "sim/fuzz/campaign.h"
#include "tests/firmware_fixture.h"
#include "tests/shell_support.h"

namespace {

using namespace sim::fuzz;
using sim::Time;
using sim::app::ExitCode;
using sim::app::exit_status;
namespace fs = std::filesystem;

const std::string kMended = FIRMWARE_DIR "/receiver.elf";
const std::string kUnmended = FIRMWARE_DIR "/receiver-unmended.elf";
const std::string kOverrun = FIRMWARE_DIR "/receiver-overrun.elf";
// Two cases of every family: the CI campaign.
constexpr std::uint64_t kCases = 2 * kFamilyCount;
constexpr std::uint64_t kSeed = 3;

// Per process: ctest runs each test in a process of its own, several at once.
std::string temp_path(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("fuzz_campaign_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  return (dir / name).string();
}

struct Ran {
  int status;
  std::string out, err;
};
Ran fuzz(const FuzzOptions& o) {
  std::ostringstream out, err;
  const int status = run_fuzz(o, out, err);
  return {status, out.str(), err.str()};
}
constexpr int kNothingFound = exit_status(ExitCode::Success);
constexpr int kFound = exit_status(ExitCode::FirmwareFault);
constexpr int kBadInput = exit_status(ExitCode::Usage);
FuzzOptions campaign(const std::string& image, const std::string& results, std::string shard = "1/1") {
  FuzzOptions o;
  o.rx_image = image;
  o.cases = kCases;
  o.seed = kSeed;
  o.shard = std::move(shard);
  o.results = results;
  return o;
}

// The CI campaign on each image, run once per process when a test first needs it.
class Campaign : public ::testing::Test {
 protected:
  static const Ran& mended() {
    static const Ran ran = fuzz(campaign(kMended, temp_path("mended.jsonl")));
    return ran;
  }
  static const Ran& unmended() {
    static const Ran ran = fuzz(campaign(kUnmended, temp_path("unmended.jsonl")));
    return ran;
  }
};

TEST_F(Campaign, TheUnmendedImageFailsOnlyInTheFirstArmingAndTheMendedOneNowhere) {
  EXPECT_EQ(mended().status, kNothingFound) << mended().out << mended().err;
  EXPECT_NE(mended().out.find("nothing found"), std::string::npos) << mended().out;

  EXPECT_EQ(unmended().status, kFound) << unmended().err;
  const ResultsFile r = read_results(temp_path("unmended.jsonl"));
  ASSERT_EQ(r.results.size(), kCases);
  std::set<std::uint64_t> failing;
  for (const auto& c : r.results) {
    if (c.passed()) continue;
    failing.insert(c.index);
    EXPECT_EQ(c.family, Family::FirstArming) << c.index << ": " << c.detail;
    const bool stale_reported = std::any_of(c.findings.begin(), c.findings.end(), [](const Finding& f) {
      return f.check == "delivery" && f.text.find("detected during the start") != std::string::npos;
    });
    EXPECT_TRUE(stale_reported) << result_line(c);
  }
  const auto first = static_cast<std::uint64_t>(Family::FirstArming);
  EXPECT_EQ(failing, (std::set<std::uint64_t>{first, first + kFamilyCount}));
  // Each failing case is printed with the command that replays it alone.
  EXPECT_NE(unmended().out.find("replay: linksim fuzz --rx " + kUnmended + " --seed 3 --case " + std::to_string(first)),
            std::string::npos)
      << unmended().out;
}

TEST_F(Campaign, ShardsAreDisjointSlicesAndTheirMergeIsTheUnshardedRun) {
  std::vector<std::string> files;
  std::set<std::uint64_t> seen;
  for (int k = 1; k <= 3; ++k) {
    files.push_back(temp_path("shard" + std::to_string(k) + ".jsonl"));
    const Ran shard = fuzz(campaign(kUnmended, files.back(), std::to_string(k) + "/3"));
    bool failed = false;
    for (const auto& c : read_results(files.back()).results) {
      failed = failed || !c.passed();
      EXPECT_EQ(c.index % 3, static_cast<std::uint64_t>(k - 1));
      EXPECT_TRUE(seen.insert(c.index).second) << "case " << c.index << " in two shards";
    }
    EXPECT_EQ(shard.status, failed ? kFound : kNothingFound);
  }
  EXPECT_EQ(seen.size(), kCases);

  FuzzOptions m;
  m.merge = files;
  m.results = temp_path("merged.jsonl");
  const Ran merged = fuzz(m);
  EXPECT_EQ(merged.status, kFound);
  EXPECT_EQ(merged.out, unmended().out) << "the merged report is the unsharded run's";
  const ResultsFile whole = read_results(temp_path("unmended.jsonl"));
  const ResultsFile again = read_results(temp_path("merged.jsonl"));
  EXPECT_EQ(again.header, whole.header);
  EXPECT_EQ(again.results, whole.results);

  // Shards that do not make up one campaign are refused.
  struct Bad {
    std::vector<std::string> files;
    std::string says;
  };
  const std::string other = temp_path("other_seed.jsonl");
  FuzzOptions o = campaign(kMended, other, "1/14");
  o.seed = 4;
  ASSERT_EQ(fuzz(o).status, kNothingFound);
  const std::string junk = temp_path("junk.jsonl");
  std::ofstream(junk) << "not json\n";
  for (const Bad& bad : {Bad{{files[0], files[1]}, "missing"}, Bad{{files[0], files[0], files[1], files[2]}, "more than one shard"},
                         Bad{{files[0], other}, "another campaign"}, Bad{{junk}, "not a campaign results line"},
                         Bad{{temp_path("none.jsonl")}, "cannot read"}}) {
    FuzzOptions mm;
    mm.merge = bad.files;
    const Ran r = fuzz(mm);
    EXPECT_EQ(r.status, kBadInput) << bad.says;
    EXPECT_NE(r.err.find(bad.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(Campaign, AFailingCaseReplaysAloneAndFromItsFixture) {
  const auto k = static_cast<std::uint64_t>(Family::FirstArming);
  ASSERT_EQ(unmended().status, kFound);
  const ResultsFile r = read_results(temp_path("unmended.jsonl"));
  const CaseResult& in_campaign = r.results.at(k);
  ASSERT_FALSE(in_campaign.passed());

  FuzzOptions alone;
  alone.rx_image = kUnmended;
  alone.seed = kSeed;
  alone.only_case = k;
  alone.fixtures = temp_path("fixtures");
  const Ran replay = fuzz(alone);
  EXPECT_EQ(replay.status, kFound);
  for (const auto& f : in_campaign.findings)
    EXPECT_NE(replay.out.find(f.check + ": " + f.text), std::string::npos) << replay.out;

  const std::string file = alone.fixtures + "/fuzz-seed3-case" + std::to_string(k) + ".json";
  const Case fixture = read_fixture(file);
  EXPECT_EQ(fixture.stream.bits.size(), 232u) << "the frame of the first arming";
  FuzzOptions from_file;
  from_file.rx_image = kUnmended;
  from_file.fixture = file;
  const Ran again = fuzz(from_file);
  EXPECT_EQ(again.status, kFound);
  EXPECT_EQ(again.out, replay.out);
  // The same stream against the mended image passes.
  from_file.rx_image = kMended;
  EXPECT_EQ(fuzz(from_file).status, kNothingFound);
}

// The overrun test image stores a frame's 31st byte one past `buff` when no terminator
// came in its first 30. Under the handler's rule (the default) the campaign names that
// store in its "writes" findings and replays it; with the map alone the watch lets it
// through (it lands in `Address`, a legal place) and only the memory check sees it.
struct OverrunCase {
  const char* label;
  std::vector<std::string> watch_writes;
  bool writes_finding;
  std::string replay_tail;  // what the replay command ends with
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.label; }

class OverrunCampaign : public ::testing::TestWithParam<OverrunCase> {};

TEST_P(OverrunCampaign, TheStorePastBuffIsFoundAndReplayed) {
  const auto& p = GetParam();
  FuzzOptions o = campaign(kOverrun, temp_path(std::string(p.label) + ".jsonl"));
  o.watch_writes = p.watch_writes;
  const Ran ran = fuzz(o);
  ASSERT_EQ(ran.status, kFound) << ran.out << ran.err;
  const ResultsFile r = read_results(o.results);
  EXPECT_EQ(r.header.watch_writes, p.watch_writes);
  std::uint64_t with_writes = 0, failing = 0;
  for (const auto& c : r.results) {
    if (c.passed()) continue;
    ++failing;
    const auto writes = std::find_if(c.findings.begin(), c.findings.end(), [](const Finding& f) { return f.check == "writes"; });
    const bool memory = std::any_of(c.findings.begin(), c.findings.end(), [](const Finding& f) {
      return f.check == "memory" && f.text.find("right after `buff`") != std::string::npos;
    });
    EXPECT_TRUE(memory) << result_line(c);
    if (writes == c.findings.end()) continue;
    ++with_writes;
    // The finding's text: kind, PC, function, address, what it hit.
    for (const std::string part : {"rule at ", ", PC 0x", " in IRQ_Handler+", "hits Address", "IRQ_Handler"})
      EXPECT_NE(writes->text.find(part), std::string::npos) << part << " in " << writes->text;
    const std::string address = fmt::format("at 0x{:08X}", sim::Image::load(kOverrun).find("buff")->address + 30);
    EXPECT_NE(writes->text.find(address), std::string::npos) << writes->text;
  }
  EXPECT_GT(failing, 0u);
  EXPECT_EQ(with_writes, p.writes_finding ? failing : 0u);
  const std::string first_replay = ran.out.substr(ran.out.find("replay: "));
  const std::string line = first_replay.substr(0, first_replay.find('\n'));
  EXPECT_TRUE(line.ends_with(p.replay_tail)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverrunCampaign,
    ::testing::Values(OverrunCase{"handler_rule", kDefaultWriteRules, true, ""},
                      OverrunCase{"map_alone", {""}, false, " --watch-writes"},
                      OverrunCase{"rule_given", {"IRQ_Handler=buff,Receive_Sign,Receive_bytes,buf"}, true,
                                  " --watch-writes 'IRQ_Handler=buff,Receive_Sign,Receive_bytes,buf'"}),
    [](const auto& info) { return info.param.label; });

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each case restored from one shared boot against each case on a board booted for it
// alone: the same results file, byte for byte, on an image that passes, one that fails
// in its first arming (streams that reach the board right where the shared boot ends)
// and one that overruns a buffer (the write watch's findings, from state it kept across
// the restore).
TEST(BootOnce, CasesRestoredFromOneBootGiveTheResultsOfFreshBoots) {
  for (const std::string& image : {kMended, kUnmended, kOverrun}) {
    SCOPED_TRACE(image);
    std::string file[2];
    for (bool once : {true, false}) {
      FuzzOptions o = campaign(image, temp_path(fmt::format("boot_once_{}.jsonl", once)));
      o.boot_once = once;
      const Ran ran = fuzz(o);
      EXPECT_NE(ran.status, exit_status(ExitCode::InternalError)) << ran.out;
      file[once] = contents(o.results);
      EXPECT_EQ(read_results(o.results).results.size(), kCases);
    }
    EXPECT_EQ(file[1], file[0]);
  }
}

// Each run of a case promises the air every bit latched before the run's end (the probe
// frame goes on only after a run), so the receiver's sync-word search takes the noise it
// hears ahead of time. Every family's case gives the results and the console of a search
// that takes each sample at its own time; and as the air refuses a sample that asks past
// the promise (a "bench" finding), the shipped receiver passing every case shows the
// promise holds.
TEST(RunCase, TheSearchTakingSamplesAheadGivesTheResultsOfEachSampleAtItsTime) {
  const sim::Image& image = fwtest::receiver_image();
  const Reference ref = measure_reference(image);
  sim::BoardOptions each_at_its_time;
  each_at_its_time.radio.sample_ahead = false;
  for (std::uint64_t k = 0; k < kFamilyCount; ++k) {
    const Case c = make_case(kSeed, k, ref.landmarks);
    SCOPED_TRACE(fmt::format("case {} ({})", k, family_name(c.family)));
    const CaseOutcome ahead = run_case(image, ref, c, Oracle::standard());
    const CaseOutcome each = run_case(image, ref, c, Oracle::standard(), each_at_its_time);
    EXPECT_EQ(result_line(ahead.result), result_line(each.result));
    EXPECT_EQ(ahead.console, each.console);
    for (const auto& f : each.result.findings) ADD_FAILURE() << f.check << ": " << f.text;
  }
}

// A sync word in the last bits of a stream is heard after the stream has ended on the
// air (the modem latency is two bit times here): the campaign must let the receiver hear
// it, report the noise that follows and re-arm before it sends the probe frame. Sent
// into that reception instead, the probe's preamble is reported as noise and the case
// fails on a receiver that did nothing wrong.
TEST(RunCase, ASyncWordEndingTheStreamIsReportedBeforeTheProbeIsSent) {
  const sim::Image& image = fwtest::receiver_image();
  const Reference ref = measure_reference(image);
  for (int extra : {0, 1, 2}) {
    Case c;
    c.family = Family::SyncThenSilence;
    c.air_seed = 17 + static_cast<std::uint64_t>(extra);
    Time t = ref.landmarks.first_armed + sim::from_seconds(0.005);
    std::vector<bool> bits;
    for (auto byte : frame_bytes(""))
      for (int i = 7; i >= 0; --i) bits.push_back((byte >> i) & 1);
    bits.insert(bits.end(), static_cast<std::size_t>(extra), true);
    for (bool b : bits) {
      c.stream.bits.push_back({0, t, t + kBit, b});
      t += kBit;
    }
    const CaseOutcome o = run_case(image, ref, c, Oracle::standard());
    SCOPED_TRACE(::testing::Message() << extra << " bits after the sync word\n" << o.console);
    for (const auto& f : o.result.findings) ADD_FAILURE() << f.check << ": " << f.text;
    EXPECT_EQ(o.result.reports, 2u) << "the stream's noise, then the probe frame";
  }
}

// The verdict of a campaign: the worst of its cases, a failure of the bench itself before
// any fault of the firmware (a bench that failed has not judged the firmware at all).
TEST(CampaignVerdict, TheBenchFailingOutranksAFirmwareFaultWhichOutranksNothingFound) {
  auto result = [](std::vector<std::string> checks) {
    CaseResult r;
    for (auto& c : checks) r.findings.push_back({c, "seen"});
    return r;
  };
  struct Row {
    std::vector<std::vector<std::string>> cases;
    ExitCode verdict;
  };
  const Row rows[] = {
      {{}, ExitCode::Success},
      {{{}, {}}, ExitCode::Success},
      {{{}, {"memory"}, {}}, ExitCode::FirmwareFault},
      {{{"hang", "reports"}}, ExitCode::FirmwareFault},
      {{{"fault"}, {"bench"}}, ExitCode::InternalError},
      {{{"bench"}, {}}, ExitCode::InternalError},
  };
  for (const Row& row : rows) {
    std::vector<CaseResult> results;
    for (const auto& c : row.cases) results.push_back(result(c));
    EXPECT_EQ(campaign_verdict(results), exit_status(row.verdict)) << results.size() << " cases";
  }
}

struct BadRun {
  const char* label;
  FuzzOptions options;
  std::string says;
};

void PrintTo(const BadRun& r, std::ostream* os) { *os << r.label; }

class BadInput : public ::testing::TestWithParam<BadRun> {};

TEST_P(BadInput, OneErrorLineAndStatusTwo) {
  const Ran r = fuzz(GetParam().options);
  EXPECT_EQ(r.status, kBadInput);
  EXPECT_EQ(r.err.rfind("linksim fuzz: error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

FuzzOptions with(std::function<void(FuzzOptions&)> change) {
  FuzzOptions o = campaign(kMended, "");
  change(o);
  return o;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadRun{"no_image", with([](FuzzOptions& o) { o.rx_image.clear(); }), "--rx IMAGE is needed"},
        BadRun{"missing_image", with([](FuzzOptions& o) { o.rx_image = "/nonexistent/rx.elf"; }), "/nonexistent/rx.elf"},
        BadRun{"transmitter_image", with([](FuzzOptions& o) { o.rx_image = FIRMWARE_DIR "/transmitter.elf"; }),
               "not a receiving image"},
        BadRun{"no_cases", with([](FuzzOptions& o) { o.cases = 0; }), "--cases N is needed"},
        BadRun{"shard_zero", with([](FuzzOptions& o) { o.shard = "0/3"; }), "1 <= K <= M"},
        BadRun{"shard_past_count", with([](FuzzOptions& o) { o.shard = "4/3"; }), "1 <= K <= M"},
        BadRun{"shard_not_numbers", with([](FuzzOptions& o) { o.shard = "a/b"; }), "not a whole number"},
        BadRun{"case_outside", with([](FuzzOptions& o) { o.only_case = kCases; }), "outside the campaign"},
        BadRun{"rule_not_a_rule", with([](FuzzOptions& o) { o.watch_writes = {"IRQ_Handler"}; }), "--watch-writes"},
        BadRun{"rule_unknown_function", with([](FuzzOptions& o) { o.watch_writes = {"NoSuchFunction=buff"}; }),
               "NoSuchFunction"},
        BadRun{"rule_unknown_object", with([](FuzzOptions& o) { o.watch_writes = {"IRQ_Handler=buff,no_such_object"}; }),
               "no_such_object"},
        BadRun{"unwritable_results", with([](FuzzOptions& o) { o.results = "/nonexistent/dir/r.jsonl"; }),
               "cannot be written"}),
    [](const auto& info) { return info.param.label; });

// ---- the oracle's parts ------------------------------------------------------------------

struct ConsoleCase {
  const char* label;
  std::string after_start;           // console text after the start's lines
  std::vector<Report> reports;       // what the parser takes out
  std::vector<bool> counts_match;
  bool partial;
  bool problem;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.label; }

class ConsoleParse : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleParse, ReportsAreTakenApart) {
  const ConsoleCase& c = GetParam();
  const Console got = parse_console(std::string(kStartLines) + c.after_start);
  EXPECT_TRUE(got.start_ok);
  ASSERT_EQ(got.reports.size(), c.reports.size());
  for (std::size_t i = 0; i < c.reports.size(); ++i) {
    EXPECT_EQ(got.reports[i].text, c.reports[i].text);
    EXPECT_EQ(got.reports[i].count, c.reports[i].count);
    EXPECT_EQ(count_matches(got.reports[i]), c.counts_match[i]);
  }
  EXPECT_EQ(got.partial, c.partial);
  EXPECT_EQ(!got.problem.empty(), c.problem) << got.problem;
}

const std::string kData{sim::firmware::kReceivedPrefix}, kCount = "\n" + std::string(sim::firmware::kCountPrefix);
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleParse,
    ::testing::Values(
        ConsoleCase{"two_reports", kData + "hello" + kCount + "005\n" + kData + kCount + "000\n",
                    {{"hello", "005"}, {"", "000"}}, {true, true}, false, false},
        ConsoleCase{"line_feeds_in_the_text_count", kData + "a\nb\n" + kCount + "004\n", {{"a\nb\n", "004"}}, {true}, false,
                    false},
        ConsoleCase{"count_off_by_one", kData + "abc" + kCount + "002\n", {{"abc", "002"}}, {false}, false, false},
        ConsoleCase{"report_still_printing", kData + "ab", {}, {}, true, false},
        ConsoleCase{"count_not_digits", kData + "ab" + kCount + "0x2\n", {}, {}, false, true},
        ConsoleCase{"stray_text", "garbage\n", {}, {}, false, true}),
    [](const auto& info) { return info.param.label; });

TEST(Oracle, AStorePastBuffAndAStoreAboveTheSectionsAreFound) {
  const sim::Image& image = fwtest::receiver_image();
  const Reference ref = measure_reference(image);
  const Case quiet = make_case(1, 0, ref.landmarks);
  auto memory_findings = [&](auto poke) {
    sim::air::Air air(1, 0.0);
    sim::Board board("rx", image, &air);
    board.run_until(ref.landmarks.first_armed + sim::from_seconds(0.01));
    poke(board);
    std::vector<Finding> out;
    for (auto& f : Oracle::standard().judge({quiet, ref, board, {}, {}, {}, {}, {}}))
      if (f.check == "memory") out.push_back(f);
    return out;
  };
  EXPECT_TRUE(memory_findings([](sim::Board&) {}).empty());
  // The role's own objects may change.
  EXPECT_TRUE(memory_findings([](sim::Board& b) { b.write_memory(b.address_of("buff") + 29, std::vector<std::uint8_t>{0x41}); }).empty());
  const auto past = memory_findings([](sim::Board& b) { b.write_memory(b.address_of("buff") + 30, std::vector<std::uint8_t>{0x41}); });
  ASSERT_EQ(past.size(), 1u);
  EXPECT_NE(past[0].text.find("right after `buff`"), std::string::npos) << past[0].text;
  const auto above = memory_findings([](sim::Board& b) { b.write_memory(0x00011F00, std::vector<std::uint8_t>{0x00, 0x00}); });
  ASSERT_EQ(above.size(), 1u);
  EXPECT_NE(above[0].text.find("2 bytes above the image's SRAM sections written, the first at 0x00011F00"),
            std::string::npos)
      << above[0].text;
}

// A campaign's coverage: per shard, merged into exactly the unsharded campaign's, refused
// from shards without it or of another image; the receiver's branches named with the
// families that took them; the tracefile accepted by genhtml.
// A campaign on the shipped image with its coverage: results NAME.jsonl, tracefile NAME.info.
FuzzOptions covered(const std::string& name, std::string shard, bool coverage = true) {
  FuzzOptions o = campaign(kMended, temp_path(name + ".jsonl"), std::move(shard));
  if (coverage) o.coverage = temp_path(name + ".info");
  return o;
}
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The report's lines from the coverage section on.
std::string coverage_section(const std::string& out) {
  const auto at = out.find("coverage of IRQ_Handler and RECEIVER");
  return at == std::string::npos ? "" : out.substr(at, out.find("coverage written to") - at);
}

TEST(CampaignCoverage, ShardsMergeIntoTheWholeCampaignsCoverageOfOneImageOnly) {
  const Ran whole = fuzz(covered("whole", "1/1"));
  ASSERT_EQ(whole.status, exit_status(ExitCode::Success)) << whole.out << whole.err;
  std::vector<std::string> shards;
  for (const char* k : {"1/2", "2/2"}) {
    const std::string name = std::string("covered-shard") + k[0];
    ASSERT_EQ(fuzz(covered(name, k)).status, exit_status(ExitCode::Success));
    shards.push_back(temp_path(name + ".jsonl"));
  }
  FuzzOptions m;
  m.merge = shards;
  m.coverage = temp_path("merged.info");
  const Ran merged = fuzz(m);
  ASSERT_EQ(merged.status, exit_status(ExitCode::Success)) << merged.err;
  EXPECT_EQ(read_all(m.coverage), read_all(temp_path("whole.info")));
  EXPECT_EQ(coverage_section(merged.out), coverage_section(whole.out));

  // The receiver's decisions by family: the start's look at a sync word heard while it
  // armed goes one way only in the family that sends a frame during the first arming.
  const std::string section = coverage_section(merged.out);
  const auto stale = section.find("if (!irq0_raised()) {");
  ASSERT_NE(stale, std::string::npos) << section;
  std::size_t end = stale;
  for (int line = 0; line < 3 && end != std::string::npos; ++line) end = section.find('\n', end + 1);
  const std::string ways = section.substr(stale, end - stale + 1);  // its line, taken, not taken
  EXPECT_NE(ways.find(": first_arming\n"), std::string::npos) << ways;
  // The way of the frame loop's exit every family takes.
  EXPECT_NE(section.find("while (stop == 0) {\n      taken"), std::string::npos) << section;

  const auto g = shell_support::sh("genhtml --branch-coverage --quiet -o " + shell_support::quoted(temp_path("html")) +
                                   " " + shell_support::quoted(m.coverage));
  EXPECT_EQ(g.code, 0) << g.output;

  // Refused: a shard without coverage beside shards with it, and coverage of another image.
  ASSERT_EQ(fuzz(covered("plain1", "1/2", false)).status, exit_status(ExitCode::Success));
  ASSERT_EQ(fuzz(covered("plain2", "2/2", false)).status, exit_status(ExitCode::Success));
  const std::string forged = temp_path("forged2.jsonl");
  {
    std::string text = read_all(shards[1]);
    const auto line = text.find("{\"coverage\"");
    const auto id = text.find("\"image_id\":\"", line) + 12;
    text.replace(id, 16, "0123456789abcdef");
    std::ofstream(forged) << text;
  }
  struct Bad {
    std::vector<std::string> files;
    std::string says;
  };
  for (const Bad& bad : {Bad{{shards[0], temp_path("plain2.jsonl")}, "run them all with --coverage or none"},
                         Bad{{shards[0], forged}, "coverage of image 0123456789abcdef, not of the campaign's image"}}) {
    FuzzOptions mm;
    mm.merge = bad.files;
    mm.coverage = temp_path("refused.info");
    const Ran r = fuzz(mm);
    EXPECT_EQ(r.status, exit_status(ExitCode::Usage)) << bad.says;
    EXPECT_NE(r.err.find(bad.says), std::string::npos) << r.err;
  }
  // And a merge asked for coverage of shards that carry none.
  FuzzOptions none;
  none.merge = {temp_path("plain1.jsonl"), temp_path("plain2.jsonl")};
  none.coverage = temp_path("none.info");
  EXPECT_NE(fuzz(none).err.find("the shards carry no coverage"), std::string::npos);
}

}  // namespace
