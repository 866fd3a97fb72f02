#pragma once
// `--realtime`: holds the simulation back to the wall clock, so that a person watching a
// console sees it at the board's own pace. Between quanta the run sleeps until the wall
// clock has caught up with simulated time; it never runs ahead of it, and a simulation
// slower than real time is not held at all. Only when things happen changes, never what:
// no simulated figure depends on the pacing.
#include <chrono>
#include <functional>

#include "sim/core/time.h"

namespace sim::app {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using SleepUntil = std::function<void(Clock::time_point)>;

  // The wall clock and a sleep, the host's by default (tests give their own). Simulated
  // time 0 is the moment of construction.
  Pacer();
  Pacer(Now now, SleepUntil sleep_until);

  // After the boards have reached `simulated`: waits until that much wall time has
  // passed since the start.
  void pace(Time simulated);
  // Wall time that does not count: the run stood still meanwhile (a debugger held a
  // board). Without it, the run would race through as much simulated time afterwards to
  // catch up, far faster than the board's own pace.
  void discount(Clock::duration held) { start_ += held; }
  // How long pace() waited in all.
  Clock::duration waited() const { return waited_; }

 private:
  Now now_;
  SleepUntil sleep_until_;
  Clock::time_point start_;
  Clock::duration waited_{};
};

}  // namespace sim::app
