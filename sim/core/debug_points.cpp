/*
 * Keeps breakpoints sorted by address and watchpoints in planting order, and answers the core's
 * lookups from those two lists. Both insert methods look for an equal entry before they ask for a
 * comparator, so planting a point again succeeds even when none is free. Comparator use is counted
 * from the lists each time and stored nowhere, so removing or clearing points frees comparators
 * with no further bookkeeping.
 */
#include "sim/core/debug_points.h"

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

Planting DebugPoints::insert_breakpoint(BreakpointType type, std::uint32_t address) {
  const Breakpoint b{address, type};
  const auto at = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address,
                                   [](const Breakpoint& x, std::uint32_t a) { return x.address < a; });
  for (auto it = at; it != breakpoints_.end() && it->address == address; ++it) {
    if (*it == b) return Planting::Planted;
  }
  // Only the first software breakpoint costs a comparator. With two of them, one software and one
  // hardware breakpoint fill the unit: another hardware one is refused, another software one still
  // fits.
  const bool needs_comparator = type == BreakpointType::Hardware ||
                                std::none_of(breakpoints_.begin(), breakpoints_.end(), [](const Breakpoint& x) {
                                  return x.type == BreakpointType::Software;
                                });
  if (needs_comparator && !comparator_free()) return Planting::NoComparator;
  // Nothing has changed the vector since the search, so the iterator is still valid, and inserting
  // there keeps the address order that both binary searches rely on.
  breakpoints_.insert(at, b);
  return Planting::Planted;
}

void DebugPoints::remove_breakpoint(BreakpointType type, std::uint32_t address) {
  // A breakpoint of the other type at this address stays, and removing one that was not planted
  // does nothing.
  std::erase(breakpoints_, Breakpoint{address, type});
}

std::optional<BreakpointType> DebugPoints::breakpoint_at(std::uint32_t address) const {
  auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address,
                             [](const Breakpoint& x, std::uint32_t a) { return x.address < a; });
  std::optional<BreakpointType> found;
  for (; it != breakpoints_.end() && it->address == address; ++it) {
    if (it->type == BreakpointType::Hardware) return it->type;
    found = it->type;
  }
  return found;
}

Planting DebugPoints::insert_watchpoint(WatchType type, std::uint32_t address, std::uint32_t length) {
  // The sum is made in 64 bits so that it cannot wrap: 0xFFFFFFFC with length 4 reaches exactly
  // 2^32 and is accepted, length 5 is Invalid.
  if (length == 0 || std::uint64_t{address} + length > (std::uint64_t{1} << 32)) return Planting::Invalid;
  const Watchpoint w{type, address, length};
  if (std::find(watchpoints_.begin(), watchpoints_.end(), w) != watchpoints_.end()) return Planting::Planted;
  if (comparators_) {
    // A comparator masks the low address bits: it matches an aligned byte, halfword or word.
    const bool matchable = (length == 1 || length == 2 || length == 4) && address % length == 0;
    if (!matchable || !comparator_free()) return Planting::NoComparator;
  }
  watchpoints_.push_back(w);
  return Planting::Planted;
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
    // Both ranges exclude their end. A word access at 0x1000 covers up to 0x1004, so it hits a
    // one-byte watchpoint at 0x1002, and the larger of the two starts, 0x1002, is reported.
    if (first < w_end && w.address < end) {
      return WatchHit{w.type, static_cast<std::uint32_t>(std::max<std::uint64_t>(first, w.address))};
    }
  }
  return std::nullopt;
}

unsigned DebugPoints::comparators_in_use() const {
  const auto hardware = std::count_if(breakpoints_.begin(), breakpoints_.end(),
                                      [](const Breakpoint& b) { return b.type == BreakpointType::Hardware; });
  // Fewer hardware entries than entries in total means at least one software breakpoint, which
  // adds one however many there are.
  const bool software = static_cast<std::size_t>(hardware) < breakpoints_.size();
  return static_cast<unsigned>(hardware) + static_cast<unsigned>(watchpoints_.size()) + (software ? 1u : 0u);
}

void DebugPoints::clear() {
  breakpoints_.clear();
  watchpoints_.clear();
}

}  // namespace sim::debug
