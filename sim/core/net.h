#pragma once
// A net is one wire of the board: a logic level, and a history of timestamped changes
// when one is asked for. Models drive nets (a GPIO output, the transceiver's MISO) and
// read them (a GPIO input register). Listeners hear every drive, including re-drives of
// the same level, because the transceiver must tell "a new bit written" from "the old
// bit left standing"; they also hear every register read that sampled the net, which is
// how a model knows whether the firmware looked at a pin in time. Contention between two
// drivers is not modelled: the last drive wins.
//
// The history is off unless asked for: a board's clock nets change tens of thousands of
// times per simulated second, so a long run that kept every edge would grow without
// bound. Tests and the bench's bit-window analysis turn it on for the span they measure;
// the waveform of a whole run goes to the VCD writer, which listens to the drives.
//
// A register that reads several pins at once (a GPIO port's data register, at every
// poll of one of them) reads their levels from one word the nets keep up to date
// themselves (PinWord): each net that joins it sets its bit at every level change and
// at a restore, and marks whether a read must still come to the net itself.
//
// A net whose level follows a known law of time (the transceiver's free-running data
// clock) may have a Source instead of an event at every edge. The source drives the
// edges itself, each with its own time and in order, but only when asked: settle(t)
// drives every edge up to t. The net asks before every read (sample), and the source's
// owner settles whatever else looks at the level (its own logic, the end of each run,
// so that listeners and the history have every edge up to the time the board reached).
// A source may leave out the drives of a net nobody observes (observed()).
// stable_until() tells how long the level just sampled stays as it is: the loop
// fast-forward may skip a poll of such a pin only while each skipped read comes before
// that time, since no event marks the change.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/time.h"

namespace sim {

// The levels of a group of nets as the bits of one word, for a register that reads them
// all at once, and the bits of the nets a read must still visit (Net::plain_read false: a
// source to settle, read listeners to tell). The nets write it, each its own bit, at
// every change; shared by the register and its nets, so either may go first.
class PinWord {
 public:
  std::uint32_t levels() const { return levels_; }
  std::uint32_t looks() const { return looks_; }

 private:
  friend class Net;
  static void put(std::uint32_t& word, std::uint32_t bit, bool on) { word = on ? word | bit : word & ~bit; }
  std::uint32_t levels_ = 0;
  std::uint32_t looks_ = 0;
};

class Net {
 public:
  struct Edge {
    Time at;
    bool level;
  };
  using DriveListener = std::function<void(bool level, bool changed, Time at)>;
  using ReadListener = std::function<void(Time at)>;

  // What computes the level of a net from time (see above).
  class Source {
   public:
    // Drives every edge at or before `at` that has not been driven yet.
    virtual void settle(Time at) = 0;
    // After settle(at): the time of the next edge (kNever when none will come by itself).
    virtual Time next_change() const = 0;
    // No edge is due before this time, so a read before it needs no settle. A firmware
    // polls a clock pin in a tight loop, mostly between two edges: the net tells that
    // case by one comparison instead of a call. A source that keeps this bound keeps it
    // at or before its next edge at all times (earlier only costs a settle that finds
    // nothing to do); one that does not leaves it at 0 and is settled at every read.
    Time settle_due() const { return settle_due_; }

   protected:
    ~Source() = default;
    void set_settle_due(Time t) { settle_due_ = t; }

   private:
    Time settle_due_ = 0;
  };

  Net(std::string name, bool initial) : name_(std::move(name)) { state_.initial = state_.level = initial; }
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const std::string& name() const { return name_; }
  bool level() const { return state_.level; }
  bool initial() const { return state_.initial; }
  // When the level last changed (kept with the history off, too: a hang diagnosis names
  // how long a pin has stood still); nullopt while it has kept its power-on level.
  std::optional<Time> last_change() const { return state_.last_change; }

  // Drives the net to `level` at time `at` (times must not go backwards).
  // A data clock's net is driven tens of thousands of times a simulated second, mostly
  // with nobody listening: that case stays inline, the listeners' calls out of it.
  void drive(bool level, Time at) {
    const bool changed = level != state_.level;
    if (changed) {
      state_.level = level;
      if (word_) [[likely]] PinWord::put(word_->levels_, word_bit_, level);
      state_.last_change = at;
      if (state_.keep_history) state_.edges.push_back({at, level});
    }
    if (!drive_listeners_.empty()) tell_drive(level, changed, at);
  }

  // Whether anything but the level and last_change() sees a drive: a drive listener or
  // the history. While it is not, a source may leave out drives nobody could see, as
  // long as the level and last_change() come out as if it had made each one.
  bool observed() const { return state_.keep_history || !drive_listeners_.empty(); }

  // A register read sampled this net at `at`; returns the level it saw.
  bool sample(Time at) {
    if (source_ && at >= source_->settle_due()) source_->settle(at);
    if (!read_listeners_.empty()) tell_read(at);
    return state_.level;
  }
  // The level at `at` without a look that read listeners hear (a debugger's view): a
  // source brings its edges up to `at` first, as it would for any read.
  bool settled_level(Time at) {
    if (source_ && at >= source_->settle_due()) source_->settle(at);
    return state_.level;
  }
  // After sample(at): the level stays as sampled until this time unless a model drives it
  // (an event or a register write does that, and the fast-forward sees both).
  Time stable_until() const { return source_ ? source_->next_change() : kNever; }

