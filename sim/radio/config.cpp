// The configuration CMD_CONFIG_DEV takes from BBRAM, and its description in words.
// Decoded: the interrupt masks, channel frequency, data rate, frequency deviation, mode
// control, preamble length, sync word and length, packet length control. Every other
// BBRAM byte is kept in memory but plays no part in the model (no CRC, no address
// filtering, no packet mode: the firmware moves raw bits over the data-clock pins).
// Values the model cannot use as given (a zero data rate, a sync word longer than the
// three sync bytes) are reported, never quietly replaced.
#include "sim/radio/config.h"

#include <fmt/format.h>

namespace sim::radio {

namespace detail {
namespace {

// Offsets in BBRAM.
constexpr std::size_t kInterruptMask0 = 0x00, kInterruptMask1 = 0x01, kChannelFreq0 = 0x09,
                      kRadioCfg0 = 0x0C, kRadioCfg1 = 0x0D, kRadioCfg2 = 0x0E, kModeControl = 0x1A,
                      kPreambleLen = 0x1D, kSyncControl = 0x20, kSyncByte0 = 0x21,
                      kPacketLengthControl = 0x26;
constexpr unsigned kMaxSyncBits = 24;  // three sync bytes

bool in_band(double hz) { return (hz >= 431e6 && hz <= 464e6) || (hz >= 862e6 && hz <= 928e6); }

}  // namespace

DecodedConfig decode_config(std::span<const std::uint8_t, kBbramSize> b) {
  DecodedConfig d;
  Config& c = d.config;
  c.applied = true;
  c.interrupt_mask_0 = b[kInterruptMask0];
  c.interrupt_mask_1 = b[kInterruptMask1];
  c.channel_freq_code = b[kChannelFreq0] | b[kChannelFreq0 + 1] << 8 | b[kChannelFreq0 + 2] << 16;
  // DATA_RATE: RADIO_CFG_0 bits 7:0 and RADIO_CFG_1 bits 3:0 above them; FREQ_DEV:
  // RADIO_CFG_1 bits 7:4 above RADIO_CFG_2.
  c.data_rate_code = b[kRadioCfg0] | (b[kRadioCfg1] & 0x0Fu) << 8;
  c.freq_deviation_code = (b[kRadioCfg1] >> 4) << 8 | b[kRadioCfg2];
  c.mode_control = b[kModeControl];
  c.preamble_bytes = b[kPreambleLen];
  c.packet_length_control = b[kPacketLengthControl];

  unsigned sync_bits = b[kSyncControl] & 0x1Fu;
  if (sync_bits > kMaxSyncBits) {
    d.problems.push_back(fmt::format("SYNC_CONTROL asks for a {}-bit sync word; the sync bytes hold {}: using {}",
                                     sync_bits, kMaxSyncBits, kMaxSyncBits));
    sync_bits = kMaxSyncBits;
  }
  if (sync_bits == 0) d.problems.push_back("SYNC_CONTROL gives no sync word: the receiver will detect no frame");
  const std::uint32_t all = b[kSyncByte0] << 16 | b[kSyncByte0 + 1] << 8 | b[kSyncByte0 + 2];
  c.sync_bits = sync_bits;
  c.sync_word = sync_bits >= 32 ? all : all & ((1u << sync_bits) - 1);

  const double rate = c.channel().rate_bps();
  if (c.data_rate_code == 0)
    d.problems.push_back("DATA_RATE is 0: the data clock cannot run");
  else if (rate < 1000.0 || rate > 300000.0)
    d.problems.push_back(fmt::format("DATA_RATE {:.1f} kbps is outside 1..300 kbps", rate / 1000.0));
  if (!in_band(c.channel().frequency_hz()))
    d.problems.push_back(fmt::format("CHANNEL_FREQ gives {:.3f} MHz, outside the 431-464 and 862-928 MHz bands",
                                     c.channel().frequency_hz() / 1e6));
  return d;
}

}  // namespace detail

namespace {

std::string sync_text(std::uint32_t word, unsigned bits) {
  if (bits == 0) return "no sync word";
  std::string hex;
  if (bits % 8 == 0) {
    for (unsigned shift = bits; shift > 0; shift -= 8) {
      if (!hex.empty()) hex += ' ';
      hex += fmt::format("{:02X}", (word >> (shift - 8)) & 0xFFu);
    }
  } else {
    hex = fmt::format("0x{:0{}X}", word, (bits + 3) / 4);
  }
  return fmt::format("sync word {} ({} bits)", hex, bits);
}

std::string interrupt_text(std::uint8_t mask0, std::uint8_t mask1) {
  std::string out;
  auto add = [&out](const std::string& name) { out += (out.empty() ? "" : " + ") + name; };
  for (unsigned bit = 0; bit < 8; ++bit)
    if (mask0 & (1u << bit)) add(bit == 1 ? "sync detect" : fmt::format("INTERRUPT_MASK_0 bit {}", bit));
  for (unsigned bit = 0; bit < 8; ++bit)
    if (mask1 & (1u << bit)) add(fmt::format("INTERRUPT_MASK_1 bit {}", bit));
  return out.empty() ? "none" : out;
}

}  // namespace

std::string Config::describe() const {
  if (!applied) return "not configured (no CMD_CONFIG_DEV yet)";
  return fmt::format("{:.3f} MHz, {:.1f} kbps, deviation {:.1f} kHz, {}, {} preamble byte{}, interrupts: {}",
                     channel().frequency_hz() / 1e6, channel().rate_bps() / 1000.0, freq_deviation_code / 10.0,
                     sync_text(sync_word, sync_bits), preamble_bytes, preamble_bytes == 1 ? "" : "s",
                     interrupt_text(interrupt_mask_0, interrupt_mask_1));
}

}  // namespace sim::radio
