#pragma once
// A one-shot timer on the board's scheduler for the parts of the transceiver model. The
// scheduler has no way to drop an event cheaply, so a stopped or restarted timer leaves
// its old event in the queue and that event does nothing when it comes due. An event
// that outlives the model (the scheduler may be torn down after it) also does nothing:
// each event holds the timer's small state, and a timer going away retires its events
// as a stop does. The action is kept as given, inside the event (a receive path starts
// a timer at every wake: no function object around it, no lock of a weak reference).
#include <cstdint>
#include <memory>
#include <utility>

#include "sim/core/scheduler.h"
#include "sim/core/time.h"

namespace sim::radio::detail {

class Timer {
 public:
  explicit Timer(Scheduler& scheduler) : scheduler_(&scheduler), state_(std::make_shared<State>()) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }

  // Runs `action` (a void(Time) callable) at `when`, replacing any pending one; `what`
  // names it in the scheduler's list of pending events (where a replaced one stays until
  // it is due).
  template <typename F>
  void start(Time when, F action, const char* what = "transceiver timer") {
    const std::uint64_t generation = ++state_->generation;
    state_->pending = true;
    state_->when = when;
    scheduler_->at(when, [state = state_, generation, scheduler = scheduler_, action = std::move(action)](Time at) {
      if (state->generation != generation) {
        scheduler->quiet();  // a stopped, replaced or retired timer's event: nothing happens
        return;
      }
      state->pending = false;  // before the action, which may start the timer again
      action(at);
    }, what);
  }
  void stop() {
    ++state_->generation;
    state_->pending = false;
  }
  // What the timer stands at, to put this same timer back there (its pending event, a
  // copy in a saved queue, still finds it by its generation).
  struct Saved {
    std::uint64_t generation;
    bool pending;
    Time when;
  };
  Saved save() const { return {state_->generation, state_->pending, state_->when}; }
  void restore(const Saved& s) { *state_ = {s.generation, s.pending, s.when}; }
  bool pending() const { return state_->pending; }
  Time when() const { return state_->pending ? state_->when : kNever; }

 private:
  struct State {
    std::uint64_t generation = 0;
    bool pending = false;
    Time when = kNever;
  };
  Scheduler* scheduler_;
  std::shared_ptr<State> state_;
};

}  // namespace sim::radio::detail
