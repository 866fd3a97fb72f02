// The emulated core: memory map, per-instruction cost hook, events, IRQ entry, faults.
// See cpu.h for what is modelled and what is left out.
#include "sim/core/cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "sim/core/engine.h"
#include "sim/core/fault.h"

namespace sim {
namespace {

// `until`, ignored with the exit list on (reset): the run never ends by reaching an address.
constexpr std::uint32_t kExitAddress = kReturnPage + kReturnPageSize - 4;
constexpr std::uint32_t kIrqMode = 0x12;
constexpr std::uint32_t kModeMask = 0x1F;
constexpr std::uint32_t kIBit = 0x80;
constexpr std::uint32_t kTBit = 0x20;

constexpr int kRegIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
                             UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                             UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint32_t load16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }

// The library refusing a call the bench makes is the bench's bug, never the firmware's.
void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw InternalError(fmt::format("CPU emulator: {} failed: {}", what, uc_strerror(err)));
}

std::size_t bank_of(unsigned mode) {
  switch (mode) {
    case 0x13: return 1;  // SVC
    case 0x12: return 2;  // IRQ
    case 0x11: return 3;  // FIQ
    case 0x17: return 4;  // ABT
    case 0x1B: return 5;  // UND
    default: return 0;    // USR and SYS share their registers
  }
}

std::string exception_of_mode(unsigned mode) {
  switch (mode) {
    case 0x1B: return "UND mode: an undefined instruction";
    case 0x17: return "ABT mode: a prefetch or data abort";
    case 0x13: return "SVC mode: an SWI (or a jump from Supervisor code)";
    case 0x11: return "FIQ mode: a fast interrupt";
    case 0x12: return "IRQ mode: an interrupt with no handler";
    case 0x10: return "USR mode: a jump, no exception";
    case 0x1F: return "SYS mode: a jump, no exception";
    default: return fmt::format("mode 0x{:02X}", mode);
  }
}

}  // namespace

// The hot path: once per instruction, before it executes. Everything that is not needed
// for a plain instruction (events, stops, dynamic costs, decoding) lies out of line.

// The decoded entry of the instruction at `address` and its code bytes; none outside
// flash (either alias) and SRAM.
[[gnu::always_inline]] inline Cpu::Slot Cpu::slot(std::uint32_t address) {
  if (address - MemoryMap::kFlashBase < MemoryMap::kFlashSize) {
    const std::uint32_t off = address - MemoryMap::kFlashBase;
    return {&flash_cache_[off >> 1], flash_ + off};
  }
  if (address - MemoryMap::kSramBase < MemoryMap::kSramSize) {
    const std::uint32_t off = address - MemoryMap::kSramBase;
    return {&sram_cache_[off >> 1], sram_ + off};
  }
  if (address < MemoryMap::kFlashSize) return {&flash_cache_[address >> 1], flash_ + address};
  return {nullptr, nullptr};
}

// The entry, if it was decoded from the code now there. Checked on every execution: code
// copied into SRAM after a first decode is new code.
[[gnu::always_inline]] inline Cpu::Entry* Cpu::current_entry(std::uint32_t address, std::uint32_t size) {
  const Slot at = slot(address);
  if (!at.entry) return nullptr;
  const std::uint32_t word = size == 2 ? load16(at.code) : load32(at.code);
  return at.entry->size == size && at.entry->word == word ? at.entry : nullptr;
}

// Code not seen there before, or the bench's page (whose entry stands for no code).
Cpu::Entry& Cpu::fresh_entry(std::uint32_t address, std::uint32_t size) {
  const Slot at = slot(address);
  if (!at.entry) return bench_entry_;
  decode(*at.entry, address, size, size == 2 ? load16(at.code) : load32(at.code));
  return *at.entry;
}

// The common case of the plain path, with nothing to save and restore around it: the
// instruction follows the last one, its decoded entry is current, no check is due, and
// its cost needs no look at the core or at most one out-of-line call, made as the last
// thing. Anything else goes the whole way (on_code) with the look-up's result; this path
// has changed nothing by then.
[[gnu::always_inline]] inline void Cpu::step(std::uint32_t address, std::uint32_t size) {
  Entry* e = current_entry(address, size);
  if (e && address == next_pc_ &&
      !((address == stop_pc_) | (address == stop_alias_) | (pending_ != 0) | (clock_.cycles() >= check_cycle_)))
      [[likely]] {
    last_pc_ = current_pc_;
    current_pc_ = address;
    next_pc_ = address + size;
    ++instructions_;
    written_ |= e->d.writes;
    if (e->simple) [[likely]] {
      clock_.advance(e->simple);
      return;
    }
    return charge_dynamic_guarded(*e, address);
  }
  return step_whole(address, size, e);
}

void Cpu::step_whole(std::uint32_t address, std::uint32_t size, Entry* current) {
  try {
    on_code<false>(address, size, current);
  } catch (...) {
    hook_error(std::current_exception());
  }
}

void Cpu::charge_dynamic_guarded(const Entry& e, std::uint32_t address) {
  try {
    charge_dynamic(e, address);
  } catch (...) {
    hook_error(std::current_exception());
  }
}

// kObserved: the same path with the observer told every charge (set_observer); the plain
// path is compiled without it.
template <bool kObserved>
[[gnu::always_inline]] inline void Cpu::on_code(std::uint32_t address, std::uint32_t size, Entry* current) {
  last_pc_ = current_pc_;
  current_pc_ = address;
  Entry& e = current ? *current : fresh_entry(address, size);
  if (address != next_pc_) [[unlikely]] {
    // Execution did not continue at the next address: the pipeline refilled here.
    const Cycles refill = timing::refill(address, e.kind == kThumb);
    clock_.advance(refill);
    if constexpr (kObserved) observer_->refilled(address, e.kind == kThumb, refill);
    next_pc_ = address;  // charged once, even if the core stops here and resumes
    // A taken backward jump: perhaps the head of a busy loop.
    if (address < last_pc_ && skipper_.arrive(address)) pending_ |= kAtHead;
  }
  if ((address == stop_pc_) | (address == stop_alias_) | (pending_ != 0) | (clock_.cycles() >= check_cycle_))
      [[unlikely]] {
    if (slow_check(address, e)) return;
  }
  next_pc_ = address + size;
  ++instructions_;
  written_ |= e.d.writes;
  if constexpr (kObserved) {
    const Cycles before = clock_.cycles();
    if (e.simple) clock_.advance(e.simple);
    else charge_dynamic(e, address);
    if (e.kind < kTrap) observer_->executed(address, size, e.kind == kThumb, e.d, clock_.cycles() - before);
    return;
  }
  if (e.simple) [[likely]] {
    clock_.advance(e.simple);
    return;
  }
  charge_dynamic(e, address);
}

