// The air: bits kept per transmitter in time order, so a receiver's question "what is on
// this channel at t" is a search per transmitter that has bits on the air. Link figures
// (power, margin, bit error rate) are computed once per receiver and channel and kept
// until a position, power or link setting changes. Noise and bit errors: draws.h.
#include "sim/air/channel.h"

#include "sim/core/fault.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace sim::air {
namespace {

using draws::noise_bit;

// The checks below end here when a setting is refused, so a caller sees std::invalid_argument with
// the offending value in its text.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// An unset rate passes, as it means that no rate is fixed. The range test is written as a negation
// so that NaN, which fails every comparison, is refused too.
void check_ber(std::optional<double> ber, std::string_view what) {
  if (ber && !(*ber >= 0.0 && *ber <= 1.0)) bad(fmt::format("{}: bit error rate {} is outside 0..1", what, *ber));
}

// Refuses any model that the formulas further down could not work with; they divide, take
// logarithms and search without testing again.
void check_model(const RadioModel& m) {
  if (!(std::isfinite(m.path_loss_exponent) && m.path_loss_exponent > 0.0))
    bad(fmt::format("path loss exponent {} must be a positive number", m.path_loss_exponent));
  if (!(std::isfinite(m.min_distance_m) && m.min_distance_m > 0.0))
    bad(fmt::format("minimum distance {} m must be a positive number", m.min_distance_m));
  // sensitivity_dbm() reads the first and the last point without asking whether there are any.
  if (m.sensitivity.empty()) bad("the sensitivity curve has no points");
  for (std::size_t i = 0; i < m.sensitivity.size(); ++i) {
    const auto& p = m.sensitivity[i];
    if (!(std::isfinite(p.rate_bps) && p.rate_bps > 0.0 && std::isfinite(p.dbm)))
      bad(fmt::format("sensitivity point {} ({} bps, {} dBm) is not a positive rate and a power", i, p.rate_bps,
                      p.dbm));
    // Rates must rise strictly: the search in sensitivity_dbm() needs them sorted, and two equal
    // rates would make its divisor log(1) = 0.
    if (i && !(p.rate_bps > m.sensitivity[i - 1].rate_bps))
      bad(fmt::format("sensitivity points must rise in rate ({} bps after {} bps)", p.rate_bps,
                      m.sensitivity[i - 1].rate_bps));
  }
  // Both ends are excluded: 0 would be divided by in ber_at_margin(), and 0.5 gives ln(1) = 0
  // there, a curve stuck at 0.5 whatever the margin.
  if (!(m.reference_ber > 0.0 && m.reference_ber < 0.5))
    bad(fmt::format("reference bit error rate {} must lie between 0 and 0.5", m.reference_ber));
  if (!(std::isfinite(m.floor_db) && m.floor_db >= 0.0)) bad(fmt::format("floor {} dB must be 0 or more", m.floor_db));
  if (!(std::isfinite(m.capture_margin_db) && m.capture_margin_db >= 0.0))
    bad(fmt::format("capture margin {} dB must be 0 or more", m.capture_margin_db));
  if (m.latency > kPicosPerSecond) bad(fmt::format("modem latency {} ps is more than a second", m.latency));
}

void check_node(const NodeSettings& s, std::string_view name) {
  const auto& p = s.position;
  if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
    bad(fmt::format("node {}: position ({}, {}, {}) is not finite", name, p.x, p.y, p.z));
  if (!std::isfinite(s.tx_power_dbm))
    bad(fmt::format("node {}: transmit power {} dBm is not finite", name, s.tx_power_dbm));
  check_ber(s.ber, fmt::format("node {}", name));
}

double distance(const Position& a, const Position& b) {
  return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
}

}  // namespace

// Free-space loss at 1 m, plus 10 x exponent dB for each tenfold distance: with exponent 2, going
// from 1 m to 10 m adds 20 dB. Distances under the model's minimum count as that minimum, so two
// nodes at one position do not lead to log10(0).
double Air::path_loss_db(const RadioModel& model, double distance_m, double frequency_hz) {
  constexpr double kLight = 299'792'458.0;
  const double at_1m = 20.0 * std::log10(4.0 * std::numbers::pi * frequency_hz / kLight);
  return at_1m + 10.0 * model.path_loss_exponent * std::log10(std::max(distance_m, model.min_distance_m));
}

