/*
 * Decodes a transaction as its bytes arrive. begin() clears the state of the previous one and must
 * come first; then bytes are fed in index order from 0, and the first sets kind_, which steers how
 * later bytes, the MISO answers and the final description are handled. Once kind_ is Rejected,
 * later bytes have no effect until the next begin(). Register and memory writes happen while bytes
 * come in, so end() only describes them, whereas a command byte has no effect here and is returned
 * by end() to the caller.
 */
#include "sim/radio/command_decoder.h"

#include <fmt/format.h>

#include "sim/radio/commands.h"
#include "sim/radio/transceiver.h"

namespace sim::radio::detail {

CommandDecoder::CommandDecoder(Memory& memory, Hooks hooks) : memory_(memory), hooks_(std::move(hooks)) {}

// Zeroing dropped_ and extra_ also re-arms their diagnostics, which are reported only when the
// count leaves 0.
void CommandDecoder::begin() {
  kind_ = Kind::Empty;
  first_ = 0;
  region_ = nullptr;
  address_.reset();
  written_ = dropped_ = extra_ = 0;
  rejected_.clear();
}

const char* CommandDecoder::kind_name() const {
  switch (kind_) {
    case Kind::MemWrite: return "SPI_MEM_WR";
    case Kind::MemRegWrite: return "SPI_MEMR_WR";
    case Kind::MemRegRead: return "SPI_MEMR_RD";
    default: return "";
  }
}

// Needs region_ and address_ both set, so it is called only after take_address() has succeeded.
std::string CommandDecoder::where() const {
  std::string out = fmt::format("{} 0x{:03X}", region_->name, *address_);
  if (const auto name = Memory::register_name(*address_); !name.empty()) out += fmt::format(" {}", name);
  return out;
}

void CommandDecoder::byte(std::size_t index, std::uint8_t value, Time at) {
  if (index == 0) return first_byte(value, at);
  switch (kind_) {
    case Kind::StatusRead:
      if (value != kSpiNop) extra_byte(value, at);
      break;
    case Kind::Command: extra_byte(value, at); break;
    case Kind::MemWrite:
    case Kind::MemRegWrite:
    case Kind::MemRegRead: memory_byte(index, value, at); break;
    case Kind::Empty:
    case Kind::Rejected: break;
  }
}

void CommandDecoder::first_byte(std::uint8_t value, Time at) {
  first_ = value;
  if (value == kSpiNop) {
    kind_ = Kind::StatusRead;
    return;
  }
  if (command_name(value)) {
    kind_ = Kind::Command;
    return;
  }
  // The upper five bits pick the operation and the lower three the region: 0x1B splits into 0x18,
  // SPI_MEM_WR, and selector 3, MCR.
  switch (value & 0xF8u) {
    case kSpiMemWr: kind_ = Kind::MemWrite; break;
    case kSpiMemrWr: kind_ = Kind::MemRegWrite; break;
    case kSpiMemrRd: kind_ = Kind::MemRegRead; break;
    default:
      kind_ = Kind::Rejected;
      rejected_ = fmt::format("unknown command 0x{:02X}", value);
      hooks_.diagnose(at, rejected_);
      return;
  }
  region_ = Memory::region(value & 0x07u);
  if (!region_) {
    // The text is built before kind_ changes, because kind_name() returns an empty string for
    // Rejected.
    rejected_ = fmt::format("{} (0x{:02X}) names region {}, which does not exist", kind_name(), value, value & 0x07u);
    kind_ = Kind::Rejected;
    hooks_.diagnose(at, rejected_);
  }
}

// Packet RAM and MCR span 256 addresses, so any low byte fits them; the shorter BBRAM is where one
// can fall outside. On failure address_ stays empty and kind_ becomes Rejected, which is what
// stops later bytes from reaching memory_byte().
bool CommandDecoder::take_address(std::uint8_t low, Time at) {
  const auto address = static_cast<std::uint16_t>(region_->base | low);
  if (!region_->contains(address)) {
    rejected_ = fmt::format("{} address 0x{:03X} is outside {} (0x{:03X}..0x{:03X})", kind_name(), address,
                            region_->name, region_->base, region_->last());
    kind_ = Kind::Rejected;
    hooks_.diagnose(at, rejected_);
    return false;
  }
  address_ = address;
  return true;
}

void CommandDecoder::memory_byte(std::size_t index, std::uint8_t value, Time at) {
  if (index == 1) {
    take_address(value, at);
    return;
  }
  // From index 2 on address_ is set: a refused address has made the transaction Rejected, and
  // byte() ignores the rest of it.
  switch (kind_) {
    case Kind::MemWrite: {
      // Index 2 is the first data byte. Writing from 0x3FE in MCR, indexes 2 and 3 go to 0x3FE and
      // 0x3FF, and index 4 gives 0x400, past the end. The sum is kept wide and checked before it
      // is narrowed to 16 bits.
      const std::size_t target = *address_ + (index - 2);
      if (target > region_->last()) {
        if (dropped_++ == 0)
          hooks_.diagnose(at, fmt::format("SPI_MEM_WR runs past the end of {} (0x{:03X}): the byte for 0x{:03X} "
                                          "and any after it are dropped",
                                          region_->name, region_->last(), target));
        return;
      }
      memory_.write(static_cast<std::uint16_t>(target), value);
      ++written_;
      return;
    }
    case Kind::MemRegWrite:
      if (index == 2) {
        memory_.write(*address_, value);
        written_ = 1;
      } else {
        extra_byte(value, at);
      }
      return;
    case Kind::MemRegRead:
      // Indexes 2 and 3 are the two SPI_NOP slots; another value there is reported but does not
      // change what is read.
      if (index > 3) {
        extra_byte(value, at);
      } else if (value != kSpiNop) {
        hooks_.diagnose(at, fmt::format("SPI_MEMR_RD expects SPI_NOP after the address, got 0x{:02X}", value));
      }
      return;
    default: return;
  }
}

// Counts each stray byte for end() but reports only the first, so a long tail gives one
// diagnostic.
void CommandDecoder::extra_byte(std::uint8_t value, Time at) {
  if (extra_++ > 0) return;
  if (kind_ == Kind::StatusRead)
    hooks_.diagnose(at, fmt::format("0x{:02X} after SPI_NOP: a status read carries only SPI_NOP; ignored", value));
  else if (kind_ == Kind::Command)
    hooks_.diagnose(at, fmt::format("{} is followed by more bytes (0x{:02X}...); they are ignored",
                                    *command_name(first_), value));
  else
    hooks_.diagnose(at, fmt::format("{} {} is followed by more bytes (0x{:02X}...); they are ignored", kind_name(),
                                    where(), value));
}

// Index 3 follows the command, the address and one SPI_NOP. The register is read when this is
// called, so byte() must already have taken the address.
std::uint8_t CommandDecoder::out_byte(std::size_t index) {
  if (kind_ == Kind::MemRegRead && index == 3 && address_) return memory_.read(*address_);
  return hooks_.status();
}

CommandDecoder::Result CommandDecoder::end(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                                           Time at) {
  Result r;
  const std::string extra = extra_ ? fmt::format("; {} extra byte{} ignored", extra_, extra_ == 1 ? "" : "s") : "";
  switch (kind_) {
    case Kind::Empty: r.meaning = "no bytes (CS pulse)"; return r;
    case Kind::Rejected: r.meaning = rejected_; return r;
    case Kind::StatusRead:
      // The last byte sent carries the most recent status, and its low five bits are the state.
      // `out` must not be empty here.
      r.meaning = fmt::format("status read: {}{}", fw_state_name(out.back() & 0x1Fu), extra);
      return r;
    case Kind::Command:
      r.meaning = std::string(*command_name(first_)) + extra;
      // Stray bytes after the command do not cancel it.
      r.command = first_;
      return r;
    default: break;
  }
  // Only the first byte arrived. region_ is valid, since a selector without a region was Rejected.
  if (!address_) {
    hooks_.diagnose(at, fmt::format("{} ended before its address byte", kind_name()));
    r.meaning = fmt::format("{} {} (no address)", kind_name(), region_->name);
    return r;
  }
  switch (kind_) {
    case Kind::MemWrite: {
      // Three bytes from 0x010 end at 0x012. With nothing written the subtraction is skipped, as
      // it would wrap below zero.
      const auto last = *address_ + (written_ ? written_ - 1 : 0);
      const std::string span = written_ > 1 ? fmt::format("{} 0x{:03X}..0x{:03X}", region_->name, *address_, last)
                                            : where();
      r.meaning = fmt::format("SPI_MEM_WR {} ({} byte{}{})", span, written_, written_ == 1 ? "" : "s",
                              dropped_ ? fmt::format("; {} past the end dropped", dropped_) : "");
      break;
    }
    case Kind::MemRegWrite:
      if (in.size() < 3) {
        hooks_.diagnose(at, "SPI_MEMR_WR ended before its data byte");
        r.meaning = fmt::format("SPI_MEMR_WR {} (no data byte)", where());
      } else {
        r.meaning = fmt::format("SPI_MEMR_WR {} = 0x{:02X}{}", where(), in[2], extra);
      }
      break;
    case Kind::MemRegRead:
      if (in.size() < 4) {
        hooks_.diagnose(at, fmt::format("SPI_MEMR_RD ended before its data byte (after {} bytes)", in.size()));
        r.meaning = fmt::format("SPI_MEMR_RD {} (no data byte)", where());
      } else {
        // Shows the byte that went out on MISO instead of reading the memory again.
        r.meaning = fmt::format("SPI_MEMR_RD {} -> 0x{:02X}{}", where(), out[3], extra);
      }
      break;
    default: break;
  }
  return r;
}

}  // namespace sim::radio::detail
