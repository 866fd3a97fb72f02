#pragma once
// The report's figures, and their two renderings: the table people read and the JSON
// that later runs compare against. Both come from the same values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/campaign_speed.h"
#include "bench/debug_cost.h"
#include "bench/image_cost.h"
#include "bench/keep_pace.h"
#include "bench/memory.h"
#include "bench/scaling.h"
#include "bench/speed.h"
#include "bench/windows.h"

namespace bench {

struct BuildFigures {
  std::string name;
  std::string dir;
  std::uint64_t tx_fingerprint = 0;  // FNV-1a of each ELF file
  std::uint64_t rx_fingerprint = 0;
  ImageCost tx_cost;
  ImageCost rx_cost;
  KeepPace tx_limit;                 // searched on the frames' own pace
  std::map<int, Verdict> tx_strict;  // kbps -> no late bit at all, for every rate tried
  KeepPace rx_limit;
  TxWindows tx_windows;
  RxWindows rx_windows;
};

struct Report {
  BuildFigures shipped;
  BuildFigures naive;
  std::vector<SpeedRun> speed;  // empty when not measured
  Scaling scaling;                // no runs when not measured
  std::vector<CampaignRun> campaign;  // empty when not measured
  std::optional<DebugCost> debug_cost;  // not measured with --no-speed
  std::vector<MemoryRun> memory;  // empty when not measured
};

std::string to_table(const Report& r);
std::string to_json(const Report& r);

}  // namespace bench
