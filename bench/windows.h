#pragma once
// Timing windows of the two bit loops at the configured 40 kbps, measured on the real
// images from the board's nets: the firmware's reads of port 4 (every read of GP4DAT
// samples TxRxCLK, so the clock net hears them all), its writes of TxDATA, and the
// edge histories of TxRxCLK and IRQ0. Times are converted to core cycles at 41.78 MHz.
//
// Transmitter, for every bit of every frame measured:
//  - window A: from the read that saw TxRxCLK low to the write of TxDATA (one delay
//    iteration and the write); slack = T/2 - that time. The margin actually left before
//    the rising edge that takes the bit is given as well (it is smaller when the clock
//    had already been low for a while when the firmware looked).
//  - window B: from the rising edge that took one bit to the write of the next (the end
//    of a bit step, and between bytes the return, the next byte and the call); slack =
//    T - that time.
// Receiver, for every bit of one reception:
//  - the time left in the clock's high phase after the handler's first read of port 4 in
//    it (slack = fall - first read); bits that start a byte carry the handler's per-byte
//    work (store, count, 0xFF test) in front of them;
//  - the RxDATA sample (the read after the one that saw the clock high) against the fall,
//    after which the transceiver may present the next bit;
//  - the wait for the low level: its read that saw the clock low against the next rise.
// Also the interrupt latency: IRQ0 rising to the PC reaching IRQ_Handler (core entry,
// through the vector), and from there to the handler's first read of port 4 (prologue).
#include <cstdint>
#include <string>
#include <vector>

#include "bench/common.h"
#include "sim/board/board.h"

namespace bench {

struct Worst {
  double slack_cycles = 0;  // the smallest slack seen
  double used_cycles = 0;   // the window's length at that bit
  std::size_t bit = 0;      // bit index (in the frame, or in the reception)
  std::string where;        // that bit, for people
};

struct TxWindows {
  double period_cycles = 0;
  std::size_t frames = 0;  // frames measured (each 232 bits)
  Worst a;                 // slack against T/2 after the low level was seen
  Worst a_to_rise;         // margin from the write to the rising edge that takes it
  Worst b;                 // slack against T from the previous bit's rising edge
  std::uint64_t late_bits = 0;
  std::vector<sim::Board::StackUse> stack;  // after the run
};

struct RxWindows {
  double period_cycles = 0;
  double high_cycles = 0;  // length of the clock's high phase
  std::size_t bits = 0;    // bits of the reception measured
  Worst any;               // every bit
  Worst in_byte;           // bits 2 to 8 of a byte
  Worst byte_start;        // first bit of each byte after the first: after the per-byte work
  // The RxDATA sample itself (the read after the one that saw the clock high): time
  // left before the fall, after which the transceiver may change RxDATA.
  Worst data_sample;
  // The wait for the low level: time left before the next rise after the read that saw
  // the clock low. A low phase no poll saw lets the next high phase pass for this bit's:
  // a bit lost although every high phase had a read in it.
  Worst low_phase;
  std::size_t low_phases_unseen = 0;
  // From the read that saw the clock low to the next read of port 4: the loop's turn
  // within a byte, and after the eighth bit with the per-byte work (longest of each).
  double turn_in_byte_cycles = 0;
  double turn_after_byte_cycles = 0;
  double core_entry_cycles = 0;  // IRQ0 rise to the first instruction of IRQ_Handler
  double prologue_cycles = 0;    // IRQ_Handler entry to its first read of port 4
  std::string report;            // the console's report of the reception
  std::uint64_t missed_bits = 0;
  std::vector<sim::Board::StackUse> stack;  // after the reception and its report
};

// Boots the transmitter image and measures `frames` frames. Throws std::runtime_error if
// the run does not produce them.
TxWindows measure_transmitter_windows(const sim::Image& image, std::size_t frames = 3);
// Boots the receiver image, sends it one frame, and measures its reception.
RxWindows measure_receiver_windows(const sim::Image& image);

}  // namespace bench
