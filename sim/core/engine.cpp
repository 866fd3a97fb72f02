// The emulator library's instances and their sharing (see engine.h).
#include "sim/core/engine.h"

#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sim/core/cost_model.h"
#include "sim/core/fault.h"

namespace sim {
namespace {

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw InternalError(fmt::format("CPU emulator: {} failed: {}", what, uc_strerror(err)));
}

// Before the library's first code buffer is touched: a huge page is taken at the first
// write and kept for the instance's life.
void keep_code_buffers_small() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
      throw InternalError("prctl(PR_SET_THP_DISABLE) refused: the emulator's code buffers would take 2 MiB each");
  });
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> sram_code_sections(const Image& image) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& s : image.sections())
    if (s.executable && region_of(s.address) == Region::Sram) out.emplace_back(s.address, s.address + s.size);
  return out;
}

}  // namespace

uc_struct* open_engine() {
  keep_code_buffers_small();
  uc_engine* uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "uc_open");
  struct Closer {
    uc_engine*& uc;
    ~Closer() {
      if (uc) uc_close(uc);
    }
  } closer{uc};
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "selecting the ARMv4T model");
  // No exit address at all: every run ends by a stop from a hook. With one `until`
  // address, the library throws away the translation at that address after every run
  // (about a microsecond, and allocations, per start); with the exit list on and empty
  // there is nothing to throw away.
  check(uc_ctl_exits_enable(uc), "switching to the exit list");
  check(uc_ctl_set_exits(uc, static_cast<std::uint64_t*>(nullptr), std::size_t{0}), "emptying the exit list");
  return std::exchange(uc, nullptr);
}

Engine::Engine(const Image& image, bool shared)
    : uc_(open_engine()),
      shared_(shared),
      flash_(image.flash()),
      sram_(MemoryMap::kSramSize),
      return_page_(kReturnPageSize, 0),
      code_sections_(sram_code_sections(image)) {
  try {
    flash_.resize(MemoryMap::kFlashSize, 0xFF);
    check(uc_mem_map_ptr(uc_, MemoryMap::kFlashBase, MemoryMap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "mapping flash");
    check(uc_mem_map_ptr(uc_, MemoryMap::kFlashMirror, MemoryMap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         flash_.data()),
          "mapping the flash mirror");
    check(uc_mem_map_ptr(uc_, MemoryMap::kSramBase, MemoryMap::kSramSize, UC_PROT_ALL, sram_.data()), "mapping SRAM");
    check(uc_mem_map_ptr(uc_, kReturnPage, kReturnPageSize, UC_PROT_EXEC, return_page_.data()),
          "mapping the return page");
    if (shared_) {
      check(uc_context_alloc(uc_, &power_on_), "allocating a CPU context");
      check(uc_context_save(uc_, power_on_), "saving the power-on CPU context");
    }
  } catch (...) {
    if (power_on_) uc_context_free(power_on_);
    uc_close(uc_);
    throw;
  }
}

Engine::~Engine() {
  if (power_on_) uc_context_free(power_on_);
  uc_close(uc_);
}

void Engine::restore_power_on() {
  if (!power_on_) throw InternalError("a core of its own engine was reset as a shared one");
  check(uc_context_restore(uc_, power_on_), "restoring the power-on CPU context");
}

bool Engine::in_code_sections(std::uint32_t address) const {
  return std::any_of(code_sections_.begin(), code_sections_.end(),
                     [&](const auto& r) { return address >= r.first && address < r.second; });
}

void Engine::note_stray_page(std::uint32_t page) {
  checked_pages_ |= 1u << page;
  if (page + 1 < kPages) checked_pages_ |= 1u << (page + 1);
}

void Engine::forget_translations(std::uint32_t from, std::uint32_t to) {
  if (from >= to) return;
  if (region_of(from) == Region::Flash) {
    const std::uint32_t off = from >= MemoryMap::kFlashBase ? from - MemoryMap::kFlashBase : from;
    const std::uint64_t n = to - from;
    uc_ctl_remove_cache(uc_, std::uint64_t{MemoryMap::kFlashBase} + off, std::uint64_t{MemoryMap::kFlashBase} + off + n);
    uc_ctl_remove_cache(uc_, std::uint64_t{MemoryMap::kFlashMirror} + off,
                        std::uint64_t{MemoryMap::kFlashMirror} + off + n);
  } else {
    uc_ctl_remove_cache(uc_, std::uint64_t{from}, std::uint64_t{to});
  }
}

// Where the arriving core's SRAM code differs from what the library translated (the
// resident core's bytes, now in the mapped buffer), those translations go.
void Engine::forget_changed_code(const std::uint8_t* arriving) {
  auto check_range = [&](std::uint32_t from, std::uint32_t to) {
    const std::uint32_t off = from - MemoryMap::kSramBase;
    if (std::memcmp(sram_.data() + off, arriving + off, to - from) != 0) forget_translations(from, to);
  };
  for (const auto& [from, to] : code_sections_) check_range(from, to);
  for (std::uint32_t page = 0; page < kPages; ++page)
    if (checked_pages_ & (1u << page))
      check_range(MemoryMap::kSramBase + page * kPage, MemoryMap::kSramBase + (page + 1) * kPage);
}

void Engine::load_sram(const std::uint8_t* bytes) {
  forget_changed_code(bytes);
  std::memcpy(sram_.data(), bytes, sram_.size());
}

void Engine::switch_to(Seat& arriving) {
  if (Seat* leaving = resident_seat_) {
    check(uc_context_save(uc_, leaving->context_), "saving a core's CPU context");
    leaving->saved_sram_.assign(sram_.begin(), sram_.end());
  }
  // A core that never left has nothing saved: it is taking its seat to reset.
  if (!arriving.saved_sram_.empty()) {
    load_sram(arriving.saved_sram_.data());
    check(uc_context_restore(uc_, arriving.context_), "restoring a core's CPU context");
  }
  resident_ = &arriving.cpu_;
  resident_seat_ = &arriving;
}

Engine::Seat::Seat(Engine& engine, Cpu& cpu) : engine_(engine), cpu_(cpu) {
  if (engine_.shared_) check(uc_context_alloc(engine_.uc_, &context_), "allocating a CPU context");
  ++engine_.seats_;
}

Engine::Seat::~Seat() {
  if (engine_.resident_seat_ == this) {
    engine_.resident_seat_ = nullptr;
    engine_.resident_ = nullptr;
  }
  --engine_.seats_;
  if (context_) uc_context_free(context_);
}

std::shared_ptr<Engine> EnginePool::engine_for(const Image& image) {
  std::vector<std::uint8_t> key = image.flash();
  for (const auto& [from, to] : sram_code_sections(image))
    for (std::uint32_t v : {from, to})
      for (int i = 0; i < 4; ++i) key.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  auto& engine = engines_[std::move(key)];
  if (!engine || engine->flash_changed() || engine->cores() >= cores_per_engine_)
    engine = std::make_shared<Engine>(image, true);
  return engine;
}

}  // namespace sim
