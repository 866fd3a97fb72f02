#pragma once
// Future events of one board, in simulated time. Models schedule what happens later
// (a clock edge, a UART frame ending); the CPU runs until the earliest one is due and
// the board runs it there. Events due at the same time run in the order they were
// scheduled, so a run is deterministic.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "sim/core/time.h"

namespace sim {

class Scheduler {
 public:
  using Action = std::function<void(Time at)>;
  using Id = std::uint64_t;

  // `what` names the event for a debugger's list of pending events (a string that lives
  // as long as the program: a literal).
  Id at(Time when, Action action, const char* what = "event") {
    const Id id = next_id_++;
    queue_.emplace(Key{when, id}, Event{std::move(action), what});
    return id;
  }

  // Removes a pending event; false if it already ran or never existed.
  bool cancel(Id id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    return false;
  }

  Time next_time() const { return queue_.empty() ? kNever : queue_.begin()->first.first; }

  // Runs every event due at or before `now`, earliest first; actions may schedule more.
  void run_due(Time now) {
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      auto node = queue_.extract(queue_.begin());
      node.mapped().action(node.key().first);
    }
  }

  // The pending events, earliest first, for a debugger to look at.
  struct Pending {
    Time at;
    const char* what;
  };
  template <typename F>
  void for_each_pending(F&& f) const {
    for (const auto& [key, event] : queue_) f(Pending{key.first, event.what});
  }
  std::size_t size() const { return queue_.size(); }

  bool empty() const { return queue_.empty(); }
  void clear() { queue_.clear(); }

 private:
  using Key = std::pair<Time, Id>;
  struct Event {
    Action action;
    const char* what;
  };
  std::map<Key, Event> queue_;
  Id next_id_ = 0;
};

}  // namespace sim
