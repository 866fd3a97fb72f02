#pragma once
// One board: an ADuC7026 running a firmware image, with its transceiver on the same
// nets, as the board description (board_description.h) lays it out. Owns the emulated
// core, the memory map and every model; runs the image in simulated time. Tests drive it
// directly; the World runs several over one air.
#include <array>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/board_description.h"
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/image.h"
#include "sim/core/loop_skipper.h"
#include "sim/core/net.h"
#include "sim/core/scheduler.h"
#include "sim/mcu/uart.h"
#include "sim/radio/transceiver.h"

namespace sim {

namespace air { class Air; }
class Bus;
class Cpu;
class Engine;

struct BoardOptions {
  radio::Settings radio;
  // Skip the passes of busy loops that are provably identical up to the next event
  // (loop_skipper.h): the same cycles, events, pins and console as emulating each pass.
  // Off: every instruction is emulated (for comparison, and to rule the skipper out).
  bool fast_forward = true;
  // The UART's TX line driven where something looks at it (a read of the pin, a GPIO drive
  // of it, the next frame, the end of each run) instead of by an event at every edge: the
  // same edges at the same times either way (uart.h). Off: an event per edge.
  bool computed_uart_line = true;
  // Power-on: the board is held in reset until this time (its pins at their reset levels,
  // the transceiver asleep), then starts from the reset vector; its cycle 0 is here.
  Time power_on = 0;
  // In a World that shares cores (World::set_cores_per_engine), the board's core may share an
  // instance of the emulator library with the other boards of its image, run in turn
  // (sim/core/engine.h): the same run in less memory. Off: an instance of its own, as a
  // board outside a World always has (needed to write its flash, as a debugger may).
  bool share_core = true;
};

class Board {
 public:
  // `engine`: a shared engine for the core (an EnginePool's, for this image); none: one of
  // its own.
  Board(std::string name, const Image& image, air::Air* air = nullptr, BoardOptions options = {},
        std::shared_ptr<Engine> engine = nullptr);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const std::string& name() const;
  const Image& image() const;

  // Power-on reset: memories reloaded, peripherals and transceiver at reset, the core in
  // Supervisor mode at the reset vector (0x0) with IRQ and FIQ masked.
  void reset();
  // Runs until simulated time t (or a fault, which throws Fault). Before power-on the
  // board stays in reset and nothing runs.
  void run_until(Time t);
  // How far past its limit a run may end: its last instruction and the events due at the
  // boundary it reached (at full clock an instruction is well under 1 us, at the start-up
  // clock about 1.2 us was seen).
  static constexpr Time kOvershoot = 5 * kPicosPerMicro;
  // As one of several boards on an air, each at its own time (World): runs toward t, but
  // asks the air nothing at or after listen_limit + kOvershoot. While the transceiver
  // listens (or a change to PHY_RX is under way) the run ends at listen_limit instead of
  // t; a change to PHY_RX that begins during the run ends it there too, or at once if
  // that has passed, which is soon enough as the change takes longer than an overshoot.
  // A transceiver whose changes are quicker than that is taken as always listening. So
  // the board may stop before t; a fault throws Fault as in run_until.
  void run_ahead(Time t, Time listen_limit);
  // How far run_ahead(t, listen_limit) would go, as the board stands: t, or less while
  // it listens or its transceiver is about to (a change to PHY_RX that begins during the
  // run still ends it there).
  Time run_ahead_until(Time t, Time listen_limit) const;
  // What a stepping that runs boards apart (World) may count on beyond the transceiver's
  // quiet_until, as of the board's own time: nullopt unless the firmware waits (the core
  // goes round a poll loop, Cpu::idle) and only a command can set the transceiver
  // transmitting (Transceiver::waiting). Then nothing on the board moves before `wake`,
  // the first event due other than the receive path's sync-word search, or before that
  // search detects the word (`search` bounds when).
  struct Waiting {
    Time wake;
    std::optional<radio::SyncSearch> search;
  };
  std::optional<Waiting> waiting() const;
  Time power_on_time() const;
  // Runs until the PC reaches `symbol`'s address (throws BudgetExceeded after `budget` cycles).
  void run_to(std::string_view symbol, Cycles budget);
  // Calls a firmware function by symbol with up to four arguments (AAPCS) and runs it
  // until it returns; returns r0. The call starts from the current state (memory, pins,
  // peripherals) with a fresh stack frame on the current mode's stack.
  std::uint32_t call(std::string_view function, std::span<const std::uint32_t> args, Cycles budget);
  std::uint32_t call(std::string_view function, std::initializer_list<std::uint32_t> args, Cycles budget) {
    return call(function, std::span<const std::uint32_t>(args.begin(), args.size()), budget);
  }

