/*
 * Answers a debugger's packets by driving the debug target. receive() feeds bytes to the decoder
 * and handles each event in order; a packet is unescaped, dispatched on its first letter, and its
 * reply framed by send_packet() into out_, which the owner collects with take_output(). While
 * acknowledgements are on, unacked_ holds the framed packets and just its front is in flight. A
 * resume gets no immediate reply: the state turns to Running, and the answer is sent when
 * report_stop() is called. The state also tells the owner whether the target may advance.
 */
#include "sim/debug/rsp_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "sim/debug/target_xml.h"

namespace sim::debug {

namespace {

const std::string kMalformed = "E01";
const std::string kNoRegister = "E02";
const std::string kNoMemory = "E0e";
const std::string kRefused = "E16";
const std::string kOk = "OK";
const std::string kUnsupported;

// What follows `prefix`, when the packet starts with it.
std::optional<std::string_view> after(std::string_view packet, std::string_view prefix) {
  if (!packet.starts_with(prefix)) return std::nullopt;
  return packet.substr(prefix.size());
}

// "a,b": two hex numbers.
struct AddressLength {
  std::uint32_t address;
  std::uint32_t length;
};
// "8000100,4" gives address 0x8000100 and length 4. A second comma ends up in the length text and
// makes it fail as hex.
std::optional<AddressLength> address_length(std::string_view args) {
  const auto comma = args.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto address = parse_hex32(args.substr(0, comma));
  const auto length = parse_hex32(args.substr(comma + 1));
  if (!address || !length) return std::nullopt;
  return AddressLength{*address, *length};
}

// Splits "head:tail" at the first ':'.
std::optional<std::pair<std::string_view, std::string_view>> split_colon(std::string_view s) {
  // Only the first ':' splits, so binary data in an X packet may itself contain colons.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The inverse of to_hex_le32: "78563412" becomes 0x12345678. Exactly eight digits are required,
// which guarantees the four bytes indexed below.
std::optional<std::uint32_t> le32(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  const auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  const auto& b = *bytes;
  // Each byte is widened to 32 bits before its shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

const char* watch_name(WatchType type) {
  switch (type) {
    case WatchType::Write: return "watch";
    case WatchType::Read: return "rwatch";
    case WatchType::Access: return "awatch";
  }
  return "watch";
}

}  // namespace

void RspSession::receive(std::string_view bytes) {
  for (auto& event : decoder_.feed(bytes)) {
    switch (event.kind) {
      case PacketDecoder::Kind::Packet:
        if (!no_ack_) out_ += '+';
        on_packet(event.payload);
        break;
      case PacketDecoder::Kind::TooLong:
        // The packet arrived intact and is merely too big, so it is acknowledged; a '-' would make
        // the debugger send the same oversized packet again.
        if (!no_ack_) out_ += '+';
        send_packet(kMalformed);
        break;
      case PacketDecoder::Kind::BadChecksum:
        // Without acknowledgements there is no '-' to ask for a resend, so the debugger gets an
        // error reply in its place.
        if (no_ack_) {
          send_packet(kMalformed);
        } else {
          out_ += '-';
        }
        break;
      case PacketDecoder::Kind::Ack: on_ack(); break;
      case PacketDecoder::Kind::Nak: on_nak(); break;
      case PacketDecoder::Kind::Interrupt: on_interrupt(); break;
    }
  }
}

std::string RspSession::take_output() { return std::exchange(out_, {}); }

// A '+' confirms the front packet and releases the next. With three packets queued, the first is
// already out, and the first two acknowledgements send the second and third. A '+' with nothing
// outstanding is ignored.
void RspSession::on_ack() {
  if (no_ack_ || unacked_.empty()) return;
  unacked_.pop_front();
  if (no_ack_after_ack_ && unacked_.empty()) {
    // The debugger acknowledged our OK to QStartNoAckMode: from here on neither side acks.
    no_ack_after_ack_ = false;
    // The switch waits until the queue is empty, since on_ack() and on_nak() do nothing once
    // no_ack_ is set and a packet still queued would never be sent.
    no_ack_ = true;
    return;
  }
  if (!unacked_.empty()) out_ += unacked_.front();
}

// Only the front packet has been sent, so it is the only one a '-' can refer to. It stays queued
// until a '+' arrives.
void RspSession::on_nak() {
  if (!no_ack_ && !unacked_.empty()) out_ += unacked_.front();
}

void RspSession::on_interrupt() {
  if (state_ != State::Running) return;  // a stopped target has nothing to stop
  // Leaving the Running state is what halts the target here: the server runs no further slice
  // until the debugger resumes.
  report_stop(Stop::interrupted());
}

void RspSession::send_packet(std::string payload) {
  std::string framed = frame(payload);
  if (no_ack_) {
    out_ += framed;
    return;
  }
  // An empty queue means nothing is in flight, so the packet goes out now; otherwise it waits for
  // on_ack(). Testing after the push would leave the first packet unsent.
  if (unacked_.empty()) out_ += framed;
  unacked_.push_back(std::move(framed));
}

void RspSession::on_packet(std::string_view raw) {
  const auto packet = decode_payload(raw);
  if (!packet) {
    send_packet(kMalformed);
    return;
  }
  // No value means that there is nothing to send now, either because the reply comes later
  // (resume), was already sent (vKill) or is not due at all (k).
  if (auto reply = dispatch(*packet)) send_packet(std::move(*reply));
}

void RspSession::report_stop(const Stop& stop) {
  // One resume gets one stop reply. A stop reported after an interrupt has already halted the
  // session is dropped, as the debugger would not expect it.
  if (state_ != State::Running) return;
  last_stop_ = stop;
  // The fault text has to precede the stop reply, because GDB takes console output only while it
  // is still waiting for that reply.
  if (stop.reason == Stop::Reason::Faulted && !stop.text.empty()) console_output(stop.text + "\n");
  state_ = stop.reason == Stop::Reason::Exited ? State::Exited : State::Halted;
  send_packet(stop_reply(stop));
}

void RspSession::disconnected() {
  // After a D or k packet, or once the program has exited, there is nothing left to release, so
  // the target is detached at most once here.
  if (state_ == State::Halted || state_ == State::Running) target_.detach();
  state_ = State::Detached;
}

std::string RspSession::stop_reply(const Stop& stop) const {
  switch (stop.reason) {
    case Stop::Reason::Breakpoint: {
      const bool hardware = stop.breakpoint == BreakpointType::Hardware;
      // The reason is named only if the debugger announced support for it in qSupported; otherwise
      // it gets a plain T05, signal 5 being the trap signal.
      if (hardware && gdb_hwbreak_) return "T05thread:1;hwbreak:;";
      if (!hardware && gdb_swbreak_) return "T05thread:1;swbreak:;";
      return "T05thread:1;";
    }
    case Stop::Reason::Watchpoint:
      // A write watchpoint hit at 0x20000010 gives "T05thread:1;watch:20000010;".
      return fmt::format("T05thread:1;{}:{:x};", watch_name(stop.watch), stop.data_address);
    case Stop::Reason::Step: return "T05thread:1;";
    case Stop::Reason::Interrupted: return "T02thread:1;";
    // Only the low eight bits of the exit code fit: -1 is reported as Wff and 256 as W00.
    case Stop::Reason::Exited: return fmt::format("W{:02x}", static_cast<std::uint8_t>(stop.exit_code));
    case Stop::Reason::Faulted: return fmt::format("T{:02x}thread:1;", static_cast<unsigned>(stop.signal));
  }
  return "S05";
}

RspSession::Reply RspSession::dispatch(std::string_view packet) {
  if (packet.empty()) return kUnsupported;
  const std::string_view args = packet.substr(1);
  switch (packet[0]) {
    case '?': return stop_reply(last_stop_);
    // Braces around kMalformed make both branches of the conditional a Reply.
    case 'g': return args.empty() ? read_registers() : Reply{kMalformed};
    case 'G': return write_registers(args);
    case 'p': return read_register(args);
    case 'P': return write_register(args);
    case 'm': return read_memory(args);
    case 'M': return write_memory_hex(args);
    case 'X': return write_memory_binary(args);
    case 'Z': return debug_point(true, args);
    case 'z': return debug_point(false, args);
    case 'c': return resume(DebugTarget::Resume::Continue, args);
    case 's': return resume(DebugTarget::Resume::Step, args);
    case 'C': return resume_with_signal(DebugTarget::Resume::Continue, args);
    case 'S': return resume_with_signal(DebugTarget::Resume::Step, args);
    case 'H': return kOk;  // one thread: every thread selection is that thread
    case 'T': return kOk;  // and it is alive
    case 'D': return detach();
    case 'k': kill(); return std::nullopt;
    case 'q': return query(packet);
    case 'Q': return set_query(packet);
    case 'v': return v_packet(packet);
    default: return kUnsupported;
  }
}

RspSession::Reply RspSession::query(std::string_view packet) {
  if (packet.starts_with("qSupported")) {
    // What the debugger says it understands comes after ':' as "name+;name-;...".
    gdb_swbreak_ = packet.find("swbreak+") != std::string_view::npos;
    gdb_hwbreak_ = packet.find("hwbreak+") != std::string_view::npos;
    return fmt::format("PacketSize={:x};qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+",
                       kPacketSize);
  }
  if (const auto rest = after(packet, "qXfer:features:read:")) return features_read(*rest);
  if (const auto rest = after(packet, "qRcmd,")) return monitor(*rest);
  if (packet == "qAttached") return std::string("1");  // detach, not kill, when GDB quits
  if (packet == "qC") return std::string("QC1");
  // The thread list comes in two steps: "m1" names thread 1, the one used in the stop replies, and
  // the "l" below ends the list.
  if (packet == "qfThreadInfo") return std::string("m1");
  if (packet == "qsThreadInfo") return std::string("l");
  if (packet.starts_with("qSymbol:")) return kOk;  // no symbols wanted
  return kUnsupported;
}

RspSession::Reply RspSession::set_query(std::string_view packet) {
  if (packet == "QStartNoAckMode") {
    // Acknowledgements stay on for this OK; on_ack() completes the switch. Repeating the request
    // when the mode is already on changes nothing.
    if (!no_ack_) no_ack_after_ack_ = true;
    return kOk;
  }
  return kUnsupported;
}

RspSession::Reply RspSession::v_packet(std::string_view packet) {
  if (packet == "vCont?") return std::string("vCont;c;C;s;S");
  if (const auto rest = after(packet, "vCont;")) return v_cont(*rest);
  if (packet.starts_with("vKill")) {
    // The reply is queued by hand because the packet handler returns none after a kill; the server
    // flushes it before it hangs up.
    send_packet(kOk);
    kill();
    return std::nullopt;
  }
  return kUnsupported;  // vMustReplyEmpty and everything else
}

RspSession::Reply RspSession::read_registers() {
  std::string out;
  for (unsigned n = 0; n < kRegisterCount; ++n) out += to_hex_le32(target_.read_register(static_cast<Register>(n)));
  return out;
}

RspSession::Reply RspSession::write_registers(std::string_view hex) {
  // Eight digits per register, the same layout that read_registers() produces.
  if (hex.size() != kRegisterCount * 8) return kMalformed;
  std::array<std::uint32_t, kRegisterCount> values{};
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    const auto v = le32(hex.substr(n * 8, 8));
    if (!v) return kMalformed;
    values[n] = *v;
  }
  // Registers are written only after the whole packet has parsed, so a bad digit in the last one
  // leaves the target unchanged.
  for (unsigned n = 0; n < kRegisterCount; ++n) target_.write_register(static_cast<Register>(n), values[n]);
  return kOk;
}

RspSession::Reply RspSession::read_register(std::string_view args) {
  const auto number = parse_hex32(args);
  if (!number) return kMalformed;
  const auto r = register_from_gdb(*number);
  if (!r) return kNoRegister;
  return to_hex_le32(target_.read_register(*r));
}

RspSession::Reply RspSession::write_register(std::string_view args) {
  const auto eq = args.find('=');
  if (eq == std::string_view::npos) return kMalformed;
  const auto number = parse_hex32(args.substr(0, eq));
  const auto value = le32(args.substr(eq + 1));
  if (!number || !value) return kMalformed;
  const auto r = register_from_gdb(*number);
  if (!r) return kNoRegister;
  target_.write_register(*r, *value);
  return kOk;
}

RspSession::Reply RspSession::read_memory(std::string_view args) {
  const auto al = address_length(args);
  if (!al) return kMalformed;
  // A reply may be shorter than asked for; GDB asks again for the rest.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(al->length, kPacketSize / 2));
  if (bytes.empty()) return std::string();
  const std::size_t got = target_.read_memory(al->address, bytes);
  // Only a read that yields nothing is an error; one that runs into unreadable memory partway
  // returns the bytes it got.
  if (got == 0) return kNoMemory;
  return to_hex(std::span(bytes).first(std::min(got, bytes.size())));
}

RspSession::Reply RspSession::write_memory_hex(std::string_view args) {
  const auto parts = split_colon(args);
  if (!parts) return kMalformed;
  const auto al = address_length(parts->first);
  const auto data = from_hex(parts->second);
  // The announced length must match the decoded data, so a truncated packet writes nothing.
  if (!al || !data || data->size() != al->length) return kMalformed;
  if (data->empty()) return kOk;
  return target_.write_memory(al->address, *data) ? kOk : kNoMemory;
}

RspSession::Reply RspSession::write_memory_binary(std::string_view args) {
  const auto parts = split_colon(args);
  if (!parts) return kMalformed;
  const auto al = address_length(parts->first);
  // The payload was unescaped in on_packet(), so its size is compared in real bytes, not in bytes
  // as sent.
  if (!al || parts->second.size() != al->length) return kMalformed;
  if (al->length == 0) return kOk;  // GDB's probe for X support
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(parts->second.data()), parts->second.size());
  return target_.write_memory(al->address, data) ? kOk : kNoMemory;
}

RspSession::Reply RspSession::debug_point(bool insert, std::string_view args) {
  // "T,address,kind": kind is the breakpoint's instruction size, or the watched length.
  if (args.size() < 2 || args[1] != ',') return kMalformed;
  // For "Z0,8000100,2" the type is '0' and the rest parses as address 0x8000100 and kind 2. The
  // kind must be valid hex but is passed on only for watchpoints.
  const char type = args[0];
  if (type < '0' || type > '4') return kUnsupported;
  const auto al = address_length(args.substr(2));
  if (!al) return kMalformed;
  bool ok = true;
  if (type == '0' || type == '1') {
    const auto bt = type == '0' ? BreakpointType::Software : BreakpointType::Hardware;
    ok = insert ? target_.insert_breakpoint(bt, al->address) : target_.remove_breakpoint(bt, al->address);
  } else {
    // Types 2, 3 and 4 are write, read and access watchpoints.
    const auto wt = type == '2' ? WatchType::Write : type == '3' ? WatchType::Read : WatchType::Access;
    ok = insert ? target_.insert_watchpoint(wt, al->address, al->length)
                : target_.remove_watchpoint(wt, al->address, al->length);
  }
  return ok ? kOk : kRefused;
}

RspSession::Reply RspSession::resume(DebugTarget::Resume how, std::string_view address) {
  if (!address.empty()) {
    const auto pc = parse_hex32(address);
    // A bad address is refused before anything changes, so the target stays halted and the
    // debugger gets an error, not silence.
    if (!pc) return kMalformed;
    target_.write_register(Register::Pc, *pc);
  }
  target_.resume(how);
  state_ = State::Running;
  return std::nullopt;  // the stop reply comes when the target stops
}

RspSession::Reply RspSession::resume_with_signal(DebugTarget::Resume how, std::string_view args) {
  // "sig[;address]": there is no operating system to deliver a signal to; it is dropped.
  const auto semi = args.find(';');
  // Without a ';' the substr takes the whole text. The signal is parsed only to reject malformed
  // packets.
  if (!parse_hex32(args.substr(0, semi))) return kMalformed;
  return resume(how, semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1));
}