// What the loop skipper reads at a loop head: r0-r14 of the current mode, the CPSR, code.
class CpuLoopAccess final : public LoopSkipper::Core {
 public:
  explicit CpuLoopAccess(Cpu& cpu) : cpu_(cpu) {}
  std::uint32_t reg(unsigned n) override {
    return cpu_.read_uc(n == CoreState::kCpsr ? UC_ARM_REG_CPSR : kRegIds[n]);
  }
  CoreState state(std::uint16_t mask) override {
    static constexpr int kIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4, UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_CPSR};
    CoreState s;
    int ids[16];
    void* ptrs[16];
    int count = 0;
    for (unsigned m = mask; m != 0; m &= m - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(m));
      ids[count] = kIds[i];
      ptrs[count++] = &s.v[i];
    }
    if (count) check(uc_reg_read_batch(cpu_.uc_, ids, ptrs, count), "reading the registers");
    return s;
  }
  std::optional<std::uint32_t> code_word(std::uint32_t address, bool thumb) override {
    const std::uint8_t* mem = std::as_const(cpu_).memory(address, thumb ? 2 : 4);
    if (!mem) return std::nullopt;
    return thumb ? load16(mem) : load32(mem);
  }
  bool code_fixed(std::uint32_t address) override { return region_of(address) == Region::Flash; }

 private:
  Cpu& cpu_;
};

// The library's callbacks. An exception must never unwind through the library's C
// frames: anything a model throws is kept and rethrown once the library has returned.
// Each is given the engine's resident slot (engine.h): the core now running.
struct CpuHooks {
  static Cpu* resident(void* slot) { return *static_cast<Cpu* const*>(slot); }
  // kObserved: some core of the engine has an observer; this one may not.
  template <bool kObserved>
  static void code(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    auto* cpu = resident(self);
    if (!kObserved || !cpu->observer_) return cpu->step(static_cast<std::uint32_t>(address), size);
    try {
      const auto at = static_cast<std::uint32_t>(address);
      cpu->on_code<true>(at, size, cpu->current_entry(at, size));
    } catch (...) {
      cpu->hook_error(std::current_exception());
    }
  }
  static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    auto* cpu = resident(self);
    try {
      return cpu->bus_read(MemoryMap::kMmioBase + static_cast<std::uint32_t>(offset), size);
    } catch (...) {
      cpu->hook_error(std::current_exception());
      return 0;
    }
  }
  static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    auto* cpu = resident(self);
    try {
      cpu->bus_write(MemoryMap::kMmioBase + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
    } catch (...) {
      cpu->hook_error(std::current_exception());
    }
  }
  static bool invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* self) {
    auto* cpu = resident(self);
    const auto a = static_cast<std::uint32_t>(address);
    const auto v = static_cast<std::uint32_t>(value);
    Diagnostics::Report r{.model = "bus", .kind = "unmapped-access"};
    const char* place = "at";
    switch (type) {
      case UC_MEM_WRITE_PROT:
        if (region_of(a) == Region::Flash) {
          r.kind = "flash-write";
          r.text = fmt::format("write of 0x{:X} ({} bytes) to flash at 0x{:08X}: flash is not writable by stores", v, size, a);
        } else {
          r.text = fmt::format("write of 0x{:X} ({} bytes) to unmapped address 0x{:08X}", v, size, a);
        }
        break;
      case UC_MEM_WRITE_UNMAPPED:
        r.text = fmt::format("write of 0x{:X} ({} bytes) to unmapped address 0x{:08X}", v, size, a);
        break;
      case UC_MEM_FETCH_UNMAPPED:
      case UC_MEM_FETCH_PROT:
        r.text = fmt::format("jump to unmapped or non-executable address 0x{:08X}", a);
        place = "from";
        break;
      default:
        r.text = fmt::format("read ({} bytes) of unmapped address 0x{:08X}", size, a);
    }
    std::string message = fmt::format("{} {} {}", r.text, place, cpu->where(cpu->current_pc_));
    cpu->fault(std::move(r), std::move(message));
    return false;
  }
  // The return page is the bench's, not the chip's: a data read of it is a read of
  // unmapped memory. (The library lets reads through once the page has been executed.)
  static void return_page_read(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) {
    auto* cpu = resident(self);
    cpu->fault({.model = "bus",
                .kind = "unmapped-access",
                .text = fmt::format("read ({} bytes) of unmapped address 0x{:08X}", size, static_cast<std::uint32_t>(address))});
  }
  // The bench's watches (Cpu::watch_stores, Cpu::watch_blocks): each hears its own core
  // only, on an engine that serves several.
  static void store(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* self) {
    auto* w = static_cast<Cpu::Watcher*>(self);
    if (!w->cpu->seat_->resident()) return;
    try {
      w->on_store({static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(value)});
    } catch (...) {
      w->cpu->hook_error(std::current_exception());
    }
  }
  static void block(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    auto* w = static_cast<Cpu::Watcher*>(self);
    if (!w->cpu->seat_->resident()) return;
    try {
      w->on_block(static_cast<std::uint32_t>(address));
    } catch (...) {
      w->cpu->hook_error(std::current_exception());
    }
  }
  static void intr(uc_engine*, std::uint32_t intno, void* self) {
    auto* cpu = resident(self);
    // Unicorn's numbering of the ARM exceptions: 1 undefined, 2 SWI, 3 prefetch abort,
    // 4 data abort, 7 breakpoint.
    const std::uint32_t pc = cpu->current_pc_;
    const auto* mem = std::as_const(*cpu).memory(pc, 4);
    const std::uint32_t word = mem ? (cpu->thumb() ? load16(mem) : load32(mem)) : 0;
    auto core = [&](const char* kind, std::string text) {
      cpu->fault({.model = "core", .kind = kind, .text = std::move(text)});
    };
    switch (intno) {
      case 1: core("undefined-instruction", fmt::format("undefined instruction 0x{:X}", word)); break;
      case 2: core("swi", fmt::format("SWI (0x{:X}): software interrupts are not used on this board", word)); break;
      case 3: core("prefetch-abort", "prefetch abort"); break;
      case 4: core("data-abort", "data abort"); break;
      case 7: core("breakpoint", fmt::format("breakpoint instruction 0x{:X}", word)); break;
      default: core("exception", fmt::format("CPU exception {}", intno));
    }
  }
};