  Time now() const;
  Cycles cycles() const;
  const CoreClock& clock() const;
  std::uint64_t instructions() const;  // instructions executed since reset
  // What the loop fast-forward did since the board was built (all zero when it is off).
  const LoopSkipper::Stats& fast_forward_stats() const;

  // Memory and globals by symbol. Reads and writes go straight to the memories (flash,
  // SRAM) or, for register addresses, to the models as a bus access at the current time.
  std::uint32_t address_of(std::string_view symbol) const;  // throws naming the symbol
  std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length) const;
  void write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::uint32_t read_u32(std::uint32_t address) const;
  void write_u32(std::uint32_t address, std::uint32_t value);
  std::uint32_t read_register(std::uint32_t address);            // bus read, as the core would
  void write_register(std::uint32_t address, std::uint32_t value);  // bus write, as the core would
  std::uint32_t pc() const;
  std::string function_at(std::uint32_t pc) const;  // "put_char+0x12" or "?"
  // The core's registers as the firmware left them (after a fault, at the instruction
  // that faulted): r0..r15 of the current mode, r15 being pc(), and CPSR.
  struct Registers {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t cpsr = 0;
    const char* mode() const;  // from CPSR[4:0]: "user", "FIQ", "IRQ", "supervisor", "abort", "undefined", "system"
    bool thumb() const { return cpsr & 0x20; }
  };
  Registers registers() const;

  // Every IRQ exception, from its entry to the return to the code it interrupted: `at`
  // the time, `pc` the instruction interrupted (entered) or the handler's return.
  void on_irq(std::function<void(bool entered, Time at, std::uint32_t pc)> listener);

  NetList& nets();
  Net& net(std::string_view signal);
  mcu::Uart& uart();
  // The register bus: its listeners see every access; tests attach blocks of their own.
  Bus& bus();
  // The core, for what watches the firmware from the bench (write watch, hang diagnosis);
  // a debugger's access is below.
  const Cpu& cpu() const;
  radio::Transceiver& transceiver();
  Scheduler& scheduler();
  // Everything the firmware did wrong or oddly on this board, from every model, stamped
  // with this board's name, time, PC and function (diagnostics.h). Cleared at reset.
  Diagnostics& diagnostics();
  const Diagnostics& diagnostics() const;

  // Peak stack depth of each processor mode since reset, measured by the bench as the
  // lowest SP seen against the mode's initial SP (bytes).
  struct StackUse {
    std::string mode;
    std::uint32_t peak_bytes;
  };
  std::vector<StackUse> stack_use() const;

  // ---- For a debugger (sim/debug/board_target.h) ----
  // The core itself: its registers, the debugger's points and runs with limits of the
  // debugger's own.
  Cpu& cpu();
  // After a run of that core: what the models compute from time rather than by events (the
  // transceiver's data clock, the UART's line) brought up to now, as at the end of every
  // run the board makes itself.
  void settle();
  // A reset in the middle of a run on a shared air: everything back to power-on as
  // reset() does, but the clock goes on from where it stands, as the other boards' and
  // the air's do (a real board's reset does not turn back time); the cycle count and the
  // diagnostics of the run so far stay. At time 0 it is reset().
  void restart();

  // The whole board as it stands between two runs (the core with its memories, every
  // model, the nets with their histories, the event queue, the clock, the diagnostics),
  // to put this same board back there (restore) as often as wanted: a campaign boots once
  // and restores the booted board for each case. A saved board belongs to the board it
  // came from (its events act on that board's models). The air is not the board's: its
  // owner puts it back.
  struct Saved;
  std::shared_ptr<const Saved> save() const;
  void restore(const Saved& saved);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
