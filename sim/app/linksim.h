#pragma once
// The linksim command line: runs boards over one air and reports what a person at the
// bench wants to see, in simulated-time order. Separate from main() so tests can run it
// in-process.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "sim/cli/exit_codes.h"

namespace sim {
class World;
}

namespace sim::app {

// Every history the run holds on to, as (what, entries), for the test that a long run's
// memory does not grow with simulated time.
using HeldHistories = std::vector<std::pair<std::string, std::size_t>>;

// For tests: `before_run` is called once the boards are built and before the first
// instruction runs, to do to a board what no option can (plant a fault, a failing model,
// another stepping order); `after_run` once the run has ended, before the summary.
struct RunHooks {
  std::function<void(World&)> before_run = {};
  // Before any board is added (the World's settings for boards, such as core sharing).
  std::function<void(World&)> before_boards = {};
  std::function<void(World&, const HeldHistories&)> after_run = {};
};

// Returns an exit status of the table in exit_codes.h.
int run_linksim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const RunHooks& hooks = {});

}  // namespace sim::app
