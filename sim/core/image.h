#pragma once
// A firmware image read from an ELF file with libelf: its loadable segments (by load
// address, so data that runs from SRAM arrives in flash, as the linker placed it) and
// its symbol table. Only a 32-bit little-endian ARM executable whose segments all load
// into flash (0x80000..0x8F7FF) and whose memory lies in flash or SRAM
// (0x10000..0x11FFF) is accepted; anything else throws ImageError with one line.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MemoryMap {
  static constexpr std::uint32_t kFlashBase = 0x00080000;
  static constexpr std::uint32_t kFlashSize = 62 * 1024;
  static constexpr std::uint32_t kFlashMirror = 0x00000000;
  static constexpr std::uint32_t kSramBase = 0x00010000;
  static constexpr std::uint32_t kSramSize = 8 * 1024;
  static constexpr std::uint32_t kMmioBase = 0xFFFF0000;
  static constexpr std::uint32_t kMmioSize = 0x10000;
};

struct Symbol {
  std::string name;
  std::uint32_t address;  // bit 0 cleared; `thumb` keeps it
  std::uint32_t size;
  bool function;
  bool thumb;
};

class Image {
 public:
  static Image load(const std::string& path);  // throws ImageError

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  // The flash contents (kFlashSize bytes, erased bytes 0xFF).
  const std::vector<std::uint8_t>& flash() const { return flash_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  std::optional<Symbol> find(std::string_view name) const;
  // The function containing address (flash or its mirror, or SRAM), if any.
  const Symbol* function_at(std::uint32_t address) const;

 private:
  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<std::uint8_t> flash_;
  std::vector<Symbol> symbols_;
  std::vector<std::size_t> functions_;  // indices of function symbols, by address
  void index_functions();
};

}  // namespace sim
