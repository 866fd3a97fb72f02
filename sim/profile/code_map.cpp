// The function table of the profile (see code_map.h).
#include "sim/profile/code_map.h"

#include <algorithm>

namespace sim::profile {
namespace {

// Gives each halfword slot of the code memories the index of one function, so function_of() is a
// plain lookup. The constructor sorts the symbols into labels and sized functions, fills the label
// ranges first, then writes the sized functions over them; the passes must run in that order, or
// labels would overwrite parts of functions.
bool in_code(const Image& image, std::uint32_t address) {
  return std::any_of(image.sections().begin(), image.sections().end(), [address](const Section& s) {
    return s.executable && address - s.address < s.size;
  });
}

}  // namespace

CodeMap::CodeMap(const Image& image) : slots_(kCodeSlots, kUnknown) {
  // Must be the first entry: slots_ starts out filled with kUnknown, which is index 0.
  functions_.push_back({"?", 0xFFFFFFFF});
  // Labels first, each up to the next label in its memory; then the functions with
  // their sizes over them.
  std::vector<const Symbol*> labels, sized;
  for (const Symbol& s : image.symbols()) {
    if (code_slot(canonical(s.address)) == kCodeSlots || s.name.empty()) continue;
    if (s.function && s.size) sized.push_back(&s);
    else if (s.function || in_code(image, s.address)) labels.push_back(&s);
  }
  auto by_address = [](const Symbol* a, const Symbol* b) { return a->address < b->address; };
  std::stable_sort(labels.begin(), labels.end(), by_address);
  auto add = [this](const Symbol& s) {
    functions_.push_back({s.name, canonical(s.address)});
    return static_cast<std::uint32_t>(functions_.size() - 1);
  };
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::uint32_t from = code_slot(canonical(labels[i]->address));
    std::uint32_t to = i + 1 < labels.size() ? code_slot(canonical(labels[i + 1]->address)) : kCodeSlots;
    // A label covers its own memory only.
    const std::uint32_t memory_end = from < MemoryMap::kFlashSize / 2 ? MemoryMap::kFlashSize / 2 : kCodeSlots;
    to = std::min(to, memory_end);
    // Of neighbouring labels in one slot, the last in sorted order takes the range; the others
    // come out empty here and get no entry.
    if (to <= from) continue;
    const std::uint32_t f = add(*labels[i]);
    std::fill(slots_.begin() + from, slots_.begin() + to, f);
  }
  for (const Symbol* s : sized) {
    const std::uint32_t f = add(*s);
    const std::uint32_t from = code_slot(canonical(s->address));
    // An odd size rounds up to a whole halfword: 5 bytes fill 3 slots.
    const std::uint32_t to = std::min<std::uint32_t>(from + (s->size + 1) / 2, kCodeSlots);
    std::fill(slots_.begin() + from, slots_.begin() + to, f);
  }
}

}  // namespace sim::profile
