#pragma once
// The linksim command line: runs boards over one air and reports what a person at the
// bench wants to see, in simulated-time order. Separate from main() so tests can run it
// in-process.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "sim/app/exit_codes.h"

namespace sim {
class World;
}

namespace sim::app {

// For tests: called once the boards are built and before the first instruction runs, to
// do to a board what no option can (plant a fault, a failing model).
struct RunHooks {
  std::function<void(World&)> before_run;
};

// Returns an exit status of the table in exit_codes.h.
int run_linksim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const RunHooks& hooks = {});

}  // namespace sim::app
