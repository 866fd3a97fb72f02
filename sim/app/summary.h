#pragma once
// What a run's summary says: the figures of each board, and the plain findings a person
// (or `--strict`) should look at. Computed once at the end of the run and used by the
// text summary and the JSON events alike.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace sim::app {

// A node's role is what its firmware did with its transceiver: the PHY states it reached.
struct NodeFigures {
  std::string name;
  bool transmitted = false;  // reached PHY_TX
  bool received = false;     // reached PHY_RX
  std::string line;  // the UART line settings as the registers stand, "9600 8N2"
  std::uint64_t console_bytes = 0;
  std::uint64_t instructions = 0;
  std::uint64_t cycles = 0;
  std::uint64_t bits_sent = 0;     // transmitters
  std::uint64_t frames_sent = 0;   // transmitters: frames decoded from what it put on the air
  std::uint64_t receptions = 0;    // reports completed on the console
  std::uint64_t matched = 0;       // received payloads that a transmitter sent
  std::uint64_t late_bits = 0;
  std::uint64_t missed_bits = 0;
  std::uint64_t diagnostics = 0;   // the channel's other reports
  std::uint64_t collisions = 0;    // overlapping carriers at its receiver
  // Further summary lines: where the node stands apart from the defaults (power-on,
  // place, transmit power, channel overrides), what it could hear of each transmitter,
  // the collisions it heard.
  std::vector<std::string> details;
  // The channel its transceiver was configured for (none before CMD_CONFIG_DEV).
  struct Channel {
    double frequency_mhz = 0;
    double rate_kbps = 0;
  };
  std::optional<Channel> channel{};
  // A receiver's view of each transmitter: the link's figures on the receiver's channel,
  // and whether the transmitter was on that channel at all.
  struct Hearing {
    std::string from;
    bool same_channel = true;
    double distance_m = 0, power_dbm = 0, margin_db = 0, ber = 0;
    bool audible = false;  // above the noise floor
  };
  std::vector<Hearing> hears{};
  // A scenario's frames_at_most: the most frames meant to cross to it.
  std::optional<std::uint64_t> frames_at_most{};

  // "transmitter", "receiver", "transmitter and receiver" or "radio idle".
  std::string role() const;
  // What the core waits on at the end ("waiting in RECEIVER, reading Receive_Sign in
  // RAM"), when it sits in a poll loop; and whether the hang watch warned while running.
  std::optional<std::string> waiting{};
  // Where the board stood when a debugger's kill ended the run short of the run's time
  // (the boards of a step stand apart); nullopt: at the run's time.
  std::optional<Time> stood_at{};
  bool hang_warned = false;
  // --watch-writes: the stores checked, one line per finding, and per function what its
  // stores hit (a rule's function also with everything it called).
  struct Wrote {
    std::string function;
    bool with_callees = false;
    std::vector<std::string> objects;
  };
  bool write_watch = false;
  std::uint64_t stores_checked = 0;
  std::vector<std::string> write_findings{};
  std::vector<Wrote> wrote{};
};

struct RunFigures {
  Time simulated = 0;
  std::uint64_t frames_on_air = 0;
  std::uint64_t collisions = 0;
  std::vector<NodeFigures> nodes;
  std::string ended_by;  // "SIGINT" or "SIGTERM" when a signal ended the run, else empty
};

// One line each for what went quietly wrong: no frame crossed (to each receiver, or none
// on the air at all when there is no receiver), a board that never printed, a board
// whose transceiver never reached PHY_TX or PHY_RX, late bits, missed bits, a store the
// write watch found out of place, a board warned about as hung. Empty when the link
// looked healthy.
std::vector<std::string> findings(const RunFigures& f);
// Whether a node heard more frames than its frames_at_most: an expectation not met.
bool frames_beyond_bound(const RunFigures& f);

// What a run took of the wall clock, known to the run itself only (not to a report of
// its events file). --gdb: the part during which a board was debugged (a debugger
// attached or awaited, a board stopped at a fault), in simulated and wall time; the rest
// ran free, at the speed of an undebugged run.
struct WallFigures {
  double seconds = 0;
  struct Debugged {
    Time simulated = 0;
    double seconds = 0;
  };
  std::optional<Debugged> debugged{};
};

// "Summary after ..." and one or two lines per board, then each finding. The first line
// gives the wall time the run took when it is known (not in a report of an events file).
void print_summary(std::ostream& out, const RunFigures& f, const std::vector<std::string>& findings,
                   const std::optional<WallFigures>& wall);

}  // namespace sim::app
