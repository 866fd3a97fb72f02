// A core's state saved and put back in place (Cpu::save, Cpu::restore): the library's own
// register file through its context calls, the memories (SRAM through its engine, which
// drops the translations of SRAM code that differs), and the Cpu's run state member by
// member. What is left alone is what follows from the code or from the set-up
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

// A member added to Cpu is either run state, saved and restored below, or one of the
// things left alone above: this stops the build until someone has decided which (and
// set the size the list was checked at, on the x86-64 build).
constexpr std::size_t kCpuSizeChecked = 28432;
static_assert(sizeof(Cpu) == kCpuSizeChecked, "Cpu has a member the restore does not know of: see cpu_snapshot.cpp");

struct Cpu::Saved {
  Context registers;  // every mode's banked registers, CPSR and SPSRs, as the library holds them
  std::vector<std::uint8_t> flash, sram;
  std::uint32_t next_pc, current_pc, last_pc, stop_pc, stop_alias;
  unsigned pending;
  Cycles check_cycle, next_event_cycle, limit_cycle;
  Time next_event_time;
  CoreClock::Segment limits_segment;
  Limits limits;
  bool irq_line;
  std::uint8_t mode;
  std::optional<Resume> resume;
  std::uint32_t last_stop_pc;
  StopReason stop_reason;
  std::uint32_t stopped_at;
  std::optional<std::string> fault;
  std::uint64_t instructions, irq_entries;
  std::array<StackBank, 6> stacks;
  LoopSkipper skipper;
  std::uint64_t effects;
  Cycles reads_margin;
  std::uint16_t written;
  bool debug_stepping, debug_resumed;
  std::uint64_t resume_instructions, resume_irq_entries;
  std::optional<DebugStop> debug_stop;
};

std::shared_ptr<const Cpu::Saved> Cpu::save() const {
  if (running_) throw InternalError("the core's state was saved while it runs");
  seat_->take();  // the library's registers and the mapped SRAM are then this core's
  auto s = std::make_shared<Saved>();
  check(uc_context_alloc(uc_, &s->registers.context), "allocating a register context");
  check(uc_context_save(uc_, s->registers.context), "saving the registers");
  s->flash.assign(flash_, flash_ + MemoryMap::kFlashSize);
  s->sram.assign(engine_->sram(), engine_->sram() + MemoryMap::kSramSize);
  s->next_pc = next_pc_;
  s->current_pc = current_pc_;
  s->last_pc = last_pc_;
  s->stop_pc = stop_pc_;
  s->stop_alias = stop_alias_;
  s->pending = pending_;
  s->check_cycle = check_cycle_;
  s->next_event_cycle = next_event_cycle_;
  s->limit_cycle = limit_cycle_;
  s->next_event_time = next_event_time_;
  s->limits_segment = limits_segment_;
  s->limits = limits_;
  s->irq_line = irq_line_;
  s->mode = mode_;
  s->resume = resume_;
  s->last_stop_pc = last_stop_pc_;
  s->stop_reason = stop_reason_;
  s->stopped_at = stopped_at_;
  s->fault = fault_;
  s->instructions = instructions_;
  s->irq_entries = irq_entries_;
  s->stacks = stacks_;
  s->skipper = skipper_;
  s->effects = effects_;
  s->reads_margin = reads_margin_;
  s->written = written_;
  s->debug_stepping = debug_stepping_;
  s->debug_resumed = debug_resumed_;
  s->resume_instructions = resume_instructions_;
  s->resume_irq_entries = resume_irq_entries_;
  s->debug_stop = debug_stop_;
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
  next_pc_ = s.next_pc;
  current_pc_ = s.current_pc;
  last_pc_ = s.last_pc;
  stop_pc_ = s.stop_pc;
  stop_alias_ = s.stop_alias;
  pending_ = s.pending;
  check_cycle_ = s.check_cycle;
  next_event_cycle_ = s.next_event_cycle;
  limit_cycle_ = s.limit_cycle;
  next_event_time_ = s.next_event_time;
  limits_segment_ = s.limits_segment;
  limits_ = s.limits;
  irq_line_ = s.irq_line;
  mode_ = s.mode;
  resume_ = s.resume;
  last_stop_pc_ = s.last_stop_pc;
  stop_reason_ = s.stop_reason;
  stopped_at_ = s.stopped_at;
  fault_ = s.fault;
  hook_error_ = nullptr;
  instructions_ = s.instructions;
  irq_entries_ = s.irq_entries;
  stacks_ = s.stacks;
  skipper_ = s.skipper;
  effects_ = s.effects;
  reads_margin_ = s.reads_margin;
  written_ = s.written;
  debug_stepping_ = s.debug_stepping;
  debug_resumed_ = s.debug_resumed;
  resume_instructions_ = s.resume_instructions;
  resume_irq_entries_ = s.resume_irq_entries;
  debug_stop_ = s.debug_stop;
}

}  // namespace sim
