// Hang diagnosis (see hang.h): one pass of the loop on a scratch core, what it read, who
// called it, and the warning while a run goes on.
#include "sim/core/hang.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "sim/core/board_description.h"
#include "sim/core/engine.h"
#include "sim/core/fault.h"

namespace sim {
namespace {

constexpr const MemoryLayout& kMemory = kThisBoard.memory;
// The scratch core's `until`: outside every mapping, so never reached by a pass.
constexpr std::uint32_t kNeverReached = 0x00070000;

constexpr int kRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                           UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                           UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw InternalError(fmt::format("hang probe: {} failed: {}", what, uc_strerror(err)));
}

std::uint32_t load16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A linker veneer ("__my_delay_from_arm"): a trampoline between ARM and Thumb code, not
// a function of the firmware's own.
bool is_veneer(const Symbol* s) {
  return s && s->name.starts_with("__") && (s->name.find("_from_") != std::string::npos ||
                                            s->name.ends_with("_veneer"));
}

// What a function's prologue did to the stack before its body: the bytes it pushed and
// reserved, and how deep below its entry SP it saved LR (nullopt: it did not save LR,
// which then still holds its return address while it has called nothing). The compiler
// schedules other instructions among the pushes, so the reading goes on past them, up
// to the first branch or call; nullopt altogether when something else moves SP there
// (a frame too large for an immediate, say).
struct Prologue {
  std::uint32_t frame = 0;
  std::optional<std::uint32_t> lr_depth;
};

std::optional<Prologue> read_prologue(const Cpu& cpu, const Symbol& f, std::uint32_t stop_at) {
  constexpr unsigned kLr = 14;
  Prologue p;
  // Thumb code saves R8 and up through a low register or LR (MOV LR, R9; PUSH {R7, LR}):
  // only a push before that holds the return address.
  bool lr_is_return = true;
  // A push of `registers` (LR among them or not): stored in ascending order from the
  // lowest address, so LR lies above every lower register pushed with it.
  const auto pushed = [&](std::uint32_t registers) {
    const auto n = static_cast<std::uint32_t>(std::popcount(registers));
    if ((registers & (1u << kLr)) && lr_is_return && !p.lr_depth)
      p.lr_depth = p.frame + 4 * n - 4 * static_cast<std::uint32_t>(std::popcount(registers & ((1u << kLr) - 1)));
    p.frame += 4 * n;
  };
  const std::uint32_t size = f.thumb ? 2 : 4;
  for (std::uint32_t a = f.address, n = 0; a < stop_at && n < 16; a += size, ++n) {
    const auto* q = cpu.memory(a, size);
    if (!q) return std::nullopt;
    if (f.thumb) {
      const std::uint32_t i = load16(q);
      if ((i & 0xFE00) == 0xB400) {
        pushed((i & 0xFF) | ((i & 0x100) ? 1u << kLr : 0));  // PUSH {rlist[, LR]}
      } else if ((i & 0xFF80) == 0xB080) {
        p.frame += (i & 0x7F) * 4;  // SUB SP, #imm
      } else if ((i & 0xFF87) == 0x4686) {
        lr_is_return = false;  // MOV LR, Rm
      } else if ((i & 0xF800) == 0xF000 || (i & 0xF000) == 0xD000 || (i & 0xF800) == 0xE000 ||
                 (i & 0xFF00) == 0x4700 || (i & 0xFE00) == 0xBC00) {
        break;  // BL, B, BX, POP: the body
      } else if ((i & 0xFF00) == 0xB000 || (i & 0xFF87) == 0x4485 || (i & 0xFF87) == 0x4685) {
        return std::nullopt;  // ADD SP, ADD/MOV to SP from a register
      }
    } else {
      const std::uint32_t i = load32(q);
      if ((i & 0xFFFF0000) == 0xE92D0000) {
        pushed(i & 0xFFFF);  // STMFD SP!, {rlist}
      } else if (i == 0xE52DE004) {
        pushed(1u << kLr);  // STR LR, [SP, #-4]!
      } else if ((i & 0xFFFFF000) == 0xE24DD000) {
        p.frame += std::rotr(i & 0xFF, static_cast<int>(2 * ((i >> 8) & 0xF)));  // SUB SP, SP, #imm
      } else if ((i & 0x0E000000) == 0x0A000000 || (i & 0x0FFFFFF0) == 0x012FFF10) {
        break;  // B, BL, BX: the body
      } else if ((i & 0x0C00F000) == 0x0000D000) {
        return std::nullopt;  // anything else that writes SP
      }
    }
  }
  return p;
}

// "GP1DAT" -> 1: a port's data register, as the GPIO block declares it.
std::optional<unsigned> port_of(std::string_view reg) {
  if (reg.size() == 6 && reg.starts_with("GP") && reg.ends_with("DAT") && reg[2] >= '0' && reg[2] <= '9')
    return static_cast<unsigned>(reg[2] - '0');
  return std::nullopt;
}

}  // namespace

