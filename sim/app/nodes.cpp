// The nodes of a run and their summary (see nodes.h).
#include "sim/app/nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "sim/core/diagnostics.h"

namespace sim::app {
namespace {

// Turns the command line's node options into a Setup and, once a run has ended, turns each
// NodeRecord into the figures and sentences of the summary. The two halves meet in NodeSetup: what
// the setup stored there is compared with the defaults, and the configuration in force with the
// image's own, so that departures get a line. Link and collision figures come from the shared Air,
// queried by the ids the transceivers hold. The small formatters are shared by the summary and the
// describe functions, so a frequency or power reads alike everywhere.
constexpr std::string_view kLateBit = "late-bit", kMissedBit = "missed-bit";

// The index appears only when there is something to tell apart: a count of 1 gives "tx", a count
// of 3 gives "tx0", "tx1", "tx2", and 0 gives no names.
std::vector<std::string> numbered(std::string_view base, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back(count == 1 ? std::string(base) : fmt::format("{}{}", base, i));
  return names;
}

std::string mhz(std::uint32_t frequency_code) {
  return fmt::format("{:.3f} MHz", air::Channel{frequency_code, 0}.frequency_hz() / 1e6);
}
// The rate code counts tenths of a kbps: 400 prints as "40.0 kbps".
std::string kbps(std::uint32_t rate_code) { return fmt::format("{:.1f} kbps", rate_code / 10.0); }

// describe_config looks for exactly this text at the front of radio::Config::describe(). If the
// two formats drift apart, the match fails and overrides go unmarked there.
std::string channel_text(const air::Channel& c) {
  return fmt::format("{}, {}", mhz(c.frequency_code), kbps(c.rate_code));
}

// What the channel counted apart from late and missed bits, which have their own figures.
std::uint64_t other_diagnostics(const Diagnostics& d) {
  // The subtraction is unsigned, so it relies on count() including both of these kinds.
  return d.count() - d.count_kind(kLateBit) - d.count_kind(kMissedBit);
}

std::string dbm(double v) { return fmt::format("{:+.1f} dBm", v); }

// "1e-09", "0.012", "0": a bit error rate as a person reads it.
std::string rate(double ber) {
  // Tested first because zero would otherwise fall into the exponent form below and print as
  // "0.0e+00".
  if (ber == 0.0) return "0";
  // Three decimals would blur small rates into 0.001 or 0.000; 0.000025 prints as "2.5e-05"
  // instead.
  if (ber < 1e-3) return fmt::format("{:.1e}", ber);
  return fmt::format("{:.3f}", ber);
}

}  // namespace

bool valid_node_name(std::string_view name) {
  // The empty name needs its own test, as all_of is true for an empty range. Comparing ranges by
  // hand keeps the rule to ASCII in every locale, so the bytes of an accented letter are refused.
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
         });
}

Setup setup_from_options(const RunOptions& o) {
  Setup setup;
  // Every node enters through here, so names stay unique across all three options: one --tx
  // together with --node tx=b.elf throws.
  auto add = [&](std::string name, std::string image, std::string role) {
    for (const auto& n : setup.nodes)
      if (n.name == name) throw SetupError(fmt::format("two nodes are named \"{}\"", name));
    setup.nodes.push_back({.name = std::move(name), .image = std::move(image), .given_role = std::move(role), .frames_at_most = {}, .where = {}});
  };
  const auto tx = numbered("tx", o.tx_images.size());
  const auto rx = numbered("rx", o.rx_images.size());
  for (std::size_t i = 0; i < tx.size(); ++i) add(tx[i], o.tx_images[i], "transmitter");
  for (std::size_t i = 0; i < rx.size(); ++i) add(rx[i], o.rx_images[i], "receiver");
  for (const std::string& arg : o.nodes) {
    // The first '=' splits the argument, so an image path may contain more of them: "a=b=c" is
    // node "a" with image "b=c". A missing name or a missing image is refused below.
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
      throw SetupError(fmt::format("--node {}: expected NAME=IMAGE", arg));
    const std::string name = arg.substr(0, eq);
    if (!valid_node_name(name))
      throw SetupError(fmt::format("--node {}: a name is up to 32 letters, digits, '_', '-' or '.'", arg));
    std::string image = arg.substr(eq + 1);
    std::error_code ec;
    // The error_code overload returns false where the other would throw a filesystem_error, so an
    // unreadable path ends in the same one-line SetupError as a missing file or a directory.
    if (!std::filesystem::is_regular_file(image, ec))
      throw SetupError(fmt::format("--node {}: no such file: {}", arg, image));
    add(name, std::move(image), "");
  }
  return setup;
}

