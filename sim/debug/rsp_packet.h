#pragma once
// The byte layer of GDB's remote serial protocol: a packet is `$payload#cc`, cc the sum of
// the payload's bytes modulo 256 in two hex digits. Between packets the debugger sends
// '+' (the last packet arrived intact), '-' (send it again) and the byte 0x03 (stop the
// running target). Inside a payload, binary data escapes '$', '#', '}' and '*' as '}'
// followed by the byte xor 0x20, and "x*n" repeats x a further n - 29 times (n printable).
//
// PacketDecoder turns an arbitrary byte stream into those events and never fails: bytes
// outside a packet that mean nothing are skipped, a '$' inside a packet starts over (the
// sender gave up on the partial one), an overlong packet is reported as such once its
// checksum has passed. decode_payload() undoes escapes and repeats; the rest of this
// header formats what the stub sends back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::debug {

std::uint8_t checksum(std::string_view payload);
// "$payload#cc": the payload as given (escape binary data with escape_binary first).
std::string frame(std::string_view payload);
// Escapes the four bytes that cannot appear raw inside a payload.
std::string escape_binary(std::string_view data);
// Undoes escapes and run-length repeats; nullopt when the payload is malformed (a '}' or
// '*' with nothing after it, a repeat with nothing before it or a count byte out of range).
std::optional<std::string> decode_payload(std::string_view raw);

// Two lower-case hex digits per byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// A 32-bit value as GDB's ARM register format has it: four bytes, least significant first.
std::string to_hex_le32(std::uint32_t value);
// Exactly two hex digits per byte, nothing else; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// One unsigned hex number of 1 to 8 digits (no prefix, no sign); nullopt otherwise.
std::optional<std::uint32_t> parse_hex32(std::string_view text);

class PacketDecoder {
 public:
  enum class Kind {
    Packet,       // a whole packet with a good checksum; payload is raw (decode_payload)
    BadChecksum,  // a whole packet whose checksum does not match (or is not hex)
    TooLong,      // a whole packet with a good checksum, longer than the limit; payload empty
    Ack,          // '+'
    Nak,          // '-'
    Interrupt,    // 0x03 between packets
  };
  struct Event {
    Kind kind;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  explicit PacketDecoder(std::size_t max_payload) : max_payload_(max_payload) {}

  // Consumes every byte; a packet split over several calls comes out whole.
  std::vector<Event> feed(std::string_view bytes);

 private:
  enum class State { Idle, Payload, Check1, Check2 };
  void byte(char c, std::vector<Event>& out);
  void finish(std::vector<Event>& out);

  std::size_t max_payload_;
  State state_ = State::Idle;
  std::string payload_;
  bool overflow_ = false;
  std::uint8_t sum_ = 0;
  char check_[2] = {};
};

}  // namespace sim::debug