// Outside the curve the nearest end point holds. Between two points the dBm value is interpolated
// along the logarithm of the rate: with -110 dBm at 10 kbps and -104 dBm at 40 kbps, 20 kbps gives
// f = ln 2 / ln 4 = 0.5 and so -107 dBm.
double Air::sensitivity_dbm(const RadioModel& model, double rate_bps) {
  const auto& pts = model.sensitivity;
  if (rate_bps <= pts.front().rate_bps) return pts.front().dbm;
  if (rate_bps >= pts.back().rate_bps) return pts.back().dbm;
  // The two returns above leave a rate strictly inside the curve, so this finds a point that is
  // neither the first nor past the end, and std::prev is valid.
  const auto hi = std::upper_bound(pts.begin(), pts.end(), rate_bps,
                                   [](double r, const SensitivityPoint& p) { return r < p.rate_bps; });
  const auto lo = std::prev(hi);
  const double f = std::log(rate_bps / lo->rate_bps) / std::log(hi->rate_bps / lo->rate_bps);
  return lo->dbm + f * (hi->dbm - lo->dbm);
}

double Air::ber_at_margin(const RadioModel& model, double margin_db) {
  // 0.5 exp(-SNR0 / 2 x g) with SNR0 / 2 = ln(0.5 / reference): the reference at g = 1.
  const double half_snr0 = std::log(0.5 / model.reference_ber);
  // With a reference of 0.001, half_snr0 is ln 500, about 6.21. A margin of 0 dB then gives 0.001
  // again, -10 dB (a tenth of the power) about 0.27, and +3 dB about 0.000002. Far below
  // sensitivity the rate approaches 0.5, a coin toss.
  return 0.5 * std::exp(-half_snr0 * std::pow(10.0, margin_db / 10.0));
}

// The checks read the members and not the argument, whose model has been moved from by then.
Air::Air(AirSettings settings) : seed_(settings.seed), ber_(settings.ber), model_(std::move(settings.model)) {
  check_ber(ber_, "the air");
  check_model(model_);
}

// A rate of 0 here means "not fixed", so errors follow each link's margin. For an air without
// errors, pass AirSettings with ber set to 0, which counts as a fixed rate.
Air::Air(std::uint64_t seed, double bit_error_rate)
    : Air(AirSettings{.seed = seed,
                      .ber = bit_error_rate == 0.0 ? std::nullopt : std::optional(bit_error_rate),
                      .model = {}}) {}

// The settings are checked before anything is added, so a refused node leaves the air as it was.
// The keys for the random draws come from the seed and the name, not from the id, so the order in
// which nodes are added does not enter into them.
int Air::add_node(std::string name, NodeSettings settings) {
  check_node(settings, name);
  Node& n = nodes_.emplace_back();
  n.key = draws::name_key(name);
  n.noise_key = draws::key(seed_, n.key, draws::kNoiseStream, 0);
  n.name = std::move(name);
  n.settings = std::move(settings);
  // A new generation makes each receiver's kept link figures stale; links_for() recomputes them at
  // the next question.
  ++generation_;
  return node_count() - 1;
}

// Joins a transmitter and a receiver of the same name into one node; `end` selects which of the
// two flags is claimed. Attaching transmitter "a" and then receiver "a" gives the same id twice,
// while a second transmitter "a" finds that end taken and gets a node of its own. A node added
// beforehand with settings keeps them.
int Air::attach(std::string name, bool Node::*end) {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].name == name && !(nodes_[i].*end)) {
      nodes_[i].*end = true;
      return static_cast<int>(i);
    }
  const int id = add_node(std::move(name));
  nodes_.back().*end = true;
  return id;
}

int Air::attach_transmitter(std::string node) { return attach(std::move(node), &Node::has_transmitter); }
int Air::attach_receiver(std::string node) { return attach(std::move(node), &Node::has_receiver); }

// Casting const away is sound because this overload runs on a non-const Air.
Air::Node& Air::checked(int id, const char* what) {
  return const_cast<Node&>(std::as_const(*this).checked(id, what));
}

const Air::Node& Air::checked(int id, const char* what) const {
  if (id < 0 || id >= node_count()) throw std::out_of_range(fmt::format("no {} {} on the air", what, id));
  return nodes_[static_cast<std::size_t>(id)];
}

const std::string& Air::node_name(int id) const { return checked(id, "node").name; }

