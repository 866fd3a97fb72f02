#pragma once
// UART transmitter: COMTX/COMDIV0 (0x00), COMIEN0/COMDIV1 (0x04), COMCON0 (0x0C) and
// COMSTA0 (0x14) of the block at 0xFFFF0700. COMCON0.DLAB (bit 7) switches offsets
// 0x00/0x04 between COMTX/COMIEN0 and the divisor latches. Baud = 41.78 MHz /
// (2^CD x 16 x 2 x DL), taken when a character's frame starts.
//
// The transmit side is a holding register (COMTX) in front of a shift register. A
// character written to COMTX passes to the shift register as soon as that is idle, and
// its frame (start bit, data bits, parity, stop bits as COMCON0 sets them) starts on the
// line there: at the write when the transmitter was idle, else the moment the previous
// frame ends. THRE (COMSTA0 bit 5) is clear only while a character waits in COMTX;
// TEMT (bit 6) is set when both registers are empty. So the first character of a run
// leaves at once and a writer polling THRE gets it back at once; each further character
// waits in COMTX for the frame before it, and the writer is paced at one frame per
// character from there.
//
// Model choice: the hand-over from the holding register to an idle shift register takes
// no time. The alternative, the next bit boundary of a free-running baud clock, needs a
// divider phase this model does not keep (each frame is timed from its own start) and
// would move every first start bit by up to a bit time, for nothing a driver can rely on:
// the firmware only ever sees THRE set again after its write. At once keeps each run's
// first frame exactly where a write starts it, and back-to-back frames follow each other
// with no idle time between, as a full holding register makes them do.
//
// The frame's bits appear on the UART_TX net (P1.1, idle high) while GP1CON gives P1.1
// to the UART. Each level change inside a frame is driven with its own time, counted from
// the frame's start; two ways to have them driven, the same drives either way:
// - an event at every edge (computed_line off): the plain way;
// - on demand (on): the UART is the net's Source, and settle(t) drives every edge of the
//   frame at or before t, in order. The net settles it before every read of the pin, a
//   GPIO drive of the pin settles it first, a new frame settles the one before, and the
//   board settles it at the end of each run, so listeners and the history hold every
//   edge up to the time the board reached before anything looks at them. Nothing in the
//   UART itself depends on the line: THRE, TEMT and the console follow the frame-end
//   event, which stays. A poll of the pin is skipped by the fast-forward only while each
//   skipped read comes before the next edge (Net::stable_until); a poll of COMSTA0 up to
//   the frame's end.
// reset() forgets the frame in flight as it cancels its events: edges not yet driven are
// dropped, so the owner settles first (the board does at the end of every run).
// The receiver, the modem lines and the UART interrupts are not modelled; reading COMRX
// is an unmodelled access.
// Firmware faults are kept visible: a character written while THRE is clear (COMTX
// still full) is an overrun (dropped, listed by overruns() and reported to the
// diagnostics channel once attached); writing COMTX while the divisor is 0 throws
// std::runtime_error, since such a UART never sends anything.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>  // net.h throws std::out_of_range without including it
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/kept_log.h"
#include "sim/core/net.h"
#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"

namespace sim::mcu {

struct LineSettings {
  double baud = 0;
  unsigned data_bits = 5;
  char parity = 'N';       // 'N', 'O', 'E', '1' (stuck one) or '0' (stuck zero)
  double stop_bits = 1;    // 1, 1.5 or 2
  // Periods of the undivided 41.78 MHz clock per bit (2^CD x 32 x DL), so frame times are
  // exact; 0 for settings made by hand, whose frame time then follows `baud`.
  std::uint64_t clocks_per_bit = 0;
  // "9600 8N2": baud to the nearest integer, data bits, parity (N, O, E, M for a parity
  // bit stuck at 1, S for one stuck at 0), stop bits (1, 1.5, 2).
  std::string describe() const;
  bool operator==(const LineSettings&) const = default;
};

struct ConsoleByte {
  Time at;              // its frame's start: it passed from COMTX into the shift register
  std::uint8_t byte;
  LineSettings line;    // settings in force for its frame
};

class Uart final : public Peripheral, private Net::Source {
 public:
  static constexpr std::uint32_t kBase = 0xFFFF0700;
  static constexpr std::uint32_t kSize = 0x100;
  static constexpr std::uint32_t kCOMTX = 0x00, kCOMDIV0 = 0x00, kCOMIEN0 = 0x04, kCOMDIV1 = 0x04;
  static constexpr std::uint32_t kCOMCON0 = 0x0C, kCOMSTA0 = 0x14;
  static constexpr std::uint32_t kDLAB = 0x80, kTHRE = 0x20, kTEMT = 0x40;

