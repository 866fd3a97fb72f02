#pragma once
// The keep-pace limit of each role: the highest data-clock rate, on a grid of whole
// kbps, at which the real image, booted from reset, still handles every bit.
//  - transmitter: two complete frames on the air, both the fixed 29-byte frame, with no
//    late bit (TxDATA written while the clock was high, or a bit taken twice);
//  - receiver: two clean frames from the bench, the second after the loop has re-armed,
//    give two exact reports, with no missed bit (a high phase of the clock in which the
//    handler did not read the port).
//
// The first bit of a frame is a race whatever the rate: sent_char meets the clock at an
// arbitrary phase after the long pause, and if its read sees the clock low just before a
// rising edge, the delay and the write land after that edge. Whether a run hits it
// depends only on where the boot leaves the firmware against the clock, so it comes and
// goes from one rate to the next. The transmitter's limit is therefore searched on the
// bits a frame's own pace decides (every bit after the first); the strict verdict (no
// late bit at all) is kept for every rate tried.
//
// Near a limit the pass/fail line is not one clean step either: where a poll loop sees an
// edge shifts by up to one loop turn with the rate. The search bisects (assuming one
// step), then scans down from the step it found until several steps in a row pass, and up
// until several in a row fail (each scan 24 steps at most); the limit is the step below
// the lowest failure seen, and the highest pass seen is reported with it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/common.h"

namespace bench {

struct Verdict {
  bool pass = false;
  std::string detail;  // what was seen: "2 frames intact, no late bit", "frame 1 bit 88 late: ..."
};

struct TxVerdicts {
  Verdict in_frame;  // no late bit after the first bit of each frame; frames decode
  Verdict strict;    // no late bit at all; frames are exactly the fixed frame
};

TxVerdicts transmitter_trial(const sim::Image& image, double rate_bps);
Verdict receiver_trial(const sim::Image& image, double rate_bps);

struct KeepPace {
  int low_kbps = 1, high_kbps = 2000;    // the grid searched (1 kbps steps)
  std::optional<int> bisection_kbps;     // what bisection alone found
  std::optional<int> limit_kbps;         // the step below the lowest failure seen
  std::optional<int> highest_pass_kbps;  // the highest step seen to pass
  bool at_ceiling = false;               // the top of the grid passed
  std::vector<int> passes_above_limit;   // the marginal band: passes above a failure
  std::string limit_detail;              // the verdict at the limit
  std::string next_detail;               // the verdict at the limit's next step
  std::map<int, Verdict> trials;         // every step run, kbps -> verdict
};

using Trial = std::function<Verdict(double rate_bps)>;
// `label` names the search in progress lines.
KeepPace find_keep_pace_limit(const std::string& label, const Trial& trial, int low_kbps = 1, int high_kbps = 2000);

}  // namespace bench
