#pragma once
// How fast the fault campaign judges cases, as `linksim fuzz` runs them: the same cases
// of the shipped receiver, once with one boot saved and restored for every case and once
// with a board built and booted for each case. Each run is a linksim process of its own
// on one core (a campaign runs its cases one after another; shards spread it over
// cores), so its CPU time (user + system, from wait4) gives cases per second per core;
// wall-clock figures are one run's and move with the machine's load. The two runs'
// results files must be equal byte for byte, or the report stops with an error.
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class JsonWriter;

struct CampaignRun {
  std::string way;  // "restored from one boot", "booted for each case"
  std::uint64_t cases = 0;
  double wall_s = 0;
  double cpu_s = 0;
  double cases_per_s() const { return wall_s > 0 ? static_cast<double>(cases) / wall_s : 0; }
  double cases_per_cpu_s() const { return cpu_s > 0 ? static_cast<double>(cases) / cpu_s : 0; }
};

// Runs linksim (its path) against the receiving image, both ways.
std::vector<CampaignRun> measure_campaign(const std::string& linksim, const std::string& receiver);

std::string campaign_section(const std::vector<CampaignRun>& runs);
void campaign_json(JsonWriter& j, const std::vector<CampaignRun>& runs);

}  // namespace bench
