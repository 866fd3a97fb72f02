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
    const unsigned __int128 num = static_cast<unsigned __int128>(h) * 500'000'000'000'000ULL;
    return origin_ + static_cast<Time>((num + rate_mbps_ / 2) / rate_mbps_);
  }
  Time bit_start(std::uint64_t k) const { return half_edge(2 * k); }
  Time origin() const { return origin_; }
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

}  // namespace sim::radio::detail
