#pragma once
// The transceiver's radio state machine: PHY_SLEEP, PHY_OFF, PHY_ON, PHY_RX, PHY_TX.
// A commanded change keeps the chip busy for Settings::transition_time (FW_STATE reads
// busy, CMD_READY and SPI_READY are clear); CS falling in PHY_SLEEP wakes it to PHY_OFF,
// a transition like any other. What a state does on the pins is left to the glue, which
// hears `left` when a change begins (the data clock stops, the interrupt drops at once)
// and `entered` when it completes (the data clock starts only in the state reached).
// Left out: the chip's intermediate states and calibrations, and per-transition timing
// (every change takes the same time).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/radio/timer.h"
#include "sim/radio/transceiver.h"

namespace sim::radio::detail {

// What a run changes in the state machine: the state reached and the change under way.
// PhyMachine holds it as its base, so its code names the members as its own; save()
// copies it whole and restore() puts it back whole, and a member added here is restored
// with the others. The settings, the hooks and the timer's handle are wiring.
struct PhyMachineState {
  TimerState timer_state_;
  PhyState state_ = PhyState::Sleep;
  PhyState target_ = PhyState::Sleep;
  bool busy_ = false;
  bool wake_after_ = false;  // CS fell while going to sleep: wake once asleep
};

class PhyMachine : private PhyMachineState {
 public:
  struct Hooks {
    std::function<void(PhyState from, Time at)> left;
    std::function<void(PhyState to, Time at)> entered;
    // A change begins at `at` that reaches `to` at `ends` (`at` itself without a
    // transition time: `entered` follows at once).
    std::function<void(PhyState to, Time at, Time ends)> began;
  };
  PhyMachine(Scheduler& scheduler, const Settings& settings, Hooks hooks);

  void reset(PhyState state);
  PhyState state() const { return state_; }          // the last state reached
  bool busy() const { return busy_; }                 // a transition is under way
  std::optional<PhyState> target() const;             // where it leads
  Time busy_until() const { return busy_ ? timer_.when() : 0; }
  bool awake() const { return state_ != PhyState::Sleep || busy_; }
  std::uint8_t fw_state() const { return busy_ ? kFwBusy : fw_state_code(state_); }

  void wake(Time at);  // CS fell
  // Carries out a one-byte command at CS rise. nullopt: accepted (a state change, a
  // no-op for the state it is in, or a command without one); else why it was ignored.
  std::optional<std::string> command(std::uint8_t cmd, Time at);

  // The state and the change under way, to put this same machine back there.
  using State = PhyMachineState;
  State save() const { return *this; }
  void restore(const State& s) { static_cast<State&>(*this) = s; }

 private:
  void begin(PhyState to, Time at);
  void finish(Time at);
  const Settings& settings_;
  Hooks hooks_;
  Timer timer_;  // on timer_state_
};

}  // namespace sim::radio::detail
