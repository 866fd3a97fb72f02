#pragma once
// What renders a run from its events (the JSON objects of the events file, schema in
// README's table), one at a time in the file's order: the events file itself, the trace
// for a timeline viewer, the map of the air and the page. A run feeds them as it goes;
// `linksim report` feeds them the lines of an events file, so a recorded run renders
// exactly as the live one did.
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace sim::view {

using Json = nlohmann::ordered_json;  // fields in the order written: type, t, t_ps, board first

// An output that could not be created or written: one line naming the file.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EventReader {
 public:
  virtual ~EventReader() = default;
  // The "run" event comes first, the "summary" last.
  virtual void event(const Json& e) = 0;
  // After the summary: completes the output; throws OutputError when it could not be
  // written.
  virtual void finish() = 0;
};

}  // namespace sim::view