  // The source that computes this net's level from now on (nullptr: none, every change
  // is a drive as it happens). The source must outlive its attachment.
  void set_source(Source* source) {
    source_ = source;
    update_plain_read();
  }
  const Source* source() const { return source_; }

  void on_drive(DriveListener listener) { drive_listeners_.push_back(std::move(listener)); }
  void on_read(ReadListener listener) {
    read_listeners_.push_back(std::move(listener));
    update_plain_read();
  }
  // Whether a read of this net is its level alone: no source to settle, no read listener
  // to tell.
  bool plain_read() const { return plain_read_; }

  // This net is bit `bit` of `word` from now on (nullptr: of none, leaving the word it
  // was in): its level and whether it is a plain read are kept there. A net is one bit
  // of one word: it leaves one before it joins another.
  void join(std::shared_ptr<PinWord> word, unsigned bit) {
    if (word_ && word) throw std::logic_error(name_ + " is already one bit of a register's word");
    if (word_) {
      PinWord::put(word_->levels_, word_bit_, false);
      PinWord::put(word_->looks_, word_bit_, false);
    }
    word_ = std::move(word);
    word_bit_ = std::uint32_t{1} << bit;
    if (!word_) return;
    PinWord::put(word_->levels_, word_bit_, state_.level);
    update_plain_read();
  }

  // Level changes since the history was turned on or last cleared (empty while it is off).
  std::span<const Edge> edges() const { return state_.edges; }
  // Level at time t according to the history: the level the history started from for a
  // time before its first edge, the current level if history is off.
  bool level_at(Time t) const {
    if (!state_.keep_history) return state_.level;
    bool level = state_.initial;
    for (const auto& e : state_.edges) {
      if (e.at > t) break;
      level = e.level;
    }
    return level;
  }
  // Turning the history on starts it afresh from the current level; turning it off drops
  // what was kept.
  void keep_history(bool on) {
    if (on != state_.keep_history) clear_history();
    state_.keep_history = on;
  }
  void clear_history() {
    state_.edges.clear();
    state_.edges.shrink_to_fit();
    state_.initial = state_.level;
  }
  // The level, the history and the last change: everything a run changes, copied whole
  // by save() and put back whole by restore(), so a member added here is restored with
  // the others. The name, listeners and source are the board's wiring and stay.
  struct State {
    bool initial = false;
    bool level = false;
    bool keep_history = false;
    std::optional<Time> last_change;
    std::vector<Edge> edges;
  };
  State save() const { return state_; }
  void restore(const State& s) {
    state_ = s;
    if (word_) PinWord::put(word_->levels_, word_bit_, state_.level);
  }

  // At a power-on (time starts again at 0): the history as clear_history, and no change
  // seen yet.
  void restart_history() {
    clear_history();
    state_.last_change.reset();
  }

 private:
  void update_plain_read() {
    plain_read_ = !source_ && read_listeners_.empty();
    if (word_) PinWord::put(word_->looks_, word_bit_, !plain_read_);
  }
  [[gnu::noinline]] void tell_drive(bool level, bool changed, Time at) {
    for (auto& listener : drive_listeners_) listener(level, changed, at);
  }
  [[gnu::noinline]] void tell_read(Time at) {
    for (auto& listener : read_listeners_) listener(at);
  }

  std::string name_;
  State state_;
  std::vector<DriveListener> drive_listeners_;
  std::vector<ReadListener> read_listeners_;
  Source* source_ = nullptr;
  bool plain_read_ = true;  // follows source_ and read_listeners_
  std::shared_ptr<PinWord> word_;
  std::uint32_t word_bit_ = 0;
};

// The nets of one board, by signal name ("SCLK", "TxRxCLK", ...). Addresses are stable.
class NetList {
 public:
  Net& add(std::string name, bool initial) { return nets_.emplace_back(std::move(name), initial); }
  Net* find(std::string_view name) {
    for (auto& n : nets_)
      if (n.name() == name) return &n;
    return nullptr;
  }
  Net& get(std::string_view name);  // throws std::out_of_range naming the net
  std::deque<Net>& all() { return nets_; }
  const std::deque<Net>& all() const { return nets_; }
  // Every net's history on or off (Net::keep_history), and the edges they hold in all.
  void keep_history(bool on) {
    for (auto& n : nets_) n.keep_history(on);
  }
  std::vector<Net::State> save() const {
    std::vector<Net::State> out;
    for (const auto& n : nets_) out.push_back(n.save());
    return out;
  }
  void restore(const std::vector<Net::State>& saved) {
    for (std::size_t i = 0; i < saved.size() && i < nets_.size(); ++i) nets_[i].restore(saved[i]);
  }
  std::size_t edges_kept() const {
    std::size_t count = 0;
    for (const auto& n : nets_) count += n.edges().size();
    return count;
  }

 private:
  std::deque<Net> nets_;
};

inline Net& NetList::get(std::string_view name) {
  if (auto* n = find(name)) return *n;
  throw std::out_of_range("no net named " + std::string(name));
}

}  // namespace sim
