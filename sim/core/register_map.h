#pragma once
// The registers of one register block, declared once by the block's model: offset, name,
// width, direction, reset value and what a read and a write do besides moving a value.
// Everything else is derived from these declarations: the bus dispatches by them (an
// access that matches no declared register, direction and size is an unmodelled access),
// names registers in its messages by them, and counts from them the accesses that the
// loop fast-forward must never repeat or leave out (bus.h).
//
// Registers that share an offset are told apart by a bank: the block says which bank is
// selected (the UART's DLAB picks COMTX/COMIEN0 or the divisor latches at 0x00/0x04); a
// register declared in kAnyBank answers whatever the bank.
#include <cstdint>
#include <span>
#include <string_view>

namespace sim {

enum class Access : std::uint8_t { Read = 1, Write = 2, ReadWrite = 3 };

// What an access does besides moving the value.
enum class Effect : std::uint8_t {
  // Nothing: the value is storage, or state that only events and writes change.
  None,
  // A model hears it, and a second one with no event or write between changes nothing
  // more: a GPxDAT read samples the pins, and the transceiver notes that MISO or RxDATA
  // was looked at in the current clock phase; the first look of the phase does that.
  Observed,
  // Each one may change what the block does next: a POWCON read breaks the key sequence.
  ChangesState,
};

struct Register {
  static constexpr std::uint8_t kAnyBank = 0xFF;

  std::uint32_t offset;   // from the block's base, a multiple of 4
  std::string_view name;  // as the chip's manual names it
  std::uint8_t width;     // bits that hold something; every access moves a whole 32-bit word
  Access access;
  std::uint32_t reset;    // what a read returns after reset (pins pulled up, no input raised)
  Effect on_read;         // None for a register that cannot be read
  Effect on_write;        // None for a register that cannot be written
  std::uint8_t id;        // the model's own tag for the register, for its dispatch
  std::uint8_t bank = kAnyBank;

  constexpr bool readable() const { return (static_cast<unsigned>(access) & 1) != 0; }
  constexpr bool writable() const { return (static_cast<unsigned>(access) & 2) != 0; }
  constexpr bool allows(Access a) const { return (static_cast<unsigned>(access) & static_cast<unsigned>(a)) != 0; }
  constexpr bool in_bank(unsigned b) const { return bank == kAnyBank || bank == b; }
  // The bits of a value that the register holds.
  constexpr std::uint32_t mask() const { return width >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << width) - 1; }
};

using RegisterMap = std::span<const Register>;

// The register at `offset` in `bank`, or nullptr.
constexpr const Register* find_register(RegisterMap map, std::uint32_t offset, unsigned bank) {
  for (const auto& r : map)
    if (r.offset == offset && r.in_bank(bank)) return &r;
  return nullptr;
}

// The register named `name`, or nullptr.
constexpr const Register* find_register(RegisterMap map, std::string_view name) {
  for (const auto& r : map)
    if (r.name == name) return &r;
  return nullptr;
}

const char* access_name(Access a);  // "read-only", "write-only", "read/write"
const char* effect_name(Effect e);  // "none", "observed", "changes state"

// Throws std::invalid_argument naming the block and the register when a declaration is
// unusable: an offset outside `size` or not a multiple of 4, two registers that answer at
// one offset in one bank (or registers sharing an offset listed apart), a width of 0 or
// above 32, a reset value wider than the register, an effect for a direction the
// register does not have.
void check_register_map(std::string_view block, RegisterMap map, std::uint32_t size);

}  // namespace sim
