#pragma once
// What a campaign keeps: one JSON line per case after a header line naming the
// campaign (image, its identity, seed, size, shard), the report a person reads, the
// merge of shards into the report of the whole campaign, and a case written out as a
// test fixture (its stream of bits and times). Files that are not what they claim to be
// throw ResultsError with one line naming the file (and line).
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <map>

#include "sim/core/image.h"
#include "sim/profile/coverage_counts.h"
#include "sim/fuzz/families.h"
#include "sim/fuzz/oracle.h"

namespace sim::fuzz {

class ResultsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Shard {
  std::uint64_t k = 1, m = 1;  // the k-th of m slices: cases whose index % m == k - 1
  bool holds(std::uint64_t index) const { return index % m == k - 1; }
  bool operator==(const Shard&) const = default;
};
Shard parse_shard(const std::string& text);  // "K/M", 1 <= K <= M; throws ResultsError

struct CampaignHeader {
  std::string image;     // the path as given
  std::string image_id;  // a hash of the flash contents: shards of one campaign agree on it
  std::uint64_t seed = 0;
  std::uint64_t cases = 0;
  Shard shard;
  // The --watch-writes values the cases ran with (kDefaultWriteRules unless told).
  std::vector<std::string> watch_writes;
  bool operator==(const CampaignHeader&) const = default;
};
std::string image_id(const Image& image);

// The write watch's rule for a receiving image unless --watch-writes says otherwise: the
// interrupt handler (with what it calls, the command that ends a reception) stores only
// the reception it hands to the loop and its own stack. The loop's `buf` is not its to
// write; a store one past `buff` lands in the object the linker put next.
extern const std::vector<std::string> kDefaultWriteRules;

struct CaseResult {
  std::uint64_t index = 0;
  Family family = Family::BitErrors;
  std::string detail;
  bool clean = true;
  std::vector<Finding> findings;
  std::uint64_t reports = 0;   // complete reports on the console
  double sim_seconds = 0;      // simulated time the case ran
  bool passed() const { return findings.empty(); }
  bool operator==(const CaseResult&) const = default;
};

std::string header_line(const CampaignHeader& h);
std::string result_line(const CaseResult& r);
std::string coverage_line(Family family, const profile::ExecutionCounts& counts);
// The last line of a results file: the campaign ran every case of its slice
// (`ended_by` empty), or the signal named ended it after the case under way. A file
// without it (a shard killed outright) is as incomplete as one a signal ended.
std::string end_line(const std::string& ended_by);
// One result line back (throws ResultsError naming `where`).
CaseResult parse_result_line(const std::string& line, const std::string& where);

struct ResultsFile {
  CampaignHeader header;
  std::vector<CaseResult> results;
  std::string incomplete;  // why the file is not a whole shard ("ended by SIGINT"); empty when it is
  // With --coverage: what ran of the image in each family's cases (a "coverage" line per
  // family, before the end line). A merge adds the shards' up; shards that all lack it
  // merge to none.
  std::map<Family, profile::ExecutionCounts> coverage;
  bool has_coverage = false;
};
ResultsFile read_results(const std::string& path);

// Shards of one campaign combined: the same header but for the shard (1/1) and every
// case once, in index order, exactly as the unsharded run has them. Throws ResultsError
// for an incomplete shard, shards of different campaigns, a case twice, or cases missing.
ResultsFile merge(const std::vector<ResultsFile>& shards);

// What the report needs of a campaign's cases: how many of each family, and the failing
// ones whole. A campaign keeps this rather than every case's result, so its memory stays
// what its failing cases take however many pass.
struct Tally {
  std::array<std::uint64_t, kFamilyCount> cases{};  // by family
  std::vector<CaseResult> failures;                 // in the order they were added
  void add(const CaseResult& r);
  std::uint64_t total() const;
};

// The campaign's report: counts per family, then each failing case with its findings
// and the command that replays it alone. Depends on nothing but the header and the
// results, so a merge gives the unsharded run's report.
std::string render_report(const CampaignHeader& h, const Tally& tally);
std::string render_report(const CampaignHeader& h, const std::vector<CaseResult>& results);
std::string replay_command(const CampaignHeader& h, std::uint64_t index);

// A case as a fixture file, and back (the stream, its noise seed and its description).
void write_fixture(const std::string& path, const CampaignHeader& h, const Case& c);
Case read_fixture(const std::string& path);

}  // namespace sim::fuzz
