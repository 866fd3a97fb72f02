// The emulator library's instances and their sharing (see engine.h).
#include "sim/core/engine.h"

#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "sim/core/cost_model.h"
#include "sim/core/fault.h"

namespace sim {
namespace {

// Opens instances of the emulator library, maps an image's memories into them and lets several
// cores take turns on one. Control enters at the pool, which hands out an engine; each core then
// registers a seat, and taking a seat runs the switch that saves one core and brings in the other.
// The mapped SRAM buffer, the set of written chunks and each seat's stale set are the shared
// state: together they tell where a saved copy may differ from the buffer. Library calls that fail
// while setting up or switching surface as InternalError.
void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw InternalError(fmt::format("CPU emulator: {} failed: {}", what, uc_strerror(err)));
}

// Before the library's first code buffer is touched: a huge page is taken at the first
// write and kept for the instance's life.
void keep_code_buffers_small() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset, so the next engine opened tries the call again
  // instead of going on without the setting.
  std::call_once(once, [] {
    if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
      throw InternalError("prctl(PR_SET_THP_DISABLE) refused: the emulator's code buffers would take 2 MiB each");
  });
}

// Ranges are half-open and keep the image's section order. The same list decides which
// translations a switch compares and forms part of the pool's key.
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
  // Closes the instance if a later check throws. It holds a reference to the pointer, so clearing
  // that pointer on success disarms it.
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
  // The library accepts an exit list only once the list mode is enabled, so this has to follow the
  // call above.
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
    // Must come before the mappings: the library keeps the raw pointer, and a later resize could
    // move the bytes from under it.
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
    // A constructor that throws never reaches the destructor, so the context and the instance are
    // released here, the context first.
    if (power_on_) uc_context_free(power_on_);
    uc_close(uc_);
    throw;
  }
}

Engine::~Engine() {
  if (power_on_) uc_context_free(power_on_);
  uc_close(uc_);
}

// Restores registers only; SRAM is left as it is. An engine that is not shared has no saved
// context, hence the throw.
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
  // With 8 KiB of SRAM there are pages 0 to 7: page 3 sets bits 3 and 4, while page 7 sets only
  // its own bit.
  if (page + 1 < kPages) checked_pages_ |= 1u << (page + 1);
}

void Engine::forget_translations(std::uint32_t from, std::uint32_t to) {
  if (from >= to) return;
  if (region_of(from) == Region::Flash) {
    // Both aliases reduce to one offset: kFlashBase + 0x100 and plain 0x100 each give 0x100, and
    // the range is then dropped at both addresses.
    const std::uint32_t off = from >= MemoryMap::kFlashBase ? from - MemoryMap::kFlashBase : from;
    const std::uint64_t n = to - from;
    uc_ctl_remove_cache(uc_, std::uint64_t{MemoryMap::kFlashBase} + off, std::uint64_t{MemoryMap::kFlashBase} + off + n);
    uc_ctl_remove_cache(uc_, std::uint64_t{MemoryMap::kFlashMirror} + off,
                        std::uint64_t{MemoryMap::kFlashMirror} + off + n);
  } else {
    uc_ctl_remove_cache(uc_, std::uint64_t{from}, std::uint64_t{to});
  }
}

// Where a chunk's SRAM code differs between the mapped buffer (what the library
// translated) and the bytes coming in, those translations go: the whole of a code
// section or checked page whose bytes in this chunk differ.
void Engine::forget_changed_code(std::uint32_t chunk, const std::uint8_t* incoming) {
  const std::uint32_t chunk_from = MemoryMap::kSramBase + chunk * kChunk, chunk_to = chunk_from + kChunk;
  auto check_range = [&](std::uint32_t from, std::uint32_t to) {
    // Only the part inside this chunk is compared, yet a difference drops the whole range, since a
    // translated block may cross chunk borders.
    const std::uint32_t a = std::max(from, chunk_from), b = std::min(to, chunk_to);
    if (a >= b) return;
    const std::uint32_t off = a - MemoryMap::kSramBase;
    if (std::memcmp(sram_.data() + off, incoming + off, b - a) != 0) forget_translations(from, to);
  };
  for (const auto& [from, to] : code_sections_) check_range(from, to);
  // Chunk 9 starts at byte 1152, which lies in page 1; a page spans eight chunks.
  const std::uint32_t page = chunk * kChunk / kPage;
  if (checked_pages_ & (1u << page))
    check_range(MemoryMap::kSramBase + page * kPage, MemoryMap::kSramBase + (page + 1) * kPage);
}