std::string describe_config(const radio::Config& in_force, const radio::Config& image) {
  std::string text = in_force.describe();
  if (!in_force.applied) return text;
  // The override replaces the leading "915.000 MHz, 40.0 kbps" of the description.
  const std::string head = channel_text(in_force.channel());
  // Codes are compared rather than printed text, so an override too small to show in three
  // decimals is still marked.
  std::string freq = mhz(in_force.channel_freq_code);
  if (in_force.channel_freq_code != image.channel_freq_code)
    freq += fmt::format(" (override; the image configured {})", mhz(image.channel_freq_code));
  std::string speed = kbps(in_force.data_rate_code);
  if (in_force.data_rate_code != image.data_rate_code)
    speed += fmt::format(" (override; the image configured {})", kbps(image.data_rate_code));
  // Only the head is swapped; the rest of the description stays. With nothing overridden the new
  // head equals the old one, and if the description starts differently it is returned untouched.
  if (text.starts_with(head)) text.replace(0, head.size(), freq + ", " + speed);
  return text;
}

// Needs the record's board, setup and console to be set. `all` may include the node itself, which
// is skipped when listing what it hears.
NodeFigures figures_of(const NodeRecord& node, air::Air& air, const std::vector<std::unique_ptr<NodeRecord>>& all) {
  Board& b = *node.board;
  const Diagnostics& d = b.diagnostics();
  const NodeSetup& setup = *node.setup;
  NodeFigures f{.name = setup.name,
                .transmitted = node.transmitted(),
                .received = node.received(),
                .line = b.uart().line().describe(),
                .console_bytes = b.uart().bytes_sent(),
                .instructions = b.instructions(),
                .cycles = b.cycles(),
                .bits_sent = b.transceiver().bits_sent(),
                .frames_sent = node.frames_sent,
                .receptions = node.console->reports(),
                .matched = node.console->matched(),
                .late_bits = d.count_kind(kLateBit),
                .missed_bits = d.count_kind(kMissedBit),
                .diagnostics = other_diagnostics(d),
                .collisions = node.collisions,
                .details = {}};
  f.frames_at_most = setup.frames_at_most;

  // Where the node stands apart from the defaults: start, place, power, channel.
  const auto& config = b.transceiver().config();
  const auto& image = b.transceiver().image_config();
  std::vector<std::string> set;
  if (setup.power_on) set.push_back(fmt::format("powered on at {:.6f} s", to_seconds(setup.power_on)));
  if (setup.air.position != air::Position{})
    set.push_back(fmt::format("at ({:.1f}, {:.1f}, {:.1f}) m", setup.air.position.x, setup.air.position.y,
                              setup.air.position.z));
  // The flag decides, not the value: a power explicitly set to the model's default is still
  // listed, whereas a position equal to the default is not.
  if (setup.tx_power_set)
    set.push_back(fmt::format("transmit power {} (override; the model's default {})", dbm(setup.air.tx_power_dbm),
                              dbm(air::NodeSettings{}.tx_power_dbm)));
  if (config.applied && config.channel_freq_code != image.channel_freq_code)
    set.push_back(fmt::format("channel {} (override; the image configured {})", mhz(config.channel_freq_code),
                              mhz(image.channel_freq_code)));
  if (config.applied && config.data_rate_code != image.data_rate_code)
    set.push_back(fmt::format("data rate {} (override; the image configured {})", kbps(config.data_rate_code),
                              kbps(image.data_rate_code)));
  if (!set.empty()) f.details.push_back(fmt::format("{}", fmt::join(set, ", ")));

  if (config.applied)
    f.channel = NodeFigures::Channel{config.channel().frequency_hz() / 1e6, config.data_rate_code / 10.0};
  // What this receiver could hear of each transmitter, on its own channel.
  if (node.received() && config.applied && b.transceiver().air_receiver() >= 0) {
    // The receiver id was checked for being negative above, since it is passed on as an index into
    // the air. Nodes that never reached the Tx state are left out.
    for (const auto& other : all) {
      if (other.get() == &node || !other->transmitted()) continue;
      const auto& their = other->board->transceiver().config();
      // The link is computed on the receiver's channel even when the transmitter uses another.
      // Those figures still go into `hears`, with same_channel false, while the text names the
      // other channel instead.
      const auto l = air.link(other->board->transceiver().air_transmitter(), b.transceiver().air_receiver(),
                              config.channel());
      const bool same = their.channel() == config.channel();
      f.hears.push_back({.from = other->setup->name, .same_channel = same, .distance_m = l.distance_m,
                         .power_dbm = l.power_dbm, .margin_db = l.margin_db, .ber = l.ber, .audible = l.audible});
      const std::string text =
          !same ? fmt::format("on another channel ({})", channel_text(their.channel()))
                : fmt::format("{:.1f} m, {}, margin {:.1f} dB over the sensitivity, bit error rate {}{}", l.distance_m,
                              dbm(l.power_dbm), l.margin_db, rate(l.ber), l.audible ? "" : ", below the noise: not heard");
      f.details.push_back(fmt::format("from {}: {}", other->setup->name, text));
    }
  }
  // Overlaps of carriers at this receiver: how many, how many the stronger won.
  if (node.collisions) {
    // The count printed comes from the node's record, but captures and overlap are summed from the
    // air's list, so both must cover the same collisions. Overlaps of 2 ms and 3 ms print as
    // 0.005000 s.
    const int id = b.transceiver().air_receiver();
    std::uint64_t captured = 0;
    Time overlapped = 0;
    for (const auto& c : air.collisions())
      if (c.receiver == id) {
        // A negative captured_by means no carrier won, so the comparison adds 1 for a capture and
        // 0 otherwise.
        captured += c.captured_by >= 0;
        overlapped += c.last - c.start;
      }
    f.details.push_back(fmt::format("collisions heard {} ({} captured by the stronger carrier), overlapping {:.6f} s in all",
                                    node.collisions, captured, to_seconds(overlapped)));
  }
  return f;
}

std::string describe_collision(const air::Collision& c, air::Air& air) {
  std::vector<std::string> names;
  for (int id : c.transmitters) names.push_back(air.node_name(id));
  std::string outcome;
  if (c.transmitters.size() >= 2) {
    // Only the first two transmitters are compared, so the wording relies on the list running from
    // strongest to weakest: -60.0 and -69.5 dBm give 9.5 dB.
    const double first = air.link(c.transmitters[0], c.receiver, c.channel).power_dbm;
    const double second = air.link(c.transmitters[1], c.receiver, c.channel).power_dbm;
    outcome = c.captured_by >= 0
                  ? fmt::format("{} heard, {:.1f} dB above the next (capture margin {:.1f} dB)",
                                air.node_name(c.captured_by), first - second, air.model().capture_margin_db)
                  : fmt::format("bits corrupted: {:.1f} dB apart, within the capture margin of {:.1f} dB",
                                first - second, air.model().capture_margin_db);
  }
  return fmt::format("collision at {} on {}: {}, {}", air.node_name(c.receiver), channel_text(c.channel),
                     fmt::join(names, " + "), outcome);
}

}  // namespace sim::app
