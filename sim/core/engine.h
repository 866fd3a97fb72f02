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
// system coprocessor) and SRAM into the leaving core's seat and puts the arriving core's
// back (about 0.2 us). Flash is the image's, the same for every core of the engine, so
// what the library translated from it stays valid for all of them. SRAM may hold code
// (the image's code sections there, copied at start-up): translations of it are kept
// while the arriving core's bytes there are the leaving core's, and dropped
// (uc_ctl_remove_cache) where they differ, for the image's SRAM code sections and for any
// other SRAM page a core has run code from (and the page after it, which a translated
// block may run into). Only a core alone on its engine may have its flash changed (the
// engine is then no longer the image's: the pool opens another for the next core, and
// the core's reset gives it a fresh one); with other cores there, that would change
// theirs too.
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
  // The cores that hold a seat.
  std::size_t cores() const { return seats_; }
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
    std::uint8_t* sram() { return resident() ? engine_.sram() : saved_sram_.data(); }

   private:
    friend class Engine;
    Engine& engine_;
    Cpu& cpu_;
    uc_context* context_ = nullptr;
    std::vector<std::uint8_t> saved_sram_;  // sized when the core first leaves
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

  void switch_to(Seat& arriving);
  bool in_code_sections(std::uint32_t address) const;
  void note_stray_page(std::uint32_t page);
  void forget_changed_code(const std::uint8_t* arriving);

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
  std::size_t seats_ = 0;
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
