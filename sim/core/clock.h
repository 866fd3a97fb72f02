#pragma once
// The core clock of one board: the cycle count and its mapping to simulated time.
// The frequency is the board's base clock (41.78 MHz) / 2^CD, CD from POWCON and, after
// reset, the board's reset divider (board_description.h); a change applies from the cycle at
// which it is made, so time stays exact and monotonic across changes. Conversions are
// exact integer arithmetic: the same cycles always give the same picoseconds.
//
// A cycle lasts 10^12 * 2^CD / 41.78e6 ps = 5e7 * 2^CD / 2089 ps (the fraction in lowest
// terms). The conversions split the cycle count (or the time) at a multiple of the
// denominator, so every product fits in 64 bits and the divisions are by constants,
// which the compiler turns into multiplications; the result is the very floor (or
// ceiling) of the exact quotient. Spans beyond the fast range (hours of simulated time
// in one clock segment) and dividers above the hardware's 7 take the 128-bit path.
#include <cstdint>
#include <numeric>

#include "sim/core/board_description.h"
#include "sim/core/time.h"

namespace sim {

class CoreClock {
 public:
  // Constants, not members: the conversions divide by them, and a division by a constant
  // is a multiplication.
  static constexpr std::uint64_t kBaseHz = kThisBoard.clock.base_hz;
  static constexpr unsigned kResetDivider = kThisBoard.clock.reset_divider;

  // `origin`: the time of cycle 0, the board's power-on (boards may power on at their own
  // offsets on one shared time line).
  explicit CoreClock(unsigned divider = kResetDivider, Time origin = 0) : seg_time_(origin), divider_(divider) {}

  Cycles cycles() const { return cycles_; }
  void advance(Cycles n) { cycles_ += n; }

  Time now() const { return time_at(cycles_); }
  Time time_at(Cycles c) const {
    const Cycles span = c - seg_cycles_;
    if (span < kFastSpan && divider_ <= kMaxFastDivider) {
      const std::uint64_t per = kNum << divider_;  // picoseconds of kDen cycles
      return seg_time_ + span / kDen * per + span % kDen * per / kDen;
    }
    return seg_time_ + wide_time(span);
  }
  // First cycle whose time is at or after t (t before the current segment maps to its start).
  Cycles cycles_at(Time t) const {
    if (t == kNever) return ~Cycles{0};
    if (t <= seg_time_) return seg_cycles_;
    const Time span = t - seg_time_;
    if (divider_ <= kMaxFastDivider) {
      // span = a * per + b with b < per: the cycles are a * kDen + ceil(b * kDen / per),
      // and ceil(x / (kNum << CD)) = ceil(ceil(x / 2^CD) / kNum).
      const std::uint64_t per = kNum << divider_;
      const std::uint64_t a = span / kNum >> divider_;
      const std::uint64_t x = (span - a * per) * kDen;
      const std::uint64_t y = (x + (std::uint64_t{1} << divider_) - 1) >> divider_;
      return seg_cycles_ + a * kDen + (y + kNum - 1) / kNum;
    }
    return seg_cycles_ + wide_cycles(span);
  }

  // The plain 128-bit conversions of a span from the segment's start: the reference the
  // fast paths are checked against, and the path for spans the fast one cannot hold.
  Time wide_time(Cycles span) const {
    const unsigned __int128 ps = static_cast<unsigned __int128>(span) * kPicosPerSecond << divider_;
    return static_cast<Time>(ps / kBaseHz);
  }
  Cycles wide_cycles(Time span) const {
    const unsigned __int128 num = static_cast<unsigned __int128>(span) * kBaseHz;
    const unsigned __int128 den = static_cast<unsigned __int128>(kPicosPerSecond) << divider_;
    return static_cast<Cycles>((num + den - 1) / den);
  }

  // The current frequency segment: equal segments map cycles to time identically (a
  // segment starts at the cycle of the change, and its time follows from the one before).
  struct Segment {
    Cycles start;
    unsigned divider;
    bool operator==(const Segment&) const = default;
  };
  Segment segment() const { return {seg_cycles_, divider_}; }

  unsigned divider() const { return divider_; }
  double hz() const { return static_cast<double>(kBaseHz) / static_cast<double>(1u << divider_); }
  void set_divider(unsigned cd) {
    seg_time_ = now();
    seg_cycles_ = cycles_;
    divider_ = cd;
  }
  void reset(unsigned divider = kResetDivider, Time origin = 0) { *this = CoreClock(divider, origin); }

 private:
  static constexpr std::uint64_t kGcd = std::gcd(kPicosPerSecond, kBaseHz);
  static constexpr std::uint64_t kNum = kPicosPerSecond / kGcd;  // 5e7
  static constexpr std::uint64_t kDen = kBaseHz / kGcd;          // 2089
  static constexpr unsigned kMaxFastDivider = 7;                 // CD is three bits
  static constexpr Cycles kFastSpan = Cycles{1} << 40;           // 7 hours at 41.78 MHz
  static_assert((kFastSpan / kDen) * (kNum << kMaxFastDivider) < (std::uint64_t{1} << 63));
  static_assert(kDen * (kNum << kMaxFastDivider) < (std::uint64_t{1} << 63));

  Cycles cycles_ = 0;
  Cycles seg_cycles_ = 0;  // cycle at which the current frequency took effect
  Time seg_time_ = 0;      // its time
  unsigned divider_;
};

}  // namespace sim
