#pragma once
// Hang diagnosis: what a core that sits in a polling loop waits on.
//
// Every wait of the firmware is a poll with no time-out, so a hang is a core that goes
// round one loop for ever, every pass like the last. The probe finds such a loop and
// says what it reads. It runs one pass of the loop, from where the core stands, on a
// scratch core of its own (the same emulator library, a copy of flash and SRAM, the
// board's registers): the pass is a poll loop when it comes back to the starting
// instruction with every register as it was, having stored nothing and written no
// register (the same proof as the loop fast-forward's for a poll loop). The scratch
// core's register reads are answered with the value the board's core last read at that
// address, as the bus saw it: a poll loop reads the same values pass after pass, and the
// models hear nothing of the probe (a second look at a pin could hide a missed bit).
//
// What the pass shows: the functions it runs (the outermost is where the loop is; the
// ones it calls each pass are the way it reads, "via read_MISO"), its PC range there, its
// callers (best effort: return addresses after a call, in LR and on the stack above SP),
// and every load: registers by their declared name, SRAM by the image's object. For a
// port's data register (GPnDAT, by its declaration) the input pins of that port, with
// the board description's signal names, their levels and when they last changed.
//
// The hang watch probes each board now and then while a run goes on and warns once, in
// the board's diagnostics channel (model "hang watch", kind "hang"), about a board that
// has kept polling pins for a set simulated time while none of them changed and its
// console stayed silent. A loop that polls SRAM only (the receiver waiting for its
// interrupt handler's flag) is idle, not hung, and is never warned about.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/core/diagnostics.h"
#include "sim/core/image.h"
#include "sim/core/net.h"
#include "sim/core/write_watch.h"

namespace sim {

// One load of a poll loop's pass.
struct PolledRead {
  enum class Kind : std::uint8_t { Register, Variable, Stack, Memory };
  std::uint32_t pc = 0;
  std::uint32_t address = 0;
  unsigned size = 0;
  std::uint32_t value = 0;
  Kind kind = Kind::Memory;
  std::string name;  // "GP1DAT", "Receive_Sign", "program stack", "0x00011F00"
  std::optional<unsigned> port;  // GPnDAT: the port whose pins it reads
};

// A pin a poll reads: an input of a port whose data register the loop loads.
struct PolledPin {
  unsigned port = 0, pin = 0;
  std::string signal;  // "MISO"
  bool level = false;
  std::optional<Time> since;  // its last change; nullopt: none since power-on
};

struct PollLoop {
  std::string function;              // where the loop is (the outermost function of a pass)
  std::uint32_t first_pc = 0;        // the lowest and highest instruction of the pass there
  std::uint32_t last_pc = 0;
  std::vector<std::string> via;      // functions each pass calls, in order
  std::vector<std::string> callers;  // innermost first, up to main, as the frames' prologues tell
  std::vector<PolledRead> reads;     // each address once, in the order of the pass
  std::vector<PolledPin> pins;       // the input pins of every port register read
  unsigned instructions = 0;         // per pass
  bool polls_pins() const { return !pins.empty(); }
};

// "waiting in ADF7023_frame_begin via read_MISO (PC 0x000805F0..0x000805F6, called from
// my_sent_cmd, main), reading GP1DAT; P1.5 (MISO) low since power-on"
std::string describe(const PollLoop& loop);

class PollProbe {
 public:
  // The pass's register reads are answered with the bus's last reads (Bus::last_read).
  PollProbe(const Cpu& cpu, const Bus& bus, const Image& image, const NetList& nets);
  ~PollProbe();
  PollProbe(const PollProbe&) = delete;
  PollProbe& operator=(const PollProbe&) = delete;

  // The poll loop the core stands in, or nullopt (not in a loop, a loop that counts or
  // changes something, a loop longer than kMaxPass instructions). Only while the core is
  // not running.
  std::optional<PollLoop> probe();

  static constexpr unsigned kMaxPass = 512;

 private:
  using CodeRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // [start, end)
  struct Scratch;
  class ScratchPool;
  const Cpu& cpu_;
  const Bus& bus_;
  const Image& image_;
  const NetList& nets_;
  SramMap map_;
  CodeRanges sram_code_;  // the image's code sections in SRAM
};

class HangWatch {
 public:
  // `console_quiet_since`: the time the console last sent a byte (nullopt: never).
  HangWatch(const Cpu& cpu, Bus& bus, const Image& image, const NetList& nets, Diagnostics& channel,
            std::function<std::optional<Time>()> console_last, Time warn_after);

  // Between runs of the core, as often as convenient: probes every warn_after / 4 and
  // warns once (see above).
  void check(Time now);
  bool warned() const { return warned_; }
  // What the core waits on now (the end-of-run summary).
  std::optional<PollLoop> diagnose() { return probe_.probe(); }

 private:
  PollProbe probe_;
  Bus& bus_;
  Diagnostics& channel_;
  std::function<std::optional<Time>()> console_last_;
  Time warn_after_;
  Time next_probe_ = 0;
  bool warned_ = false;
  // The loop seen by the last probes, unbroken: no register write or state-changing read
  // between them (a poll makes none).
  std::optional<std::string> seen_;
  Time seen_since_ = 0;
  std::uint64_t seen_effects_ = 0;
};

}  // namespace sim
