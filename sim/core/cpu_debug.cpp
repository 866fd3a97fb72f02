// The core's side of a debugger (see cpu.h, "Debugger support"): the checks made at an
// instruction boundary while breakpoints, watchpoints or a step are in use.
#include "sim/core/cpu.h"

namespace sim {
namespace {

// The same flash byte through its other address (the mirror at 0 and the flash at
// kFlashBase are one memory), if it has one.
std::optional<std::uint32_t> flash_alias(std::uint32_t address) {
  if (address < MemoryMap::kFlashSize) return address + MemoryMap::kFlashBase;
  if (address - MemoryMap::kFlashBase < MemoryMap::kFlashSize) return address - MemoryMap::kFlashBase;
  return std::nullopt;
}

}  // namespace

void Cpu::set_debug_points(const debug::DebugPoints* points) {
  debug_points_ = points;
  ++effects_;  // a debugger's change: no loop pass seen before it counts
  update_debug_pending();
}

void Cpu::debug_resume(bool step) {
  ++effects_;
  debug_resumed_ = true;
  debug_stepping_ = step;
  resume_instructions_ = instructions_;
  resume_irq_entries_ = irq_entries_;
  update_debug_pending();
}

void Cpu::update_debug_pending() {
  const bool points = debug_points_ && !debug_points_->empty();
  if (points || debug_stepping_)
    pending_ |= kDebug;
  else
    pending_ &= ~kDebug;
}

// True when the core must stop before the instruction at `address`; debug_stop_ says why.
bool Cpu::debug_check(std::uint32_t address, const Entry& e) {
  const bool moved = instructions_ != resume_instructions_ || irq_entries_ != resume_irq_entries_;
  if (debug_stepping_ && moved) {
    debug_stepping_ = false;
    update_debug_pending();
    debug_stop_ = DebugStop{.kind = DebugStop::Kind::Step};
    return true;
  }
  if (!debug_points_) return false;
  if (debug_points_->has_breakpoints() && (moved || !debug_resumed_)) {
    auto hit = debug_points_->breakpoint_at(address);
    if (!hit) {
      if (const auto alias = flash_alias(address)) hit = debug_points_->breakpoint_at(*alias);
    }
    if (hit) {
      debug_stop_ = DebugStop{.kind = DebugStop::Kind::Breakpoint, .breakpoint = *hit};
      return true;
    }
  }
  if (debug_points_->has_watchpoints()) {
    if (const auto hit = debug_watch(address, e)) {
      debug_stop_ = DebugStop{.kind = DebugStop::Kind::Watchpoint, .watch = *hit};
      return true;
    }
  }
  return false;
}

// The first watchpoint the instruction at `address` would trigger, from the registers as
// they stand before it executes. An access to flash is looked up at both its addresses.
std::optional<debug::DebugPoints::WatchHit> Cpu::debug_watch(std::uint32_t address, const Entry& e) const {
  if (e.kind != kArm && e.kind != kThumb) return std::nullopt;  // the trap and the return page access nothing
  const std::uint32_t pipeline = e.kind == kThumb ? 4 : 8;
  const auto accesses = data_accesses(
      e.d, [&](unsigned n) { return n == 15 ? address + pipeline : reg(n); }, [&] { return cpsr(); });
  for (const DataAccess& a : accesses.all()) {
    const auto kind = a.write ? debug::DebugPoints::Access::Write : debug::DebugPoints::Access::Read;
    if (auto hit = debug_points_->check_access(a.address, a.size, kind)) return hit;
    if (const auto alias = flash_alias(a.address)) {
      if (auto hit = debug_points_->check_access(*alias, a.size, kind)) return hit;
    }
  }
  return std::nullopt;
}

}  // namespace sim
