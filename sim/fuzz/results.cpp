/*
 * Turns campaign results into lines of JSON and back, joins shards into one campaign, prints the
 * report and stores single cases as fixtures. A results file holds a header line, then case and
 * coverage lines, then an end line; read_results relies on the header coming first, since coverage
 * is checked against its image. merge takes what read_results returned, refuses shards that do not
 * fit together, and gives a header and cases that render_report can print like those of a single
 * run. Unreadable files, malformed JSON and values out of range surface as ResultsError, with the
 * file, line or case in the message.
 */
#include "sim/fuzz/results.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace sim::fuzz {
namespace {

using nlohmann::json;

// write_fixture stores this string and read_fixture accepts no other, so changing it makes
// existing fixtures unreadable.
constexpr std::string_view kFixtureFormat = "linkbench-fuzz-case/1";
// Limits just the cases printed in detail; the counts above them in the report still cover every
// failing case.
constexpr std::size_t kFailuresShown = 20;
// A fixture's bits: within an hour of simulated time, at data rates of 1 to 300 kbps
// (DATA_RATE counts 100 bps).
constexpr Time kMaxFixtureTime = 3600 * kPicosPerSecond;
constexpr std::uint64_t kMinRateCode = 10, kMaxRateCode = 3000;

// from_chars skips no blanks and takes no sign for an unsigned type, so " 5", "+5" and "-1" fail,
// and a number above 64 bits comes back as an error code. "12x" parses as 12 but stops at the x,
// which the comparison with the end of the text catches.
std::uint64_t parse_number(const std::string& text, const std::string& what) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw ResultsError(fmt::format("{} \"{}\" is not a whole number", what, text));
  return v;
}

json finding_json(const Finding& f) { return {{"check", f.check}, {"text", f.text}}; }

Family family_named(const std::string& name, const std::string& where) {
  const auto f = family_from_name(name);
  if (!f) throw ResultsError(fmt::format("{}: unknown family \"{}\"", where, name));
  return *f;
}

// Quotes a word for a POSIX shell so that a replay command can be pasted. The empty string is not
// plain: unquoted it would vanish from the command, so it becomes ''.
std::string shell_word(const std::string& s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char may hold for non-ASCII bytes;
    // hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-' || c == '+';
  });
  if (plain) return s;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Splits at the first slash, so "2/4" gives k = 2 and m = 4, while "1/2/3" fails because "2/3" is
// not a number.
Shard parse_shard(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) throw ResultsError(fmt::format("shard \"{}\" is not K/M", text));
  Shard s{parse_number(text.substr(0, slash), "shard"), parse_number(text.substr(slash + 1), "shard count")};
  // k counts from 1. Shard::holds divides by m and subtracts 1 from k, so a zero in either must
  // not get through.
  if (s.m == 0 || s.k == 0 || s.k > s.m)
    throw ResultsError(fmt::format("shard \"{}\" is not K/M with 1 <= K <= M", text));
  return s;
}

std::string image_id(const Image& image) { return image.identity(); }

const std::vector<std::string> kDefaultWriteRules{"IRQ_Handler=buff,Receive_Sign,Receive_bytes"};

