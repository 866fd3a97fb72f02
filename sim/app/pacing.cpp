// Pacing to the wall clock (see pacing.h).
#include "sim/app/pacing.h"

#include <thread>

namespace sim::app {

Pacer::Pacer()
    : Pacer([] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }) {}

Pacer::Pacer(Now now, SleepUntil sleep_until)
    : now_(std::move(now)), sleep_until_(std::move(sleep_until)), start_(now_()) {}

void Pacer::pace(Time simulated) {
  // Picoseconds to the clock's unit, rounded up: the wall clock must not be short of it.
  const auto due = start_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<Time, std::pico>(simulated));
  const auto now = now_();
  if (now >= due) return;
  sleep_until_(due);
  waited_ += due - now;
}

}  // namespace sim::app