// The scratch core: its own engine over copies of the board's memories.
struct PollProbe::Scratch {
  struct Step {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t sp;
  };
  struct Read {
    std::uint32_t pc, address, size, value;
    const Register* reg;  // a register read, else nullptr
  };

  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> flash, sram;
  const Bus* bus = nullptr;           // of the board being probed: its last reads answer
  CodeRanges code_ranges;             // the SRAM code sections of the image of the last pass
  std::uint32_t start = 0;
  std::vector<Step> steps;
  std::vector<Read> reads;
  bool closed = false;   // came back to the start
  bool spoilt = false;   // stored, wrote a register, read one the core never read, faulted
  bool ran_in_data = false;  // the pass ran code in SRAM outside the image's code sections
  bool translated = false;   // it has run before (a fresh engine holds no translation)

  Scratch() : flash(kMemory.flash_size), sram(kMemory.sram_size) {
    uc = open_engine();
    check(uc_mem_map_ptr(uc, kMemory.flash_base, kMemory.flash_size, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "mapping flash");
    check(uc_mem_map_ptr(uc, kMemory.flash_mirror, kMemory.flash_size, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "mapping the flash mirror");
    check(uc_mem_map_ptr(uc, kMemory.sram_base, kMemory.sram_size, UC_PROT_ALL, sram.data()), "mapping SRAM");
    check(uc_mmio_map(uc, kMemory.mmio_base, kMemory.mmio_size, &mmio_read, this, &mmio_write, this),
          "mapping the register space");
    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&code), this, 1, 0), "adding the code hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&sram_read), this, kMemory.sram_base,
                      kMemory.sram_end() - 1),
          "adding the read hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&store), this, kMemory.sram_base,
                      kMemory.sram_end() - 1),
          "adding the store hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&invalid), this, 1, 0),
          "adding the fault hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&exception), this, 1, 0),
          "adding the exception hook");
  }
  ~Scratch() {
    if (uc) uc_close(uc);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::uint32_t reg(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  // Range by range: the library's flush of everything clears its whole code buffer.
  void drop_translations() {
    const std::uint64_t ranges[][2] = {{kMemory.flash_base, kMemory.flash_base + kMemory.flash_size},
                                       {kMemory.flash_mirror, kMemory.flash_mirror + kMemory.flash_size},
                                       {kMemory.sram_base, kMemory.sram_end()}};
    for (const auto& r : ranges) check(uc_ctl_remove_cache(uc, r[0], r[1]), "dropping translated code");
  }
  // Whether the code translated here is still that of a board (flash and the SRAM code of
  // its image as they stand): then a pass for that board may run on it as it is.
  bool holds_code_of(const std::uint8_t* board_flash, const std::uint8_t* board_sram, const CodeRanges& ranges) const {
    if (!translated || ran_in_data || code_ranges != ranges) return false;
    if (std::memcmp(flash.data(), board_flash, flash.size()) != 0) return false;
    return std::all_of(ranges.begin(), ranges.end(), [&](const auto& r) {
      const std::uint32_t off = r.first - kMemory.sram_base;
      return std::memcmp(sram.data() + off, board_sram + off, r.second - r.first) == 0;
    });
  }
  std::uint32_t current_pc() const { return steps.empty() ? start : steps.back().address; }
  void spoil() {
    spoilt = true;
    uc_emu_stop(uc);
  }

  static void code(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    auto* s = static_cast<Scratch*>(self);
    const auto a = static_cast<std::uint32_t>(address);
    if (!s->steps.empty() && a == s->start) {
      s->closed = true;
      uc_emu_stop(s->uc);
      return;
    }
    if (s->steps.size() == kMaxPass) return s->spoil();
    s->steps.push_back({a, size, s->reg(UC_ARM_REG_SP)});
  }
  static void sram_read(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) {
    auto* s = static_cast<Scratch*>(self);
    const auto a = static_cast<std::uint32_t>(address);
    const std::uint8_t* p = s->sram.data() + (a - kMemory.sram_base);
    const std::uint32_t off = a - kMemory.sram_base;
    std::uint32_t v = 0;
    if (off + static_cast<std::uint32_t>(size) <= s->sram.size()) v = size == 4 ? load32(p) : size == 2 ? load16(p) : p[0];
    s->reads.push_back({s->current_pc(), a, static_cast<std::uint32_t>(size), v, nullptr});
  }
  // The board's core last read this value here; the models hear nothing of the probe.
  static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    auto* s = static_cast<Scratch*>(self);
    const auto a = kMemory.mmio_base + static_cast<std::uint32_t>(offset);
    const auto e = s->bus->last_read(a);
    if (!e) {
      s->spoilt = true;  // a register the core never read: the pass is not one the core made
      return 0;
    }
    s->reads.push_back({s->current_pc(), a, size, e->value, e->reg});
    return e->value;
  }
  static void mmio_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void* self) {
    static_cast<Scratch*>(self)->spoilt = true;
  }
  static void store(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* self) {
    static_cast<Scratch*>(self)->spoil();
  }
  static bool invalid(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* self) {
    static_cast<Scratch*>(self)->spoilt = true;
    return false;
  }
  static void exception(uc_engine*, std::uint32_t, void* self) { static_cast<Scratch*>(self)->spoil(); }
};

