#pragma once
// The register bus: the memory-mapped register blocks of the chip (0xFFFF0000 up), each a
// Peripheral at a base with a size. An access is handed to the block that holds the
// address, as an offset from its base. An address in no block, or one its block has no
// register for, is an unmodelled access; the bus reports that and leaves naming the PC
// and function to the caller, which knows them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/peripheral.h"
#include "sim/core/time.h"

namespace sim {

class Bus {
 public:
  struct Block {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* peripheral;
  };

  // Adds a block; throws std::invalid_argument if it overlaps one already attached.
  void attach(Peripheral& peripheral, std::uint32_t base, std::uint32_t size);
  const Block* block_at(std::uint32_t address) const;

  // nullopt / false: unmodelled (no block, or no register at that offset).
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned size, Time at);
  bool write(std::uint32_t address, std::uint32_t value, unsigned size, Time at);

  // Why an access failed, for the fault message: "in no register block" or
  // "UART does not answer at offset 0x10".
  std::string why_unmodelled(std::uint32_t address) const;

  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  std::vector<Block> blocks_;  // a handful: a linear search is the fastest lookup
};

}  // namespace sim