// For "s:1;c" the cut falls at the ':' and leaves "s". A separator that is absent yields npos, the
// largest value, so the minimum picks whichever is present, or the whole text if neither is.
RspSession::Reply RspSession::v_cont(std::string_view actions) {
  // "action[:thread];action[:thread]...": with one thread, the first action is its own.
  const std::string_view action = actions.substr(0, std::min(actions.find(';'), actions.find(':')));
  if (action == "c") return resume(DebugTarget::Resume::Continue, {});
  if (action == "s") return resume(DebugTarget::Resume::Step, {});
  if (action.size() >= 2 && (action[0] == 'C' || action[0] == 'S') && parse_hex32(action.substr(1))) {
    return resume(action[0] == 'C' ? DebugTarget::Resume::Continue : DebugTarget::Resume::Step, {});
  }
  return kMalformed;
}

RspSession::Reply RspSession::features_read(std::string_view args) {
  // "annex:offset,length"
  const auto parts = split_colon(args);
  if (!parts) return kMalformed;
  const auto al = address_length(parts->second);
  if (!al) return kMalformed;
  if (parts->first != "target.xml") return std::string("E00");
  const std::string_view xml = target_xml();
  // An offset at or past the end gets an empty last piece. The check also protects the substr
  // below, which throws when the offset exceeds the size.
  if (al->address >= xml.size()) return std::string("l");
  // Escaping can double a byte; keep the escaped reply within the packet size.
  const std::size_t n = std::min<std::size_t>(al->length, (kPacketSize - 1) / 2);
  const std::string_view chunk = xml.substr(al->address, n);
  // 'l' marks the last piece and 'm' says more follows. Read 400 bytes at a time, a 1000-byte
  // document answers 'm' at offsets 0 and 400, then 'l' with 200 bytes at 800.
  const bool last = al->address + chunk.size() >= xml.size();
  return (last ? "l" : "m") + escape_binary(chunk);
}

