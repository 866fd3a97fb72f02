/*
 * Carries out changes of radio state, asked for by a command or by CS falling. A rule table
 * decides whether a command is accepted; begin() then marks the machine busy and finish() settles
 * it, at once if the transition time is zero, otherwise from the timer. Between the two, state_
 * still holds the old state and target_ the new one.
 */
#include "sim/radio/phy_state.h"

#include <fmt/format.h>


#include "sim/radio/commands.h"

namespace sim::radio::detail {
namespace {

constexpr unsigned bit(PhyState s) { return 1u << static_cast<unsigned>(s); }
using S = PhyState;
constexpr unsigned kAwake = bit(S::Off) | bit(S::On) | bit(S::Rx) | bit(S::Tx);

// The states each command is accepted in, and where it leads (nullopt: no change).
// PHY_OFF in PHY_OFF and PHY_ON in PHY_ON are accepted and change nothing.
struct Rule {
  std::uint8_t cmd;
  unsigned from;  // bit(state) of each state it is valid in
  std::optional<PhyState> to;
};
constexpr Rule kRules[] = {
    {kCmdSync, kAwake, std::nullopt},
    {kCmdConfigDev, bit(S::Off) | bit(S::On), std::nullopt},
    {kCmdPhyOff, kAwake, S::Off},
    {kCmdPhyOn, kAwake, S::On},
    {kCmdPhyTx, bit(S::On) | bit(S::Rx), S::Tx},
    {kCmdPhyRx, bit(S::On) | bit(S::Tx), S::Rx},
    {kCmdPhySleep, bit(S::Off), S::Sleep},
};

}  // namespace

PhyMachine::PhyMachine(Scheduler& scheduler, const Settings& settings, Hooks hooks)
    : settings_(settings), hooks_(std::move(hooks)), timer_(scheduler, timer_state_) {}

// Drops any pending change and remembered wake without calling a hook, so listeners hear nothing
// of the jump.
void PhyMachine::reset(PhyState state) {
  timer_.stop();
  state_ = target_ = state;
  busy_ = false;
  wake_after_ = false;
}

std::optional<PhyState> PhyMachine::target() const {
  if (busy_) return target_;
  return std::nullopt;
}

void PhyMachine::wake(Time at) {
  // A second change cannot start on top of this one, so the wake is left for finish() to act on.
  if (busy_ && target_ == PhyState::Sleep) {
    wake_after_ = true;
  } else if (!busy_ && state_ == PhyState::Sleep) {
    begin(PhyState::Off, at);
  }
}

std::optional<std::string> PhyMachine::command(std::uint8_t cmd, Time at) {
  for (const Rule& rule : kRules) {
    if (rule.cmd != cmd) continue;
    // Checked before the state because state_ is still the one being left: halfway from PHY_ON to
    // PHY_TX, CMD_PHY_RX would otherwise pass as valid in PHY_ON.
    if (busy_) return fmt::format("a transition to {} is under way", state_name(target_));
    if (!(rule.from & bit(state_))) return fmt::format("not valid in {}", state_name(state_));
    if (rule.to && *rule.to != state_) begin(*rule.to, at);
    return std::nullopt;
  }
  return fmt::format("0x{:02X} is not a command", cmd);
}

void PhyMachine::begin(PhyState to, Time at) {
  const PhyState from = state_;
  busy_ = true;
  target_ = to;
  if (hooks_.left && from != PhyState::Sleep) hooks_.left(from, at);
  if (hooks_.began) hooks_.began(to, at, at + settings_.transition_time);
  if (settings_.transition_time == 0) {
    finish(at);
  } else {
    timer_.start(at + settings_.transition_time, [this](Time t) { finish(t); }, "transceiver: state transition ends");
  }
}

void PhyMachine::finish(Time at) {
  state_ = target_;
  busy_ = false;
  if (hooks_.entered) hooks_.entered(state_, at);
  // The hook has already heard of PHY_SLEEP; the wake then starts at the same instant.
  if (state_ == PhyState::Sleep && wake_after_) {
    wake_after_ = false;
    begin(PhyState::Off, at);
  }
}

}  // namespace sim::radio::detail