// Making a scratch core costs the library tens of millions of host instructions (it
// builds a whole CPU model, and as much again to take it down), far more than all the
// passes a run's probes make. A probe needs one only while it runs a pass, so the idle
// ones wait here for the next probe of any board. A probe takes the one that last ran
// the same code (the same image: every board of a run running it shares one), whose
// translations it runs as they are: dropping them would make the library translate the
// same blocks again into fresh space of its code buffer, and a run's memory would grow
// with every probe. Only past kMaxIdle images at once does a probe take the core idle
// longest and drop what it holds.
class PollProbe::ScratchPool {
 public:
  static std::unique_ptr<Scratch> take(const std::uint8_t* flash, const std::uint8_t* sram, const CodeRanges& ranges) {
    auto& p = instance();
    const std::lock_guard lock(p.mutex_);
    auto it = std::find_if(p.idle_.begin(), p.idle_.end(),
                           [&](const auto& s) { return s->holds_code_of(flash, sram, ranges); });
    if (it == p.idle_.end()) {
      if (p.idle_.size() < kMaxIdle) return std::make_unique<Scratch>();
      it = p.idle_.begin();
    }
    auto s = std::move(*it);
    p.idle_.erase(it);
    return s;
  }
  static void give(std::unique_ptr<Scratch> s) {
    auto& p = instance();
    const std::lock_guard lock(p.mutex_);
    p.idle_.push_back(std::move(s));  // the most recently used last
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  static ScratchPool& instance() {
    static ScratchPool pool;
    return pool;
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> idle_;
};

PollProbe::PollProbe(const Cpu& cpu, const Bus& bus, const Image& image, const NetList& nets)
    : cpu_(cpu), bus_(bus), image_(image), nets_(nets), map_(SramMap::of(image)) {
  for (const auto& sec : image.sections())
    if (sec.executable && kMemory.in_sram(sec.address, sec.size)) sram_code_.emplace_back(sec.address, sec.address + sec.size);
}

PollProbe::~PollProbe() = default;

std::optional<PollLoop> PollProbe::probe() {
  // The board as it stands: memories, then the mode (it banks SP and LR), then r0-r14.
  // The scratch core keeps its translations from pass to pass while they are this
  // board's code (Scratch::holds_code_of); a core that holds other code (another image,
  // code changed in flash or in the image's SRAM code, a last pass that ran elsewhere in
  // SRAM, where data may have changed) drops them first.
  const std::uint8_t* flash = cpu_.memory(kMemory.flash_base, kMemory.flash_size);
  const std::uint8_t* sram = cpu_.memory(kMemory.sram_base, kMemory.sram_size);
  struct Lease {
    std::unique_ptr<Scratch> s;
    ~Lease() { ScratchPool::give(std::move(s)); }
  } lease{ScratchPool::take(flash, sram, sram_code_)};
  Scratch& s = *lease.s;
  s.bus = &bus_;
  s.steps.clear();
  s.reads.clear();
  s.closed = s.spoilt = false;
  const bool keep = s.holds_code_of(flash, sram, sram_code_);
  std::memcpy(s.flash.data(), flash, kMemory.flash_size);
  std::memcpy(s.sram.data(), sram, kMemory.sram_size);
  if (!keep && s.translated) s.drop_translations();
  s.code_ranges = sram_code_;
  s.ran_in_data = false;
  s.translated = true;
  const std::uint32_t cpsr = cpu_.cpsr();
  check(uc_reg_write(s.uc, UC_ARM_REG_CPSR, &cpsr), "writing CPSR");
  std::array<std::uint32_t, 15> before{};
  for (unsigned n = 0; n < 15; ++n) {
    before[n] = cpu_.reg(n);
    check(uc_reg_write(s.uc, kRegs[n], &before[n]), "writing a register");
  }
  s.start = cpu_.pc();
  const bool thumb = cpsr & 0x20;
  const uc_err err = uc_emu_start(s.uc, s.start | (thumb ? 1u : 0u), kNeverReached, 0, 0);
  s.ran_in_data = std::any_of(s.steps.begin(), s.steps.end(), [this](const Scratch::Step& step) {
    return kMemory.in_sram(step.address, step.size) &&
           std::none_of(sram_code_.begin(), sram_code_.end(),
                        [&](const auto& r) { return step.address >= r.first && step.address < r.second; });
  });
  if (s.spoilt || !s.closed || (err != UC_ERR_OK && err != UC_ERR_FETCH_UNMAPPED) || s.steps.empty()) return std::nullopt;
  for (unsigned n = 0; n < 15; ++n)
    if (s.reg(kRegs[n]) != before[n]) return std::nullopt;  // a counting loop, not a poll
  if (s.reg(UC_ARM_REG_CPSR) != cpsr) return std::nullopt;

  // Call depth along the pass: entering a function at its first instruction is a call,
  // arriving anywhere else in another function a return. Veneers pass calls on.
  std::vector<int> depth(s.steps.size(), 0);
  std::vector<const Symbol*> fn(s.steps.size());
  int d = 0, lowest = 0;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    fn[i] = image_.function_at(s.steps[i].address);
    if (i > 0 && fn[i] != fn[i - 1]) {
      const bool entry = fn[i] && (s.steps[i].address == fn[i]->address ||
                                   s.steps[i].address + kMemory.flash_base == fn[i]->address);
      if (!is_veneer(fn[i - 1]) || !entry) d += entry ? 1 : -1;
    }
    depth[i] = d;
    lowest = std::min(lowest, d);
  }
  PollLoop loop;
  loop.instructions = static_cast<unsigned>(s.steps.size());
  std::size_t home = 0;
  while (depth[home] != lowest || is_veneer(fn[home])) ++home;
  loop.function = fn[home] ? fn[home]->name : fmt::format("0x{:08X}", s.steps[home].address);
  loop.first_pc = loop.last_pc = s.steps[home].address;
  std::vector<const Symbol*> in_loop{fn[home]};
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    if (fn[i] == fn[home] && depth[i] == lowest) {
      loop.first_pc = std::min(loop.first_pc, s.steps[i].address);
      loop.last_pc = std::max(loop.last_pc, s.steps[i].address);
    } else if (fn[i] && !is_veneer(fn[i]) && std::find(in_loop.begin(), in_loop.end(), fn[i]) == in_loop.end()) {
      in_loop.push_back(fn[i]);
      loop.via.push_back(fn[i]->name);
    }
  }

