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
const std::string kInvalid = "E16";   // EINVAL: an argument the target cannot take
const std::string kNoComparator = kNoMemory;  // as the board's probe answers it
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

// The ARM7TDMI's modes: a CPSR with any other mode field would leave the core in none.
bool valid_cpsr(std::uint32_t value) {
  switch (value & 0x1F) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x17: case 0x1B: case 0x1F: return true;
    default: return false;
  }
}

bool valid_value(Register r, std::uint32_t value) { return r != Register::Cpsr || valid_cpsr(value); }

// A thread id as the packets carry it: "-1" (all threads), "0" (any thread) or a number.
enum class ThreadId { Ours, Other, Malformed };
ThreadId thread_id(std::string_view text, bool all_or_any_allowed) {
  if (text == "-1") return all_or_any_allowed ? ThreadId::Ours : ThreadId::Other;
  const auto n = parse_hex32(text);
  if (!n) return ThreadId::Malformed;
  if (*n == 0) return all_or_any_allowed ? ThreadId::Ours : ThreadId::Other;
  return *n == 1 ? ThreadId::Ours : ThreadId::Other;
}

// A breakpoint's kind is the size of the instruction it stands on: 2 (Thumb), 3 (a
// 32-bit Thumb pair such as BL) or 4 (ARM), at an address aligned to it.
bool valid_breakpoint(std::uint32_t address, std::uint32_t kind) {
  if (kind == 4) return address % 4 == 0;
  return (kind == 2 || kind == 3) && address % 2 == 0;
}

const char* watch_name(WatchType type) {
  switch (type) {
    case WatchType::Write: return "watch";
    case WatchType::Read: return "rwatch";
    case WatchType::Access: return "awatch";
  }
  return "watch";
}

// GDB's memory map (gdb-memory-map.dtd); empty for no regions.
std::string memory_map_document(const std::vector<MemoryRegion>& regions) {
  if (regions.empty()) return {};
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  for (const auto& r : regions) {
    const char* type = r.kind == MemoryRegion::Kind::Flash ? "flash" : r.kind == MemoryRegion::Kind::Rom ? "rom" : "ram";
    xml += fmt::format("  <memory type=\"{}\" start=\"0x{:x}\" length=\"0x{:x}\"", type, r.start, r.length);
    if (r.kind == MemoryRegion::Kind::Flash) {
      xml += fmt::format(">\n    <property name=\"blocksize\">0x{:x}</property>\n  </memory>\n", r.block_size);
    } else {
      xml += "/>\n";
    }
  }
  return xml + "</memory-map>\n";
}

}  // namespace

