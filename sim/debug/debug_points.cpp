/*
 * Breakpoints sit in a vector searched by bisection, watchpoints in one scanned from the front.
 * Insertion refuses duplicates, so erasing by equality takes away the single match, and removing
 * something absent changes nothing.
 */
#include "sim/debug/debug_points.h"

#include <algorithm>

namespace sim::debug {

namespace {

bool triggers(WatchType type, DebugPoints::Access access) {
  switch (type) {
    case WatchType::Write: return access == DebugPoints::Access::Write;
    case WatchType::Read: return access == DebugPoints::Access::Read;
    case WatchType::Access: return true;
  }
  return false;
}

}  // namespace

void DebugPoints::insert_breakpoint(BreakpointType type, std::uint32_t address) {
  const Breakpoint b{address, type};
  const auto at = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address,
                                   [](const Breakpoint& x, std::uint32_t a) { return x.address < a; });
  // Both types may share an address, so the whole run of equal addresses is compared; inserting at
  // its start keeps the order that breakpoint_at's search relies on.
  for (auto it = at; it != breakpoints_.end() && it->address == address; ++it) {
    if (*it == b) return;
  }
  breakpoints_.insert(at, b);
}

void DebugPoints::remove_breakpoint(BreakpointType type, std::uint32_t address) {
  std::erase(breakpoints_, Breakpoint{address, type});
}

std::optional<BreakpointType> DebugPoints::breakpoint_at(std::uint32_t address) const {
  auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address,
                             [](const Breakpoint& x, std::uint32_t a) { return x.address < a; });
  std::optional<BreakpointType> found;
  for (; it != breakpoints_.end() && it->address == address; ++it) {
    if (it->type == BreakpointType::Hardware) return it->type;
    // Only remembered, since a hardware entry planted earlier stands later in the run.
    found = it->type;
  }
  return found;
}

bool DebugPoints::insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) {
  // The 64-bit sum cannot wrap: address 0xFFFFFFFC with length 4 ends exactly at 2^32 and is
  // accepted, length 5 is refused.
  if (length == 0 || std::uint64_t{address} + length > (std::uint64_t{1} << 32)) return false;
  const Watchpoint w{type, address, length};
  if (std::find(watchpoints_.begin(), watchpoints_.end(), w) == watchpoints_.end()) watchpoints_.push_back(w);
  return true;
}

void DebugPoints::remove_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) {
  std::erase(watchpoints_, Watchpoint{type, address, length});
}

std::optional<DebugPoints::WatchHit> DebugPoints::check_access(std::uint32_t address, std::uint32_t size,
                                                               Access access) const {
  const std::uint64_t first = address;
  const std::uint64_t end = first + size;
  for (const Watchpoint& w : watchpoints_) {
    if (!triggers(w.type, access)) continue;
    const std::uint64_t w_end = std::uint64_t{w.address} + w.length;
    // Both ranges exclude their end. A 4-byte store at 0x100 against one watched byte at 0x102
    // passes as 0x100 < 0x103 and 0x102 < 0x104; the larger start, 0x102, is reported.
    if (first < w_end && w.address < end) {
      return WatchHit{w.type, static_cast<std::uint32_t>(std::max<std::uint64_t>(first, w.address))};
    }
  }
  return std::nullopt;
}

void DebugPoints::clear() {
  breakpoints_.clear();
  watchpoints_.clear();
}

}  // namespace sim::debug
