#pragma once
// The air between transceivers: one shared medium. Every node is both ends of it: its
// transceiver puts each bit it sends on the air as an interval of time on a channel
// (carrier frequency code and data rate), and a receiver listening on a channel at time t
// hears what arrives there, after a fixed modem latency.
//
// What a receiver hears at t comes from the bits latched at t - latency on its channel:
// - nothing: noise;
// - one carrier: its bit, flipped with the link's bit error rate. That rate follows from
//   the received power (transmit power less a log-distance path loss) against the
//   receiver's sensitivity at the channel's data rate, unless a fixed rate is set for the
//   link, the receiving node or the whole air. A carrier far below the sensitivity
//   (RadioModel::floor_db) is not heard at all: noise.
// - two or more: the strongest is heard (as above) when it exceeds the next by the capture
//   margin; otherwise the bits are corrupted (noise under the strongest's bit timing).
//   Carriers of equal power rank by the transmitters' names. Each overlap is recorded as
//   a Collision.
// Noise and bit errors are a function of the seed, the names of the receiver and the
// transmitter, and the time alone, so the same seed gives the same run whatever the
// order or number of questions asked and whatever the order the nodes were added in. Carriers on other
// channels neither reach a receiver nor disturb it (no adjacent-channel interference), and
// a node never hears its own transmitter (the transceiver is half duplex).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/draws.h"
#include "sim/core/time.h"

