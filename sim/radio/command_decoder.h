#pragma once
// The byte level of the transceiver's SPI interface: what each transaction (one CS-low
// period) means. The first byte picks it: SPI_NOP starts a status read, a command byte
// is a command of its own, 0x18/0x08/0x28 ORed with a region start SPI_MEM_WR (address,
// then data at consecutive addresses), SPI_MEMR_WR (address, one byte) and SPI_MEMR_RD
// (address, SPI_NOP, SPI_NOP: the byte read goes out during the second SPI_NOP). Every
// other byte on MISO is the status byte. Memory writes land as each data byte completes;
// a command is handed back to be carried out when CS rises. Misuse (an unknown command,
// a region or address that does not exist, a write past a region's end, stray bytes) is
// reported and the rest of the transaction is ignored where it cannot be made sense of.
// Left out: the chip's block read SPI_MEM_RD and its other commands.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "sim/core/time.h"
#include "sim/radio/memory.h"

namespace sim::radio::detail {

// What a transaction leaves in the decoder as it goes. CommandDecoder holds it as its
// base, so its code names the members as its own; save() copies it whole and restore()
// puts it back whole, and a member added here is restored with the others. The memory and
// the hooks are wiring (the memory is its owner's to put back).
struct CommandDecoderState {
  enum class Kind { Empty, StatusRead, Command, MemWrite, MemRegWrite, MemRegRead, Rejected };
  Kind kind_ = Kind::Empty;
  std::uint8_t first_ = 0;
  const Region* region_ = nullptr;
  std::optional<std::uint16_t> address_;
  std::size_t written_ = 0;  // SPI_MEM_WR bytes stored
  std::size_t dropped_ = 0;  // SPI_MEM_WR bytes past the region's end
  std::size_t extra_ = 0;    // bytes after a complete transaction
  std::string rejected_;     // meaning of a rejected transaction
};

class CommandDecoder : private CommandDecoderState {
 public:
  struct Hooks {
    std::function<std::uint8_t()> status;  // the status byte to present now
    std::function<void(Time, std::string)> diagnose;
  };
  struct Result {
    std::string meaning;
    std::optional<std::uint8_t> command;  // a command byte to carry out now
  };

  CommandDecoder(Memory& memory, Hooks hooks);

  void begin();
  void byte(std::size_t index, std::uint8_t value, Time at);  // byte `index` came in
  std::uint8_t out_byte(std::size_t index);                    // MISO during byte `index`
  // CS rose: the meaning of the transaction, given its bytes in both directions.
  Result end(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out, Time at);

  // The transaction being decoded, to put this same decoder back there.
  using State = CommandDecoderState;
  State save() const { return *this; }
  void restore(const State& s) { static_cast<State&>(*this) = s; }

 private:
  const char* kind_name() const;
  void first_byte(std::uint8_t value, Time at);
  void memory_byte(std::size_t index, std::uint8_t value, Time at);
  bool take_address(std::uint8_t low, Time at);
  void extra_byte(std::uint8_t value, Time at);
  std::string where() const;  // "MCR 0x3FA GPIO_CONFIGURE"

  Memory& memory_;
  Hooks hooks_;
};

}  // namespace sim::radio::detail
