#pragma once
// Text helpers shared by the parts of the transceiver model's reports, and the form its
// reports take in the board's diagnostics channel.
#include <cstdint>
#include <span>
#include <string>

#include "sim/core/diagnostics.h"

namespace sim::radio {

struct Diagnostic;
struct LateBit;
struct MissedBit;

// Model "transceiver", severity Warning, at the time the model saw it: the firmware used
// the chip in a way it does not answer as the firmware expects, or fell behind its data
// clock. Kinds: the diagnostic's own, "late-bit", "missed-bit".
Diagnostics::Report channel_report(const Diagnostic& d);
Diagnostics::Report channel_report(const LateBit& b);
Diagnostics::Report channel_report(const MissedBit& b);

namespace detail {

std::string hex_bytes(std::span<const std::uint8_t> bytes);  // "19 00 02"

}  // namespace detail

}  // namespace sim::radio
