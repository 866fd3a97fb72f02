#pragma once
// Edge times of a bit clock, each computed from the clock's origin and the edge's index
// so that no rounding accumulates over a long run. The rate is held in milli-bits per
// second: any configured rate (units of 100 bps) is exact, an override to 1/1000 bps.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/core/time.h"

namespace sim::radio::detail {

class BitClock {
 public:
  BitClock() = default;
  BitClock(Time origin, double rate_bps) : origin_(origin), rate_mbps_(to_millibits(rate_bps)) {}

  // Boundary h of the half periods: h = 0 is the origin, odd h fall mid-bit.
  Time half_edge(std::uint64_t h) const {
    // h * (10^12 ps / 2) / rate, with rate in mbps: h * 5 * 10^14 / rate_mbps, rounded.
    const unsigned __int128 num = static_cast<unsigned __int128>(h) * kHalfPeriodNumerator;
    return origin_ + static_cast<Time>((num + rate_mbps_ / 2) / rate_mbps_);
  }
  static constexpr std::uint64_t kHalfPeriodNumerator = 500'000'000'000'000ULL;
  Time bit_start(std::uint64_t k) const { return half_edge(2 * k); }
  Time origin() const { return origin_; }
  std::uint64_t rate_mbps() const { return rate_mbps_; }
  double rate_bps() const { return static_cast<double>(rate_mbps_) / 1000.0; }

  static std::uint64_t to_millibits(double bps) {
    if (!(bps >= 0.001) || !std::isfinite(bps) || bps > 1e9)
      throw std::invalid_argument("data rate " + std::to_string(bps) + " bps is not a usable clock rate");
    return static_cast<std::uint64_t>(std::llround(bps * 1000.0));
  }

 private:
  Time origin_ = 0;
  std::uint64_t rate_mbps_ = 1;
};

// The boundaries h, h + 1, ... of a BitClock one after another, each exactly
// half_edge(h): the numerator of the rounded quotient grows by the same constant at each
// step, so its quotient and remainder follow with 64-bit additions instead of a 128-bit
// division per edge (a data clock has tens of thousands of edges per simulated second).
class EdgeWalker {
 public:
  EdgeWalker() = default;
  EdgeWalker(const BitClock& clock, std::uint64_t h)
      : index_(h),
        origin_(clock.origin()),
        rate_(clock.rate_mbps()),
        step_quotient_(BitClock::kHalfPeriodNumerator / rate_),
        step_remainder_(BitClock::kHalfPeriodNumerator % rate_),
        period_quotient_(2 * BitClock::kHalfPeriodNumerator / rate_),
        period_remainder_(2 * BitClock::kHalfPeriodNumerator % rate_) {
    const unsigned __int128 num = static_cast<unsigned __int128>(h) * BitClock::kHalfPeriodNumerator + rate_ / 2;
    quotient_ = static_cast<std::uint64_t>(num / rate_);
    remainder_ = static_cast<std::uint64_t>(num % rate_);
  }
  std::uint64_t index() const { return index_; }
  Time time() const { return origin_ + quotient_; }
  void next() { advance(1, step_quotient_, step_remainder_); }
  // Boundary h + 2: the same edge of the next period, in one step.
  void next_period() { advance(2, period_quotient_, period_remainder_); }
  // Boundary h - 1 (h > 0).
  void previous() {
    --index_;
    quotient_ -= step_quotient_;
    if (remainder_ < step_remainder_) {
      remainder_ += rate_;
      --quotient_;
    }
    remainder_ -= step_remainder_;
  }
  // The time of boundary h - k (k <= h, a few), without moving.
  Time earlier(std::uint64_t k) const {
    std::uint64_t quotient = quotient_ - k * step_quotient_, remainder = remainder_;
    for (std::uint64_t back = k * step_remainder_; remainder < back; remainder += rate_) --quotient;
    return origin_ + quotient;
  }

 private:
  // Both remainders are below rate_, so one carry at most.
  void advance(std::uint64_t boundaries, std::uint64_t quotient, std::uint64_t remainder) {
    index_ += boundaries;
    quotient_ += quotient;
    remainder_ += remainder;
    if (remainder_ >= rate_) {
      remainder_ -= rate_;
      ++quotient_;
    }
  }

  std::uint64_t index_ = 0;
  Time origin_ = 0;
  std::uint64_t rate_ = 1;
  std::uint64_t step_quotient_ = 0, step_remainder_ = 0;      // of kHalfPeriodNumerator / rate
  std::uint64_t period_quotient_ = 0, period_remainder_ = 0;  // of twice that
  std::uint64_t quotient_ = 0, remainder_ = 0;  // of h * kHalfPeriodNumerator + rate / 2
};

}  // namespace sim::radio::detail
