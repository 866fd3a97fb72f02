#pragma once
// `linksim run`: boots each image on its own board, all boards on one air, prints every
// console line, every frame on the air and every report of each board's diagnostics
// channel in simulated-time order, then a summary.
#include <iosfwd>

#include "sim/app/linksim.h"
#include "sim/app/run_options.h"
#include "sim/cli/exit_codes.h"

namespace sim::app {

struct Setup;

// Firmware faults end in ExitCode::FirmwareFault; a bug of the bench leaves as an exception.
ExitCode run_boards(const RunOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err);
// The same run for nodes set up in full (a scenario): o's node lists are not used.
ExitCode run_setup(const RunOptions& o, const Setup& setup, const RunHooks& hooks, std::ostream& out,
                   std::ostream& err);

}  // namespace sim::app