  // Callers: return addresses (just after a BL, or after MOV LR, PC and a jump) in LR and
  // on the stack above the loop's SP, outside the loop's own functions.
  auto returns_after_call = [this](std::uint32_t ret) -> const Symbol* {
    const bool t = ret & 1u;
    const std::uint32_t a = ret & ~1u;
    const Symbol* f = image_.function_at(a);
    if (!f || is_veneer(f)) return nullptr;
    if (t) {
      const auto* p = cpu_.memory(a - 4, 4);
      if (!p || (load16(p) & 0xF800) != 0xF000 || (load16(p + 2) & 0xF800) != 0xF800) return nullptr;
    } else {
      const auto* p = cpu_.memory(a - 8, 8);
      if (!p || a % 4) return nullptr;
      const bool bl = (load32(p + 4) & 0x0F000000) == 0x0B000000;
      const bool mov_lr_pc = load32(p) == 0xE1A0E00F;
      if (!bl && !mov_lr_pc) return nullptr;
    }
    return f;
  };
  // Callers, frame by frame: each function's prologue tells where it saved its return
  // address, and the caller's frame lies above its own. Stale return addresses further
  // up the stack (a callee's, left in a frame's unused words) are never looked at. The
  // walk ends at main, at a function that did not save LR (LR itself then, for the loop's
  // own function while it calls nothing), or at a prologue it cannot read.
  const Symbol* f = fn[home];
  std::uint32_t sp = s.steps[home].sp;
  std::uint32_t stop_at = loop.first_pc;
  for (int depth = 0; f && f->name != "main" && depth < 8; ++depth) {
    const auto prologue = read_prologue(cpu_, *f, stop_at);
    if (!prologue) break;
    std::uint32_t ret = 0;
    if (prologue->lr_depth) {
      const auto* p = cpu_.memory(sp + prologue->frame - *prologue->lr_depth, 4);
      if (!p) break;
      ret = load32(p);
    } else if (depth == 0 && loop.via.empty()) {
      ret = cpu_.reg(14);
    } else {
      break;
    }
    sp += prologue->frame;
    f = returns_after_call(ret);
    if (!f || std::find(in_loop.begin(), in_loop.end(), f) != in_loop.end()) break;  // LR of a call the loop made
    loop.callers.push_back(f->name);
    stop_at = ret & ~1u;
  }

