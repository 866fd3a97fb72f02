// Dispatch of register accesses to the blocks of the bus by their declared registers, and
// the count of accesses with an effect (see bus.h).
#include "sim/core/bus.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

// The checks all come before the first change to the bus, so a rejected block leaves the blocks
// and the last-read table as they were.
void Bus::attach(Peripheral& peripheral, std::uint32_t base, std::uint32_t size) {
  for (const auto& b : blocks_)
    if (base < b.base + b.size && b.base < base + size)
      throw std::invalid_argument(fmt::format("register block {} at 0x{:08X} overlaps {} at 0x{:08X}",
                                              peripheral.name(), base, b.peripheral->name(), b.base));
  const RegisterMap map = peripheral.registers();
  check_register_map(peripheral.name(), map, size);
  // `first` keeps index + 1 in a byte, with 0 for no register, so 254 registers is the most a
  // block can declare.
  if (map.size() >= std::numeric_limits<std::uint8_t>::max())
    throw std::invalid_argument(fmt::format("register map of {}: {} registers, more than a block holds",
                                            peripheral.name(), map.size()));
  // The table's size before it grows is where this block's slots start: after a first block of
  // 0x100 bytes (slots 0 to 63), the second starts at 64.
  Block block{base, size, &peripheral, map, std::vector<std::uint8_t>(size / 4, 0),
              std::vector<Block::Word>(size / 4), state_.last_reads.size()};
  state_.last_reads.resize(state_.last_reads.size() + size / 4, LastRead{0, nullptr});
  // Runs backwards so that the lowest index is written last and wins: registers 4 and 5 both at
  // offset 0x8 leave first[2] = 5, which is index 4.
  for (std::size_t i = map.size(); i-- > 0;) block.first[map[i].offset / 4] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < map.size(); ++i) {
    Block::Word& w = block.words[map[i].offset / 4];
    const bool shared = (i > 0 && map[i - 1].offset == map[i].offset) ||
                        (i + 1 < map.size() && map[i + 1].offset == map[i].offset);
    // Once a word is banked it stays so, whichever of its registers comes next, and the direct
    // pointers stay null.
    w.banked = w.banked || shared || map[i].bank != Register::kAnyBank;
    if (w.banked) {
      w.read = w.write = nullptr;
      continue;
    }
    w.read = map[i].allows(Access::Read) ? &map[i] : nullptr;
    w.write = map[i].allows(Access::Write) ? &map[i] : nullptr;
  }
  blocks_.push_back(std::move(block));
  recent_ = nullptr;
}

// The unsigned subtraction checks both ends at once: an address below the base wraps to a huge
// offset and fails. Unlike find_block, this leaves recent_ alone.
const Bus::Block* Bus::block_at(std::uint32_t address) const {
  for (const auto& b : blocks_)
    if (address - b.base < b.size) return &b;
  return nullptr;
}

Bus::Block* Bus::search_blocks(std::uint32_t address) {
  for (auto& b : blocks_)
    if (address - b.base < b.size) {
      recent_ = &b;
      return &b;
    }
  return nullptr;
}

const Register* Bus::register_at(const Block& b, std::uint32_t offset, unsigned size, Access a) {
  if (size != kAccessSize || offset % 4 != 0) return nullptr;
  const RegisterMap regs = b.registers;
  std::size_t i = b.first[offset / 4];
  // Tests for 0 (nothing declared here) and turns the stored value back into an index in one step.
  if (i-- == 0) return nullptr;
  // Registers sharing an offset are listed together (check_register_map); the block is
  // asked for its bank only when a register there depends on it.
  const bool shared = i + 1 < regs.size() && regs[i + 1].offset == offset;
  const unsigned bank = (shared || regs[i].bank != Register::kAnyBank) ? b.peripheral->bank() : 0;
  // The first register in the current bank settles the answer: if it refuses the direction, later
  // ones at the offset are not tried.
  for (; i < regs.size() && regs[i].offset == offset; ++i)
    if (regs[i].in_bank(bank)) return regs[i].allows(a) ? &regs[i] : nullptr;
  return nullptr;
}

const Register* Bus::resolve(const Block& b, std::uint32_t offset, unsigned size, Access a) {
  // This test must precede the table lookup, which would round a misaligned offset down to its
  // word and answer for it.
  if (size != kAccessSize || offset % 4 != 0) return nullptr;
  const Block::Word& w = b.words[offset / 4];
  if (w.banked) return register_at(b, offset, size, a);
  return a == Access::Read ? w.read : w.write;
}

