#pragma once
// A one-shot timer on the board's scheduler for the parts of the transceiver model. The
// scheduler has no way to drop an event cheaply, so a stopped or restarted timer leaves
// its old event in the queue and that event does nothing when it comes due. An event
// that outlives the model (the scheduler may be torn down after it) also does nothing:
// each event holds the timer's small state, and a timer going away retires its events
// as a stop does. The action is kept as given, inside the event (a receive path starts
// a timer at every wake: no function object around it, no lock of a weak reference).
//
// What the timer stands at is a TimerState in its part's state, so it is saved and put
// back with the rest of that state; the Timer is the handle that schedules on it.
#include <cstdint>
#include <memory>
#include <utility>

#include "sim/core/scheduler.h"
#include "sim/core/time.h"

namespace sim::radio::detail {

// A value: a copy holds a copy of what the timer stood at, and assigning one puts that in
// place, where the timer and its pending events (a saved queue's copies too) find it.
class TimerState {
 public:
  TimerState() = default;
  TimerState(const TimerState& other) : value_(std::make_shared<Value>(*other.value_)) {}
  TimerState& operator=(const TimerState& other) {
    *value_ = *other.value_;
    return *this;
  }

 private:
  friend class Timer;
  struct Value {
    std::uint64_t generation = 0;
    bool pending = false;
    Time when = kNever;
  };
  std::shared_ptr<Value> value_ = std::make_shared<Value>();
};

class Timer {
 public:
  // `state` is its part's, which it shares with the events it schedules.
  Timer(Scheduler& scheduler, TimerState& state) : scheduler_(&scheduler), state_(state.value_) {}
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
  bool pending() const { return state_->pending; }
  Time when() const { return state_->pending ? state_->when : kNever; }

 private:
  Scheduler* scheduler_;
  std::shared_ptr<TimerState::Value> state_;
};

}  // namespace sim::radio::detail
