#pragma once
// A firmware image read from an ELF file with libelf: its loadable segments (by load
// address, so data that runs from SRAM arrives in flash, as the linker placed it) and
// its symbol table. Only a 32-bit little-endian ARM executable whose segments all load
// into the board's flash and whose memory lies in its flash or SRAM (the memory map of
// board_description.h) is accepted; anything else throws ImageError with one line.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/board_description.h"

namespace sim {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Symbol {
  std::string name;
  std::uint32_t address;  // bit 0 cleared; `thumb` keeps it
  std::uint32_t size;
  bool function;
  bool thumb;
};

// A section of the image that occupies memory on the board (SHF_ALLOC): code, data, the
// zeroed globals, and the NOLOAD regions the linker script reserves (stacks, padding).
struct Section {
  std::string name;
  std::uint32_t address;
  std::uint32_t size;
  bool has_contents;  // loaded from the file (PROGBITS), else reserved only (NOBITS)
  bool writable;
  bool executable;
};

class Image {
 public:
  // Throws ImageError. `memory` is the board the image must fit.
  static Image load(const std::string& path, const MemoryLayout& memory = kThisBoard.memory);

  const std::string& path() const { return path_; }
  const MemoryLayout& memory() const { return memory_; }
  std::uint32_t entry() const { return entry_; }
  // The flash contents (the layout's flash size, erased bytes 0xFF).
  const std::vector<std::uint8_t>& flash() const { return flash_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // The allocated sections with a size, by address.
  const std::vector<Section>& sections() const { return sections_; }
  std::optional<Symbol> find(std::string_view name) const;
  // The function containing address (flash or its mirror, or SRAM), if any.
  const Symbol* function_at(std::uint32_t address) const;
  // A hash of the flash contents (16 hex digits): what runs, whatever the file is called.
  std::string identity() const;

 private:
  std::string path_;
  MemoryLayout memory_ = kThisBoard.memory;
  std::uint32_t entry_ = 0;
  std::vector<std::uint8_t> flash_;
  std::vector<Symbol> symbols_;
  std::vector<Section> sections_;
  std::vector<std::size_t> functions_;  // indices of function symbols, by address
  void index_functions();
};

}  // namespace sim
