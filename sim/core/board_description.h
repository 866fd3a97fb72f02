#pragma once
// The board the bench models, as one value: where its memories lie, what each access to
// them costs, its core clock, its pins and the nets wired to them, and the state the core
// leaves reset in. The ELF loader (which images fit), the cost model (wait states), the
// core (memory mapping, reset) and the board assembly (nets, pin wiring) all read it;
// nothing else states these facts.
//
// kThisBoard is the board: the ADuC7026 with the transceiver on ports 0, 1 and 4 and the
// console on P1.1. It is constexpr so that the per-instruction paths (the cost model's
// region test, the core's decode cache) fold its numbers into constants; MemoryMap below
// gives them names for those paths.
#include <cstdint>
#include <span>
#include <string_view>

namespace sim {

struct MemoryLayout {
  std::uint32_t flash_base;    // the program flash
  std::uint32_t flash_size;
  std::uint32_t flash_mirror;  // flash seen a second time here (the reset vector reads it)
  std::uint32_t sram_base;
  std::uint32_t sram_size;
  std::uint32_t mmio_base;     // the register space, up to the end of the address space
  std::uint32_t mmio_size;

  constexpr bool in_flash(std::uint64_t start, std::uint64_t size) const {
    return start >= flash_base && start + size <= std::uint64_t{flash_base} + flash_size;
  }
  constexpr bool in_sram(std::uint64_t start, std::uint64_t size) const {
    return start >= sram_base && start + size <= std::uint64_t{sram_base} + sram_size;
  }
  constexpr std::uint32_t flash_last() const { return flash_base + flash_size - 1; }
  constexpr std::uint32_t sram_end() const { return sram_base + sram_size; }
};

// One memory as the core's bus sees it: how wide it is and how many wait states each
// access adds. A 32-bit access to a 16-bit memory is two accesses.
struct MemoryTiming {
  unsigned width_bits;
  unsigned wait_states;

  // Cycles an access of `bytes` costs beyond the one cycle the core counts for it.
  constexpr unsigned extra_cycles(unsigned bytes) const {
    const unsigned accesses = bytes * 8 > width_bits ? bytes * 8 / width_bits : 1;
    return accesses * (1 + wait_states) - 1;
  }
};

struct WaitStates {
  MemoryTiming flash;
  MemoryTiming sram;
  MemoryTiming peripheral;  // every memory-mapped register
};

struct ClockSpec {
  std::uint64_t base_hz;   // the undivided core clock
  unsigned reset_divider;  // CD after reset: the core runs at base_hz / 2^CD
};

// What a pin carries besides general-purpose I/O while its GPxCON field selects it.
enum class PinUse : std::uint8_t {
  Gpio,     // general purpose only
  UartTx,   // the UART's transmit output
  Irq0,     // the interrupt controller's external input IRQ0
};

// One pin of the chip and the net of the board wired to it.
struct PinNet {
  std::string_view signal;  // the net's name (the VCD's and the tests')
  unsigned port;
  unsigned pin;
  bool power_on;            // the net's level before any model drives it
  PinUse use;
  unsigned function;        // the GPxCON field value that gives the pin to `use`
};

struct ResetState {
  std::uint32_t cpsr;      // mode and masks the core leaves reset with
  std::uint32_t pc;        // the reset vector
  std::uint8_t sram_fill;  // SRAM contents at power-on
};

struct BoardDescription {
  MemoryLayout memory;
  WaitStates waits;
  ClockSpec clock;
  std::span<const PinNet> pins;
  ResetState reset;

  constexpr const PinNet* pin_for(std::string_view signal) const {
    for (const auto& p : pins)
      if (p.signal == signal) return &p;
    return nullptr;
  }
  constexpr const PinNet* pin_for(PinUse use) const {
    for (const auto& p : pins)
      if (p.use == use) return &p;
    return nullptr;
  }
};

// Signal names of the board's nets.
namespace signal {
inline constexpr std::string_view kUartTx = "UART_TX", kSclk = "SCLK", kMiso = "MISO", kMosi = "MOSI",
                                  kCs = "CS", kTxRxClk = "TxRxCLK", kTxData = "TxDATA", kRxData = "RxDATA",
                                  kIrq0 = "IRQ0";
}

namespace detail {
// Power-on levels: the console line idles high; the pads' pull-ups hold an undriven CS
// high, so the transceiver starts deselected; every other net is low until a model
// drives it. P0.4's first function (00) is IRQ0 as well as its GPIO input; P1.1 goes to
// the UART with function 01.
inline constexpr PinNet kThisBoardPins[] = {
    {signal::kUartTx, 1, 1, true, PinUse::UartTx, 1},
    {signal::kSclk, 1, 4, false, PinUse::Gpio, 0},
    {signal::kMiso, 1, 5, false, PinUse::Gpio, 0},
    {signal::kMosi, 1, 6, false, PinUse::Gpio, 0},
    {signal::kCs, 1, 7, true, PinUse::Gpio, 0},
    {signal::kTxRxClk, 4, 5, false, PinUse::Gpio, 0},
    {signal::kTxData, 4, 4, false, PinUse::Gpio, 0},
    {signal::kRxData, 4, 3, false, PinUse::Gpio, 0},
    {signal::kIrq0, 0, 4, false, PinUse::Irq0, 0},
};
}  // namespace detail

inline constexpr BoardDescription kThisBoard{
    // 62 KB of program flash at 0x80000, seen again at 0x0 after reset; 8 KB of SRAM.
    .memory = {.flash_base = 0x00080000,
               .flash_size = 62 * 1024,
               .flash_mirror = 0x00000000,
               .sram_base = 0x00010000,
               .sram_size = 8 * 1024,
               .mmio_base = 0xFFFF0000,
               .mmio_size = 0x10000},
    // Flash is 16 bits wide: an ARM fetch or a word load from it is two accesses. SRAM is
    // 32 bits, single cycle. The registers sit behind a bridge to the peripheral bus: one
    // wait state per access (model choice, no figure is published).
    .waits = {.flash = {16, 0}, .sram = {32, 0}, .peripheral = {32, 1}},
    // 41.78 MHz, divided by 2^CD; CD resets to 3 (about 5.22 MHz).
    .clock = {.base_hz = 41'780'000, .reset_divider = 3},
    .pins = detail::kThisBoardPins,
    // Supervisor mode, IRQ and FIQ masked, ARM state, at the reset vector. SRAM holds a
    // pattern at power-on (model choice), so firmware that relies on RAM it never
    // initialised shows it, and the start-up's zeroing of .bss is visible.
    .reset = {.cpsr = 0xD3, .pc = 0x00000000, .sram_fill = 0xA5},
};

// kThisBoard's memory map under the names the per-instruction paths use.
struct MemoryMap {
  static constexpr std::uint32_t kFlashBase = kThisBoard.memory.flash_base;
  static constexpr std::uint32_t kFlashSize = kThisBoard.memory.flash_size;
  static constexpr std::uint32_t kFlashMirror = kThisBoard.memory.flash_mirror;
  static constexpr std::uint32_t kSramBase = kThisBoard.memory.sram_base;
  static constexpr std::uint32_t kSramSize = kThisBoard.memory.sram_size;
  static constexpr std::uint32_t kMmioBase = kThisBoard.memory.mmio_base;
  static constexpr std::uint32_t kMmioSize = kThisBoard.memory.mmio_size;
};

// The core's fast paths take the flash mirror as the addresses below the flash's size.
static_assert(MemoryMap::kFlashMirror == 0, "the decode cache and region test assume the mirror at 0x0");

}  // namespace sim
