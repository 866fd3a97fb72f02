#pragma once
// `--trace FILE.json`: the run as a timeline in the trace-event JSON format that
// Perfetto's UI and Chromium's trace viewer open (and speedscope reads).
//
// One process per board, with a track (thread) each for its PHY state (a span per
// state, from the time it was reached to the next), its firmware's interrupt handlers
// (each from the exception's entry to its return), its console (each line from its first
// byte to the end of its last, the text as the name), its SPI link (each transaction,
// its meaning as the name), its transceiver's frames sent and its receptions (from the
// sync word to the end of the data clock), and its diagnostics and console checks as
// instants. One more process, the air, has a track per transmitter with every frame it
// put on the air, inside a span of its carrier (a transmitter keeps its carrier up for as
// long as it is in PHY_TX, frames or not), and a track per receiver with the collisions found there. Flow arrows
// lead from each frame on the air to every reception of it, and from a reception to the
// console line that reports it.
//
// Times are microseconds since the start of the run (the format's unit); every span and
// instant also has its exact picoseconds in its arguments (t_ps, end_t_ps). The format's
// rules hold: spans on one track follow each other or nest, and each flow's start and
// finish share an id. Written as the events come, so memory stays flat however long the
// run; only the frames of the last second are kept, to join receptions to them.
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/view/event_reader.h"
#include "sim/view/output_file.h"

namespace sim::view {

class TraceWriter final : public EventReader {
 public:
  // Creates the file ("-": std_out); throws OutputError naming it.
  TraceWriter(const std::string& path, std::ostream& std_out);
  void event(const Json& e) override;
  void finish() override;

  // The tracks of a board's process, in the order shown.
  enum class Track : int { Phy = 1, Irq, Console, Spi, FramesSent, Receptions, Diagnostics };

 private:
  struct Board {
    int pid = 0;
    std::optional<std::pair<std::string, std::uint64_t>> state;  // the PHY state and since when
    std::optional<std::uint64_t> reception;  // the start of the last one, awaiting its report
    std::optional<std::uint64_t> carrier;    // PHY_TX since: its carrier is on the air
  };
  struct FrameOnAir {
    std::uint64_t start, end;
  };
  void write(const Json& e);
  void metadata(int pid, int tid, const char* what, const Json& value);
  Board& board(const std::string& name);
  int air_track(std::map<std::string, int>& tracks, const std::string& name, const std::string& label);
  void span(int pid, int tid, const std::string& name, std::uint64_t start, std::uint64_t end, Json args);
  void instant(int pid, int tid, const std::string& name, std::uint64_t at, Json args);
  void flow(std::uint64_t id, int from_pid, int from_tid, std::uint64_t from, int to_pid, int to_tid, std::uint64_t to);
  void close_state(const std::string& name, Board& b, std::uint64_t until);
  void on_frame(const Json& e);
  void on_reception(const Json& e);
  void on_console(const Json& e);

  OutputFile file_;
  bool first_ = true;
  std::map<std::string, Board> boards_;
  int air_pid_ = 0;
  std::map<std::string, int> frame_tracks_, collision_tracks_;
  std::map<std::string, std::deque<FrameOnAir>> recent_frames_;  // by transmitter
  std::uint64_t next_flow_ = 1;
};

}  // namespace sim::view
