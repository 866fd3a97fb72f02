#pragma once
// Text helpers shared by the parts of the transceiver model's reports.
#include <cstdint>
#include <span>
#include <string>

namespace sim::radio::detail {

std::string hex_bytes(std::span<const std::uint8_t> bytes);  // "19 00 02"

}  // namespace sim::radio::detail
