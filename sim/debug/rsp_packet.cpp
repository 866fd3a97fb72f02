/*
 * Converts between raw bytes and the packets of GDB's remote protocol. Incoming bytes go through
 * feed(), which runs a four-state machine one byte at a time and keeps the partial packet, its
 * running sum and the overflow flag between calls, so it does not matter how the stream was cut
 * up. A payload comes out still encoded, and decode_payload() has to run before it is interpreted.
 * For sending, escape_binary() goes first and frame() last, because the checksum covers the bytes
 * as escaped.
 */
#include "sim/debug/rsp_packet.h"

#include <fmt/format.h>

namespace sim::debug {

namespace {

constexpr char kEscape = '}';
constexpr char kRepeat = '*';
constexpr char kInterrupt = '\x03';
constexpr const char* kDigits = "0123456789abcdef";

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

bool needs_escape(char c) { return c == '$' || c == '#' || c == kEscape || c == kRepeat; }

}  // namespace

// The 8-bit sum wraps by itself, which gives the modulo 256: "OK" is 0x4f + 0x4b = 0x9a, so
// frame() makes "$OK#9a" of it.
std::uint8_t checksum(std::string_view payload) {
  std::uint8_t sum = 0;
  for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return sum;
}

std::string frame(std::string_view payload) { return fmt::format("${}#{:02x}", payload, checksum(payload)); }

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (needs_escape(c)) {
      out += kEscape;
      // '#' (0x23) goes out as '}' and 0x03; the same xor in decode_payload() brings it back.
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> decode_payload(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == kEscape) {
      if (++i == raw.size()) return std::nullopt;
      out += static_cast<char>(raw[i] ^ 0x20);
    } else if (c == kRepeat) {
      // The count byte is printable: ' ' (3 copies in all) up to '~'.
      if (out.empty() || ++i == raw.size()) return std::nullopt;
      // Unsigned, so that a byte of 0x80 or more compares greater than '~' and is refused even
      // where char is signed.
      const auto n = static_cast<unsigned char>(raw[i]);
      if (n < ' ' || n > '~') return std::nullopt;
      // The copies come on top of the one already in out: "0* " has n = 32, adds 3 and yields
      // "0000". The lower bound on n keeps the subtraction from wrapping.
      out.append(n - 29, out.back());
    } else {
      out += c;
    }
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string to_hex_le32(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(bytes);
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto hi = hex_digit(hex[i]);
    const auto lo = hex_digit(hex[i + 1]);
    if (!hi || !lo) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*hi << 4 | *lo));
  }
  return out;
}

// Eight digits fill the 32 bits exactly, so the length limit is what keeps the shifts from pushing
// high digits out.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const auto d = hex_digit(c);
    if (!d) return std::nullopt;
    value = value << 4 | *d;
  }
  return value;
}

std::vector<PacketDecoder::Event> PacketDecoder::feed(std::string_view bytes) {
  std::vector<Event> out;
  for (char c : bytes) byte(c, out);
  return out;
}

void PacketDecoder::byte(char c, std::vector<Event>& out) {
  switch (state_) {
    case State::Idle:
      if (c == '$') {
        payload_.clear();
        overflow_ = false;
        sum_ = 0;
        state_ = State::Payload;
      } else if (c == '+') {
        out.push_back({Kind::Ack, {}});
      } else if (c == '-') {
        out.push_back({Kind::Nak, {}});
      } else if (c == kInterrupt) {
        out.push_back({Kind::Interrupt, {}});
      }
      // Anything else between packets is line noise.
      return;
    case State::Payload:
      if (c == '$') {  // the sender restarted: the partial packet is dropped
        payload_.clear();
        overflow_ = false;
        sum_ = 0;
      } else if (c == '#') {
        state_ = State::Check1;
      } else {
        // Bytes past the limit are summed too; otherwise an overlong packet would fail its
        // checksum and come out as BadChecksum instead of TooLong.
        sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
        if (payload_.size() < max_payload_) {
          payload_ += c;
        } else {
          overflow_ = true;
        }
      }
      return;
    case State::Check1:
      check_[0] = c;
      state_ = State::Check2;
      return;
    case State::Check2:
      check_[1] = c;
      finish(out);
      state_ = State::Idle;
      return;
  }
}

void PacketDecoder::finish(std::vector<Event>& out) {
  const auto hi = hex_digit(check_[0]);
  const auto lo = hex_digit(check_[1]);
  if (!hi || !lo || (*hi << 4 | *lo) != sum_) {
    out.push_back({Kind::BadChecksum, {}});
  } else if (overflow_) {
    out.push_back({Kind::TooLong, {}});
  } else {
    out.push_back({Kind::Packet, std::move(payload_)});
  }
  // The payload may have been moved into the event, so this puts the string back into a known
  // empty state.
  payload_.clear();
}

}  // namespace sim::debug