Cpu::Cpu(CoreClock& clock, Scheduler& scheduler, Bus& bus, const Image& image, std::shared_ptr<Engine> shared)
    : clock_(clock), scheduler_(scheduler), bus_(bus), image_(image), engine_(std::move(shared)) {
  if (engine_ && !engine_->shared()) throw InternalError("a core was given an engine that is not for sharing");
  if (auto trap = image_.find("Trap_Handler"); trap && region_of(trap->address) == Region::Flash)
    trap_offset_ = trap->address >= MemoryMap::kFlashBase ? trap->address - MemoryMap::kFlashBase : trap->address;
  stacks_ = {{{"usr/sys"}, {"svc"}, {"irq"}, {"fiq"}, {"abt"}, {"und"}}};
  reset();
}

Cpu::~Cpu() {
  if (observer_) --engine_->hooks().observers;
}

void Cpu::reset() {
  constexpr ResetState kReset = kThisBoard.reset;
  if (!engine_ || !engine_->shared() || engine_->flash_changed()) {
    // The library keeps translated code; a fresh engine of its own forgets it all (and
    // has the image's flash).
    seat_.reset();
    engine_.reset();
    engine_ = std::make_shared<Engine>(image_, false);
    seat_ = std::make_unique<Engine::Seat>(*engine_, *this);
    seat_->take();
    engine_->hooks().observers = observer_ ? 1 : 0;
    uc_ = engine_->uc();
    add_engine_hooks();
    watcher_hooks_.clear();  // the old engine took its hooks with it
    for (auto& w : watchers_) install(*w);
    std::memset(engine_->sram(), kReset.sram_fill, MemoryMap::kSramSize);
  } else {
    // Translations of the image stay; the CPU state is the one the engine was opened with.
    if (!seat_) seat_ = std::make_unique<Engine::Seat>(*engine_, *this);
    seat_->take();
    uc_ = engine_->uc();
    if (!engine_->hooks().added) add_engine_hooks();
    engine_->restore_power_on();
    const std::vector<std::uint8_t> fill(MemoryMap::kSramSize, kReset.sram_fill);
    engine_->load_sram(fill.data());
  }
  flash_ = engine_->flash();
  sram_ = engine_->sram();

  flash_cache_.clear();
  sram_cache_.clear();
  bench_entry_ = Entry{};
  bench_entry_.kind = kBench;

  write_uc(UC_ARM_REG_CPSR, kReset.cpsr);
  write_uc(UC_ARM_REG_PC, kReset.pc);
  resume_ = Resume{kReset.pc, (kReset.cpsr & kTBit) != 0};
  next_pc_ = current_pc_ = last_pc_ = kReset.pc;
  stop_pc_ = 0xFFFFFFFF;
  pending_ = 0;
  debug_stepping_ = debug_resumed_ = false;
  debug_stop_.reset();
  update_debug_pending();
  irq_line_ = false;
  mode_ = kReset.cpsr & kModeMask;
  fault_.reset();
  hook_error_ = nullptr;
  instructions_ = 0;
  irq_entries_ = 0;
  reads_margin_ = kNoMargin;
  written_ = Decoded::kWritesAll;
  for (auto& s : stacks_) s = StackBank{s.mode};
  skipper_.forget_all();
  ++effects_;
  if (observer_) observer_->core_reset();
}

// What every core of the engine shares: the register space and the hooks that reach the
// resident core.
void Cpu::add_engine_hooks() {
  check(uc_mmio_map(uc_, MemoryMap::kMmioBase, MemoryMap::kMmioSize, &CpuHooks::mmio_read, resident_slot(),
                    &CpuHooks::mmio_write, resident_slot()),
        "mapping the register space");
  add_code_hook();
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&CpuHooks::invalid), resident_slot(), 1, 0),
        "adding the memory hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&CpuHooks::intr), resident_slot(), 1, 0),
        "adding the exception hook");
  engine_->hooks().added = true;
}

// The per-instruction hook: while any core of the engine has an observer, the variant that
// tells it every charge.
void Cpu::add_code_hook() {
  Engine::Hooks& hooks = engine_->hooks();
  hooks.observed = hooks.observers > 0;
  auto* callback = hooks.observed ? reinterpret_cast<void*>(&CpuHooks::code<true>)
                                  : reinterpret_cast<void*>(&CpuHooks::code<false>);
  uc_hook h = 0;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, callback, resident_slot(), 1, 0), "adding the code hook");
  hooks.code = h;
}

void Cpu::set_observer(CoreObserver* observer) {
  if (running_) throw InternalError("an observer was set while the core ran");
  if (observer == observer_) return;
  Engine::Hooks& hooks = engine_->hooks();
  hooks.observers = hooks.observers + (observer ? 1 : 0) - (observer_ ? 1 : 0);
  observer_ = observer;
  if ((hooks.observers > 0) != hooks.observed) {
    check(uc_hook_del(uc_, hooks.code), "removing the code hook");
    add_code_hook();
    drop_translations();  // the library compiles the hook's callback into its translations
  }
  ++effects_;
}

std::uint32_t Cpu::read_uc(int reg) const {
  seat_->take();
  return running_reg(reg);
}