std::optional<Bus::LastRead> Bus::last_read(std::uint32_t address) const {
  const Block* b = block_at(address);
  if (!b || (address - b->base) % 4 != 0) return std::nullopt;
  const LastRead& r = state_.last_reads[b->last_reads_at + (address - b->base) / 4];
  if (!r.reg) return std::nullopt;
  return r;
}

// Runs after the block has handled the access. A listener must not add another from inside its
// call, since growing the vector would invalidate this loop.
void Bus::tell(const BusAccess& access) const {
  for (const auto& listener : listeners_) listener(access);
}

// A poll reads one register over and over: the answered read stays short, and what a
// refused one or a listener needs is kept out of it.
std::optional<std::uint32_t> Bus::read(std::uint32_t address, unsigned size, Time at) {
  Block* b = find_block(address);
  const Register* r = b ? resolve(*b, address - b->base, size, Access::Read) : nullptr;
  if (!r) [[unlikely]]
    return refuse_read(b, address, size, at);
  if (r->on_read == Effect::ChangesState) ++state_.effects;
  const std::uint32_t value = b->peripheral->read(*r, at);
  // Asked after the read, so the answer describes the value just returned; the slot is filled
  // before the listeners run, so one that calls last_read sees this read.
  state_.last_stable = b->peripheral->read_stable_until();
  state_.last_reads[b->last_reads_at + (address - b->base) / 4] = {value, r};
  if (!listeners_.empty()) [[unlikely]]
    tell({at, address, size, false, value, b->peripheral, r});
  return value;
}

// Outside every block there is no peripheral to inform, but the access still counts and listeners
// still hear of it, with a null block.
std::optional<std::uint32_t> Bus::refuse_read(Block* b, std::uint32_t address, unsigned size, Time at) {
  state_.last_stable = kNever;
  ++state_.effects;
  if (b) b->peripheral->refused(address - b->base, at);
  if (!listeners_.empty()) tell({at, address, size, false, 0, b ? b->peripheral : nullptr, nullptr});
  return std::nullopt;
}

bool Bus::write(std::uint32_t address, std::uint32_t value, unsigned size, Time at) {
  // Counted before the lookup, so one increment covers answered and refused writes alike. The
  // record of the last read is not touched here.
  ++state_.effects;
  const Block* b = find_block(address);
  const Register* r = b ? resolve(*b, address - b->base, size, Access::Write) : nullptr;
  if (r)
    b->peripheral->write(*r, value, at);
  else if (b)
    b->peripheral->refused(address - b->base, at);
  if (!listeners_.empty()) tell({at, address, size, true, value, b ? b->peripheral : nullptr, r});
  return r != nullptr;
}

// Goes through block_at and register_at, so neither the effect count, the last-read record nor
// recent_ changes.
std::optional<std::uint32_t> Bus::peek(std::uint32_t address, Time at) {
  const Block* b = block_at(address);
  const Register* r = b ? register_at(*b, address - b->base, kAccessSize, Access::Read) : nullptr;
  if (!r) return std::nullopt;
  return b->peripheral->peek(*r, at);
}

bool Bus::poke(std::uint32_t address, std::uint32_t value, Time at) {
  const Block* b = block_at(address);
  const Register* r = b ? register_at(*b, address - b->base, kAccessSize, Access::Write) : nullptr;
  if (!r) return false;
  // Counted only once a register is found, whereas write() also counts the refused ones.
  ++state_.effects;
  b->peripheral->write(*r, value, at);
  return true;
}

std::string Bus::why_unmodelled(std::uint32_t address, Access a, unsigned size) const {
  const Block* b = block_at(address);
  if (!b) return "in no register block";
  const std::uint32_t offset = address - b->base;
  const std::string head = fmt::format("{} does not answer at offset 0x{:X}", b->peripheral->name(), offset);
  // Rounds down to the word so that a byte access at offset 0x12 is explained by the register at
  // 0x10, as "at byte 2".
  const Register* r = find_register(b->registers, offset & ~3u, b->peripheral->bank());
  if (!r) return head;
  // Size and alignment are reported before direction, so a byte write to a read-only register is
  // described as a size problem.
  if (size != kAccessSize || offset % 4 != 0)
    return fmt::format("{} ({} takes whole 32-bit words: a {}-byte access{})", head, r->name, size,
                       offset % 4 ? fmt::format(" at byte {}", offset % 4) : "");
  if (!r->allows(a)) return fmt::format("{} ({} is {})", head, r->name, access_name(r->access));
  return head;
}

}  // namespace sim