// The shard goes out as "K/M" text, the form parse_shard reads back in read_results.
std::string header_line(const CampaignHeader& h) {
  const json j = {{"campaign",
                   {{"image", h.image},
                    {"image_id", h.image_id},
                    {"seed", h.seed},
                    {"cases", h.cases},
                    {"shard", fmt::format("{}/{}", h.shard.k, h.shard.m)},
                    {"watch_writes", h.watch_writes}}}};
  // An indent of -1 keeps the object on one line, which the line-by-line reader needs. The replace
  // handler substitutes invalid UTF-8, where the default would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "passed" is derived from the findings and stored beside them; result_of refuses a line where the
// two disagree.
std::string result_line(const CaseResult& r) {
  json findings = json::array();
  for (const auto& f : r.findings) findings.push_back(finding_json(f));
  const json j = {{"case", r.index},
                  {"family", std::string(family_name(r.family))},
                  {"detail", r.detail},
                  {"clean", r.clean},
                  {"passed", r.passed()},
                  {"findings", findings},
                  {"reports", r.reports},
                  {"sim_seconds", r.sim_seconds}};
  // Findings quote received bytes escaped (ASCII); a path given in another encoding
  // must not make the line unwritable.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string coverage_line(Family family, const profile::ExecutionCounts& counts) {
  const json j = {{"coverage", {{"family", std::string(family_name(family))}, {"counts", counts.to_json()}}}};
  return j.dump();
}

// An empty ended_by means the slice ran to its end and is written as complete with a null name;
// otherwise complete is false and the name says what stopped it.
std::string end_line(const std::string& ended_by) {
  const json j = {{"end", {{"complete", ended_by.empty()}, {"ended_by", ended_by.empty() ? json(nullptr) : json(ended_by)}}}};
  return j.dump();
}

namespace {

// Missing keys and wrong types leave here as json exceptions, which both callers turn into a
// ResultsError with the place.
CaseResult result_of(const json& j, const std::string& where) {
  CaseResult r;
  r.index = j.at("case").get<std::uint64_t>();
  r.family = family_named(j.at("family").get<std::string>(), where);
  r.detail = j.at("detail").get<std::string>();
  r.clean = j.at("clean").get<bool>();
  for (const auto& f : j.at("findings")) r.findings.push_back({f.at("check").get<std::string>(), f.at("text").get<std::string>()});
  r.reports = j.at("reports").get<std::uint64_t>();
  r.sim_seconds = j.at("sim_seconds").get<double>();
  // Read as strictly as it was written: a line's verdict is its findings.
  if (j.at("passed").get<bool>() != r.passed())
    throw ResultsError(fmt::format("{}: case {} says passed {} with {} findings", where, r.index,
                                   j.at("passed").get<bool>(), r.findings.size()));
  return r;
}

}  // namespace

// The catch takes json exceptions only, so a ResultsError from result_of passes through with its
// own message.
CaseResult parse_result_line(const std::string& line, const std::string& where) {
  try {
    return result_of(json::parse(line), where);
  } catch (const json::exception& e) {
    throw ResultsError(fmt::format("{}: not a campaign results line ({})", where, e.what()));
  }
}

ResultsFile read_results(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ResultsError(fmt::format("{}: cannot read it", path));
  ResultsFile file;
  std::string line;
  std::size_t n = 0;
  bool have_header = false, have_end = false;
  while (std::getline(in, line)) {
    ++n;
    // Blank lines are skipped after being counted, so the number in a message matches the file.
    if (line.empty()) continue;
    const std::string where = fmt::format("{}:{}", path, n);
    try {
      // A line cut off in the middle fails to parse and rejects the whole file; it is not treated
      // as an incomplete shard.
      const json j = json::parse(line);
      if (j.contains("campaign")) {
        if (have_header) throw ResultsError(fmt::format("{}: a second campaign header", where));
        const json& c = j.at("campaign");
        // The values are matched by position to the fields of CampaignHeader. Image and image_id
        // share a type, as do seed and cases, so swapping two of them would still compile.
        file.header = {c.at("image").get<std::string>(), c.at("image_id").get<std::string>(),
                       c.at("seed").get<std::uint64_t>(), c.at("cases").get<std::uint64_t>(),
                       parse_shard(c.at("shard").get<std::string>()),
                       c.at("watch_writes").get<std::vector<std::string>>()};
        have_header = true;
        continue;
      }
      if (!have_header) throw ResultsError(fmt::format("{}: a case before the campaign header", where));
      if (have_end) throw ResultsError(fmt::format("{}: a line after the campaign's end line", where));
      if (j.contains("coverage")) {
        const json& c = j.at("coverage");
        const Family family = family_named(c.at("family").get<std::string>(), where);
        try {
          auto counts = profile::ExecutionCounts::from_json(c.at("counts"));
          // Counts of a different image describe other code, so adding them to this campaign would
          // be meaningless.
          if (counts.image_id != file.header.image_id)
            throw ResultsError(fmt::format("{}: coverage of image {}, not of the campaign's image {}", where,
                                           counts.image_id, file.header.image_id));
          // emplace leaves an existing entry alone and returns false, so a repeated family is
          // reported rather than dropped.
          if (!file.coverage.emplace(family, std::move(counts)).second)
            throw ResultsError(fmt::format("{}: a second coverage line of family {}", where, family_name(family)));
        } catch (const profile::CoverageError& e) {
          throw ResultsError(fmt::format("{}: {}", where, e.what()));
        }
        file.has_coverage = true;
        continue;
      }
      if (j.contains("end")) {
        const json& e = j.at("end");
        have_end = true;
        // A file that ended early is still returned, with the reason in incomplete; it is merge
        // that refuses it.
        if (!e.at("complete").get<bool>())
          file.incomplete = fmt::format("ended by {}", e.at("ended_by").is_string() ? e.at("ended_by").get<std::string>()
                                                                                     : std::string("a signal"));
        continue;
      }
      // A line with none of the keys campaign, coverage or end is taken as a case, and result_of
      // throws if it is not one.
      file.results.push_back(result_of(j, where));
    } catch (const json::exception& e) {
      throw ResultsError(fmt::format("{}: not a campaign results line ({})", where, e.what()));
    }
  }
  if (!have_header) throw ResultsError(fmt::format("{}: no campaign header (not a results file of linksim fuzz)", path));
  if (!have_end && file.incomplete.empty()) file.incomplete = "no end line: the shard did not finish";
  return file;
}

// Works in two passes: the first checks the shards and collects their cases, the second adds up
// coverage. Since incomplete shards are refused, the result's own incomplete stays empty.
ResultsFile merge(const std::vector<ResultsFile>& shards) {
  if (shards.empty()) throw ResultsError("nothing to merge");
  ResultsFile out;
  out.header = shards.front().header;
  // A default Shard is 1/1, the whole campaign.
  out.header.shard = {};
  // Holds pointers into the caller's shards, which outlive the map, and its key order puts the
  // cases in index order whatever the order of the shards.
  std::map<std::uint64_t, const CaseResult*> by_index;
  for (const auto& s : shards) {
    const auto& h = s.header;
    if (!s.incomplete.empty())
      throw ResultsError(fmt::format("shard {}/{} is incomplete ({}): run it again", h.shard.k, h.shard.m, s.incomplete));
    // The image path is not compared, because shards may have run from different directories;
    // image_id decides, and the merged header keeps the first shard's path.
    if (h.image_id != out.header.image_id || h.seed != out.header.seed || h.cases != out.header.cases ||
        h.watch_writes != out.header.watch_writes)
      throw ResultsError(fmt::format("shard {}/{} is of another campaign (image {} {}, seed {}, {} cases, write rules "
                                     "[{}]; the first is image {} {}, seed {}, {} cases, write rules [{}])",
                                     h.shard.k, h.shard.m, h.image, h.image_id, h.seed, h.cases,
                                     fmt::join(h.watch_writes, " "), out.header.image, out.header.image_id,
                                     out.header.seed, out.header.cases, fmt::join(out.header.watch_writes, " ")));
    for (const auto& r : s.results) {
      // This bound and the duplicate check below make the size test after the loop sufficient:
      // distinct indices below cases can only number cases if none is missing.
      if (r.index >= h.cases) throw ResultsError(fmt::format("case {} is outside the campaign's {} cases", r.index, h.cases));
      if (!by_index.emplace(r.index, &r).second) throw ResultsError(fmt::format("case {} is in more than one shard", r.index));
    }
  }
  if (by_index.size() != out.header.cases) {
    // With 3 cases and indices 0 and 2 present, the size is 2 and the search stops at 1. It must
    // stop below cases, since at least one index there is absent.
    std::uint64_t first = 0;
    while (by_index.contains(first)) ++first;
    throw ResultsError(fmt::format("{} of {} cases are missing, the first is case {} (a shard that did not finish?)",
                                   out.header.cases - by_index.size(), out.header.cases, first));
  }
  for (const auto& [index, r] : by_index) out.results.push_back(*r);
  // Coverage: of every shard or of none (a shard run without --coverage cannot stand for
  // its cases in a campaign's coverage).
  out.has_coverage = shards.front().has_coverage;
  for (const auto& s : shards) {
    if (s.has_coverage != out.has_coverage)
      throw ResultsError(fmt::format("shard {}/{} {} coverage and shard {}/{} {}: run them all with --coverage or none",
                                     s.header.shard.k, s.header.shard.m, s.has_coverage ? "has" : "has no",
                                     shards.front().header.shard.k, shards.front().header.shard.m,
                                     out.has_coverage ? "has" : "has not"));
    // The first shard with a family creates its entry; later shards add to it.
    for (const auto& [family, counts] : s.coverage) out.coverage[family].add(counts);
  }
  return out;
}

std::string replay_command(const CampaignHeader& h, std::uint64_t index) {
  std::string rules;
  // The default rules are left out of the command, as the tool applies them by itself. An empty
  // rule is written as the bare option, without a quoted empty word.
  if (h.watch_writes != kDefaultWriteRules)
    for (const auto& r : h.watch_writes) rules += r.empty() ? " --watch-writes" : " --watch-writes " + shell_word(r);
  return fmt::format("linksim fuzz --rx {} --seed {} --case {}{}", shell_word(h.image), h.seed, index, rules);
}

// The family's value is used as an array index, so it must stay below kFamilyCount. Failing cases
// are copied whole; passing ones leave only their count.
void Tally::add(const CaseResult& r) {
  ++cases[static_cast<std::size_t>(r.family)];
  if (!r.passed()) failures.push_back(r);
}

std::uint64_t Tally::total() const {
  std::uint64_t n = 0;
  for (auto c : cases) n += c;
  return n;
}

// Rows and totals come from the tally, not from h.cases, so a shard's report counts the cases it
// ran and names the campaign's size separately.
std::string render_report(const CampaignHeader& h, const Tally& tally) {
  std::array<std::uint64_t, kFamilyCount> failed{};
  std::map<std::string, std::uint64_t> by_check;
  std::vector<const CaseResult*> failures;
  for (const auto& r : tally.failures) {
    ++failed[static_cast<std::size_t>(r.family)];
    failures.push_back(&r);
    // Counts findings, not cases: one case with two findings of the same check adds 2, so these
    // numbers can exceed the failing cases.
    for (const auto& finding : r.findings) ++by_check[finding.check];
  }
  // The tally keeps failures in the order they were added; sorting by index makes the text
  // independent of that order. Only pointers move, so the const tally is untouched.
  std::sort(failures.begin(), failures.end(), [](auto* a, auto* b) { return a->index < b->index; });
  const std::uint64_t total = tally.total();
  std::string out =
      fmt::format("fuzz campaign: receiver {}, seed {}, {} case{}", h.image, h.seed, total, total == 1 ? "" : "s");
  if (h.shard.m > 1) out += fmt::format(" (shard {}/{} of {})", h.shard.k, h.shard.m, h.cases);
  out += "\n";
  out += fmt::format("  {:<18} {:>7} {:>7}\n", "family", "cases", "failed");
  for (std::size_t f = 0; f < kFamilyCount; ++f)
    if (tally.cases[f])
      out += fmt::format("  {:<18} {:>7} {:>7}\n", family_name(static_cast<Family>(f)), tally.cases[f], failed[f]);
  if (failures.empty()) return out + "nothing found\n";
  std::vector<std::string> checks;
  for (const auto& [check, n] : by_check) checks.push_back(fmt::format("{} {}", check, n));
  out += fmt::format("found {} failing case{} (findings: {})\n", failures.size(), failures.size() == 1 ? "" : "s",
                     fmt::join(checks, ", "));
  for (std::size_t i = 0; i < failures.size() && i < kFailuresShown; ++i) {
    const CaseResult& r = *failures[i];
    out += fmt::format("case {} {}: {}\n", r.index, family_name(r.family), r.detail);
    for (const auto& f : r.findings) out += fmt::format("  {}: {}\n", f.check, f.text);
    out += fmt::format("  replay: {}\n", replay_command(h, r.index));
  }
  // With 25 failing cases, 20 are printed and this line reports 5 more.
  if (failures.size() > kFailuresShown)
    out += fmt::format("... and {} more failing cases (all of them in the results lines)\n", failures.size() - kFailuresShown);
  return out;
}

// Goes through the same Tally as the other overload, so both give the same text for the same
// cases.
std::string render_report(const CampaignHeader& h, const std::vector<CaseResult>& results) {
  Tally tally;
  for (const auto& r : results) tally.add(r);
  return render_report(h, tally);
}

void write_fixture(const std::string& path, const CampaignHeader& h, const Case& c) {
  // A list of pairs keeps this order in the file, where a json object would sort its keys by name.
  const std::vector<std::pair<std::string, json>> fields = {
      {"format", kFixtureFormat},
      {"image", h.image},
      {"image_id", h.image_id},
      {"seed", c.seed},
      {"case", c.index},
      {"family", std::string(family_name(c.family))},
      {"detail", c.detail},
      {"clean", c.clean},
      {"air_seed", c.air_seed},
      {"replay", replay_command(h, c.index)},
      {"bits_are", "[sender, start ps, end ps, value, rate code (100 bps)]"}};
  // A field a line and a bit a line: a fixture reads (and diffs) as its stream.
  std::ofstream out(path);
  out << "{\n";
  // Every field can end in a comma because "bits" is always written after them.
  for (const auto& [key, value] : fields)
    out << " " << json(key).dump() << ": " << value.dump(-1, ' ', false, json::error_handler_t::replace) << ",\n";
  out << " \"bits\": [";
  for (std::size_t i = 0; i < c.stream.bits.size(); ++i) {
    const auto& b = c.stream.bits[i];
    // The comma comes before each bit but the first, so an empty stream still gives valid JSON.
    // The value is written as 1 or 0, not true or false, because read_fixture accepts only numbers
    // there.
    out << (i ? "," : "") << "\n  " << json::array({b.sender, b.start, b.end, b.value ? 1 : 0, b.rate_code}).dump();
  }
  out << "\n ]\n}\n";
  // A stream that could not be opened ignores the writes and stays failed, so this test reports
  // that as well.
  if (!out) throw ResultsError(fmt::format("{}: cannot write it", path));
}

Case read_fixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ResultsError(fmt::format("{}: cannot read it", path));
  try {
    const json j = json::parse(in);
    // A missing format reads as the empty string and is refused here; one that is not a string
    // throws and is reported by the catch below.
    if (j.value("format", "") != kFixtureFormat)
      throw ResultsError(fmt::format("{}: not a fuzz case fixture (format \"{}\")", path, j.value("format", "")));
    Case c;
    c.seed = j.at("seed").get<std::uint64_t>();
    c.index = j.at("case").get<std::uint64_t>();
    c.family = family_named(j.at("family").get<std::string>(), path);
    c.detail = j.at("detail").get<std::string>();
    c.clean = j.at("clean").get<bool>();
    c.air_seed = j.at("air_seed").get<std::uint64_t>();
    // Checked as strictly as a command-line value: a negative time read as unsigned would
    // be a bit ending some 200 days later, a campaign case that never ends.
    const auto whole = [](const json& v, std::uint64_t hi) {
      // The parser stores non-negative integers as unsigned, so -1, 1.5 and true all fail the type
      // test before any conversion.
      return v.is_number_unsigned() && v.get<std::uint64_t>() <= hi;
    };
    for (const auto& b : j.at("bits")) {
      // The order matters: shape and size come before at(), and the range tests before the
      // conversions. A bit whose end equals its start is refused. Rate code 3001 fails the upper
      // bound in whole, and 9 fails the separate lower bound.
      if (!b.is_array() || b.size() != 5 || !whole(b.at(0), 1) || !whole(b.at(1), kMaxFixtureTime) ||
          !whole(b.at(2), kMaxFixtureTime) || !whole(b.at(3), 1) || !whole(b.at(4), kMaxRateCode) ||
          b.at(2).get<Time>() <= b.at(1).get<Time>() || b.at(4).get<std::uint32_t>() < kMinRateCode)
        throw ResultsError(fmt::format("{}: bit {} is not [sender 0|1, start ps, end ps > start (both at most {} s), "
                                       "value 0|1, rate code {}..{}]",
                                       path, b.dump(), to_seconds(kMaxFixtureTime), kMinRateCode, kMaxRateCode));
      c.stream.bits.push_back({b.at(0).get<int>(), b.at(1).get<Time>(), b.at(2).get<Time>(), b.at(3).get<int>() != 0,
                               b.at(4).get<std::uint32_t>()});
    }
    return c;
  } catch (const json::exception& e) {
    throw ResultsError(fmt::format("{}: not a fuzz case fixture ({})", path, e.what()));
  }
}

}  // namespace sim::fuzz
