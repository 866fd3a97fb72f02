// A recorded run rendered again (see replay.h).
#include "sim/view/replay.h"

#include <fmt/format.h>

#include "sim/view/event_fields.h"

namespace sim::view {

// Streams the recording one line at a time, checking each event and passing it to the readers at
// once, so a bad line or missing summary throws after they have taken the earlier events, and
// without finish().
int replay_events(std::istream& in, const std::string& name, const std::vector<EventReader*>& readers) {
  std::size_t number = 0;
  Json last;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // With exceptions off, bad JSON gives a discarded value, so even a blank line is reported by
    // its number.
    Json e = Json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object() || !e.contains("type") || !e.contains("t_ps"))
      throw ReplayError(fmt::format("{}:{}: not an event of an events file", name, number));
    if (number == 1 && text_of(e, "type") != "run")
      throw ReplayError(fmt::format("{}:1: an events file starts with its \"run\" event", name));
    for (EventReader* r : readers) r->event(e);
    // Moved only after the readers are done with it.
    last = std::move(e);
  }
  if (number == 0) throw ReplayError(fmt::format("{}: empty: no events", name));
  if (text_of(last, "type") != "summary")
    throw ReplayError(fmt::format("{}:{}: the file ends before the run's \"summary\" event (a run cut short?)", name, number));
  for (EventReader* r : readers) r->finish();
  return last.value("exit", 0);
}

}  // namespace sim::view