// uc_reg_read is this call and a check that the library is set up, which it is once the
// core has an engine: per-instruction costs read their registers here directly.
std::uint32_t Cpu::running_reg(int reg) const {
  std::uint32_t v = 0;
  void* out = &v;
  uc_reg_read_batch(uc_, &reg, &out, 1);
  return v;
}

void Cpu::write_uc(int reg, std::uint32_t value) {
  seat_->take();
  check(uc_reg_write(uc_, reg, &value), "writing a register");
  ++effects_;  // the bench moved a register
  written_ = Decoded::kWritesAll;
  if (reg == UC_ARM_REG_PC || reg == UC_ARM_REG_CPSR) {
    // The next run asks the library where it stands (a jump says it again), and a head
    // the core stopped at is not where it goes on from.
    resume_.reset();
    pending_ &= ~kAtHead;
  }
}

std::uint32_t Cpu::reg(unsigned n) const { return read_uc(kRegIds[n & 15]); }
void Cpu::set_reg(unsigned n, std::uint32_t value) { write_uc(kRegIds[n & 15], value); }
std::uint32_t Cpu::cpsr() const { return read_uc(UC_ARM_REG_CPSR); }
void Cpu::set_cpsr(std::uint32_t value) {
  write_uc(UC_ARM_REG_CPSR, value);
  mode_ = static_cast<std::uint8_t>(value & kModeMask);
  pending_ |= kIrqCheck;  // the I bit may have cleared under a high line
}
std::uint32_t Cpu::spsr() const { return read_uc(UC_ARM_REG_SPSR); }
void Cpu::set_spsr(std::uint32_t value) { write_uc(UC_ARM_REG_SPSR, value); }
bool Cpu::mode_has_spsr() const {
  const std::uint32_t mode = cpsr() & kModeMask;
  return mode != 0x10 && mode != 0x1F;
}
std::uint32_t Cpu::pc() const {
  if (running_) return current_pc_;
  return resume_ ? resume_->pc : read_uc(UC_ARM_REG_PC);
}

void Cpu::jump(std::uint32_t address, bool thumb) {
  set_cpsr(thumb ? cpsr() | kTBit : cpsr() & ~kTBit);
  // The library takes the state from bit 0 of a PC write too (and reads CPSR.T from it
  // afterwards): the PC goes in with the state's bit, and reads back without it.
  write_uc(UC_ARM_REG_PC, (address & ~1u) | (thumb ? 1u : 0u));
  resume_ = Resume{address & ~1u, thumb};
  next_pc_ = address & ~1u;  // the bench's own transfer costs the firmware nothing
}

void Cpu::set_irq_line(bool level) {
  irq_line_ = level;
  ++effects_;
  if (level) pending_ |= kIrqCheck;
}

std::uint8_t* Cpu::memory(std::uint32_t address, std::size_t length) {
  ++effects_;  // the bench may write through the pointer before the next run
  if (engine_->shared() && region_of(address) == Region::Flash) {
    if (engine_->cores() > 1)
      throw InternalError(fmt::format("flash at 0x{:08X} cannot be written: this core shares its engine with other "
                                      "cores of its image (build the board with BoardOptions::share_core off)",
                                      address));
    engine_->flash_written();
  }
  const std::uint64_t a = address, end = a + length;
  if (a >= MemoryMap::kSramBase && end <= MemoryMap::kSramBase + MemoryMap::kSramSize) {
    const std::uint32_t off = address - MemoryMap::kSramBase;
    return seat_->sram_to_write(off, static_cast<std::uint32_t>(length)) + off;  // its seat moves these bytes
  }
  return const_cast<std::uint8_t*>(std::as_const(*this).memory(address, length));
}

const std::uint8_t* Cpu::memory(std::uint32_t address, std::size_t length) const {
  const std::uint64_t a = address, end = a + length;
  if (a >= MemoryMap::kFlashBase && end <= MemoryMap::kFlashBase + MemoryMap::kFlashSize)
    return flash_ + (a - MemoryMap::kFlashBase);
  if (end <= MemoryMap::kFlashSize) return flash_ + a;
  if (a >= MemoryMap::kSramBase && end <= MemoryMap::kSramBase + MemoryMap::kSramSize)
    return seat_->sram() + (a - MemoryMap::kSramBase);
  return nullptr;
}

void Cpu::code_changed(std::uint32_t address, std::size_t length) {
  if (length == 0) return;
  skipper_.forget_all();  // a counted loop's proof rests on its code
  ++effects_;
  seat_->take();  // its translations are the resident core's
  const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{address} + length, 0xFFFFFFFF));
  if (region_of(address) == Region::Flash) {
    const std::uint32_t off = address >= MemoryMap::kFlashBase ? address - MemoryMap::kFlashBase : address;
    engine_->forget_translations(address, end);
    // A changed halfword may end an instruction that starts two bytes before it.
    for (std::uint64_t i = off > 2 ? off - 2 : 0; i < off + length && i < MemoryMap::kFlashSize; i += 2)
      flash_cache_[i / 2].size = 0;
  } else if (region_of(address) == Region::Sram) {
    engine_->forget_translations(address, end);
    const std::uint32_t off = address - MemoryMap::kSramBase;
    for (std::uint64_t i = off > 2 ? off - 2 : 0; i < off + length && i < MemoryMap::kSramSize; i += 2)
      sram_cache_[i / 2].size = 0;
  }
}

unsigned Cpu::mode() const {
  // mode_ follows every CPSR change the core makes by the time the next instruction runs.
  return running_ ? mode_ : cpsr() & kModeMask;
}

// ---- the bench's watches ----

Cpu::Watch& Cpu::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (cpu_) cpu_->unwatch(id_);
    cpu_ = other.cpu_;
    id_ = other.id_;
    other.cpu_ = nullptr;
  }
  return *this;
}

Cpu::Watch::~Watch() {
  if (cpu_) cpu_->unwatch(id_);
}

Cpu::Watch Cpu::watch_stores(std::function<void(const Store&)> listener) {
  return add_watcher({.id = 0, .cpu = this, .on_store = std::move(listener), .on_block = {}});
}