RspSession::Reply RspSession::monitor(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes) return kMalformed;
  const std::string text(bytes->begin(), bytes->end());
  const std::string_view command = trim(text);
  // help and reset are handled before the target sees the command, so a target command of the same
  // name would not be reached.
  if (command == "help") {
    console_output(target_.monitor_help() + "reset - back to power-on, stopped before the first instruction\n"
                                            "help - this list\n");
    return kOk;
  }
  if (command == "reset") {
    target_.reset();
    // A later '?' then reports a plain trap stop and not the breakpoint, fault or exit from before
    // the reset.
    last_stop_ = Stop::stepped();
    // GDB keeps the registers it read before a monitor command; nothing in the protocol
    // tells it they changed, so the user is told how to make it read them again.
    console_output("reset: stopped before the first instruction "
                   "(maintenance flush register-cache: gdb rereads the registers)\n");
    return kOk;
  }
  std::string out;
  if (!target_.monitor(command, out)) {
    console_output(fmt::format("unknown monitor command '{}' (monitor help lists them)\n", command));
    return kMalformed;
  }
  // Output goes out before the OK, since GDB treats the OK as the end of the command. Text from a
  // command that failed is discarded.
  if (!out.empty()) console_output(out);
  return kOk;
}

RspSession::Reply RspSession::detach() {
  target_.detach();
  // This keeps disconnected() from detaching a second time. The OK still reaches the debugger,
  // because the server hangs up on a detached session only once its pending bytes are sent.
  state_ = State::Detached;
  return kOk;
}

void RspSession::kill() {
  target_.kill();
  state_ = State::Killed;
}

void RspSession::console_output(std::string_view text) {
  // 'O' + hex: each output packet within the packet size.
  constexpr std::size_t kChunk = (kPacketSize - 1) / 2;
  // The 'O' takes one character and each byte two, hence the minus one and the halving in kChunk.
  // Empty text sends no packet.
  for (std::size_t at = 0; at < text.size(); at += kChunk) send_packet("O" + to_hex(text.substr(at, kChunk)));
}

}  // namespace sim::debug
