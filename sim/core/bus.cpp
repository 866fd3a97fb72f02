// Dispatch of register accesses to the blocks of the bus (see bus.h).
#include "sim/core/bus.h"

#include <stdexcept>

#include <fmt/format.h>

namespace sim {

void Bus::attach(Peripheral& peripheral, std::uint32_t base, std::uint32_t size) {
  for (const auto& b : blocks_)
    if (base < b.base + b.size && b.base < base + size)
      throw std::invalid_argument(fmt::format("register block {} at 0x{:08X} overlaps {} at 0x{:08X}",
                                              peripheral.name(), base, b.peripheral->name(), b.base));
  blocks_.push_back({base, size, &peripheral});
}

const Bus::Block* Bus::block_at(std::uint32_t address) const {
  for (const auto& b : blocks_)
    if (address - b.base < b.size) return &b;
  return nullptr;
}

std::optional<std::uint32_t> Bus::read(std::uint32_t address, unsigned size, Time at) {
  const Block* b = block_at(address);
  if (!b) return std::nullopt;
  return b->peripheral->read(address - b->base, size, at);
}

bool Bus::write(std::uint32_t address, std::uint32_t value, unsigned size, Time at) {
  const Block* b = block_at(address);
  return b && b->peripheral->write(address - b->base, value, size, at);
}

std::string Bus::why_unmodelled(std::uint32_t address) const {
  const Block* b = block_at(address);
  if (!b) return "in no register block";
  return fmt::format("{} does not answer at offset 0x{:X}", b->peripheral->name(), address - b->base);
}

}  // namespace sim
