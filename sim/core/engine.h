#pragma once
// An instance of the CPU emulator library set up as this chip's core, with the memories it
// executes from, serving one core or, in turn, several cores of one image.
//
// Set-up: the ARMv4T model, runs that end only by a stop from a hook (the exit list on
// and empty), flash mapped at its address and at its mirror (one buffer), SRAM, and the
// bench's return page. The register space and the hooks are the core's to add
// (cpu.cpp); every callback is given the engine's resident slot, so it reaches the core
// now running.
//
// Memory: the library writes the code it translates into a buffer of its own and asks
// the kernel for transparent huge pages there, so the first translation of every
// instance makes 2 MiB resident. This firmware's translations fill a few hundred KiB, so
// the process takes its pages 4 KiB at a time (prctl PR_SET_THP_DISABLE, set once, before
// the first instance; it holds for the whole process and the programs it starts, and
// nothing else here asks for huge pages). Beyond that an instance costs about 3.5 MiB of
// the library's own tables (its coprocessor register set, the translation hash, the
// TLBs), whatever the image: far more than a board's models. So boards of one image that
// never run at the same time (a World runs its boards in turn, on one thread) can share
// one instance.
//
// Sharing: each core holds a Seat. The resident core's registers are the library's and
// its SRAM is the mapped buffer; taking the seat of another core saves the library's
// CPU context (uc_context_save: every register of every mode, the CPSR and SPSRs, the
// system coprocessor) into the leaving core's seat and puts the arriving core's back.
// SRAM moves in 128-byte chunks, and only the chunks that must: out go those the leaving
// core may have written while resident (every store the core's hook charges names the
// bytes it writes, note_written, and so does every write of the bench through the core),
// in come those where the arriving core's copy may differ from the mapped buffer (each
// seat keeps the chunks the buffer changed in since its copy last matched it) and does.
// A board's SRAM code, the globals it only reads and the space it never uses stay where
// they are: a switch is the context and a few chunks of stack and globals. Flash is the
// image's, the same for every core of the engine, so
// what the library translated from it stays valid for all of them. SRAM may hold code
// (the image's code sections there, copied at start-up): translations of it are kept
// while the arriving core's bytes there are the leaving core's, and dropped
// (uc_ctl_remove_cache) where they differ, for the image's SRAM code sections and for any
// other SRAM page a core has run code from (and the page after it, which a translated
// block may run into). Only a core alone on its engine may have its flash changed (the
// engine is then no longer the image's: the pool opens another for the next core, and
// the core's reset gives it a fresh one); with other cores there, that would change
// theirs too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/core/board_description.h"
#include "sim/core/image.h"

struct uc_struct;
struct uc_context;

namespace sim {

class Cpu;

// A new instance with no memory mapped; throws InternalError when the library refuses.
uc_struct* open_engine();

class Engine {
 public:
  using Chunks = std::uint64_t;  // a bit per chunk of SRAM (see above)

  // Opens an instance and maps the image's flash (padded with erased bytes), SRAM and the
  // return page; `shared`: for several cores in turn (see above).
  Engine(const Image& image, bool shared);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uc_struct* uc() const { return uc_; }
  bool shared() const { return shared_; }
  std::uint8_t* flash() { return flash_.data(); }
  std::uint8_t* sram() { return sram_.data(); }  // the resident core's
  // The resident core wrote [address, end) (SRAM or not: the rest is ignored).
  void note_written(std::uint32_t address, std::uint64_t end) {
    const std::uint64_t from = std::max<std::uint64_t>(address, MemoryMap::kSramBase);
    const std::uint64_t to = std::min<std::uint64_t>(end, kSramEnd);
    if (from < to) written_ |= chunks(from - MemoryMap::kSramBase, to - MemoryMap::kSramBase);
  }
  // The cores that hold a seat.
  std::size_t cores() const { return seats_.size(); }
  // Its flash is no longer the image's (see above).
  void flash_written() { flash_changed_ = true; }
  bool flash_changed() const { return flash_changed_; }

  // What the callbacks are given: the resident core (nullptr before the first).
  Cpu* const* resident_slot() const { return &resident_; }
  Cpu* resident() const { return resident_; }

  // The hooks every core of the engine shares (added by the first core, cpu.cpp).
  struct Hooks {
    bool added = false;
    std::size_t code = 0;   // uc_hook of the per-instruction hook
    bool observed = false;  // that hook tells observers (cpu.h, set_observer)
    unsigned observers = 0; // cores with an observer
    bool return_page = false;          // the return page's read guard (cpu.cpp, guard_return_page)
    bool return_page_fetched = false;  // a core reached the return page outside a call
  };
  Hooks& hooks() { return hooks_; }