// Nodes of one name (a test's) keep the order they were added in.
bool Air::before_by_name(int a, int b) const {
  const auto& na = nodes_[static_cast<std::size_t>(a)].name;
  const auto& nb = nodes_[static_cast<std::size_t>(b)].name;
  return na != nb ? na < nb : a < b;
}

// With several nodes of one name, the one added first is found.
std::optional<int> Air::find_node(std::string_view name) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].name == name) return static_cast<int>(i);
  return std::nullopt;
}

const NodeSettings& Air::node(int id) const { return checked(id, "node").settings; }

// Checked before the move, so refused settings leave the old ones in force.
void Air::configure(int id, NodeSettings settings) {
  Node& n = checked(id, "node");
  check_node(settings, n.name);
  n.settings = std::move(settings);
  ++generation_;
}

// The settings hold for one direction only: from -> to says nothing about to -> from. They replace
// the pair's earlier settings as a whole.
void Air::set_link(int from, int to, LinkSettings settings) {
  checked(from, "node");
  checked(to, "node");
  check_ber(settings.ber, fmt::format("link {} -> {}", node_name(from), node_name(to)));
  if (!(std::isfinite(settings.extra_loss_db) && settings.extra_loss_db >= 0.0))
    bad(fmt::format("link {} -> {}: extra loss {} dB must be 0 or more", node_name(from), node_name(to),
                    settings.extra_loss_db));
  const auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
  // The table grows only as far as the pairs that were set; link() takes default settings for a
  // pair outside it.
  if (link_settings_.size() <= f) link_settings_.resize(f + 1);
  if (link_settings_[f].size() <= t) link_settings_[f].resize(t + 1);
  link_settings_[f][t] = settings;
  ++generation_;
}

LinkBudget Air::link(int from, int to, const Channel& channel) const {
  const Node& tx = checked(from, "transmitter");
  const Node& rx = checked(to, "receiver");
  const auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
  const LinkSettings ls =
      f < link_settings_.size() && t < link_settings_[f].size() ? link_settings_[f][t] : LinkSettings{};
  LinkBudget b{};
  b.distance_m = distance(tx.settings.position, rx.settings.position);
  b.path_loss_db = path_loss_db(model_, b.distance_m, channel.frequency_hz()) + ls.extra_loss_db;
  b.power_dbm = tx.settings.tx_power_dbm - b.path_loss_db;
  b.sensitivity_dbm = sensitivity_dbm(model_, channel.rate_bps());
  b.margin_db = b.power_dbm - b.sensitivity_dbm;
  // The floor is a depth below sensitivity: with floor_db = 10, a margin of -10 dB is still
  // audible and -10.1 dB is not.
  b.audible = b.margin_db >= -model_.floor_db;
  // The most particular fixed rate wins: the link's, the receiving node's, the air's.
  const std::optional<double> fixed = ls.ber ? ls.ber : rx.settings.ber ? rx.settings.ber : ber_;
  // What counts above is whether a rate is set, not its value, so a fixed 0 wins over the margin.
  // A fixed rate changes only the errors: audibility and the ranking of carriers still follow the
  // power.
  b.ber = fixed ? *fixed : ber_at_margin(model_, b.margin_db);
  return b;
}

// Returns the figures for this receiver, indexed by transmitter id. One channel is kept per
// receiver, so a receiver that changes channel has all of them computed again. The error keys and
// cursors have the same indexing, and find_carriers() and hear_ahead() rely on this call having
// sized them.
const std::vector<LinkBudget>& Air::links_for(int receiver, Node& node, const Channel& channel) {
  if (node.cached_generation != generation_ || node.cached_channel != channel || node.links.size() != nodes_.size()) {
    node.links.clear();
    node.error_keys.clear();
    for (int tx = 0; tx < node_count(); ++tx) {
      node.links.push_back(link(tx, receiver, channel));
      // The key takes in the receiver and the transmitter, in that order, so the two directions of
      // a pair are keyed differently.
      node.error_keys.push_back(
          draws::key(seed_, node.key, draws::kErrorStream, nodes_[static_cast<std::size_t>(tx)].key));
    }
    // Cursors are resized but not reset: they are only hints for where the bit log starts looking,
    // and a stale one costs a longer search, not a wrong answer.
    node.cursors.resize(nodes_.size());
    node.cached_channel = channel;
    node.cached_generation = generation_;
  }
  return node.links;
}