Cpu::Watch Cpu::watch_blocks(std::function<void(std::uint32_t)> listener) {
  return add_watcher({.id = 0, .cpu = this, .on_store = {}, .on_block = std::move(listener)});
}

Cpu::Watch Cpu::add_watcher(Watcher w) {
  if (running_) throw InternalError("a watch was added while the core ran");
  w.id = next_watch_id_++;
  ++effects_;  // a new hook of the library's, the translations dropped: the bench intervened
  watchers_.push_back(std::make_unique<Watcher>(std::move(w)));
  install(*watchers_.back());
  return Watch(this, watchers_.back()->id);
}

// The library compiles its hooks into the code it translates: code translated before the
// hook was there would not call it, so every translation is dropped first, range by range
// (the library's flush of everything clears its whole code buffer: a gigabyte touched).
void Cpu::drop_translations() {
  engine_->forget_translations(MemoryMap::kFlashBase, MemoryMap::kFlashBase + MemoryMap::kFlashSize);
  engine_->forget_translations(MemoryMap::kSramBase, MemoryMap::kSramBase + MemoryMap::kSramSize);
}

// Any read hook of the library's, whatever its range, sends every load of the firmware
// through the library's slow path (several times the cost of a load from SRAM), and
// translations made while one existed stay slow after it goes. The return page is
// execute-only: until it has been executed, a read of it is refused by the library like
// any unmapped address; the library lets reads through only once the page has been
// executed, which only a call does. So the hook comes with the first call, for the rest
// of the engine's life (every core on it: reads get through for all once one has
// executed the page), and an engine whose boards are never called loads at full speed.
void Cpu::guard_return_page() {
  if (engine_->hooks().return_page) return;
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&CpuHooks::return_page_read), resident_slot(),
                    kReturnPage, kReturnPage + kReturnPageSize - 1),
        "adding the return page hook");
  engine_->hooks().return_page = true;
  drop_translations();
}

void Cpu::install(Watcher& w) {
  uc_hook h = 0;
  if (w.on_store)
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&CpuHooks::store), &w, MemoryMap::kSramBase,
                      MemoryMap::kSramBase + MemoryMap::kSramSize - 1),
          "adding a store watch");
  else
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&CpuHooks::block), &w, 1, 0),
          "adding a block watch");
  watcher_hooks_.emplace_back(w.id, h);
  drop_translations();
}

void Cpu::unwatch(unsigned id) {
  ++effects_;
  for (auto it = watcher_hooks_.begin(); it != watcher_hooks_.end(); ++it) {
    if (it->first != id) continue;
    uc_hook_del(uc_, it->second);
    drop_translations();
    watcher_hooks_.erase(it);
    break;
  }
  std::erase_if(watchers_, [id](const auto& w) { return w->id == id; });
}

std::string Cpu::function_at(std::uint32_t pc) const {
  const Symbol* s = image_.function_at(pc);
  if (!s) return "?";
  const std::uint32_t at = pc < MemoryMap::kFlashSize ? pc + MemoryMap::kFlashBase : pc;
  return at == s->address ? s->name : fmt::format("{}+0x{:X}", s->name, at - s->address);
}

std::string Cpu::where(std::uint32_t pc) const { return fmt::format("PC 0x{:08X} in {}", pc, function_at(pc)); }

// ---- running ----

// Cycle of the next event and of the run's limit. Converting time to cycles is cheap
// but not free, so each is redone only when its time or the clock's frequency segment
// changed (a POWCON write starts a new segment); `force` at the start of a run.
void Cpu::recompute_limits(bool force) {
  const Time next = scheduler_.next_time();
  const CoreClock::Segment segment = clock_.segment();
  const bool remap = force || segment != limits_segment_;
  if (remap || next != next_event_time_) {
    next_event_time_ = next;
    next_event_cycle_ = clock_.cycles_at(next);
  }
  if (remap) {
    limit_cycle_ = std::min(limits_.budget_end, clock_.cycles_at(limits_.until));
    limits_segment_ = segment;
  }
  check_cycle_ = std::min(next_event_cycle_, limit_cycle_);
}

void Cpu::run_events() {
  const std::uint64_t loud = scheduler_.loud_runs();
  scheduler_.run_due(clock_.now());
  // Only an event that changed something is an effect; one that kept a model's own books
  // (Scheduler::quiet) leaves loop passes on either side of it identical.
  if (scheduler_.loud_runs() != loud) ++effects_;
  recompute_limits();
}

