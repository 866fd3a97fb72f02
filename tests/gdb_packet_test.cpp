// The remote protocol's byte layer (framing, checksums, escapes, repeats, the bytes
// between packets) and the debug-point bookkeeping a target keeps. Expected bytes are
// written out by hand from the protocol's rules, not produced by the code under test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/core/debug_points.h"
#include "sim/debug/rsp_packet.h"
#include "sim/debug/target_xml.h"

namespace {

using namespace sim::debug;
using Kind = PacketDecoder::Kind;
using Events = std::vector<PacketDecoder::Event>;

// Builds the expected event for a well-formed packet. The payload is the text between '$' and '#',
// still raw, without the framing or the checksum.
PacketDecoder::Event packet(std::string payload) { return {Kind::Packet, std::move(payload)}; }
// Acks, naks, interrupts and the two error kinds are expected with an empty payload, so a decoder
// that passed on a rejected packet's text would not match.
PacketDecoder::Event only(Kind k) { return {k, {}}; }

TEST(GdbPacketFraming, ChecksumAndFrameFollowTheModulo256Sum) {
  EXPECT_EQ(frame(""), "$#00");
  EXPECT_EQ(frame("OK"), "$OK#9a");                // 'O' 0x4f + 'K' 0x4b = 0x9a
  EXPECT_EQ(frame("g"), "$g#67");
  // Three bytes of 0xff add up to 765, or 0x2fd, and only the low byte 0xfd is kept. The result is
  // the same where char is signed, since -3 also ends in 0xfd.
  EXPECT_EQ(checksum(std::string(3, '\xff')), 0xfd);  // wraps at 256
}

// Each stream goes through two decoders, once whole and once byte by byte, and both must give the
// same list of events.
TEST(GdbPacketFraming, DecoderTurnsAByteStreamIntoEvents) {
  struct Case {
    const char* name;
    std::string bytes;
    Events expected;
  };
  // The checksum is judged before the length: ten payload bytes exceed the limit of 8, yet they
  // count as TooLong only when the checksum matches, and as BadChecksum otherwise. Sums cover the
  // raw bytes, so "X}]" gives 0x58 + 0x7d + 0x5d = 0x132, sent as 32.
  const std::vector<Case> cases = {
      {"one packet", "$g#67", {packet("g")}},
      {"upper-case checksum digits", "$OK#9A", {packet("OK")}},
      {"empty packet", "$#00", {packet("")}},
      {"acks, naks and interrupt between packets", "+-\x03$g#67+", {only(Kind::Ack), only(Kind::Nak), only(Kind::Interrupt), packet("g"), only(Kind::Ack)}},
      {"wrong checksum", "$g#68", {only(Kind::BadChecksum)}},
      {"checksum not hex", "$g#6z", {only(Kind::BadChecksum)}},
      {"noise between packets is skipped", "xyz\n\r$g#67 \x7f", {packet("g")}},
      {"a '$' inside restarts the packet", "$m10$g#67", {packet("g")}},
      {"0x03 inside a packet is data", "$a\x03#64", {packet("a\x03")}},
      {"'+' and '-' inside a packet are data", "$+-#58", {packet("+-")}},
      {"escapes stay raw for decode_payload", "$X}]#32", {packet("X}]")}},
      {"two packets back to back", "$g#67$?#3f", {packet("g"), packet("?")}},
      {"too long, good checksum", "$abcdefghij#" + fmt::format("{:02x}", checksum("abcdefghij")), {only(Kind::TooLong)}},
      {"too long, bad checksum", "$abcdefghij#00", {only(Kind::BadChecksum)}},
      {"unfinished packet gives nothing yet", "$g#6", {}},
  };
  for (const auto& c : cases) {
    PacketDecoder whole(8);
    EXPECT_EQ(whole.feed(c.bytes), c.expected) << c.name;
    // The same bytes one at a time give the same events: TCP may split anywhere.
    PacketDecoder split(8);
    // One call returns just the events its bytes completed, mostly none here, so they are gathered
    // across calls before comparing.
    Events got;
    for (char b : c.bytes) {
      for (auto& e : split.feed(std::string(1, b))) got.push_back(e);
    }
    EXPECT_EQ(got, c.expected) << c.name << " (byte by byte)";
  }
}

// A single decoder lives through all the rounds, so each starts from the state the last one left.
// The fixed seed makes a failing round repeatable, and 97 bytes of noise can overrun the limit of
// 64.
TEST(GdbPacketFraming, DecoderSurvivesArbitraryBytesAndResynchronises) {
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> byte(0, 255);
  PacketDecoder d(64);
  for (int round = 0; round < 200; ++round) {
    std::string noise;
    for (int i = 0; i < 97; ++i) noise += static_cast<char>(byte(rng));
    d.feed(noise);
    // Whatever state the noise left, a '$' starts a fresh packet... unless the noise
    // ended inside a checksum, which eats up to two bytes: "##" closes any packet.
    d.feed("#00");
    // 'q' 0x71 + 'C' 0x43 = 0xb4, so this packet is valid and has to come out whatever preceded
    // it.
    const auto events = d.feed("$qC#b4");
    // This has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty()) << "round " << round;
    EXPECT_EQ(events.back(), packet("qC")) << "round " << round;
  }
}

TEST(GdbPacketPayload, EscapesAndRepeatsDecode) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  // An escaped byte is the original XOR 0x20, so 0x03 after '}' gives 0x23, '#'. A repeat count is
  // its byte minus 29, added to the character already there: ' ' is 32, so "0* " is one zero and 3
  // more.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"}\x03}\x04}]}\x0a", std::string("#$}*")},  // the four escaped bytes
      {"0* ", "0000"},                              // ' ' = 3 more
      {"x*!y", "xxxxxy"},                           // '!' = 4 more
      {"a*~", std::string(98, 'a')},                // '~' = 97 more
      {"}", std::nullopt},                          // escape with nothing after
      {"*a", std::nullopt},                         // repeat of nothing
      {"a*", std::nullopt},                         // repeat without a count
      {"a*\x1f", std::nullopt},                     // count byte not printable
      {"a*\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_payload(c.raw), c.decoded) << "raw: " << c.raw;
}

// An unescaped '*' would be read back as a repeat: the neighbours ")*+" in this string would
// decode to fifteen ')' because '+' is 43 and 43 - 29 = 14.
TEST(GdbPacketPayload, EscapeBinaryRoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string escaped = escape_binary(all);
  // '}' is missing from this search because the escaped text must contain it, as the escape mark.
  for (char c : {'$', '#', '*'}) EXPECT_EQ(escaped.find(c), std::string::npos) << c;
  // '$', '#', '*' and '}' take two bytes each and the other 252 take one, which makes 260.
  EXPECT_EQ(escaped.size(), 256u + 4u);
  EXPECT_EQ(decode_payload(escaped), all);
}

TEST(GdbPacketHex, EncodeAndParse) {
  const std::uint8_t bytes[] = {0x00, 0x7f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fa5ff");
  // Register values travel in target byte order, lowest byte first, while parse_hex32 below reads
  // its digits highest first.
  EXPECT_EQ(to_hex_le32(0x12345678), "78563412");
  EXPECT_EQ(from_hex("007FA5ff"), (std::vector<std::uint8_t>{0x00, 0x7f, 0xa5, 0xff}));
  // Odd lengths are refused as well as characters that are not hex digits; nothing is padded or
  // skipped.
  for (const char* bad : {"0", "0g", "abc", " 1"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_hex32("80000"), 0x80000u);
  EXPECT_EQ(parse_hex32("FFFFFFFF"), 0xFFFFFFFFu);
  // "100000000" is 2^32, one more than fits. A sign, a prefix or a trailing space also refuses the
  // whole text instead of parsing the part that is valid.
  for (const char* bad : {"", "100000000", "-1", "0x10", "1 "}) EXPECT_EQ(parse_hex32(bad), std::nullopt) << bad;
}

TEST(GdbTargetDescription, NumbersRegistersAsTheXmlDeclares) {
  const std::string_view xml = target_xml();
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.core\">"), std::string_view::npos);
  EXPECT_NE(xml.find("<reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>"), std::string_view::npos);
  // Every register the feature requires, in the order that numbers them 0..15.
  std::size_t at = 0;
  for (const char* name : {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"}) {
    // Each search starts at the previous match, so a register declared out of order is not found.
    // The closing quote in the pattern keeps "r1" from matching "r10".
    at = xml.find(fmt::format("<reg name=\"{}\" bitsize=\"32\"", name), at);
    ASSERT_NE(at, std::string_view::npos) << name;
  }
  // The binary packets' escapes never appear in it, so it can be sent in any chunks.
  for (char c : {'$', '#', '*', '}'}) EXPECT_EQ(xml.find(c), std::string_view::npos) << c;

  EXPECT_EQ(gdb_number(Register::Pc), 15u);
  EXPECT_EQ(gdb_number(Register::Cpsr), 25u);
  EXPECT_EQ(register_from_gdb(13), Register::Sp);
  EXPECT_EQ(register_from_gdb(25), Register::Cpsr);
  // Numbers 16 to 24 lie in the gap between pc and cpsr; both of its ends are tried, then the
  // first number past cpsr and one far away.
  for (unsigned n : {16u, 24u, 26u, 1000u}) EXPECT_EQ(register_from_gdb(n), std::nullopt) << n;
}

TEST(GdbDebugPoints, BreakpointsAreIdempotentAndPerType) {
  DebugPoints p;
  p.insert_breakpoint(BreakpointType::Software, 0x80010);
  p.insert_breakpoint(BreakpointType::Software, 0x80010);  // GDB may send a Z packet twice
  EXPECT_EQ(p.breakpoint_at(0x80010), BreakpointType::Software);
  EXPECT_EQ(p.breakpoint_at(0x80014), std::nullopt);
  // The two types are kept apart at one address. While both are planted the lookup answers
  // Hardware, although Software went in first, and removing one leaves the other.
  p.insert_breakpoint(BreakpointType::Hardware, 0x80010);
  EXPECT_EQ(p.breakpoint_at(0x80010), BreakpointType::Hardware);
  p.remove_breakpoint(BreakpointType::Hardware, 0x80010);
  EXPECT_EQ(p.breakpoint_at(0x80010), BreakpointType::Software);
  p.remove_breakpoint(BreakpointType::Software, 0x80010);  // one removal undoes both inserts
  EXPECT_EQ(p.breakpoint_at(0x80010), std::nullopt);
  EXPECT_TRUE(p.empty());
}

TEST(GdbDebugPoints, WatchpointsMatchOverlapAndDirection) {
  struct Case {
    const char* name;
    WatchType type;
    std::uint32_t address, length;           // the watchpoint
    std::uint32_t access, size;              // the access
    DebugPoints::Access direction;
    std::optional<std::uint32_t> reported;   // data address, or no hit
  };
  using A = DebugPoints::Access;
  // The reported address is the first byte that both ranges share, the higher of the two starts:
  // 0x10012 for a word store at 0x10010 over a watched byte at 0x10012. In the last case
  // 0xFFFFFFFC + 4 wraps to 0 in 32 bits, so an end computed that way would miss the hit.
  const std::vector<Case> cases = {
      {"store on the watched word", WatchType::Write, 0x10010, 4, 0x10010, 4, A::Write, 0x10010},
      {"load does not trigger a write watch", WatchType::Write, 0x10010, 4, 0x10010, 4, A::Read, std::nullopt},
      {"store does not trigger a read watch", WatchType::Read, 0x10010, 4, 0x10010, 4, A::Write, std::nullopt},
      {"load triggers a read watch", WatchType::Read, 0x10010, 4, 0x10010, 4, A::Read, 0x10010},
      {"access watch takes both", WatchType::Access, 0x10010, 4, 0x10010, 1, A::Write, 0x10010},
      {"word store over a watched byte names the byte", WatchType::Write, 0x10012, 1, 0x10010, 4, A::Write, 0x10012},
      {"byte store inside a watched word", WatchType::Write, 0x10010, 4, 0x10013, 1, A::Write, 0x10013},
      {"access just below", WatchType::Access, 0x10010, 4, 0x1000c, 4, A::Read, std::nullopt},
      {"access just above", WatchType::Access, 0x10010, 4, 0x10014, 4, A::Read, std::nullopt},
      {"watch at the top of the address space", WatchType::Access, 0xFFFFFFFC, 4, 0xFFFFFFFF, 1, A::Read, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so that no earlier watchpoint can answer for this one.
    DebugPoints p;
    ASSERT_EQ(p.insert_watchpoint(c.type, c.address, c.length), Planting::Planted) << c.name;
    const auto hit = p.check_access(c.access, c.size, c.direction);
    // Stops here on a mismatch, since the lines below dereference c.reported whenever there is a
    // hit.
    ASSERT_EQ(hit.has_value(), c.reported.has_value()) << c.name;
    if (hit) {
      EXPECT_EQ(hit->data_address, *c.reported) << c.name;
      // The type is that of the watchpoint, not of the access: a store that hits an Access watch
      // reports Access.
      EXPECT_EQ(hit->type, c.type) << c.name;
    }
  }
  DebugPoints p;
  EXPECT_EQ(p.insert_watchpoint(WatchType::Write, 0x10000, 0), Planting::Invalid);
  // This range would end at 0x100000002, beyond the address space, and is refused; the table's
  // watch at 0xFFFFFFFC ends exactly on the last byte and is accepted.
  EXPECT_EQ(p.insert_watchpoint(WatchType::Write, 0xFFFFFFFE, 4), Planting::Invalid);
  ASSERT_EQ(p.insert_watchpoint(WatchType::Write, 0x10000, 4), Planting::Planted);
  p.remove_watchpoint(WatchType::Write, 0x10000, 2);  // not the one planted: it stays
  EXPECT_TRUE(p.check_access(0x10000, 4, DebugPoints::Access::Write));
  // Removal needs the same type, address and length as the insertion. Nothing remaining afterwards
  // also shows that the two refused watchpoints were never stored.
  p.remove_watchpoint(WatchType::Write, 0x10000, 4);
  EXPECT_FALSE(p.has_watchpoints());
}

}  // namespace
