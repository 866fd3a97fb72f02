#pragma once
// Which function of an image each code address belongs to, as a table indexed by the
// address's halfword (flash, then SRAM), so the profile names the code the core runs
// without a search per instruction. Flash is seen at its own address: the mirror at 0x0
// is the same code (the reset vector runs there). Code outside every function symbol (the
// vector table, a linker veneer without a size) takes the name of the label it follows;
// code under no label at all is "?".
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/board_description.h"
#include "sim/core/image.h"

namespace sim::profile {

// A code address at its flash address (the mirror folded), or an SRAM address unchanged.
constexpr std::uint32_t canonical(std::uint32_t address) {
  return address < MemoryMap::kFlashSize ? address + MemoryMap::kFlashBase : address;
}

// Halfword slots of the code memories: flash first, then SRAM.
inline constexpr std::uint32_t kCodeSlots = (MemoryMap::kFlashSize + MemoryMap::kSramSize) / 2;
// The slot of a canonical address, or kCodeSlots outside flash and SRAM.
constexpr std::uint32_t code_slot(std::uint32_t canonical_address) {
  if (canonical_address - MemoryMap::kFlashBase < MemoryMap::kFlashSize)
    return (canonical_address - MemoryMap::kFlashBase) / 2;
  if (canonical_address - MemoryMap::kSramBase < MemoryMap::kSramSize)
    return (MemoryMap::kFlashSize + canonical_address - MemoryMap::kSramBase) / 2;
  return kCodeSlots;
}
constexpr std::uint32_t slot_address(std::uint32_t slot) {
  return slot < MemoryMap::kFlashSize / 2 ? MemoryMap::kFlashBase + 2 * slot
                                          : MemoryMap::kSramBase + 2 * slot - MemoryMap::kFlashSize;
}

class CodeMap {
 public:
  explicit CodeMap(const Image& image);

  struct Function {
    std::string name;
    std::uint32_t entry;  // canonical
  };
  // Index of the function holding a canonical address (the unnamed "?" for none).
  std::uint32_t function_of(std::uint32_t canonical_address) const {
    const std::uint32_t slot = code_slot(canonical_address);
    return slot < kCodeSlots ? slots_[slot] : kUnknown;
  }
  bool is_entry(std::uint32_t canonical_address) const {
    return functions_[function_of(canonical_address)].entry == canonical_address;
  }
  const Function& function(std::uint32_t index) const { return functions_[index]; }
  std::size_t size() const { return functions_.size(); }

  static constexpr std::uint32_t kUnknown = 0;

 private:
  std::vector<Function> functions_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace sim::profile