Cpu::Outcome Cpu::run(const Limits& limits) {
  seat_->take();
  if (limits.in_call || engine_->hooks().return_page_fetched) guard_return_page();
  limits_ = limits;
  debug_stop_.reset();
  struct Guard {
    Cpu& cpu;
    ~Guard() {
      cpu.running_ = false;
      cpu.stop_pc_ = cpu.stop_alias_ = 0xFFFFFFFF;
      cpu.pending_ &= ~kFaulted;
    }
  } guard{*this};
  stop_pc_ = stop_alias_ = limits.stop_pc;
  if (stop_pc_ - MemoryMap::kFlashBase < MemoryMap::kFlashSize) stop_alias_ = stop_pc_ - MemoryMap::kFlashBase;
  else if (stop_pc_ < MemoryMap::kFlashSize) stop_alias_ = stop_pc_ + MemoryMap::kFlashBase;
  // A loop pass seen in the last run was checked against its stop address only: a run
  // that stops elsewhere does not go on with those comparisons.
  if (limits.stop_pc != last_stop_pc_) {
    last_stop_pc_ = limits.stop_pc;
    ++effects_;
  }
  for (;;) {
    recompute_limits(true);
    if (clock_.cycles() >= next_event_cycle_) run_events();
    if (fault_) throw_fault();  // reported by a model in those events, or since the last run
    if (clock_.cycles() >= limit_cycle_) return clock_.cycles() >= limits_.budget_end ? Outcome::Budget : Outcome::Time;
    // A pass being recorded is given up: the instruction the core stopped at was recorded
    // and runs again now. Bases of the loop passes stay: whatever the bench changed since
    // the stop counted as an effect (see cpu.h).
    if (pending_ & kTrace) {
      skipper_.cancel_trace();
      pending_ &= ~kTrace;
    }
    Resume at{};
    if (resume_) {
      at = *resume_;
    } else {
      // Not a clean stop from the code hook, or the bench wrote PC or CPSR: ask the library,
      // and check what depends on the CPSR afresh.
      at = {read_uc(UC_ARM_REG_PC), (cpsr() & kTBit) != 0};
      pending_ |= kIrqCheck | kSampleMode;
      pending_ &= ~kAtHead;
      ++effects_;
    }
    resume_.reset();  // known again after a clean stop
    stop_reason_ = StopReason::None;
    current_pc_ = at.pc;
    running_ = true;
    const uc_err err = uc_emu_start(uc_, at.pc | (at.thumb ? 1u : 0u), kExitAddress, 0, 0);
    running_ = false;
    if (hook_error_ || fault_ || err != UC_ERR_OK || stop_reason_ == StopReason::Fault ||
        stop_reason_ == StopReason::None)
      resume_.reset();

    if (hook_error_) {
      auto e = hook_error_;
      hook_error_ = nullptr;
      fault_.reset();
      rethrow_hook_error(e);
    }
    if (err == UC_ERR_INSN_INVALID && !fault_) {
      const auto* mem = std::as_const(*this).memory(current_pc_, 4);
      const std::uint32_t word = mem ? (thumb() ? load16(mem) : load32(mem)) : 0;
      fault({.model = "core", .kind = "undefined-instruction", .text = fmt::format("undefined instruction 0x{:X}", word)});
    }
    if (fault_) throw_fault();
    // Every stop the firmware can cause is a fault above; anything else is the bench not
    // knowing what the library did.
    if (err != UC_ERR_OK)
      throw InternalError(fmt::format("CPU emulator stopped ({}) at {} with no fault recorded", uc_strerror(err),
                                      where(current_pc_)));

    switch (stop_reason_) {
      case StopReason::Irq: enter_irq(); break;
      case StopReason::Pc: return Outcome::Pc;
      case StopReason::Debug: return Outcome::Debug;
      case StopReason::Limit: return clock_.cycles() >= limits_.budget_end ? Outcome::Budget : Outcome::Time;
      case StopReason::Fault:
      case StopReason::None:
        throw InternalError(fmt::format("the core left the run at 0x{:08X} without a reason", read_uc(UC_ARM_REG_PC)));
    }
  }
}

void Cpu::lower_limit(Time until) {
  if (until >= limits_.until) return;
  limits_.until = until;  // between two starts of a run, its loop recomputes from this
  if (running_) recompute_limits(true);  // the next code hook compares the clock with it
}

void Cpu::stop(StopReason why, std::uint32_t address, const Entry& e) {
  stop_reason_ = why;
  stopped_at_ = address;
  // The library's PC is the instruction not yet executed. Only Thumb code has 2-byte
  // instructions; a 4-byte one (ARM, or a Thumb BL pair) asks the library for the state.
  resume_ = Resume{address, e.size == 2 || (cpsr() & kTBit) != 0};
  uc_emu_stop(uc_);
}

void Cpu::attach(Diagnostics& channel) {
  diagnostics_ = &channel;
  channel.on_report([this](const Diagnostic& d) {
    if (d.severity == Severity::Fault) channel_fault(d);
  });
}

void Cpu::fault(Diagnostics::Report r, std::string message) {
  if (fault_) return;  // the first one is the cause; the rest of its instruction follows from it
  fault_ = message.empty() ? fmt::format("{} at {}", r.text, where(current_pc_)) : std::move(message);
  pending_ |= kFaulted;
  ++effects_;
  r.severity = Severity::Fault;
  if (diagnostics_) diagnostics_->report(std::move(r));  // comes back to channel_fault: already recorded
}

// A model saw the firmware do what the chip cannot go on from: stop as for the core's own.
void Cpu::channel_fault(const Diagnostic& d) {
  if (fault_) return;
  const std::string source = d.reg.empty() ? d.model : fmt::format("{} {}", d.model, d.reg);
  fault_ = fmt::format("{}: {} at {}", source, d.text, where(d.pc));
  pending_ |= kFaulted;  // the next code hook stops the core (never stop from a memory callback)
  ++effects_;
}

[[noreturn]] void Cpu::throw_fault() {
  std::string what = std::move(*fault_);
  fault_.reset();
  throw Fault(what);
}

void Cpu::hook_error(std::exception_ptr e) {
  if (!hook_error_) hook_error_ = e;
  pending_ |= kFaulted;  // the next code hook stops the core (never stop from a memory callback)
  ++effects_;
}

// What a model threw inside a callback. A firmware fault, a used-up budget and a bench bug
// keep their type; anything else is a model failing in a way it did not mean to, so a bug
// of the bench, and the core adds where the firmware stood.
void Cpu::rethrow_hook_error(std::exception_ptr e) const {
  try {
    std::rethrow_exception(e);
  } catch (const Fault&) {
    throw;
  } catch (const BudgetExceeded&) {
    throw;
  } catch (const InternalError&) {
    throw;
  } catch (const std::exception& x) {
    throw InternalError(fmt::format("{} (a model threw this while the core ran, at {})", x.what(), where(current_pc_)));
  } catch (...) {
    throw InternalError(fmt::format("a model threw a non-standard exception while the core ran, at {}", where(current_pc_)));
  }
}

// Most instructions charged here are an unconditional load or store at a base register
// and a fixed offset: their cost needs that one register (the core runs, so it is the
// resident one), and nothing else of the general case below.
void Cpu::charge_dynamic(const Entry& e, std::uint32_t address) {
  const Decoded& d = e.d;
  constexpr std::uint8_t kNotPlain = Decoded::kRegOffset | Decoded::kWritesSp | Decoded::kCpsrControl;
  if (e.kind < kTrap && d.cond == 0xE && d.dynamic == Dynamic::Transfer && !(d.flags & kNotPlain) && d.rn != 15)
      [[likely]] {
    const std::uint32_t base = running_reg(kRegIds[d.rn]);
    if (!(d.flags & Decoded::kLoad)) {  // a store: the seat moves the bytes it writes (engine.h)
      ++effects_;
      const std::uint32_t at = transfer_address(d, base, 0);
      engine_->note_written(at, std::uint64_t{at} + d.size);
    }
    clock_.advance(transfer_cycles(d, base, 0));
    return;
  }
  charge_dynamic_any(e, address);
}

