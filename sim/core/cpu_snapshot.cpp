// A core's state saved and put back in place (Cpu::save, Cpu::restore): the library's own
// register file through its context calls, the memories (SRAM through its engine, which
// drops the translations of SRAM code that differs), and the Cpu's run state (CpuRunState)
// whole. What is left alone is what follows from the code or from the set-up
// alone, or is a fact about the library that a restore does not undo: the library's
// translations, the decoded-instruction caches, the hooks, watches, listeners and
// observer, the engine and the core's seat on it (with the return page's read guard and
// whether the library has fetched that page).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sim/core/cpu.h"
#include "sim/core/fault.h"

namespace sim {
namespace {

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw InternalError(fmt::format("CPU emulator: {} failed: {}", what, uc_strerror(err)));
}

// The library maps memory in 1 KiB pages: flash is compared and rewritten by these.
constexpr std::size_t kPage = 1024;

struct Context {
  uc_context* context = nullptr;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (context) uc_context_free(context);
  }
};

}  // namespace

struct Cpu::Saved {
  Context registers;  // every mode's banked registers, CPSR and SPSRs, as the library holds them
  std::vector<std::uint8_t> flash, sram;
  CpuRunState run;
};

std::shared_ptr<const Cpu::Saved> Cpu::save() const {
  if (running_) throw InternalError("the core's state was saved while it runs");
  seat_->take();  // the library's registers and the mapped SRAM are then this core's
  auto s = std::make_shared<Saved>();
  check(uc_context_alloc(uc_, &s->registers.context), "allocating a register context");
  check(uc_context_save(uc_, s->registers.context), "saving the registers");
  s->flash.assign(flash_, flash_ + MemoryMap::kFlashSize);
  s->sram.assign(engine_->sram(), engine_->sram() + MemoryMap::kSramSize);
  s->run = *this;
  return s;
}

void Cpu::restore(const Saved& s) {
  if (running_) throw InternalError("the core's state was restored while it runs");
  seat_->take();  // the library's registers and the mapped SRAM are then this core's
  // Memory first: putting back bytes that hold code drops their translations (and, for
  // flash, the decoded instructions and the skipper's proofs), all of which the run state
  // below then sets as they were. Flash is compared by page; the engine compares the
  // SRAM code (the image's code sections there and any page code ran from) as it does
  // when cores of one engine take turns.
  for (std::size_t off = 0; off < MemoryMap::kFlashSize; off += kPage) {
    const std::size_t n = std::min<std::size_t>(kPage, MemoryMap::kFlashSize - off);
    if (std::memcmp(flash_ + off, s.flash.data() + off, n) == 0) continue;
    const auto address = static_cast<std::uint32_t>(MemoryMap::kFlashBase + off);
    std::memcpy(memory(address, n), s.flash.data() + off, n);
    code_changed(address, n);
  }
  engine_->load_sram(s.sram.data());
  check(uc_context_restore(uc_, s.registers.context), "restoring the registers");
  static_cast<CpuRunState&>(*this) = s.run;
  hook_error_ = nullptr;
}

}  // namespace sim
