#pragma once
// The register bus: the memory-mapped register blocks of the chip (0xFFFF0000 up), each a
// Peripheral at a base with a size. An access is handed to the block that holds the
// address, as the declared register it reaches (register_map.h). An address in no block,
// or one its block declares no register for in that direction, bank and size, is an
// unmodelled access; the bus reports that and leaves naming the PC and function to the
// caller, which knows them. Every access is a whole 32-bit word: the models take no
// other size (the firmware's register header uses no other).
//
// The bus also keeps the count of register accesses with an effect that the loop
// fast-forward must see (loop_skipper.h): every write, every read declared
// Effect::ChangesState and every refused access. Reads declared None or Observed leave
// it alone: repeating one with no event or write between changes nothing. Nothing else
// decides which reads may be repeated, so a model that declares a read with a side
// effect is safe from being skipped over the moment it declares it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/peripheral.h"
#include "sim/core/time.h"

namespace sim {

// One access as the bus saw it, for listeners (tests record these).
struct BusAccess {
  Time at = 0;
  std::uint32_t address = 0;
  unsigned size = 0;
  bool write = false;
  std::uint32_t value = 0;             // written, or read (0 when refused)
  const Peripheral* block = nullptr;   // the block holding the address, if any
  const Register* reg = nullptr;       // the declaration that answered; nullptr: unmodelled
};

class Bus {
 public:
  static constexpr unsigned kAccessSize = 4;

  Bus() = default;
  Bus(const Bus&) = delete;  // the blocks are wired to the models, and found through recent_
  Bus& operator=(const Bus&) = delete;

  // The value the firmware last read at a register address, and the register that gave it.
  struct LastRead {
    std::uint32_t value;
    const Register* reg;
  };

  struct Block {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* peripheral;
    RegisterMap registers;
    // Per word of the block: 1 + the index of the first register declared there, or 0.
    std::vector<std::uint8_t> first;
    // Per word: the register a read and a write reach there when that does not depend on
    // the bank (resolved once at attach; nullptr: none), or `banked` and the lookup is
    // made per access (register_at). Every firmware access goes through this table.
    struct Word {
      const Register* read = nullptr;
      const Register* write = nullptr;
      bool banked = false;
    };
    std::vector<Word> words;
    // Where the block's words start in State::last_reads.
    std::size_t last_reads_at;
  };

  // Adds a block; throws std::invalid_argument if it overlaps one already attached or its
  // register declarations are unusable (check_register_map).
  void attach(Peripheral& peripheral, std::uint32_t base, std::uint32_t size);
  const Block* block_at(std::uint32_t address) const;
  // The declared register an access of `size` bytes at `offset` into `b` reaches in the
  // block's current bank, in direction `a`; nullptr when there is none.
  static const Register* register_at(const Block& b, std::uint32_t offset, unsigned size, Access a);

  // nullopt / false: unmodelled (see above).
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned size, Time at);
  bool write(std::uint32_t address, std::uint32_t value, unsigned size, Time at);

  // A debugger's access (a GDB stub's memory reads and writes): the declared register an
  // access of a whole word at `address` reaches, as for the firmware, but not a firmware
  // access: listeners do not hear it, and a peek has none of a read's side effects
  // (Peripheral::peek; nullopt also where the register's value cannot be had without
  // them). A poke is the register's write, with its effect (that is what a debugger
  // writing GP4SET wants: the pin moves), counted as an effect like any write. Nothing
  // is refused to the block (refused() is not called): no access of the firmware was.
  std::optional<std::uint32_t> peek(std::uint32_t address, Time at);
  bool poke(std::uint32_t address, std::uint32_t value, Time at);

  // Why an access failed, for the fault message: "in no register block", "UART does not
  // answer at offset 0x10", "interrupt controller does not answer at offset 0x0 (IRQSTA
  // is read-only)".
  std::string why_unmodelled(std::uint32_t address, Access a, unsigned size) const;

  // Accesses with an effect so far (see above). Only ever grows.
  std::uint64_t effects() const { return state_.effects; }
  // Until when the value of the last read stays as it is without an event or a write
  // (Peripheral::read_stable_until; kNever after a refused read).
  Time last_read_stable_until() const { return state_.last_stable; }
  // The value the firmware's last read of the register at `address` returned, as a
  // listener would have heard it (a whole-word read a register answered; debugger peeks
  // and refused reads leave it alone). nullopt: never read. The hang diagnosis replays a
  // poll loop's pass with these values; keeping them here costs a read one store,
  // instead of a listener called on every access of the run.
  std::optional<LastRead> last_read(std::uint32_t address) const;

  void on_access(std::function<void(const BusAccess&)> listener) { listeners_.push_back(std::move(listener)); }

  const std::vector<Block>& blocks() const { return blocks_; }

  // The effect count and what the last reads returned: everything a run changes, copied
  // whole by save() and put back whole by restore(), so a member added here is restored
  // with the others. The blocks and listeners are the board's wiring and stay.
  struct State {
    // Per word of every block (Block::last_reads_at): the last value a firmware read took
    // there (reg nullptr: never read).
    std::vector<LastRead> last_reads;
    std::uint64_t effects = 0;
    Time last_stable = kNever;
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  [[gnu::noinline]] void tell(const BusAccess& access) const;
  [[gnu::noinline]] std::optional<std::uint32_t> refuse_read(Block* b, std::uint32_t address, unsigned size, Time at);
  // A poll loop reads one block over and over: the block of the last access is tried
  // first, here, and the others searched only when that misses.
  Block* find_block(std::uint32_t address) {
    if (recent_ && address - recent_->base < recent_->size) return recent_;
    return search_blocks(address);
  }
  Block* search_blocks(std::uint32_t address);
  // The register a firmware access at `offset` into `b` reaches (see Block::words).
  static const Register* resolve(const Block& b, std::uint32_t offset, unsigned size, Access a);
  std::vector<Block> blocks_;  // a handful: a linear search is the fastest lookup
  State state_;
  // The block of the last firmware access: only where the search starts, so any value
  // finds the same block and a restore leaves it alone. Cleared by attach, which may move
  // the blocks.
  Block* recent_ = nullptr;
  std::vector<std::function<void(const BusAccess&)>> listeners_;
};

}  // namespace sim