void Cpu::charge_dynamic_any(const Entry& e, std::uint32_t address) {
  if (e.kind >= kTrap) {
    --instructions_;  // not executed
    ++effects_;
    special(e, address);
    return;
  }
  const Decoded& d = e.d;
  if ((d.flags & (Decoded::kEffect | Decoded::kLoad)) == Decoded::kEffect) [[unlikely]]
    return charge_store(e, address);
  if (d.flags & Decoded::kEffect) ++effects_;
  clock_.advance(execution_cycles(
      d, [&](unsigned n) { return n == 15 ? address + 8 : running_reg(kRegIds[n]); },
      [&] { return running_reg(UC_ARM_REG_CPSR); }));
  if (d.flags & Decoded::kWritesSp) pending_ |= kSampleSp;
  if (d.flags & Decoded::kCpsrControl) pending_ |= kSampleMode | kIrqCheck;
}

// A store (or an instruction that may be one: every store has kEffect, cost_model.h):
// charged as any other, and the bytes it writes told to the engine, whose seat switch
// moves only the SRAM a core wrote. The registers are read once for both.
void Cpu::charge_store(const Entry& e, std::uint32_t address) {
  const Decoded& d = e.d;
  ++effects_;
  std::array<std::uint32_t, 16> regs;
  std::uint16_t have = 0;
  const std::uint32_t pc = address + (e.kind == kThumb ? 4 : 8);
  const auto read = [&](unsigned n) {
    if (n == 15) return pc;
    if (!(have >> n & 1)) {
      regs[n] = running_reg(kRegIds[n]);
      have = static_cast<std::uint16_t>(have | 1u << n);
    }
    return regs[n];
  };
  std::optional<std::uint32_t> flags;
  const auto status = [&] {
    if (!flags) flags = running_reg(UC_ARM_REG_CPSR);
    return *flags;
  };
  clock_.advance(execution_cycles(d, [&](unsigned n) { return n == 15 ? address + 8 : read(n); }, status));
  const DataAccesses accesses = data_accesses(d, read, status);
  for (const DataAccess& a : accesses.all())
    if (a.write) engine_->note_written(a.address, library_write_end(d, a));
  if (d.flags & Decoded::kWritesSp) pending_ |= kSampleSp;
  if (d.flags & Decoded::kCpsrControl) pending_ |= kSampleMode | kIrqCheck;
}

void Cpu::decode(Entry& e, std::uint32_t address, std::uint32_t size, std::uint32_t word) {
  const bool thumb = size == 2 || (cpsr() & kTBit);
  if (region_of(address) == Region::Sram) engine_->note_sram_code(address);
  e.word = word;
  e.size = static_cast<std::uint8_t>(size);
  const std::uint32_t flash_off = address >= MemoryMap::kFlashBase ? address - MemoryMap::kFlashBase : address;
  if (region_of(address) == Region::Flash && flash_off == trap_offset_) {
    e.kind = kTrap;
    e.simple = 0;
    e.d = Decoded{};
    return;
  }
  e.kind = thumb ? kThumb : kArm;
  e.d = thumb ? decode_thumb(word, size, address) : decode_arm(word, address);
  // A conditional instruction whose cost is the same whether its condition passes or not
  // (a branch: 1S either way, the refill of a taken one is charged at its target) needs
  // no look at the flags.
  const bool either_way = e.d.cond == 0xE || e.d.cycles == e.d.fail_cycles;
  e.simple = (either_way && e.d.dynamic == Dynamic::None && e.d.flags == 0) ? e.d.cycles : 0;
}

void Cpu::special(const Entry& e, std::uint32_t address) {
  if (e.kind == kBench && limits_.in_call) {
    stop(StopReason::Pc, address, e);  // returned to the bench (an exception handler returns to LR - 4)
    return;
  }
  // Both name their place already: where the firmware came from, not the vector it reached.
  if (e.kind == kTrap) {
    std::string text = fmt::format("PC reached Trap_Handler in {}; came from {}", exception_of_mode(cpsr() & kModeMask),
                                   where(last_pc_));
    std::string message = "trap: " + text;
    fault({.model = "core", .kind = "trap", .text = std::move(text)}, std::move(message));
  } else {
    engine_->hooks().return_page_fetched = true;  // the library has fetched it: reads of it get through from now on
    std::string text = fmt::format("PC reached the bench's return address 0x{:08X} outside a call; came from {}",
                                   address, where(last_pc_));
    std::string message = text;
    fault({.model = "core", .kind = "unmapped-access", .text = std::move(text)}, std::move(message));
  }
  stop(StopReason::Fault, address, e);
}

bool Cpu::slow_check(std::uint32_t address, const Entry& e) {
  if ((pending_ & (kTrace | kAtHead)) == kTrace && !skipper_.trace({address, e.word, e.kind == kThumb}))
    pending_ &= ~kTrace;
  if (pending_ & kSampleMode) {
    pending_ &= ~kSampleMode;
    sample_mode();
  }
  if (pending_ & kSampleSp) {
    pending_ &= ~kSampleSp;
    sample_stack();
  }
  // A second round after a loop skip: the boundary the skip lands on is checked exactly
  // as it would be had every pass been emulated.
  for (;;) {
    if (clock_.cycles() >= next_event_cycle_) run_events();
    if (pending_ & kFaulted) {
      stop(StopReason::Fault, address, e);
      return true;
    }
    if (address == stop_pc_ || address == stop_alias_) {
      stop(StopReason::Pc, address, e);
      return true;
    }
    if (pending_ & kIrqCheck) {
      if (irq_line_ && !(cpsr() & kIBit)) {
        stop(StopReason::Irq, address, e);
        return true;
      }
      pending_ &= ~kIrqCheck;  // masked or low: checked again when either changes
    }
    if ((pending_ & kDebug) && debug_check(address, e)) {
      stop(StopReason::Debug, address, e);
      return true;
    }
    if (clock_.cycles() >= limit_cycle_) {
      stop(StopReason::Limit, address, e);
      return true;
    }
    check_cycle_ = std::min(next_event_cycle_, limit_cycle_);
    if (!(pending_ & kAtHead)) return false;
    pending_ &= ~kAtHead;
    if (!visit_loop_head(address, e)) return false;
  }
}