  // Reads, each address once: registers, objects, stacks, other memory.
  for (const auto& r : s.reads) {
    if (std::any_of(loop.reads.begin(), loop.reads.end(), [&](const PolledRead& x) { return x.address == r.address; }))
      continue;
    PolledRead out;
    out.pc = r.pc;
    out.address = r.address;
    out.size = r.size;
    out.value = r.value;
    if (r.reg) {
      out.kind = PolledRead::Kind::Register;
      out.name = std::string(r.reg->name);
      out.port = port_of(r.reg->name);
    } else {
      const auto& region = map_.at(r.address);
      out.kind = region.kind == SramMap::Kind::Stack ? PolledRead::Kind::Stack
                 : region.kind == SramMap::Kind::Object ? PolledRead::Kind::Variable
                                                        : PolledRead::Kind::Memory;
      out.name = out.kind == PolledRead::Kind::Memory ? fmt::format("0x{:08X}", r.address)
                 : out.kind == PolledRead::Kind::Variable && r.address != region.start
                     ? fmt::format("{}+0x{:X}", region.name, r.address - region.start)
                     : region.name;
    }
    loop.reads.push_back(std::move(out));
  }
  // The input pins of each port read: direction bits 31:24 of the value read (0: input).
  for (const auto& r : loop.reads) {
    if (!r.port) continue;
    for (const auto& p : kThisBoard.pins) {
      if (p.port != *r.port || (r.value >> (24 + p.pin)) & 1u) continue;
      if (p.use == PinUse::UartTx) continue;  // the UART's line, not an input the loop looks at
      const Net* net = nullptr;
      for (const auto& n : nets_.all())
        if (n.name() == p.signal) net = &n;
      if (!net) continue;
      loop.pins.push_back({p.port, p.pin, std::string(p.signal), net->level(), net->last_change()});
    }
  }
  return loop;
}