void Air::put_bit(int transmitter, const Channel& channel, Time start, Time end, bool value) {
  const Time bounds[] = {start, end};
  put_bits(transmitter, channel, bounds, value);
}

// Puts a run of bits of one value: n bits need n + 1 bounds, each bit ending where the next
// starts, so {0, 25, 50} is two bits. Fewer than two bounds hold no bit and are ignored. All
// checks come before the first change, so a refused run leaves no trace.
void Air::put_bits(int transmitter, const Channel& channel, std::span<const Time> bounds, bool value) {
  Node& node = checked(transmitter, "transmitter");
  if (bounds.size() < 2) return;
  // Checked without a branch per bit (a run is up to a thousand bits); the culprit is
  // looked for only when there is one.
  bool rising = true;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) rising &= bounds[i + 1] > bounds[i];
  if (!rising) {
    const auto at = std::adjacent_find(bounds.begin(), bounds.end(), [](Time a, Time b) { return b <= a; });
    throw std::invalid_argument(fmt::format("bit of transmitter {} is empty ({} ps to {} ps)", transmitter, *at, at[1]));
  }
  // `promised` is what the stepping has relied on, so breaking it is an internal error and not a
  // bad argument. set_complete_before(kNever) withdraws it.
  if (bounds.front() < node.promised)
    throw InternalError(fmt::format("transmitter {} put a bit latched at {} ps, before the {} ps the stepping "
                                    "counted on",
                                    node.name, bounds.front(), node.promised));
  // The log is searched by start time, so starts may not go backwards. A run may still begin
  // before the previous one has ended; BitLog::place_by() cuts the earlier run off there.
  if (node.newest && bounds.front() < *node.newest)
    throw std::invalid_argument(fmt::format("bit of transmitter {} at {} ps comes before its bit at {} ps",
                                            transmitter, bounds.front(), *node.newest));
  // The last bound is an end, so the newest start is the one before it: 25 for {0, 25, 50}.
  node.newest = bounds[bounds.size() - 2];
  // While holding, bits wait in `held`, where no receiver finds them, until publish(). The
  // listeners below are called at once either way.
  if (holding_) {
    node.held.append(channel, bounds, value);
  } else {
    node.recent.append(channel, bounds, value);
    list_on_air(transmitter);
  }
  if (!listeners_.empty() || !node.listeners.empty())
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      const AirBit bit{bounds[i], bounds[i + 1], value, transmitter};
      for (auto& listener : listeners_) listener(channel, bit);
      for (auto& listener : node.listeners) listener(channel, bit);
    }
  for (auto& listener : node.run_listeners) listener(channel, bounds, value);
}

// Keeps on_air_ sorted by id with each transmitter in it once; the flag saves searching the list
// for every run put.
void Air::list_on_air(int id) {
  Node& node = nodes_[static_cast<std::size_t>(id)];
  if (node.on_air) return;
  node.on_air = true;
  on_air_.insert(std::upper_bound(on_air_.begin(), on_air_.end(), id), id);
}

// Moves the held bits behind those receivers can already find. The order holds because put_bits()
// compares each start with `newest`, which covers both logs.
void Air::publish() {
  holding_ = false;
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    Node& n = nodes_[id];
    if (n.held.empty()) continue;
    n.recent.take(n.held);
    list_on_air(static_cast<int>(id));
  }
}

// Sets the latch time from which the air is not yet complete: hear() refuses questions at or after
// it. kNever lifts that limit, and hear_ahead() then has nothing to look ahead to and returns
// nothing.
void Air::set_complete_before(Time t) {
  for (auto& n : nodes_) {
    n.complete_before = t;
    if (t == kNever) n.promised = 0;  // nothing counted on either
  }
}

