#pragma once
// Decoding of the configuration CMD_CONFIG_DEV applies, from the 64 BBRAM bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/radio/memory.h"
#include "sim/radio/transceiver.h"

namespace sim::radio::detail {

struct DecodedConfig {
  Config config;
  std::vector<std::string> problems;  // values the model cannot use as they stand
};

DecodedConfig decode_config(std::span<const std::uint8_t, kBbramSize> bbram);

}  // namespace sim::radio::detail