std::string describe(const PollLoop& loop) {
  std::string out = fmt::format("waiting in {}", loop.function);
  if (!loop.via.empty()) out += fmt::format(" via {}", fmt::join(loop.via, ", "));
  out += fmt::format(" (PC 0x{:08X}..0x{:08X}", loop.first_pc, loop.last_pc);
  if (!loop.callers.empty()) out += fmt::format(", called from {}", fmt::join(loop.callers, ", "));
  out += ")";
  std::vector<std::string> reads;
  for (const auto& r : loop.reads) {
    switch (r.kind) {
      case PolledRead::Kind::Register: reads.push_back(r.name); break;
      case PolledRead::Kind::Variable: reads.push_back(r.name + " in RAM"); break;
      case PolledRead::Kind::Memory: reads.push_back(r.name + " in RAM"); break;
      case PolledRead::Kind::Stack: break;  // the loop's own locals
    }
  }
  if (!reads.empty()) out += fmt::format(", reading {}", fmt::join(reads, " and "));
  std::vector<std::string> pins;
  for (const auto& p : loop.pins)
    pins.push_back(fmt::format("P{}.{} ({}) {} since {}", p.port, p.pin, p.signal, p.level ? "high" : "low",
                               p.since ? fmt::format("{:.6f} s", to_seconds(*p.since)) : "power-on"));
  if (!pins.empty()) out += fmt::format("; {}", fmt::join(pins, ", "));
  return out;
}

// ---- the watch ----

HangWatch::HangWatch(const Cpu& cpu, Bus& bus, const Image& image, const NetList& nets, Diagnostics& channel,
                     std::function<std::optional<Time>()> console_last, Time warn_after)
    : probe_(cpu, bus, image, nets),
      bus_(bus),
      channel_(channel),
      console_last_(std::move(console_last)),
      warn_after_(warn_after) {}

void HangWatch::check(Time now) {
  if (warned_ || warn_after_ <= 0 || now < next_probe_) return;
  next_probe_ = now + std::max<Time>(warn_after_ / 4, 1);
  const auto loop = probe_.probe();
  if (!loop || !loop->polls_pins()) {
    seen_.reset();  // busy elsewhere, or idly waiting on RAM: nothing to warn about
    return;
  }
  // The same loop as at the last probe, with nothing in between that a poll does not do.
  const std::string identity = fmt::format("{}:{:X}:{:X}", loop->function, loop->first_pc, loop->last_pc);
  if (seen_ != identity || bus_.effects() != seen_effects_) {
    seen_ = identity;
    seen_since_ = now;
    seen_effects_ = bus_.effects();
    return;
  }
  if (now < warn_after_) return;  // not that long since power-on
  const Time quiet_from = now - warn_after_;
  if (seen_since_ > quiet_from) return;
  if (const auto last = console_last_(); last && *last > quiet_from) return;
  for (const auto& p : loop->pins)
    if (p.since && *p.since > quiet_from) return;
  warned_ = true;
  channel_.report({.model = "hang watch",
                   .kind = "hang",
                   .text = fmt::format("no pin it polls has changed and the console has been silent for {:.3f} s: {}",
                                       to_seconds(warn_after_), describe(*loop)),
                   .severity = Severity::Warning});
}

}  // namespace sim
