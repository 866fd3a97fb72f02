#pragma once
// The command bytes of the transceiver's SPI interface and the memory transaction bases.
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim::radio::detail {

constexpr std::uint8_t kCmdSync = 0xA2, kCmdConfigDev = 0xBB, kCmdPhyOff = 0xB0, kCmdPhyOn = 0xB1,
                       kCmdPhyTx = 0xB5, kCmdPhyRx = 0xB2, kCmdPhySleep = 0xBA, kSpiNop = 0xFF;
// Memory transactions: the base ORed with the region selector (low three bits).
constexpr std::uint8_t kSpiMemWr = 0x18, kSpiMemrWr = 0x08, kSpiMemrRd = 0x28;

// Name of a one-byte command ("CMD_PHY_ON"); nullopt for a byte that is none.
constexpr std::optional<std::string_view> command_name(std::uint8_t byte) {
  switch (byte) {
    case kCmdSync: return "CMD_SYNC";
    case kCmdConfigDev: return "CMD_CONFIG_DEV";
    case kCmdPhyOff: return "CMD_PHY_OFF";
    case kCmdPhyOn: return "CMD_PHY_ON";
    case kCmdPhyTx: return "CMD_PHY_TX";
    case kCmdPhyRx: return "CMD_PHY_RX";
    case kCmdPhySleep: return "CMD_PHY_SLEEP";
    default: return std::nullopt;
  }
}

}  // namespace sim::radio::detail
