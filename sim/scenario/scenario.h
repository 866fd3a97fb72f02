#pragma once
// A scenario file: the set-up of one run in TOML, read into a plain value that linksim
// turns into boards on one air. Every key is checked; an error names the file, the line
// and the key ("scenario.toml:12: nodes[2].position: expected an array of 2 or 3
// numbers"). The keys:
//
//   seconds = 5.0                # simulated run length, 1 us .. 3600 s (default 5)
//   seed = 1                     # noise and bit errors (default 1)
//
//   [air]                        # optional; the radio model of every link
//   ber = 1e-3                   # a fixed bit error rate on every link (else the model's)
//   path_loss_exponent = 3.0
//   min_distance_m = 1.0
//   capture_margin_db = 6.0
//   floor_db = 10.0              # below the sensitivity by this much: not heard
//   latency_us = 50.0            # modem latency, also the boards' lookahead (10 .. 10000)
//
//   [[nodes]]                    # one per board
//   name = "rx1"                 # letters, digits, '_', '-', '.'; unique
//   image = "receiver.elf"       # relative to the scenario file's folder
//   position = [120.0, 0.0]      # metres, 2 or 3 numbers (default the origin)
//   power_on_ms = 3.5            # power-on offset (default 0), before the run's end
//   tx_power_dbm = 10.0          # -40 .. +20 (default the air's +10)
//   frequency_mhz = 868.3        # or frequency_code = 0x2165C1 (CHANNEL_FREQ): overrides the image's
//   data_rate_kbps = 38.4        # 1 .. 300, overrides the image's DATA_RATE
//   ber = 1e-4                   # a fixed bit error rate for what this node hears
//   expect = ["I am get the data"]   # console texts that must appear
//   fail_on = ["gEt"]                # console texts that fail the run
//   frames_at_most = 0           # at most this many frames cross to it (receptions
//                                # matching a sent payload); 0: it is meant to hear
//                                # nothing, and its quiet is an expectation met
//
//   [[links]]                    # per directed link, optional
//   from = "tx"
//   to = "rx1"
//   ber = 0.01                   # a fixed bit error rate on this link
//   extra_loss_db = 20.0         # added to the path loss
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/channel.h"
#include "sim/core/time.h"

namespace sim::scenario {

// One line: "file:line: key: what is wrong".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Node {
  std::string name;
  std::filesystem::path image;  // resolved against the scenario file's folder
  air::Position position;
  Time power_on = 0;
  std::optional<double> tx_power_dbm;
  // Transceiver overrides of what the image configures: CHANNEL_FREQ[23:0] and DATA_RATE
  // (units of 100 bps), as the configuration registers hold them.
  std::optional<std::uint32_t> frequency_code;
  std::optional<std::uint32_t> rate_code;
  std::optional<double> ber;
  std::vector<std::string> expect;
  std::vector<std::string> fail_on;
  std::optional<std::uint64_t> frames_at_most;
  int line = 0;        // of its [[nodes]] header, for later messages
  int image_line = 0;  // of its image key
  std::string key;     // "nodes[2]"

  air::NodeSettings air_settings() const;
  bool operator==(const Node&) const = default;
};

struct Link {
  std::string from;
  std::string to;
  std::optional<double> ber;
  double extra_loss_db = 0.0;
  int line = 0;

  air::LinkSettings air_settings() const { return {.ber = ber, .extra_loss_db = extra_loss_db}; }
  bool operator==(const Link&) const = default;
};

struct Scenario {
  std::filesystem::path file;
  double seconds = 5.0;
  std::uint64_t seed = 1;
  std::optional<double> ber;  // fixed on every link
  air::RadioModel model;      // the defaults, with [air]'s keys applied
  std::vector<Node> nodes;
  std::vector<Link> links;

  air::AirSettings air_settings() const { return {.seed = seed, .ber = ber, .model = model}; }
  Time run_length() const { return from_seconds(seconds); }
};

// Reads and checks a scenario file (ScenarioError on any problem, the file unreadable too).
Scenario load(const std::filesystem::path& file);
// The same from text; `file` names it in messages and anchors relative image paths.
Scenario parse(std::string_view text, const std::filesystem::path& file);

// CHANNEL_FREQ for a carrier in MHz (26 MHz x code / 2^16, to the nearest code).
std::uint32_t frequency_code_for(double mhz);

}  // namespace sim::scenario
