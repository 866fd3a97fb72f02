/*
 * Maps the transceiver's addresses onto three separate byte arrays. One set of region constants
 * serves the selector lookup, the address lookup, the register names and the accesses themselves,
 * so they agree on the bounds. Lookups answer an unknown selector or address with null or an empty
 * name, while reading or writing outside the regions throws.
 */
#include "sim/radio/memory.h"

#include <fmt/format.h>

#include <stdexcept>

namespace sim::radio::detail {
namespace {

// at() indexes the arrays with no check beyond contains(), so a size here must not exceed that of
// its array.
constexpr Region kPacketRam{"packet RAM", 0x000, 256};
constexpr Region kBbram{"BBRAM", kBbramBase, kBbramSize};
constexpr Region kMcr{"MCR", 0x300, 256};

// BBRAM register names by offset; the address-filtering bytes 0x2B..0x3D have none.
constexpr std::array<std::string_view, kBbramSize> kBbramNames = {
    "INTERRUPT_MASK_0", "INTERRUPT_MASK_1", "NUMBER_OF_WAKEUPS_0", "NUMBER_OF_WAKEUPS_1",
    "NUMBER_OF_WAKEUPS_IRQ_THRESHOLD_0", "NUMBER_OF_WAKEUPS_IRQ_THRESHOLD_1", "RX_DWELL_TIME",
    "PARMTIME_DIVIDER", "SWM_RSSI_THRESH", "CHANNEL_FREQ_0", "CHANNEL_FREQ_1", "CHANNEL_FREQ_2",
    "RADIO_CFG_0", "RADIO_CFG_1", "RADIO_CFG_2", "RADIO_CFG_3", "RADIO_CFG_4", "RADIO_CFG_5",
    "RADIO_CFG_6", "RADIO_CFG_7", "RADIO_CFG_8", "RADIO_CFG_9", "RADIO_CFG_10", "RADIO_CFG_11",
    "IMAGE_REJECT_CAL_PHASE", "IMAGE_REJECT_CAL_AMPLITUDE", "MODE_CONTROL", "PREAMBLE_MATCH",
    "SYMBOL_MODE", "PREAMBLE_LEN", "CRC_POLY_0", "CRC_POLY_1", "SYNC_CONTROL", "SYNC_BYTE_0",
    "SYNC_BYTE_1", "SYNC_BYTE_2", "TX_BASE_ADR", "RX_BASE_ADR", "PACKET_LENGTH_CONTROL",
    "PACKET_LENGTH_MAX", "STATIC_REG_FIX", "ADDRESS_MATCH_OFFSET", "ADDRESS_LENGTH",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "RSSI_WAIT_TIME", "TESTMODES"};

}  // namespace

// Selectors 2 and 4 to 7 give null, which the command decoder turns into a rejected transaction:
// 0x0A asks for region 2. The pointers refer to constants, so they stay valid for the whole run.
const Region* Memory::region(unsigned selector) {
  switch (selector) {
    case 0: return &kPacketRam;
    case 1: return &kBbram;
    case 3: return &kMcr;
    default: return nullptr;
  }
}

const Region* Memory::region_of(std::uint16_t address) {
  for (const Region* r : {&kPacketRam, &kBbram, &kMcr})
    if (r->contains(address)) return r;
  return nullptr;
}

// Unnamed BBRAM offsets, packet RAM and the other MCR addresses give an empty view, and callers
// test for that to leave the name out.
std::string_view Memory::register_name(std::uint16_t address) {
  if (kBbram.contains(address)) return kBbramNames[address - kBbram.base];
  if (address == kGpioConfigure) return "GPIO_CONFIGURE";
  return {};
}

// Returns a reference so that read() and write() share one mapping: 0x3FA becomes offset 0xFA of
// mcr_.
std::uint8_t& Memory::at(std::uint16_t address) {
  if (kPacketRam.contains(address)) return packet_ram_[address - kPacketRam.base];
  if (kBbram.contains(address)) return bbram_[address - kBbram.base];
  if (kMcr.contains(address)) return mcr_[address - kMcr.base];
  throw std::out_of_range(fmt::format("transceiver address 0x{:03X} is in no memory region", address));
}

// The cast only gives access to the non-const at(), which changes nothing itself; the byte is
// returned by value.
std::uint8_t Memory::read(std::uint16_t address) const { return const_cast<Memory*>(this)->at(address); }

void Memory::write(std::uint16_t address, std::uint8_t value) { at(address) = value; }

// Clears the configuration too: zeroed BBRAM decodes to a data rate of 0 and no sync word, both of
// which decode_config() reports.
void Memory::clear() {
  packet_ram_.fill(0);
  bbram_.fill(0);
  mcr_.fill(0);
}

}  // namespace sim::radio::detail
