#pragma once
// A recorded run rendered again: the events of an events file (JSON lines, as --events
// writes them), handed to each reader in the file's order, as the live run handed them.
#include <istream>
#include <string>
#include <vector>

#include "sim/view/event_reader.h"

namespace sim::view {

// A file that is not a whole events file: "FILE:LINE: what is wrong".
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every event of `in` (named `name` in errors) to each reader, then finishes them;
// returns the summary's exit code. The first event must be "run" and the last "summary".
int replay_events(std::istream& in, const std::string& name, const std::vector<EventReader*>& readers);

}  // namespace sim::view