Engine::Chunks Engine::bring_in(const std::uint8_t* bytes, Chunks candidates) {
  Chunks changed = 0;
  // Visits the set bits from the lowest up: candidates 0b1010 give chunk 1, then chunk 3.
  for (Chunks left = candidates; left != 0; left &= left - 1) {
    const auto c = static_cast<std::uint32_t>(std::countr_zero(left));
    const std::uint32_t off = c * kChunk;
    if (std::memcmp(sram_.data() + off, bytes + off, kChunk) == 0) continue;
    // Has to run before the copy, because it compares the old bytes in the buffer with the new
    // ones.
    forget_changed_code(c, bytes);
    std::memcpy(sram_.data() + off, bytes + off, kChunk);
    changed |= Chunks{1} << c;
  }
  return changed;
}

// Chunks that changed count as written by the resident core, so its next departure copies them to
// its saved SRAM.
void Engine::load_sram(const std::uint8_t* bytes) { written_ |= bring_in(bytes, kAllChunks); }

// The other cores' copies now differ from the mapped buffer where the resident core wrote.
void Engine::spread_written() {
  for (Seat* s : seats_)
    if (s != resident_seat_) s->stale_ |= written_;
  written_ = 0;
}

void Engine::switch_to(Seat& arriving) {
  if (Seat* leaving = resident_seat_) {
    check(uc_context_save(uc_, leaving->context_), "saving a core's CPU context");
    // The first departure copies all of SRAM. Later ones need only the written chunks, because the
    // saved copy matched the buffer in the others when the core arrived.
    if (leaving->saved_sram_.empty()) {
      leaving->saved_sram_.assign(sram_.begin(), sram_.end());
    } else {
      for (Chunks left = written_; left != 0; left &= left - 1) {
        const auto off = static_cast<std::uint32_t>(std::countr_zero(left)) * kChunk;
        std::memcpy(leaving->saved_sram_.data() + off, sram_.data() + off, kChunk);
      }
    }
    // The copy now equals the buffer. The written set is passed to the other seats before anything
    // is brought in, so the arriving seat's stale set is complete when it is used below.
    leaving->stale_ = 0;
    spread_written();
  }
  // A core that never left has nothing saved: it is taking its seat to reset.
  if (!arriving.saved_sram_.empty()) {
    const Chunks changed = bring_in(arriving.saved_sram_.data(), arriving.stale_);
    arriving.stale_ = 0;
    // The buffer has just moved away from the other copies in these chunks, the leaving core's
    // included.
    for (Seat* s : seats_)
      if (s != &arriving) s->stale_ |= changed;
    check(uc_context_restore(uc_, arriving.context_), "restoring a core's CPU context");
  }
  resident_ = &arriving.cpu_;
  resident_seat_ = &arriving;
}

std::uint8_t* Engine::Seat::sram_to_write(std::uint32_t offset, std::uint32_t size) {
  if (size > 0 && offset < MemoryMap::kSramSize) {
    // The sum is taken in 64 bits so it cannot wrap, then clipped to the end of SRAM. Offset 120
    // with size 16 touches bytes 120 to 135, so chunks 0 and 1 are marked.
    const Chunks touched = chunks(offset, std::min<std::uint64_t>(std::uint64_t{offset} + size, MemoryMap::kSramSize));
    if (resident()) engine_.written_ |= touched;
    else stale_ |= touched;
  }
  return resident() ? engine_.sram() : saved_sram_.data();
}

Engine::Seat::Seat(Engine& engine, Cpu& cpu) : engine_(engine), cpu_(cpu) {
  if (engine_.shared_) check(uc_context_alloc(engine_.uc_, &context_), "allocating a CPU context");
  // Registered last, so a failed allocation leaves no dangling pointer in the list. The engine
  // must outlive the seat, whose destructor uses it again.
  engine_.seats_.push_back(this);
}

Engine::Seat::~Seat() {
  if (engine_.resident_seat_ == this) {
    // With no resident seat left, the next switch skips its saving half, so the written chunks
    // must reach the other seats now.
    engine_.spread_written();
    engine_.resident_seat_ = nullptr;
    engine_.resident_ = nullptr;
  }
  std::erase(engine_.seats_, this);
  if (context_) uc_context_free(context_);
}

std::shared_ptr<Engine> EnginePool::engine_for(const Image& image) {
  std::vector<std::uint8_t> key = image.flash();
  // Each bound adds four bytes, lowest first: 0x00010200 becomes 00 02 01 00.
  for (const auto& [from, to] : sram_code_sections(image))
    for (std::uint32_t v : {from, to})
      for (int i = 0; i < 4; ++i) key.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  auto& engine = engines_[std::move(key)];
  // Room is counted in seats, so a core must have built its seat before the next request for the
  // limit to hold. A replaced engine lives on through the shared pointers its users hold.
  if (!engine || engine->flash_changed() || engine->cores() >= cores_per_engine_)
    engine = std::make_shared<Engine>(image, true);
  return engine;
}

}  // namespace sim
