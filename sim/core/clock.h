#pragma once
// The core clock of one board: the cycle count and its mapping to simulated time.
// The frequency is 41.78 MHz / 2^CD (CD from POWCON); a change applies from the cycle at
// which it is made, so time stays exact and monotonic across changes. Conversions use
// 128-bit integer arithmetic: the same cycles always give the same picoseconds.
#include <cstdint>

#include "sim/core/time.h"

namespace sim {

class CoreClock {
 public:
  static constexpr std::uint64_t kBaseHz = 41'780'000;
  static constexpr unsigned kResetDivider = 3;  // CD after reset: about 5.22 MHz

  explicit CoreClock(unsigned divider = kResetDivider) : divider_(divider) {}

  Cycles cycles() const { return cycles_; }
  void advance(Cycles n) { cycles_ += n; }

  Time now() const { return time_at(cycles_); }
  Time time_at(Cycles c) const {
    const unsigned __int128 span = static_cast<unsigned __int128>(c - seg_cycles_) * kPicosPerSecond << divider_;
    return seg_time_ + static_cast<Time>(span / kBaseHz);
  }
  // First cycle whose time is at or after t (t before the current segment maps to its start).
  Cycles cycles_at(Time t) const {
    if (t == kNever) return ~Cycles{0};
    if (t <= seg_time_) return seg_cycles_;
    const unsigned __int128 num = static_cast<unsigned __int128>(t - seg_time_) * kBaseHz;
    const unsigned __int128 den = static_cast<unsigned __int128>(kPicosPerSecond) << divider_;
    return seg_cycles_ + static_cast<Cycles>((num + den - 1) / den);
  }

  unsigned divider() const { return divider_; }
  double hz() const { return static_cast<double>(kBaseHz) / static_cast<double>(1u << divider_); }
  void set_divider(unsigned cd) {
    seg_time_ = now();
    seg_cycles_ = cycles_;
    divider_ = cd;
  }
  void reset(unsigned divider = kResetDivider) { *this = CoreClock(divider); }

 private:
  Cycles cycles_ = 0;
  Cycles seg_cycles_ = 0;  // cycle at which the current frequency took effect
  Time seg_time_ = 0;      // its time
  unsigned divider_;
};

}  // namespace sim
