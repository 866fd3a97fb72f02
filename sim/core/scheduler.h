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

  Id at(Time when, Action action) {
    const Id id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(action));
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
      node.mapped()(node.key().first);
    }
  }

  bool empty() const { return queue_.empty(); }
  void clear() { queue_.clear(); }

 private:
  using Key = std::pair<Time, Id>;
  std::map<Key, Action> queue_;
  Id next_id_ = 0;
};

}  // namespace sim
