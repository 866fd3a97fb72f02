#pragma once
// The transceiver's memories as its SPI memory transactions see them, in one 11-bit
// address space: packet RAM (256 bytes at 0x000), BBRAM (64 bytes at 0x100) and the
// modem configuration registers, MCR (256 bytes at 0x300). Region selector 2 and those
// above 3 address nothing. Left out: what the registers do (the configuration decoder
// and the data-clock gate read the few that matter); every byte powers on as 0 rather
// than at the chip's own reset values; BBRAM is battery-backed and nothing here clears
// it except a power-on.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace sim::radio::detail {

struct Region {
  std::string_view name;  // "packet RAM", "BBRAM", "MCR"
  std::uint16_t base;
  std::uint16_t size;
  std::uint16_t last() const { return static_cast<std::uint16_t>(base + size - 1); }
  bool contains(std::uint16_t address) const { return address >= base && address <= last(); }
};

constexpr std::uint16_t kGpioConfigure = 0x3FA;  // MCR GPIO_CONFIGURE
constexpr std::uint8_t kGpioDataClock = 0xA2;    // its value for the data-clock pins
constexpr std::uint16_t kBbramBase = 0x100;
constexpr std::size_t kBbramSize = 64;

class Memory {
 public:
  // The region a memory command's selector (its low three bits) names; nullptr for none.
  static const Region* region(unsigned selector);
  // The region holding an address; nullptr for none.
  static const Region* region_of(std::uint16_t address);
  // The register's name at an address ("GPIO_CONFIGURE", "SYNC_BYTE_0"), "" if unnamed.
  static std::string_view register_name(std::uint16_t address);

  // Both throw std::out_of_range naming an address outside every region.
  std::uint8_t read(std::uint16_t address) const;
  void write(std::uint16_t address, std::uint8_t value);

  std::span<const std::uint8_t, kBbramSize> bbram() const { return bbram_; }
  void clear();

 private:
  std::uint8_t& at(std::uint16_t address);
  std::array<std::uint8_t, 256> packet_ram_{};
  std::array<std::uint8_t, kBbramSize> bbram_{};
  std::array<std::uint8_t, 256> mcr_{};
};

}  // namespace sim::radio::detail
