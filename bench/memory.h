#pragma once
// Peak memory of linksim as a user runs it, every default on (the hang watch, the
// console, the frames): the two-node link and nine nodes (a transmitter and eight
// receivers) for 60 s and for an hour of simulated time, and the two-node link with its
// VCD written (to /dev/null) as long. Each run is a linksim process of its own, started
// through GNU time (peak_memory.h says why not by the report itself), so its peak
// resident size is that run's alone; flat memory means the hour's peak stays within
// 2 MB of the minute's. Beside them, a fault campaign of the shipped receiver (its cases
// restored from one boot), short and long: flat, the long one's peak stays within 2 MB
// of the short one's however many cases it has judged.
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class JsonWriter;

struct MemoryRun {
  unsigned nodes = 2;
  double simulated_s = 0;
  std::uint64_t cases = 0;  // a fault campaign of that many cases instead of a link run
  bool vcd = false;
  long peak_kib = 0;  // ru_maxrss of the linksim process
  int exit_code = 0;  // linksim's; anything but 0 makes the figure worthless
};

// Runs linksim (its path, the two images' directory) for each case, side by side.
std::vector<MemoryRun> measure_memory(const std::string& linksim, const std::string& firmware_dir);

// The report's section (a row per set-up: its minute, its hour, the growth) and its JSON.
std::string memory_section(const std::vector<MemoryRun>& runs);
void memory_json(JsonWriter& j, const std::vector<MemoryRun>& runs);

}  // namespace bench
