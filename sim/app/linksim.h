#pragma once
// The linksim command line: runs boards over one air and reports what a person at the
// bench wants to see, in simulated-time order. Separate from main() so tests can run it
// in-process.
#include <iosfwd>
#include <string>
#include <vector>

namespace sim::app {

// Exit codes: 0 ran to the end, 1 the firmware faulted, 2 bad options or images.
int run_linksim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sim::app