namespace sim::air {

struct Channel {
  std::uint32_t frequency_code = 0;  // CHANNEL_FREQ[23:0]: 26 MHz x code / 2^16
  std::uint32_t rate_code = 0;       // DATA_RATE: units of 100 bps
  bool operator==(const Channel&) const = default;
  double frequency_hz() const { return 26e6 * frequency_code / 65536.0; }
  double rate_bps() const { return rate_code * 100.0; }
};

// A bit on the air. As put by a transmitter (and given to on_bit listeners) it holds the
// transmitter's own latch times; in Heard it holds the times it arrives at the receiver.
struct AirBit {
  Time start;
  Time end;
  bool value;
  int transmitter;
};

struct Heard {
  bool value;
  bool carrier;                 // false: noise
  std::optional<AirBit> bit;    // the carrier's bit interval at the receiver, when there is one
  double power_dbm = -std::numeric_limits<double>::infinity();  // the strongest carrier's
  bool captured = false;        // another carrier overlapped; the stronger won by the margin
  bool collided = false;        // carriers overlapped within the margin: value is noise
};

// Metres; 2-D set-ups leave z at 0.
struct Position {
  double x = 0.0, y = 0.0, z = 0.0;
  bool operator==(const Position&) const = default;
};

// A point of the sensitivity curve: the received power at which a receiver running at
// rate_bps shows the reference bit error rate.
struct SensitivityPoint {
  double rate_bps;
  double dbm;
};

// The propagation and receiver model, shared by every link.
struct RadioModel {
  // Log-distance path loss: L(d) = L0(f) + 10 n log10(max(d, min_distance) / 1 m), with
  // L0 the free-space loss at 1 m at the carrier frequency, 20 log10(4 pi f / c) (31.7 dB
  // at 915 MHz). n = 3 is a common figure for ground-level links among buildings; 2 is
  // free space. Distances below min_distance count as min_distance (near field; also
  // where nodes without a position, all at the origin, end up).
  double path_loss_exponent = 3.0;
  double min_distance_m = 1.0;
  // Sensitivity at the reference bit error rate for 2-FSK, interpolated linearly in
  // log(rate) between points (clamped outside them). The default curve is this model's
  // choice for a sub-GHz transceiver of this class: about 8 dB per decade of rate, a
  // little less than the noise bandwidth's 10 dB because the receive filter is wider than
  // the rate at low rates. At the shipped 40 kbps it gives -105.2 dBm.
  std::vector<SensitivityPoint> sensitivity = {{1e3, -116.0}, {10e3, -110.0}, {100e3, -102.0}, {300e3, -96.0}};
  double reference_ber = 1e-3;
  // Bit error rate against the margin m (dB) over the sensitivity, as for noncoherent
  // 2-FSK: BER = 0.5 exp(-SNR / 2), SNR = SNR0 x 10^(m / 10), with SNR0 the ratio that
  // gives the reference rate at the sensitivity (2 ln(0.5 / 1e-3) = 12.4, 10.9 dB). So
  // 3 dB above the sensitivity gives 2e-6, 3 dB below 2.2e-2.
  // Below the sensitivity by more than floor_db the carrier is lost in the noise.
  double floor_db = 10.0;
  // Capture: with two carriers overlapping at a receiver, the stronger is demodulated when
  // it is at least this much stronger than the next; otherwise neither is.
  double capture_margin_db = 6.0;
  // Modem latency: a bit latched by a transmitter at t reaches another transceiver's
  // demodulator output at t + latency. A fixed 50 us stands for the filters and the clock
  // recovery of both ends (two bit times at 40 kbps). It is also the lookahead that lets
  // boards be stepped in any order (see Air::lookahead).
  Time latency = 50 * kPicosPerMicro;
};

// Per node. The default transmit power, +10 dBm, is a usual setting for such a
// transceiver (they reach about +13 dBm at most).
struct NodeSettings {
  Position position;
  double tx_power_dbm = 10.0;
  std::optional<double> ber;  // a fixed bit error rate for everything this node hears
};

// Per directed link, from a transmitting node to a receiving one.
struct LinkSettings {
  std::optional<double> ber;  // a fixed bit error rate, before the node's and the air's
  double extra_loss_db = 0.0; // a wall, a body: added to the path loss
};

// The figures of one link on one channel (for tests, summaries and range checks).
struct LinkBudget {
  double distance_m;
  double path_loss_db;  // with the link's extra loss
  double power_dbm;     // received
  double sensitivity_dbm;
  double margin_db;     // power - sensitivity
  double ber;           // the fixed rate if one is set, else the curve's
  bool audible;         // above the floor
};

// Two or more carriers overlapping at a receiver, from the first sample that found them to
// the last (a run of the receiver's samples with the same carriers on its channel).
struct Collision {
  int receiver;
  Channel channel;
  Time start;   // receiver time of the first sample that found the overlap
  Time last;    // and of the last
  std::vector<int> transmitters;  // strongest first, equals by name
  int captured_by = -1;           // the transmitter heard, or -1: the bits were corrupted
};

struct AirSettings {
  std::uint64_t seed = 1;
  std::optional<double> ber;  // a fixed bit error rate on every link
  RadioModel model;
};

// Nothing here is locked. A question (hear, hear_ahead) touches only its receiver's own
// node (link figures, place in each log, collisions) and reads the transmitters' logs; a
// put_bits appends to its transmitter's log, or between hold_bits and publish to the bits
// held aside, which no question reads. So receivers on different threads may ask at once
// while transmitters put held bits; an overlap calls the collision listeners from the
// asking thread. Nothing else (forget_before, publish, a change of nodes or settings)
// may run meanwhile.
class Air {
 public:
  // Throws std::invalid_argument (one line) for a setting out of range.
  explicit Air(AirSettings settings);
  // The air as linksim's --ber knows it: a bit error rate of 0 means no fixed rate (the
  // model's, which is 0 for nodes close together), anything else a fixed rate on every link.
  explicit Air(std::uint64_t seed = 1, double bit_error_rate = 0.0);

  // Nodes. attach_transmitter and attach_receiver give a transceiver its ends: the first
  // node of that name whose end is still free, else a new node. A transceiver attaching
  // both under its name thus gets one node id for both; so does one that add_node set up
  // first (position, power) by name.
  int add_node(std::string name, NodeSettings settings = {});
  int attach_transmitter(std::string node);
  int attach_receiver(std::string node);
  int node_count() const { return static_cast<int>(nodes_.size()); }
  const std::string& node_name(int id) const;
  const std::string& transmitter_name(int id) const { return node_name(id); }
  std::optional<int> find_node(std::string_view name) const;  // the first of that name
  const NodeSettings& node(int id) const;
  void configure(int id, NodeSettings settings);
  void set_link(int from, int to, LinkSettings settings);
  LinkBudget link(int from, int to, const Channel& channel) const;

