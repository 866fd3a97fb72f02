// Register declarations: names and the checks the bus makes when a block is attached
// (see register_map.h).
#include "sim/core/register_map.h"

#include <stdexcept>

#include <fmt/format.h>

namespace sim {

// Words the access and effect enums for messages, and validates a block's register map, throwing
// at the first unusable declaration. check_register_map tests each register alone, then against
// those listed after it; each failure goes through refuse, which never returns.
const char* access_name(Access a) {
  switch (a) {
    case Access::Read: return "read-only";
    case Access::Write: return "write-only";
    case Access::ReadWrite: return "read/write";
  }
  // Reached only by a value outside the enumerators, such as a cast 0.
  return "?";
}

const char* effect_name(Effect e) {
  switch (e) {
    case Effect::None: return "none";
    case Effect::Observed: return "observed";
    case Effect::ChangesState: return "changes state";
  }
  return "?";
}

namespace {

[[noreturn]] void refuse(std::string_view block, const Register& r, std::string_view why) {
  throw std::invalid_argument(fmt::format("register map of {}: {} at offset 0x{:X} {}", block, r.name, r.offset, why));
}

// A kAnyBank register overlaps every bank, so it can share its offset with no other register.
bool share_a_bank(const Register& a, const Register& b) {
  return a.bank == Register::kAnyBank || b.bank == Register::kAnyBank || a.bank == b.bank;
}

}  // namespace

void check_register_map(std::string_view block, RegisterMap map, std::uint32_t size) {
  for (std::size_t i = 0; i < map.size(); ++i) {
    const Register& r = map[i];
    if (r.offset % 4 != 0 || r.offset >= size)
      refuse(block, r, fmt::format("is not a word inside the block's 0x{:X} bytes", size));
    if (r.width == 0 || r.width > 32) refuse(block, r, fmt::format("has a width of {} bits", r.width));
    // A width of 8 gives mask 0xFF, so a reset of 0x100 leaves bit 8 over and is refused.
    if ((r.reset & ~r.mask()) != 0)
      refuse(block, r, fmt::format("resets to 0x{:X}, wider than its {} bits", r.reset, r.width));
    if ((!r.readable() && r.on_read != Effect::None) || (!r.writable() && r.on_write != Effect::None))
      refuse(block, r, fmt::format("declares an effect for an access it does not take ({})", access_name(r.access)));
    // Starting at i + 1 compares each pair once. Offsets 0, 4, 0 fail at j = 2, because map[1]
    // breaks the run.
    for (std::size_t j = i + 1; j < map.size(); ++j) {
      const Register& other = map[j];
      if (other.offset != r.offset) continue;
      if (share_a_bank(r, other)) refuse(block, r, fmt::format("answers in the same bank as {}", other.name));
      // The bus finds the registers of one offset next to each other (bus.cpp).
      if (map[j - 1].offset != r.offset)
        refuse(block, r, fmt::format("shares its offset with {}, which is not listed next to it", other.name));
    }
  }
}

}  // namespace sim