  // `tx_enabled` says whether P1.1 is given to the UART at this moment; `computed_line`
  // drives the frames' edges on demand instead of by an event each (see above).
  Uart(const CoreClock& clock, Scheduler& scheduler, Net& tx_pin, std::function<bool()> tx_enabled,
       bool computed_line = true);
  ~Uart();
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  std::string_view name() const override { return "UART"; }
  RegisterMap registers() const override;
  // DLAB: bank 1 puts the divisor latches at 0x00 and 0x04, bank 0 COMTX and COMIEN0.
  unsigned bank() const override { return (state_.comcon0 & kDLAB) ? 1 : 0; }
  std::uint32_t read(const Register& r, Time at) override;
  void write(const Register& r, std::uint32_t value, Time at) override;

  LineSettings line() const;                    // settings as the registers stand now
  Time frame_time(const LineSettings&) const;   // one character, in picoseconds
  // The first keep() characters sent (kDefaultKept unless set); a long run keeps none and
  // listens (on_byte). bytes_sent() counts every one.
  const std::vector<ConsoleByte>& console() const { return state_.console.kept(); }
  std::uint64_t bytes_sent() const { return state_.console.count(); }
  // Characters written to COMTX while THRE was clear (at: the write; line: the settings
  // then): the character waiting in COMTX stays, the new one is lost (it never reaches
  // console() or the listeners). The first keep() are listed, overrun_count() counts all.
  const std::vector<ConsoleByte>& overruns() const { return state_.overruns.kept(); }
  std::uint64_t overrun_count() const { return state_.overruns.count(); }
  // How many characters console() and overruns() each keep from now on.
  void keep(std::size_t limit) {
    state_.console.set_limit(limit);
    state_.overruns.set_limit(limit);
  }
  // Each overrun is also reported to the board's diagnostics channel, once attached
  // (model "UART", register COMTX, kind "overrun", a warning).
  void attach(Diagnostics& diagnostics) { diagnostics_ = &diagnostics; }
  std::string text() const;                      // the bytes console() kept, as a string
  void on_byte(std::function<void(const ConsoleByte&)> listener);
  void reset();

  // Level changes after the start bit: data bits, parity, the first stop bit.
  static constexpr std::size_t kMaxEdges = 8 + 1 + 1;
  // The registers, the frame under way and the console: everything a run changes, copied
  // whole by save() and put back whole by restore(), so a member added here is restored
  // with the others. The ids of the frame's events stay good after a restore: the
  // scheduler puts the queue they name back too.
  struct State {
    std::uint32_t comcon0 = 0;
    std::uint32_t divisor = 0;
    std::uint32_t comien0 = 0;
    std::optional<std::uint8_t> holding;  // COMTX's character, until the shift register takes it
    bool shifting = false;                // a frame is on the line
    KeptLog<ConsoleByte> console;
    KeptLog<ConsoleByte> overruns;
    std::vector<Scheduler::Id> pending;  // this frame's end, and its line changes when they are events
    // The frame's line changes when computed: those from next_edge on are still to drive.
    std::array<Net::Edge, kMaxEdges> edges{};
    std::size_t edge_count = 0, next_edge = 0;
  };
  State save() const { return state_; }
  void restore(const State& s);

  // Drives every edge of the frame on the line at or before `at` not driven yet (nothing
  // to do when the edges are events).
  void settle(Time at) override;
  // After settle(at): the time of the frame's next edge on the line, kNever when none is due.
  Time next_change() const override {
    return state_.next_edge < state_.edge_count ? state_.edges[state_.next_edge].at : kNever;
  }

 private:
  void write_holding(std::uint8_t byte, Time at);
  void hand_over(Time at);
  void frame_end(Time at);
  void put_on_line(std::uint8_t byte, const LineSettings& line, Time at);
  void drop_line();
  // Wiring and set-up, fixed at construction: not state. Whether the UART computes the
  // line (is TX's Source) follows from the state's edges, and restore() sets it again.
  const CoreClock& clock_;
  Scheduler& scheduler_;
  Net& tx_pin_;
  std::function<bool()> tx_enabled_;
  Diagnostics* diagnostics_ = nullptr;
  bool computed_line_;
  std::vector<std::function<void(const ConsoleByte&)>> listeners_;
  State state_;
};

}  // namespace sim::mcu
