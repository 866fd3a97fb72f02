#pragma once
// A fault campaign against a receiving image: N seeded hostile receptions (families.h),
// each on a board in the state a fresh boot gives it (one boot, restored for each case:
// BootedBench) with the campaign's streams on the air from two
// fixture senders, each ended by a clean probe frame once the receiver is armed again,
// each run under the write watch (write_watch.h) and judged by the oracle (oracle.h). Results go out as JSON lines and as a report
// (results.h); a slice of the case list can run as one shard of many.
//
// run_fuzz is the whole command, options in, report out, so the command line only
// parses (add_fuzz_options) and calls it; it returns linksim's exit status
// (sim/cli/exit_codes.h): Success, nothing found; FirmwareFault, a case found a fault;
// Usage, bad input (one line on `err`); InternalError, the bench itself failed in a case
// (its "bench" finding; this outranks the firmware's faults). An InternalError thrown
// outside a case is left to the caller.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/image.h"
#include "sim/core/write_watch.h"
#include "sim/fuzz/families.h"
#include "sim/fuzz/oracle.h"
#include "sim/fuzz/results.h"

namespace CLI { class App; }

namespace sim::fuzz {

struct FuzzOptions {
  std::string rx_image;                  // --rx IMAGE
  std::uint64_t cases = 0;               // --cases N
  std::uint64_t seed = 1;                // --seed S
  std::optional<std::uint64_t> only_case;  // --case K: that case alone, told in full
  std::string shard = "1/1";             // --shard K/M
  std::string results;                   // --out FILE: the JSON lines ("-": `out`)
  std::vector<std::string> merge;        // --merge FILES...: combine shards' results
  std::string fixtures;                  // --fixtures DIR: each failing case as a fixture
  std::string fixture;                   // --fixture FILE: run that fixture's case alone
  bool fast_forward = true;              // --no-fast-forward clears it
  bool boot_once = true;                 // --boot-each-case clears it
  // --watch-writes [FUNCTION=OBJECT,...]: the write watch's rules for every case, in
  // the syntax of `linksim run` ("" alone: the image's map and no rule).
  std::vector<std::string> watch_writes = kDefaultWriteRules;
  // --coverage FILE: the line and branch coverage of the cases (lcov), with the receiver's
  // branches by family in the report; a shard's results carry it for the merge.
  std::string coverage;
};

// kDefaultWriteRules as rules.
std::vector<WriteRule> default_write_rules();

// The exit status for a campaign's results (see run_fuzz).
int campaign_verdict(const std::vector<CaseResult>& results);

// The options of `linksim fuzz`, for the command line to attach to its subcommand.
void add_fuzz_options(CLI::App& app, FuzzOptions& options);
int run_fuzz(const FuzzOptions& options, std::ostream& out, std::ostream& err);

// Measures the image's landmarks and quiet-air state once (throws std::runtime_error
// with one line when the image never arms as a receiver).
Reference measure_reference(const Image& image, const BoardOptions& options = {});

// One case, start to end, and what the oracle made of it.
struct CaseOutcome {
  CaseResult result;
  std::string console;  // the receiver's console
  double wall_ms = 0;   // host time the case took
  double boot_ms = 0;   // of it, building the board and running it to the first arming
};
// The case runs under a write watch with `rules`; the oracle's "writes" check reads it.
// With `coverage`, what the case's core ran is added to it.
CaseOutcome run_case(const Image& image, const Reference& reference, const Case& c, const Oracle& oracle,
                     const BoardOptions& options = {}, const std::vector<WriteRule>& rules = default_write_rules(),
                     profile::ExecutionCounts* coverage = nullptr);

// Cases on one board booted once, to just before its transceiver first listens, and put
// back there (Board::restore) for each case, as a campaign runs them: a case's outcome is
// the one run_case gives it on a board booted for it alone, whatever ran before it.
class BootedBench {
 public:
  // Throws InternalError when the boot reaches the first listening (nothing could be shared).
  BootedBench(const Image& image, const Reference& reference, const Oracle& oracle, const BoardOptions& options = {},
              const std::vector<WriteRule>& rules = default_write_rules());
  ~BootedBench();
  BootedBench(const BootedBench&) = delete;
  BootedBench& operator=(const BootedBench&) = delete;

  double boot_ms() const;  // host time the one boot took
  // The case from the booted state; its boot_ms is 0. A failure to set the case up is
  // the bench's, a "bench" finding.
  CaseOutcome run(const Case& c);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const Reference& reference_;
  const Oracle& oracle_;
};

}  // namespace sim::fuzz