// Leaves the result in self.carriers, strongest first, where heard_from() and note_collision()
// expect it.
void Air::find_carriers(int receiver, Node& self, const std::vector<LinkBudget>& links, const Channel& channel,
                        Time latched) {
  // Every carrier on this channel whose bit covers the latch time and that is above the
  // floor here (one below it neither is heard nor disturbs another).
  auto& carriers = self.carriers;
  carriers.clear();
  for (const int tx : on_air_) {
    const auto id = static_cast<std::size_t>(tx);
    // A node does not hear its own transmitter.
    if (tx == receiver || !links[id].audible) continue;
    // The last bit starting at or before the latch time is the only one of this transmitter that can cover it.
    const auto bit = nodes_[id].recent.last_starting_by(latched, self.cursors[id]);
    // A bit covers its start but not its end: one from 100 to 125 is no longer there at 125.
    if (!bit || latched >= bit->end || !(*bit->channel == channel)) continue;
    carriers.push_back({tx, links[id].power_dbm, *bit});
  }
  // Equal powers are ordered by name, so which carrier comes first does not hang on the order of
  // adding, except between nodes of one name.
  if (carriers.size() > 1) std::sort(carriers.begin(), carriers.end(), [this](const Carrier& a, const Carrier& b) {
      return a.power_dbm != b.power_dbm ? a.power_dbm > b.power_dbm : before_by_name(a.transmitter, b.transmitter);
    });
}

Heard Air::heard_from(const Node& self, const std::vector<LinkBudget>& links, Time t) const {
  const auto& carriers = self.carriers;
  if (carriers.empty()) return {noise_bit(self.noise_key, t), false, std::nullopt};
  const Carrier& top = carriers.front();
  // Bits are logged by latch time and handed out by arrival time: with a latency of 10, a bit
  // latched from 100 to 125 arrives from 110 to 135.
  const AirBit arrived{top.bit.start + model_.latency, top.bit.end + model_.latency, top.bit.value, top.transmitter};
  // Neither demodulates: the receiver follows the strongest's timing and gets noise.
  if (carriers.size() > 1 && !captured(self))
    return {noise_bit(self.noise_key, t), true, arrived, top.power_dbm, false, true};
  const auto from = static_cast<std::size_t>(top.transmitter);
  // The inequality works as an exclusive or: a flipped 1 is heard as 0. The draw is given the
  // bit's start and not t, so repeated questions within one bit agree.
  const bool value = top.bit.value != draws::flipped(self.error_keys[from], links[from].ber, top.bit.start);
  return {value, true, arrived, top.power_dbm, carriers.size() > 1, false};
}

// Answers for one instant and keeps the collision record up to date on the way. links_for() must
// come before find_carriers(), and that before the collision is noted or the answer built, since
// each reads what the one before left in the node.
Heard Air::hear(int receiver, const Channel& channel, Time t) {
  Node& self = checked(receiver, "receiver");
  // Tested before the subtraction below, which would otherwise go below zero.
  if (t < model_.latency) return {noise_bit(self.noise_key, t), false, std::nullopt};  // nothing has arrived yet
  const Time latched = t - model_.latency;
  if (self.complete_before != kNever && latched >= self.complete_before)
    throw InternalError(fmt::format("receiver {} asked the air at {} ps about bits latched at {} ps, but the other "
                                    "transmitters have put only those before {} ps",
                                    self.name, t, latched, self.complete_before));
  const auto& links = links_for(receiver, self, channel);
  find_carriers(receiver, self, links, channel, latched);
  // A winner of -1 records that no carrier was strong enough to be captured.
  if (self.carriers.size() > 1)
    note_collision(receiver, self, channel, t, captured(self) ? self.carriers.front().transmitter : -1);
  else
    end_collision(self);
  return heard_from(self, links, t);
}

// Gives the span over which hear() would find the same single carrier, or none, so that the caller
// need not ask for each instant. Nothing is returned when no such span can be promised: no
// completeness limit is set, the limit is reached, or carriers overlap.
std::optional<Air::Stretch> Air::hear_ahead(int receiver, const Channel& channel, Time t) {
  Node& self = checked(receiver, "receiver");
  Stretch s;
  s.latency_ = model_.latency;
  s.key_ = self.noise_key;
  if (t < model_.latency) {  // nothing has arrived yet
    s.until_ = model_.latency;
    return s;
  }
  const Time latched = t - model_.latency;
  if (self.complete_before == kNever || latched >= self.complete_before) return std::nullopt;
  const auto& links = links_for(receiver, self, channel);
  // Latch times before `until` all find what `latched` finds: no transmitter's last bit
  // starting by then changes before it, nor the carrier's run ends.
  Time until = self.complete_before;
  for (const int tx : on_air_) {
    const auto id = static_cast<std::size_t>(tx);
    if (tx == receiver || !links[id].audible) continue;
    const BitLog& log = nodes_[id].recent;
    const auto place = log.place_by(latched, self.cursors[id]);
    if (!place) {
      // Logs listed in on_air_ hold bits, so finding no place means that the first one starts
      // after the latch time; silence from this transmitter lasts until then.
      until = std::min(until, log.first_start());
      continue;
    }
    if (latched >= place->bit.end || !(*place->bit.channel == channel)) {
      // Between bits, or busy on another channel: this transmitter cannot matter here before its
      // next bit starts.
      until = std::min(until, place->next_start);
      continue;
    }
    if (s.transmitter_ >= 0) return std::nullopt;  // an overlap: hear() notes it at its time
    s.transmitter_ = tx;
    s.key_ = self.error_keys[id];
    s.ber_ = links[id].ber;
    s.power_dbm_ = links[id].power_dbm;
    s.value_ = place->bit.value;
    s.bounds_ = place->bounds;
    until = std::min(until, place->run_until);
  }
  // Back from latch time to the receiver's time. With the air complete before 1000, the carrier's
  // run lasting until 800 and another transmitter starting at 650, `until` is 650; a latency of 10
  // makes it 660.
  s.until_ = until + model_.latency;
  return s;
}