  // A transmitter's bit on the air, in time order per transmitter (throws
  // std::invalid_argument for a bit out of order or empty, std::out_of_range for an
  // unknown transmitter).
  void put_bit(int transmitter, const Channel& channel, Time start, Time end, bool value);
  // A run of bits of one level, back to back: bit i from bounds[i] to bounds[i + 1]
  // (fewer than two bounds: no bit). The same as put_bit for each in turn, every listener
  // hearing each bit in the same order, but checked once; nothing is put if a bit of the
  // run is out of order or empty (the same exceptions).
  void put_bits(int transmitter, const Channel& channel, std::span<const Time> bounds, bool value);
  // What a receiver hears at time t on a channel (std::out_of_range: unknown receiver).
  // It reads only bits latched at or before t - lookahead(), so its answer is final once
  // every transmitter has put its bits up to that time.
  Heard hear(int receiver, const Channel& channel, Time t);
  // What hear() will answer over a stretch of time from t on, asked ahead of the
  // receiver's own time by a receive path that takes a run of samples at once: noise
  // throughout, or one carrier's run of bits and nothing else on the channel. Its at(s)
  // gives, for samples s rising from t and before until(), the answer hear() would give at
  // s, and notes nothing; it is a view of the transmitter's log, to be used before the air
  // next changes (a put_bits not held aside, publish, forget_before). nullopt where asking
  // ahead cannot stand in for hear() at t: the answer is not final yet (the bits latched at
  // t - lookahead() are past what set_complete_before promises, or nothing is promised),
  // or carriers overlap there (an overlap is a Collision, noted by hear() at the sample's
  // own time). The stretch ends where either could first change: the promise, another
  // transmitter's next bit, the end of the carrier's run. Touches only the receiver's own
  // node and reads the transmitters' logs up to the promised time.
  class Stretch;
  std::optional<Stretch> hear_ahead(int receiver, const Channel& channel, Time t);

  // Multi-board time: boards may be stepped in any order within quanta no longer than
  // this, all starting a quantum at the same time. A receiver at t < q + quantum needs
  // bits latched before q, which every transmitter has put in earlier quanta.
  Time lookahead() const { return model_.latency; }

  // What the stepping of boards guarantees while one board runs: every bit the other
  // transmitters have yet to put latches at or after `t` (kNever: nothing is promised and
  // nothing checked, as for a single board or a test driving the air by hand). A
  // question that reaches a bit the air cannot know yet (t - lookahead() at or past it)
  // is a bug of the stepping: hear() throws InternalError instead of answering noise.
  // The first form holds for every receiver; the second for one (boards running at once
  // each have a promise of their own).
  void set_complete_before(Time t);
  void set_complete_before(int receiver, Time t) { checked(receiver, "receiver").complete_before = t; }
  // The other side of that promise: the stepping counts on this transmitter putting no bit
  // latched before `t` (0: nothing promised). A bit that comes earlier is a bug of the
  // stepping: put_bit throws InternalError.
  void set_promised(int transmitter, Time t) { checked(transmitter, "transmitter").promised = t; }

  // Boards running at once (World::set_threads): from hold_bits() on, the bits each
  // transmitter puts are kept aside, unseen by every receiver, until publish(). No
  // receiver needs them before: they latch at or after every promise of the round, and
  // a receiver asks only about bits latched before its promise. So a receiver reads the
  // bits while transmitters put theirs on other threads, and hears what it would have
  // heard had they been put as they came. Listeners still hear each bit as it is put, on
  // the transmitting board's thread; collisions are reported on the receiving board's.
  void hold_bits() { holding_ = true; }
  void publish();

  // Every bit put on the air, with its channel, as it is put (while boards run at once,
  // from several threads: the listener must take that).
  void on_bit(std::function<void(const Channel&, const AirBit&)> listener);
  // Only the bits of one transmitter (a frame decoder): the other transmitters' bits cost
  // this listener nothing (std::out_of_range: unknown transmitter). Heard after the
  // listeners of every bit.
  void on_bit_of(int transmitter, std::function<void(const Channel&, const AirBit&)> listener);
  // One transmitter's bits as the runs they are put in (a frame decoder, which then
  // takes a long run of one level at once): bit i of a run lasts from bounds[i] to
  // bounds[i + 1], all of one value; put_bit gives a run of one bit. A run is heard after
  // every listener of single bits heard each of its bits.
  using RunListener = std::function<void(const Channel&, std::span<const Time> bounds, bool value)>;
  void on_runs_of(int transmitter, RunListener listener);
  // Called when a receiver's sample finds an overlap that its previous sample did not.
  void on_collision(std::function<void(const Collision&)> listener);
  // Every overlap so far, by start time then receiver name (the same in any stepping
  // order and any order of the nodes).
  std::vector<Collision> collisions() const;
  // Forgets bits that ended before t (a long run keeps memory bounded).
  void forget_before(Time t);