void RspSession::receive(std::string_view bytes) {
  for (auto& event : decoder_.feed(bytes)) {
    switch (event.kind) {
      case PacketDecoder::Kind::Packet:
        acknowledged_by_new_packet();
        if (!no_ack_) out_ += '+';
        on_packet(event.payload);
        break;
      case PacketDecoder::Kind::TooLong:
        acknowledged_by_new_packet();
        if (!no_ack_) out_ += '+';
        send_packet(kMalformed);
        break;
      case PacketDecoder::Kind::BadChecksum:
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

// GDB sends its next packet only once it has the reply to the last (a reply it did not
// get it asks for again with '-' instead): a new packet acknowledges everything sent
// before it, and what was waiting behind the unacknowledged packet goes out now.
void RspSession::acknowledged_by_new_packet() {
  if (no_ack_ || unacked_.empty()) return;
  unacked_.pop_front();
  for (const auto& framed : unacked_) out_ += framed;
  unacked_.clear();
  if (no_ack_after_ack_) {
    no_ack_after_ack_ = false;
    no_ack_ = true;
  }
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
  if (state_ == State::FreeRunning) {
    // GDB is not waiting for a stop: as the board's probe does, the target stays stopped
    // and says nothing until GDB asks ('?', or a resume that then stops at once).
    last_stop_ = stop;
    state_ = State::Halted;
    return;
  }
  if (state_ != State::Running) return;
  last_stop_ = stop;
  if (stop.reason == Stop::Reason::Faulted && !stop.text.empty()) console_output(stop.text + "\n");
  state_ = stop.reason == Stop::Reason::Exited ? State::Exited : State::Halted;
  send_packet(stop_reply(stop));
}

void RspSession::disconnected() {
  if (state_ == State::Halted || state_ == State::Running || state_ == State::FreeRunning) target_.detach();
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
    case 'H': return select_thread(args);
    case 'T': return thread_alive(args);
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
    return fmt::format("PacketSize={:x};qXfer:features:read+;{}QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+",
                       kPacketSize, memory_map_xml().empty() ? "" : "qXfer:memory-map:read+;");
  }
  if (const auto rest = after(packet, "qXfer:features:read:")) return xfer_read(*rest, "target.xml", target_xml());
  if (const auto rest = after(packet, "qXfer:memory-map:read:")) {
    if (memory_map_xml().empty()) return kUnsupported;
    return xfer_read(*rest, "", memory_map_xml());
  }
  if (const auto rest = after(packet, "qRcmd,")) return monitor(*rest);
  if (packet == "qAttached") return std::string("1");  // detach, not kill, when GDB quits
  if (packet == "qC") return std::string("QC1");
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
  if (const auto rest = after(packet, "vFlashErase:")) return flash_erase(*rest);
  if (const auto rest = after(packet, "vFlashWrite:")) return flash_write(*rest);
  if (packet == "vFlashDone") return kOk;  // every block was written as it came
  if (packet.starts_with("vKill")) {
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
  if (hex.size() != kRegisterCount * 8) return kMalformed;
  std::array<std::uint32_t, kRegisterCount> values{};
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    const auto v = le32(hex.substr(n * 8, 8));
    if (!v) return kMalformed;
    if (!valid_value(static_cast<Register>(n), *v)) return kInvalid;
    values[n] = *v;
  }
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
  if (!valid_value(*r, *value)) return kInvalid;
  target_.write_register(*r, *value);
  return kOk;
}

RspSession::Reply RspSession::read_memory(std::string_view args) {
  const auto al = address_length(args);
  if (!al) return kMalformed;
  // No bytes cannot be told apart from the empty reply ("not supported"): a read of none
  // is an invalid request.
  if (al->length == 0) return kInvalid;
  // A reply may be shorter than asked for; GDB asks again for the rest.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(al->length, kPacketSize / 2));
  const std::size_t got = target_.read_memory(al->address, bytes);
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
  const char type = args[0];
  if (type < '0' || type > '4') return kUnsupported;
  const auto al = address_length(args.substr(2));
  if (!al) return kMalformed;
  Planting result = Planting::Planted;
  if (type == '0' || type == '1') {
    if (!valid_breakpoint(al->address, al->length)) return kInvalid;
    const auto bt = type == '0' ? BreakpointType::Software : BreakpointType::Hardware;
    if (!insert) {
      target_.remove_breakpoint(bt, al->address);
      return kOk;
    }
    result = target_.insert_breakpoint(bt, al->address);
  } else {
    const auto wt = type == '2' ? WatchType::Write : type == '3' ? WatchType::Read : WatchType::Access;
    if (!insert) {
      target_.remove_watchpoint(wt, al->address, al->length);
      return kOk;
    }
    result = target_.insert_watchpoint(wt, al->address, al->length);
  }
  switch (result) {
    case Planting::Planted: return kOk;
    case Planting::Invalid: return kInvalid;
    case Planting::NoComparator: return kNoComparator;
  }
  return kInvalid;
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

RspSession::Reply RspSession::v_cont(std::string_view actions) {
  // "action[:thread];action[:thread]...": every action is checked; the first that names
  // our thread (or no thread, or all of them) is the one taken.
  std::optional<DebugTarget::Resume> chosen;
  for (std::size_t at = 0; at <= actions.size();) {
    const std::size_t end = std::min(actions.find(';', at), actions.size());
    const std::string_view item = actions.substr(at, end - at);
    const std::size_t colon = item.find(':');
    const std::string_view action = item.substr(0, colon);
    std::optional<DebugTarget::Resume> how;
    if (action == "c" || action == "s") {
      how = action == "c" ? DebugTarget::Resume::Continue : DebugTarget::Resume::Step;
    } else if (action.size() >= 2 && (action[0] == 'C' || action[0] == 'S') && parse_hex32(action.substr(1))) {
      how = action[0] == 'C' ? DebugTarget::Resume::Continue : DebugTarget::Resume::Step;
    } else {
      return kMalformed;
    }
    if (colon != std::string_view::npos) {
      switch (thread_id(item.substr(colon + 1), true)) {
        case ThreadId::Malformed: return kMalformed;
        case ThreadId::Other: return kInvalid;  // there is no such thread to resume
        case ThreadId::Ours: break;
      }
    }
    if (!chosen) chosen = how;
    at = end + 1;
  }
  return resume(*chosen, {});
}

RspSession::Reply RspSession::select_thread(std::string_view args) {
  // "Hg<thread>" (registers and memory) or "Hc<thread>" (resumes): ours, all or any.
  if (args.empty() || (args[0] != 'g' && args[0] != 'c')) return kMalformed;
  switch (thread_id(args.substr(1), true)) {
    case ThreadId::Malformed: return kMalformed;
    case ThreadId::Other: return kInvalid;
    case ThreadId::Ours: return kOk;
  }
  return kInvalid;
}

RspSession::Reply RspSession::thread_alive(std::string_view args) {
  switch (thread_id(args, false)) {
    case ThreadId::Malformed: return kMalformed;
    case ThreadId::Other: return kInvalid;  // no such thread
    case ThreadId::Ours: return kOk;
  }
  return kInvalid;
}

RspSession::Reply RspSession::xfer_read(std::string_view args, std::string_view annex, std::string_view document) {
  // "annex:offset,length"
  const auto parts = split_colon(args);
  if (!parts) return kMalformed;
  const auto al = address_length(parts->second);
  if (!al) return kMalformed;
  if (parts->first != annex) return std::string("E00");
  if (al->length == 0) return kInvalid;  // an 'm' with no data would say nothing
  if (al->address >= document.size()) return std::string("l");
  // Escaping can double a byte; keep the escaped reply within the packet size.
  const std::size_t n = std::min<std::size_t>(al->length, (kPacketSize - 1) / 2);
  const std::string_view chunk = document.substr(al->address, n);
  const bool last = al->address + chunk.size() >= document.size();
  return (last ? "l" : "m") + escape_binary(chunk);
}

const std::string& RspSession::memory_map_xml() {
  if (!memory_map_xml_) memory_map_xml_ = memory_map_document(target_.memory_map());
  return *memory_map_xml_;
}

// The flash region that holds all of [address, address + length), if one does.
std::optional<MemoryRegion> RspSession::flash_holding(std::uint32_t address, std::uint64_t length) {
  for (const auto& r : target_.memory_map()) {
    if (r.kind == MemoryRegion::Kind::Flash && address >= r.start && address + length <= r.start + r.length) return r;
  }
  return std::nullopt;
}

RspSession::Reply RspSession::flash_erase(std::string_view args) {
  // "address,length": whole erase blocks of one flash region, which read 0xff after.
  const auto al = address_length(args);
  if (!al) return kMalformed;
  const auto region = flash_holding(al->address, al->length);
  if (!region || al->length == 0) return kNoMemory;
  const std::uint32_t block = std::max<std::uint32_t>(region->block_size, 1);
  if ((al->address - region->start) % block != 0 || al->length % block != 0) return kInvalid;
  const std::vector<std::uint8_t> erased(al->length, 0xFF);
  return target_.write_memory(al->address, erased) ? kOk : kNoMemory;
}

RspSession::Reply RspSession::flash_write(std::string_view args) {
  // "address:binary data"
  const auto parts = split_colon(args);
  if (!parts) return kMalformed;
  const auto address = parse_hex32(parts->first);
  if (!address) return kMalformed;
  const std::string_view data = parts->second;
  if (data.empty() || !flash_holding(*address, data.size())) return kNoMemory;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return target_.write_memory(*address, bytes) ? kOk : kNoMemory;
}

std::string RspSession::monitor_list() {
  return target_.monitor_help() +
         "reset - back to power-on, stopped before the first instruction\n"
         "reset halt - the same, as OpenOCD spells it\n"
         "reset run - back to power-on, and running (gdb still believes it stopped: monitor halt)\n"
         "halt - stops a target that monitor resume or reset run let go\n"
         "resume - lets the target run without gdb (it keeps a stop to itself until gdb resumes it)\n"
         "help - this list\n";
}

RspSession::Reply RspSession::monitor(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes) return kMalformed;
  const std::string text(bytes->begin(), bytes->end());
  const std::string_view command = trim(text);
  // GDB keeps the registers it read before a monitor command; nothing in the protocol
  // tells it they changed, so the user is told how to make it read them again.
  constexpr std::string_view kReread = "(maintenance flush register-cache: gdb rereads the registers)";
  if (command == "help") {
    console_output(monitor_list());
    return kOk;
  }
  if (command == "reset" || command == "reset halt" || command == "reset run") {
    target_.reset();
    last_stop_ = Stop::stepped();
    if (command == "reset run") {
      free_run();
      console_output("reset: running from the first instruction (monitor halt stops it)\n");
    } else {
      state_ = State::Halted;
      console_output(fmt::format("reset: stopped before the first instruction {}\n", kReread));
    }
    return kOk;
  }
  if (command == "resume") {
    if (state_ != State::FreeRunning) free_run();
    console_output("resumed: the target runs; monitor halt stops it (gdb still believes it stopped)\n");
    return kOk;
  }
  if (command == "halt") {
    if (state_ == State::FreeRunning) {
      state_ = State::Halted;
      last_stop_ = Stop::interrupted();
    }
    console_output(fmt::format("halted at pc 0x{:08x}, cpsr 0x{:08x} {}\n", target_.read_register(Register::Pc),
                               target_.read_register(Register::Cpsr), kReread));
    return kOk;
  }
  std::string out;
  if (command.empty() || !target_.monitor(command, out)) {
    const std::string head = command.empty() ? "monitor commands:\n"
                                             : fmt::format("unknown monitor command '{}'; the commands are:\n", command);
    console_output(head + monitor_list());
    return kOk;
  }
  if (!out.empty()) console_output(out);
  return kOk;
}

// Lets the target go without a stop reply owed: GDB goes on believing it stopped.
void RspSession::free_run() {
  target_.resume(DebugTarget::Resume::Continue);
  state_ = State::FreeRunning;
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
