#pragma once
// Peak memory of linksim over the two-node link: 10 s, 300 s and an hour of simulated
// time, with the VCD off and on (written to /dev/null). Each run is a linksim process of
// its own, forked and exec'd (peak_memory.h says why not spawned), so its peak resident
// size (ru_maxrss from wait4) is that run's alone; flat memory means the hour's peak
// stays within a few MB of the ten seconds'.
#include <string>
#include <vector>

namespace bench {

class JsonWriter;

struct MemoryRun {
  double simulated_s = 0;
  bool vcd = false;
  long peak_kib = 0;  // ru_maxrss of the linksim process
  int exit_code = 0;  // linksim's; anything but 0 makes the figure worthless
};

// Runs linksim (its path, the two images' directory) for each case, side by side.
std::vector<MemoryRun> measure_memory(const std::string& linksim, const std::string& firmware_dir);

// The report's section (a title, a row per length, the growth from the first to the last) and its JSON.
std::string memory_section(const std::vector<MemoryRun>& runs);
void memory_json(JsonWriter& j, const std::vector<MemoryRun>& runs);

}  // namespace bench