  double bit_error_rate() const { return ber_.value_or(0.0); }
  std::uint64_t seed() const { return seed_; }
  const RadioModel& model() const { return model_; }

  // The model's figures, for tests and summaries.
  static double path_loss_db(const RadioModel& model, double distance_m, double frequency_hz);
  static double sensitivity_dbm(const RadioModel& model, double rate_bps);
  static double ber_at_margin(const RadioModel& model, double margin_db);

 private:
  // One transmitter's recent bits, oldest first, kept as the runs they were put in: a
  // run is bits of one level on one channel, bit i from bounds[i] to bounds[i + 1], its
  // bounds in one vector of times shared by every run (8 bytes a bit, copied in one go;
  // a record per bit cost five times that, and a loop). Bits follow each other by start
  // time; a run may begin before the previous one's last bit ends. A receiver asks for
  // "the last bit starting at or before t" at times that mostly move on a little from one
  // question to the next: its Cursor keeps where the last answer was, and the next
  // question walks on from there, with a binary search where that is far. Forgetting
  // moves a start index; the next append compacts once the dropped part is the larger
  // one, so a bit costs no allocation once the vectors have grown to the bits kept behind
  // the slowest board.
  class BitLog {
   public:
    struct Bit {
      Time start;
      Time end;
      bool value;
      const Channel* channel;  // valid until the log next changes
    };
    // Where a receiver's last answer came from: a run counted from the log's beginning,
    // and a bit of it.
    struct Cursor {
      std::size_t run = 0;
      std::size_t bit = 0;
    };
    bool empty() const { return front_run_ == runs_.size(); }
    // Bits from bounds[i] to bounds[i + 1] (at least two bounds, rising).
    void append(const Channel& channel, std::span<const Time> bounds, bool value);
    // The last bit starting at or before t; nullopt when t comes before every bit kept.
    std::optional<Bit> last_starting_by(Time t, Cursor& cursor) const;
    // The same bit, with what follows it: where the answer for later times changes.
    struct Place {
      Bit bit;
      const Time* bounds;  // its run from it on: bit k from bounds[k] to bounds[k + 1]
      Time run_until;      // the run's end, or the next run's start where that comes first
      Time next_start;     // of the next bit kept (of the run or the next run); kNever: none
    };
    std::optional<Place> place_by(Time t, Cursor& cursor) const;
    Time first_start() const { return bound(runs_[front_run_].first + front_bit_); }  // (not empty)
    // Drops bits, oldest first, while they ended at or before t.
    void forget_ending_by(Time t);
    // Appends every run of `from`, which is left empty.
    void take(BitLog& from);

   private:
    struct Run {
      Channel channel;
      bool value;
      std::size_t first;  // its first bound, counted from the log's beginning
      std::size_t bits;
    };
    static constexpr std::size_t kCompactAt = 64;
    Time bound(std::size_t i) const { return bounds_[i - dropped_bounds_]; }
    const Run& run(std::size_t r) const { return runs_[r - dropped_runs_]; }
    Time run_start(std::size_t r) const { return bound(run(r).first); }
    std::size_t oldest_run() const { return dropped_runs_ + front_run_; }
    std::size_t end_run() const { return dropped_runs_ + runs_.size(); }  // one past the newest
    // The run holding the last bit starting at or before t (t at or after the oldest kept).
    std::size_t find_run(Time t, std::size_t hint) const;
    // The last bit of run r starting at or before t (t at or after the run's start).
    std::size_t find_bit(std::size_t r, Time t, std::size_t hint) const;
    void compact();

