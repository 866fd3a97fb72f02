#pragma once
// The judge of one case. After the case ran (hostile stream, re-arm, probe frame), a
// set of checks looks at the receiving board from outside and says what went wrong, one
// Finding per fault seen. The checks are separate objects behind one interface, so a
// check fed by the core's own write watch can join the standard ones later.
//
// The standard checks:
//   fault        the run ended early: a fault of the firmware as the bench saw it (or
//                a failure of the bench itself, reported as check "bench")
//   hang         the receiver did not re-arm after the stream, or did not report the
//                probe frame sent once it had ("The received data:I am get the data",
//                count 017)
//   reports      the console: the start's lines, then nothing but well-formed reports
//                ("The received data:" + text + LF, "The number of receive data: " +
//                3 digits + LF; the text runs up to the count line, LFs included), each
//                count the number of bytes its text holds
//   delivery     each report is what the transceiver delivered from its sync word
//                detection, read off the pins (RxDATA at each TxRxCLK rise from IRQ0
//                rising); every detection made once IRQ0 is enabled is reported; one
//                made during the start (before the first arming) may be dropped, and if
//                it is reported it must be delivered whole, not from its middle
//   missed_bits  no bit lost by the handler on a clean case, nor in the probe frame
//   memory       SRAM outside the image's sections still holds the power-on fill; every
//                object and gap the role does not own (all but `buff`, `Receive_Sign`,
//                `Receive_bytes`, `buf` and the stacks) as it was when the receiver was
//                first armed on a quiet air. Beside the write watch this still sees
//                the loop's own stores after the first arming (a rule binds only its
//                function) into objects the role does not own, at the cost of one
//                look at SRAM per case
//   writes       the write watch (write_watch.h) that ran with the case found nothing:
//                every store within the image's map, and the rules' functions (by
//                default the interrupt handler: `buff`, `Receive_Sign`, `Receive_bytes`
//                and its stack) within what their rules allow; each finding names the
//                PC, the function, the address and what the store hit
//   stacks       each mode's peak stack use within its stack
//   transceiver  no misuse of the transceiver (its diagnostics), no UART overrun
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/image.h"
#include "sim/core/write_watch.h"
#include "sim/fuzz/families.h"

namespace sim::fuzz {

struct Finding {
  std::string check;  // the check's name
  std::string text;   // one line for a person
  bool operator==(const Finding&) const = default;
};

// Where the image keeps what, from its linker symbols (throws ImageError naming a
// missing one).
struct ImageMap {
  std::uint32_t stack_limit = 0, stack_top = 0;          // the program (Supervisor) stack
  std::uint32_t irq_stack_limit = 0, irq_stack_top = 0;  // the IRQ stack
  std::uint32_t data_start = 0, bss_end = 0;             // SRAM the image loads or zeroes
  std::vector<Symbol> objects;                           // SRAM objects with a size, by address
  static ImageMap of(const Image& image);
  const Symbol* object_at(std::uint32_t address) const;
};

// The receiving image as a quiet air leaves it once it is first armed.
struct Reference {
  ImageMap map;
  Landmarks landmarks;
  // The start's CMD_PHY_RX began (CS fell): until then the receiver has asked the air
  // nothing, so every case's run is the same up to here (the boot the campaign shares).
  Time listens_from = 0;
  std::vector<std::uint8_t> sram;  // all of SRAM at landmarks.first_armed
  std::uint8_t fill = 0;           // what SRAM holds at power-on, before anything runs
};

// The console of a receiving node, taken apart.
struct Report {
  std::string text;
  std::string count;  // the three characters after "The number of receive data: "
};
struct Console {
  bool start_ok = false;        // it begins with the start's console lines
  std::vector<Report> reports;  // complete reports, in order
  std::string problem;          // the first thing that is not a report, if any
  bool partial = false;         // a report still being printed at the end
};
extern const std::string_view kStartLines;
Console parse_console(std::string_view text);
// The count line gives the number of bytes the text holds, as three digits.
bool count_matches(const Report& r);

// What a check may look at once a case has run.
struct CaseRun {
  const Case& kase;
  const Reference& reference;
  Board& board;                             // as the run left it
  std::optional<std::string> fault;         // the firmware faulted: the run ended early
  std::optional<std::string> bench_error;   // the bench failed: the run ended early
  std::optional<Time> rearmed_at;           // armed and idle again after the stream
  std::optional<Time> probe_start;          // the probe frame went on the air
  std::optional<Time> probe_reported_at;    // its report was complete
  const WriteWatch* writes = nullptr;       // the write watch that ran with the case
};

class Check {
 public:
  virtual ~Check() = default;
  virtual std::string_view name() const = 0;
  virtual void judge(const CaseRun& run, std::vector<Finding>& out) const = 0;
};

class Oracle {
 public:
  // The checks above.
  static Oracle standard();
  void add(std::unique_ptr<Check> check);
  std::vector<Finding> judge(const CaseRun& run) const;
  std::vector<std::string_view> names() const;

 private:
  std::vector<std::unique_ptr<Check>> checks_;
};

// What the handler should store of a delivered byte stream: up to and including the
// first 0xFF, at most 30 bytes; nullopt when the stream ends before either.
std::optional<std::vector<std::uint8_t>> expected_store(const std::vector<std::uint8_t>& delivered);
// The report text for a stored reception: the bytes between the first and the last.
std::string report_text(const std::vector<std::uint8_t>& stored);

}  // namespace sim::fuzz
