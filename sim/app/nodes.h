#pragma once
// The nodes of a run. A node is a board with an image and a place on the air; whether it
// transmits or receives is what its firmware does with its transceiver, seen in the PHY
// states the transceiver reaches, never a flag. linksim run's --tx, --rx and --node and a
// scenario file both come down to a Setup; the run (run.h) builds one board per node.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/air/frame_decoder.h"
#include "sim/app/console_lines.h"
#include "sim/app/run_options.h"
#include "sim/app/summary.h"
#include "sim/board/board.h"
#include "sim/core/diagnostics.h"
#include "sim/radio/transceiver.h"

namespace sim::app {

// Bad --node values and the like: one line for the user.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NodeSetup {
  std::string name;
  std::string image;
  Time power_on = 0;
  air::NodeSettings air{};                 // position, transmit power, fixed bit error rate
  bool tx_power_set = false;               // air.tx_power_dbm replaces the model's default
  radio::Settings::ChannelOverride channel{};  // over what the image configures
  // "transmitter" or "receiver" for a board --tx or --rx named, as the run's first event
  // gives it; empty otherwise: what a node does is its firmware's to show.
  std::string given_role;
  // At most this many frames may cross to it (a scenario's frames_at_most): its quiet
  // is an expectation, not a finding.
  std::optional<std::uint64_t> frames_at_most;
  // Where the image was named, for its messages ("s.toml:9: nodes[1].image"); empty for
  // a command-line option, whose message names the image itself.
  std::string where;
};

struct LinkSetup {
  std::string from;
  std::string to;
  air::LinkSettings settings;
};

struct Setup {
  std::vector<NodeSetup> nodes;
  std::vector<LinkSetup> links;
  air::RadioModel model;
  std::optional<double> ber;  // fixed on every link, else the model's
  std::string file;           // the scenario file it came from, an input like the images
};

// Letters, digits, '_', '-', '.', at most 32 (the scenario file's rule).
bool valid_node_name(std::string_view name);

// The nodes linksim run's options name: each --tx (tx, or tx0, tx1, ... when several),
// each --rx (rx, rx0, ...), then each --node NAME=IMAGE in its order. Throws SetupError.
Setup setup_from_options(const RunOptions& o);

// "868.300 MHz (override; the image configured 915.000 MHz), 40.0 kbps, ...": the
// configuration in force, each overridden value beside what the image gave.
std::string describe_config(const radio::Config& in_force, const radio::Config& image);

// One node during and after the run: its board, what it did with its transceiver and
// its console, and the frames it put on the air.
struct NodeRecord {
  const NodeSetup* setup = nullptr;
  Board* board = nullptr;
  unsigned states = 0;  // a bit per radio::PhyState reached
  std::unique_ptr<ConsoleLines> console;
  std::unique_ptr<air::FrameDecoder> frames;
  std::uint64_t frames_sent = 0;
  std::uint64_t collisions = 0;      // at this node's receiver
  std::optional<Time> cs_low_since;  // a transaction in progress
  Time byte_end = 0, byte_end_before = 0;  // the ends of its last two console bytes
  // An interrupt handler under way: entered at, the interrupted code's place.
  std::optional<std::pair<Time, std::string>> open_irq;

  const std::string& name() const { return setup->name; }
  bool reached(radio::PhyState s) const { return states & (1u << static_cast<unsigned>(s)); }
  bool transmitted() const { return reached(radio::PhyState::Tx); }
  bool received() const { return reached(radio::PhyState::Rx); }
  // The earliest stamp this board may still give a line it has not made yet.
  std::optional<Time> holds_from() const {
    std::optional<Time> from = console->open_since();
    auto earlier = [&from](std::optional<Time> t) {
      if (t && (!from || *t < *from)) from = t;
    };
    earlier(cs_low_since);
    if (frames) earlier(frames->earliest_pending());
    return from;
  }
};

// The summary's figures of one node, at the end of the run.
NodeFigures figures_of(const NodeRecord& node, air::Air& air, const std::vector<std::unique_ptr<NodeRecord>>& all);

// "collision at rx on 915.000 MHz: tx0 + tx1, tx0 heard (9.5 dB above the next)"
std::string describe_collision(const air::Collision& c, air::Air& air);

}  // namespace sim::app