  // A core's place on the engine: its registers and SRAM while another core is resident.
  class Seat {
   public:
    Seat(Engine& engine, Cpu& cpu);
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    // Makes this seat's core the resident one (nothing to do when it is).
    void take() {
      if (engine_.resident_ != &cpu_) engine_.switch_to(*this);
    }
    bool resident() const { return engine_.resident_ == &cpu_; }
    // The core's SRAM: the mapped buffer while resident, else its saved copy.
    const std::uint8_t* sram() const { return resident() ? engine_.sram_.data() : saved_sram_.data(); }
    // The same, for the bench to write [offset, offset + size) of it through.
    std::uint8_t* sram_to_write(std::uint32_t offset, std::uint32_t size);

   private:
    friend class Engine;
    Engine& engine_;
    Cpu& cpu_;
    uc_context* context_ = nullptr;
    std::vector<std::uint8_t> saved_sram_;  // sized when the core first leaves
    // While another core is resident: the chunks where saved_sram_ may differ from the
    // mapped buffer, beyond those the resident core has written (written_). All of them
    // until the core first leaves.
    Chunks stale_ = kAllChunks;
  };

  // The CPU state the instance had when opened: a shared engine's core resets to it.
  void restore_power_on();
  // A core decoded code at this SRAM address: its translations are checked at each switch.
  void note_sram_code(std::uint32_t address) {
    const std::uint32_t page = (address - MemoryMap::kSramBase) / kPage;
    if (page < kPages && !(checked_pages_ & (1u << page)) && !in_code_sections(address)) note_stray_page(page);
  }
  // The resident core's SRAM becomes `bytes` (the translations of code that differs go).
  void load_sram(const std::uint8_t* bytes);
  // Drops the library's translations of [from, to) (every alias of flash).
  void forget_translations(std::uint32_t from, std::uint32_t to);

 private:
  static constexpr std::uint32_t kPage = 1024;  // the library maps memory in 1 KiB pages
  static constexpr std::uint32_t kPages = MemoryMap::kSramSize / kPage;
  static_assert(kPages <= 32, "a bit per SRAM page");
  static constexpr std::uint64_t kSramEnd = std::uint64_t{MemoryMap::kSramBase} + MemoryMap::kSramSize;
  // What moves at a switch: small enough that a stack's or the globals' few hundred bytes
  // are a few chunks, large enough that a chunk is one copy, not a loop of calls.
  static constexpr std::uint32_t kChunk = 128;
  static constexpr std::uint32_t kChunks = MemoryMap::kSramSize / kChunk;
  static_assert(kChunks == 64, "a bit per SRAM chunk");
  static constexpr Chunks kAllChunks = ~Chunks{0};
  // The chunks holding bytes [from, to) of SRAM (from < to).
  static constexpr Chunks chunks(std::uint64_t from, std::uint64_t to) {
    const auto first = static_cast<unsigned>(from / kChunk), last = static_cast<unsigned>((to - 1) / kChunk);
    return (kAllChunks >> (63 - last)) & (kAllChunks << first);
  }

  void switch_to(Seat& arriving);
  void spread_written();
  bool in_code_sections(std::uint32_t address) const;
  void note_stray_page(std::uint32_t page);
  // Puts `bytes` into the mapped buffer where `candidates` say they may differ; the chunks
  // that did differ (their SRAM code's translations gone where it changed).
  Chunks bring_in(const std::uint8_t* bytes, Chunks candidates);
  void forget_changed_code(std::uint32_t chunk, const std::uint8_t* incoming);

  uc_struct* uc_ = nullptr;
  bool shared_;
  bool flash_changed_ = false;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::vector<std::uint8_t> return_page_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> code_sections_;  // SRAM [start, end)
  std::uint32_t checked_pages_ = 0;  // other SRAM pages code ran from, bit per page
  uc_context* power_on_ = nullptr;
  Cpu* resident_ = nullptr;
  Seat* resident_seat_ = nullptr;
  std::vector<Seat*> seats_;
  Chunks written_ = kAllChunks;  // chunks of the mapped buffer the resident core may have changed since it came
  Hooks hooks_;
};

// The shared engines of a set of boards that run in turn: for each image (by its flash and
// its SRAM code sections), engines of up to `cores_per_engine` cores each. More cores per
// engine save memory; more engines leave more groups to spread over threads.
class EnginePool {
 public:
  explicit EnginePool(std::size_t cores_per_engine) : cores_per_engine_(cores_per_engine) {}
  // An engine of this image with room for one more core.
  std::shared_ptr<Engine> engine_for(const Image& image);
  std::size_t cores_per_engine() const { return cores_per_engine_; }

 private:
  std::size_t cores_per_engine_;
  std::map<std::vector<std::uint8_t>, std::shared_ptr<Engine>> engines_;  // the one being filled, per image
};

}  // namespace sim
