#pragma once
// The events file (`--events FILE`): the run's record (run_record.h) as one JSON object
// per line, each with its simulated time and board; the schema is the README's table
// (kEventsSchema counts its versions: a field is never renamed or given another meaning
// without a new one). The first line is the "run" event, the last the "summary".
//
// Both ways: a run's records are encoded for the events file and the views (sim/view),
// and the decoders read them back, so `linksim report` hands a file's records to the
// same text reader the run had.
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/app/run_record.h"
#include "sim/view/event_reader.h"

namespace sim::app {

inline constexpr int kEventsSchema = 4;

class EventsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using EventJson = view::Json;  // fields in the order written: type, t, t_ps, board first

EventJson run_event(const RunStart& start);
EventJson record_event(const Record& record);
EventJson summary_event(const RunSummary& summary);
// The decoders throw EventsError naming what is missing or wrong.
RunStart run_start_of(const EventJson& j);
Record record_of(const EventJson& j);
RunSummary summary_of(const EventJson& j);

// `--events FILE`: the events as JSON lines, a view::EventReader like the trace, the map
// and the page. Creates `path` ("-": writes to `std_out`); the "run" event is written
// through to it, so a file that takes no bytes (/dev/full, /proc/version) is refused
// before the run. Throws view::OutputError naming the path.
std::unique_ptr<view::EventReader> events_file(const std::string& path, std::ostream& std_out);

// The readers of the record's JSON (the events file and the views of sim/view), as one
// reader of the record: each record encoded once, handed to each in the record's order.
class EventReaders final : public RecordReader {
 public:
  explicit EventReaders(std::vector<std::unique_ptr<view::EventReader>> readers) : readers_(std::move(readers)) {}
  bool empty() const { return readers_.empty(); }
  // Throws view::OutputError when an output refuses the "run" event (before the run).
  void begin(const RunStart& start) override;
  void read(const Record& record) override;
  // The summary, then every output completed, even after one failed; throws EventsError
  // with the first failure.
  void end(const RunSummary& summary) override;

 private:
  void emit(const EventJson& e);
  std::vector<std::unique_ptr<view::EventReader>> readers_;
};

}  // namespace sim::app