// Extends the open collision while the channel, the winner and the carriers in order of strength
// stay the same; any change starts a new record. Listeners are told once, at the opening, when
// `last` still equals `start`.
void Air::note_collision(int receiver, Node& node, const Channel& channel, Time t, int captured_by) {
  if (node.open_collision) {
    Collision& open = node.collisions[*node.open_collision];
    const bool same = open.channel == channel && open.captured_by == captured_by &&
                      std::equal(open.transmitters.begin(), open.transmitters.end(), node.carriers.begin(),
                                 node.carriers.end(),
                                 [](int id, const Carrier& c) { return id == c.transmitter; });
    if (same) {
      open.last = t;
      return;
    }
  }
  Collision c{
      .receiver = receiver, .channel = channel, .start = t, .last = t, .transmitters = {}, .captured_by = captured_by};
  for (const auto& carrier : node.carriers) c.transmitters.push_back(carrier.transmitter);
  node.collisions.push_back(std::move(c));
  // An index and not a pointer, because the vector may move its elements as it grows.
  node.open_collision = node.collisions.size() - 1;
  for (auto& listener : collision_listeners_) listener(node.collisions.back());
}

std::vector<Collision> Air::collisions() const {
  std::vector<Collision> all;
  for (const auto& n : nodes_) all.insert(all.end(), n.collisions.begin(), n.collisions.end());
  // Sorted by start and then by receiver name, so the result does not follow node ids. Being
  // stable, the sort keeps one receiver's records in the order they were made.
  std::stable_sort(all.begin(), all.end(), [this](const Collision& a, const Collision& b) {
    return a.start != b.start ? a.start < b.start : before_by_name(a.receiver, b.receiver);
  });
  return all;
}

// Listeners run inside put_bits(), when the bit is put and not when simulated time reaches it.
void Air::on_bit(std::function<void(const Channel&, const AirBit&)> listener) {
  listeners_.push_back(std::move(listener));
}

void Air::on_bit_of(int transmitter, std::function<void(const Channel&, const AirBit&)> listener) {
  checked(transmitter, "transmitter").listeners.push_back(std::move(listener));
}

// Called once per run with all its bounds, which spares a listener the call per bit that
// on_bit_of() makes.
void Air::on_runs_of(int transmitter, RunListener listener) {
  checked(transmitter, "transmitter").run_listeners.push_back(std::move(listener));
}

void Air::on_collision(std::function<void(const Collision&)> listener) {
  collision_listeners_.push_back(std::move(listener));
}

// Drops published bits that end at or before t; a bit still running at t stays, and held bits are
// not touched. Questions about earlier latch times must be over, as the dropped bits would be
// missing from the answer.
void Air::forget_before(Time t) {
  for (auto& n : nodes_) n.recent.forget_ending_by(t);
  std::erase_if(on_air_, [this](int id) {
    Node& n = nodes_[static_cast<std::size_t>(id)];
    n.on_air = !n.recent.empty();
    // Clearing `newest` lets the order check in put_bits() start afresh; while held bits remain it
    // must stay, or an earlier start could slip in behind them.
    if (!n.on_air && n.held.empty()) n.newest.reset();  // every bit forgotten
    return !n.on_air;
  });
}

}  // namespace sim::air