    std::vector<Run> runs_;
    std::vector<Time> bounds_;
    std::size_t dropped_runs_ = 0;    // runs compacted away before runs_[0]
    std::size_t dropped_bounds_ = 0;  // bounds compacted away before bounds_[0]
    std::size_t front_run_ = 0;       // index into runs_ of the oldest run kept
    std::size_t front_bit_ = 0;       // bits of that run already forgotten
  };
  using BitListener = std::function<void(const Channel&, const AirBit&)>;
  struct Carrier {
    int transmitter;
    double power_dbm;
    BitLog::Bit bit;  // as latched
  };
  struct Node {
    std::string name;
    std::uint64_t key = 0;  // the name's part in every draw of noise and bit errors
    NodeSettings settings;
    bool has_transmitter = false;
    bool has_receiver = false;
    BitLog recent;  // its bits, in time order
    bool on_air = false;  // listed in Air::on_air_
    BitLog held;    // put since hold_bits(), not yet published
    std::optional<Time> newest;  // the start of its newest bit kept, held or not
    std::vector<BitListener> listeners;  // on_bit_of this transmitter
    std::vector<RunListener> run_listeners;  // on_runs_of this transmitter
    // The receiving side's view of every transmitter on one channel, computed once.
    std::optional<Channel> cached_channel;
    std::uint64_t cached_generation = 0;
    std::vector<LinkBudget> links;  // by transmitter id
    std::optional<std::size_t> open_collision;  // index into collisions, while it lasts
    std::vector<Collision> collisions;          // at this receiver
    Time complete_before = kNever;  // the stepping's promise while this receiver's board runs
    Time promised = 0;  // and what it counts on from this transmitter
    std::vector<Carrier> carriers;  // at this receiver's last question, kept to avoid allocating per call
    std::vector<BitLog::Cursor> cursors;  // this receiver's place in each transmitter's log
    std::uint64_t noise_key = 0;          // its noise draws' fixed inputs, mixed once
    std::vector<std::uint64_t> error_keys;  // its bit-error draws' from each transmitter (with links)
  };
  int attach(std::string name, bool Node::*end);
  Node& checked(int id, const char* what);
  bool before_by_name(int a, int b) const;
  const Node& checked(int id, const char* what) const;
  const std::vector<LinkBudget>& links_for(int receiver, Node& node, const Channel& channel);
  // The carriers on `channel` whose bit covers the latch time, above the floor at the
  // receiver, into self.carriers: strongest first, equals by name.
  void find_carriers(int receiver, Node& self, const std::vector<LinkBudget>& links, const Channel& channel,
                     Time latched);
  // The answer from self.carriers (an overlap not captured: noise under the strongest's timing).
  Heard heard_from(const Node& self, const std::vector<LinkBudget>& links, Time t) const;
  bool captured(const Node& self) const {
    return self.carriers[0].power_dbm - self.carriers[1].power_dbm >= model_.capture_margin_db;
  }
  void note_collision(int receiver, Node& node, const Channel& channel, Time t, int captured_by);
  void end_collision(Node& node) { node.open_collision.reset(); }

  std::uint64_t seed_;
  std::optional<double> ber_;
  RadioModel model_;
  std::vector<Node> nodes_;
  // The nodes whose recent log holds bits, by id: the only ones a question must look at.
  std::vector<int> on_air_;
  void list_on_air(int id);
  std::vector<std::vector<LinkSettings>> link_settings_;  // [from][to], grown on demand
  std::uint64_t generation_ = 1;  // bumped by every change to positions, powers, links
  bool holding_ = false;  // hold_bits() until publish()
  std::vector<BitListener> listeners_;
  std::vector<std::function<void(const Collision&)>> collision_listeners_;
};

// A stretch of what one receiver hears, taken ahead (Air::hear_ahead).
class Air::Stretch {
 public:
  Time until() const { return until_; }
  // hear()'s answer at t (t rising from one call to the next, before until()).
  Heard at(Time t) {
    if (transmitter_ < 0) return {draws::noise_bit(key_, t), false, std::nullopt};
    const Time latched = t - latency_;
    while (latched >= bounds_[bit_ + 1]) ++bit_;
    const Time start = bounds_[bit_], end = bounds_[bit_ + 1];
    return {value_ != draws::flipped(key_, ber_, start), true,
            AirBit{start + latency_, end + latency_, value_, transmitter_}, power_dbm_};
  }

 private:
  friend class Air;
  Time until_ = 0;
  Time latency_ = 0;
  int transmitter_ = -1;       // -1: noise throughout
  std::uint64_t key_ = 0;      // the noise draws', or the carrier's bit errors'
  // The carrier's run from the bit heard at the stretch's start: bit k from bounds_[k] to
  // bounds_[k + 1].
  const Time* bounds_ = nullptr;
  std::size_t bit_ = 0;
  bool value_ = false;
  double ber_ = 0.0;
  double power_dbm_ = 0.0;
};

}  // namespace sim::air
