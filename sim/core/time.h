#pragma once
// Simulated time. Every board, net and channel speaks picoseconds since power-on, so
// boards whose core clocks differ still share one time line (the air, the VCD dump).
// The CPU counts core cycles; CoreClock converts between the two.
#include <cstdint>
#include <limits>

namespace sim {

using Time = std::uint64_t;    // picoseconds since power-on
using Cycles = std::uint64_t;  // core clock cycles since power-on

constexpr Time kPicosPerSecond = 1'000'000'000'000ULL;
constexpr Time kPicosPerMicro = 1'000'000ULL;
constexpr Time kNever = std::numeric_limits<Time>::max();

constexpr double to_seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kPicosPerSecond); }
constexpr Time from_seconds(double s) { return static_cast<Time>(s * static_cast<double>(kPicosPerSecond) + 0.5); }

}  // namespace sim
