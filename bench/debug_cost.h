#pragma once
// What a debugger costs a run once it has gone. The two-node link for 60 s, as linksim
// runs it, in processes of their own: once nobody debugs it, once with Debian's
// gdb-multiarch on the transmitter for its first simulated second (a breakpoint on
// put_string, continued until the board's time has passed 1 s, then deleted, and
// detach). linksim's summary gives the speed of each run and, for the debugged one, of
// the part after the debugger left; that part should run as fast as the undebugged run.
// Wall-clock figures are one run's and move with the machine's load.
#include <optional>
#include <string>

namespace bench {

class JsonWriter;

struct DebugCost {
  std::string not_measured;  // why, when it was not (gdb-multiarch missing, ...)
  double undebugged_x = 0;   // simulated time per wall-clock second, the undebugged run
  double debugged_s = 0;     // simulated time under the debugger
  double debugged_wall_s = 0;
  double free_s = 0;         // simulated time after the detach
  double free_x = 0;         // its speed
  double ratio() const { return undebugged_x > 0 ? free_x / undebugged_x : 0; }
};

// linksim's path, the images' directory.
DebugCost measure_debug_cost(const std::string& linksim, const std::string& firmware_dir);

std::string debug_cost_section(const DebugCost& c);
void debug_cost_json(JsonWriter& j, const DebugCost& c);

}  // namespace bench
