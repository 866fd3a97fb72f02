#pragma once
// A memory-mapped register block. The bus hands each access the offset from the block's
// base, the access size and the simulated time of the access. A block that has no
// register at an offset says so (nullopt / false) and the bus reports it as an access to
// an unmodelled address: nothing of the chip answers with a silent zero.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/core/time.h"

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  virtual std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size, Time at) = 0;
  virtual bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Time at) = 0;
};

}  // namespace sim