// At a watched loop head, all checks passed: skip what the skipper proves identical.
// True when the clock moved.
bool Cpu::visit_loop_head(std::uint32_t address, const Entry& e) {
  LoopSkipper::Visit v;
  v.pc = address;
  v.now = clock_.cycles();
  v.horizon = check_cycle_;
  // Values read since the previous visit that change by themselves (a pin a model
  // computes from time). A read made `margin` cycles before its value may change, and
  // `rest` cycles before this visit ends its pass, comes `margin` cycles before the change
  // in every skipped pass as long as that pass ends before change + rest: the last
  // skipped pass may end beyond the change, provided its read came before it, and the
  // pass after the skip reads the new value at once. rest >= 0 for every head the read
  // belongs to (its pass ends at this visit or later), so the bound is this visit plus
  // the margin (minus one: the skipper lets a pass end on its bound).
  if (reads_margin_ != kNoMargin) {
    // Saturating: a bound beyond the count's end is none.
    v.reads_stable = reads_margin_ == 0 ? 0 : v.now + std::min(reads_margin_ - 1, kNoMargin - v.now);
    reads_margin_ = kNoMargin;
  }
  v.instructions = instructions_;
  v.effects = effects();
  v.written = written_;
  written_ = 0;
  v.instruction = {address, e.word, e.kind == kThumb};
  v.stop_pc = stop_pc_;
  v.stop_alias = stop_alias_;
  CpuLoopAccess access(*this);
  const LoopSkipper::Skip skip = skipper_.visit(v, access);
  if (skipper_.tracing())
    pending_ |= kTrace;
  else
    pending_ &= ~kTrace;
  if (skip.passes == 0) return false;
  clock_.advance(skip.cycles);
  instructions_ += skip.instructions;
  if (observer_) observer_->skipped(skip.passes, skip.cycles, skip.instructions);
  if (skip.counter >= 0) {
    check(uc_reg_write(uc_, kRegIds[skip.counter], &skip.counter_value), "setting a loop counter");
    written_ |= static_cast<std::uint16_t>(1u << skip.counter);
  }
  return true;
}

void Cpu::enter_irq() {
  ++effects_;
  const std::uint32_t old = cpsr();
  // CPSR first: the switch to IRQ mode banks SP, LR and SPSR; written before it, SPSR and
  // LR would land in the interrupted mode's registers.
  set_cpsr((old & ~(kModeMask | kTBit)) | kIrqMode | kIBit);
  write_uc(UC_ARM_REG_SPSR, old);
  write_uc(UC_ARM_REG_LR, stopped_at_ + 4);
  write_uc(UC_ARM_REG_PC, kIrqVector);
  resume_ = Resume{kIrqVector, false};
  clock_.advance(timing::exception_entry(kIrqVector));
  if (observer_) observer_->irq_entered(stopped_at_, timing::exception_entry(kIrqVector));
  next_pc_ = kIrqVector;
  last_pc_ = stopped_at_;
  ++irq_entries_;
  for (auto& l : irq_listeners_) l(true, stopped_at_);
}

void Cpu::sample_mode() {
  const unsigned was = mode_;
  mode_ = static_cast<std::uint8_t>(cpsr() & kModeMask);
  // Sampled at the first instruction after one that could change the mode: the previous
  // instruction is the handler's return.
  if (was == kIrqMode && mode_ != kIrqMode)
    for (auto& l : irq_listeners_) l(false, last_pc_);
}

void Cpu::sample_stack() {
  if (!running_) sample_mode();
  StackBank& bank = stacks_[bank_of(mode_)];
  const std::uint32_t sp = reg(13);
  if (!bank.seen) {
    bank.seen = true;
    bank.initial = bank.lowest = sp;
  } else {
    bank.lowest = std::min(bank.lowest, sp);
  }
}

// ---- register bus ----

// The Bus counts the accesses with an effect (bus.h); nothing is counted here.
std::uint32_t Cpu::bus_read(std::uint32_t address, unsigned size) {
  if (clock_.cycles() >= next_event_cycle_) run_events();
  const std::uint64_t effects_before = bus_.effects();
  const Time next_before = scheduler_.next_time();
  const auto value = bus_.read(address, size, clock_.now());
  if (const Time stable = bus_.last_read_stable_until(); stable != kNever) {
    const Cycles change = clock_.cycles_at(stable), now = clock_.cycles();
    reads_margin_ = std::min(reads_margin_, change > now ? change - now : 0);
  }
  if (!value) {
    fault({.model = "bus",
           .kind = "unmodelled-access",
           .text = fmt::format("unmodelled register read ({} bytes) at 0x{:08X} ({})", size, address,
                               bus_.why_unmodelled(address, Access::Read, size))});
    return 0;
  }
  // A read that scheduled or cancelled an event changed state: its register must be
  // declared so, or the fast-forward would skip over it.
  if (scheduler_.next_time() != next_before && bus_.effects() == effects_before)
    throw InternalError(fmt::format("register read at 0x{:08X} changed the board's events, but its declaration "
                                    "says it changes no state",
                                    address));
  recompute_limits();
  return *value;
}

void Cpu::bus_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (clock_.cycles() >= next_event_cycle_) run_events();
  if (!bus_.write(address, value, size, clock_.now())) {
    fault({.model = "bus",
           .kind = "unmodelled-access",
           .text = fmt::format("unmodelled register write of 0x{:X} ({} bytes) at 0x{:08X} ({})", value, size, address,
                               bus_.why_unmodelled(address, Access::Write, size))});
    return;
  }
  recompute_limits();
}

}  // namespace sim
