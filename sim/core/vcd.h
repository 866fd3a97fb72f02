#pragma once
// Value Change Dump of the boards' nets, streamed to disk while the boards run, for
// GTKWave, PulseView and sigrok-cli. Each board is a module scope of 1-bit wires whose
// names carry the board (tx_SCLK, rx_MISO): sigrok shows a channel by its wire name only,
// so two boards' SCLK must not share one.
//
// The writer listens to every drive of the nets it was given and holds the changes only
// until the caller says that every board has passed a time (World's after-quantum
// callback): it then sorts them, writes them and forgets them. What it holds is one
// quantum's changes, whatever the length of the run.
//
// Times are picoseconds inside the bench; the dump counts in a coarser unit (1 ns by
// default) so viewers open long captures quickly. Each change is rounded to the nearest
// unit; changes of a wire that land on the same unit collapse to its last level, so a
// pulse shorter than one unit may vanish. The bench's shortest pulses (CS and SCLK of the
// bit-banged SPI, a few hundred ns and more) are far longer than 1 ns.
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/net.h"
#include "sim/core/time.h"

namespace sim {

// Anything that stops the dump from being written: the file cannot be created, a write
// failed. One line, naming the file.
class VcdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The dump's time unit: 1 ns, 100 ps, 10 ps or 1 ps.
class VcdTimescale {
 public:
  static constexpr Time kDefaultUnit = 1000;
  constexpr VcdTimescale() = default;
  // "1ns", "100ps", "10ps", "1ps"; throws std::invalid_argument naming the choices.
  static VcdTimescale parse(std::string_view text);
  static constexpr std::string_view kChoices = "1ns, 100ps, 10ps or 1ps";

  Time picos() const { return unit_; }
  std::string text() const;  // as written in $timescale: "1ns"
  // The timestamp nearest to `t` (halves round up).
  Time stamp(Time t) const { return (t + unit_ / 2) / unit_; }

 private:
  explicit constexpr VcdTimescale(Time unit) : unit_(unit) {}
  Time unit_ = kDefaultUnit;
};

class VcdWriter {
 public:
  // Creates (or truncates) the file at once, so a bad path fails before the run starts.
  // Throws VcdError: "cannot write VCD file x/y.vcd: No such file or directory".
  VcdWriter(const std::string& path, VcdTimescale timescale = {});
  // Writes to a stream the caller keeps alive (tests).
  explicit VcdWriter(std::ostream& out, VcdTimescale timescale = {});
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // One scope per board, in the order of the header. Each net's level now is its value at
  // time 0; every change from now on is recorded. Call before the first flush. Throws
  // std::invalid_argument for a second scope of the same name, std::logic_error once the
  // header is out.
  void add_scope(std::string_view board, NetList& nets);

  // Every board has run to at least `upto`: the changes before it are final. Writes those
  // whose timestamp no later change can share, and keeps the rest. Write errors are kept
  // for finish() (a full disk does not stop the run mid-quantum).
  void flush(Time upto);
  // Writes what is left up to `end` (changes after it are dropped), a last timestamp at
  // `end` so viewers show the whole run, and flushes the file. Throws VcdError if any
  // write failed. Later drives are ignored; finishing twice throws std::logic_error.
  void finish(Time end);

  // Changes waiting for a flush, the most ever waiting at once, and value changes written.
  std::size_t buffered() const;
  std::size_t peak_buffered() const { return peak_buffered_; }
  std::uint64_t changes_written() const { return changes_written_; }
  const VcdTimescale& timescale() const { return timescale_; }

 private:
  struct Change {
    Time at;
    std::uint32_t var;
    bool level;
  };
  // Shared with one board's nets' listeners: a net that outlives the writer finds it
  // closed. One per scope, so that boards running at once on several threads each append
  // to their own; the flush gathers them.
  struct Pending {
    std::vector<Change> changes;
    bool open = true;
  };
  void gather();
  void close();
  void write_header();
  void write_until(Time bucket_end);
  void put(std::string_view bytes);
  void check_stream(std::string_view doing);

  std::unique_ptr<std::ostream> file_;
  std::ostream* out_;
  std::string path_;  // for messages; "stream" for a caller's stream
  VcdTimescale timescale_;
  std::vector<std::shared_ptr<Pending>> pending_;  // by scope
  std::vector<Change> changes_;  // gathered from every scope, not yet written
  struct Scope {
    std::string name;
    std::uint32_t first_var;
  };
  std::vector<Scope> scopes_;
  std::vector<std::string> var_names_;
  std::vector<bool> shown_;  // each wire's level as written so far
  bool header_written_ = false;
  bool finished_ = false;
  Time last_stamp_ = 0;      // of the last #time line written
  std::string error_;        // the first write failure, for finish()
  std::size_t peak_buffered_ = 0;
  std::uint64_t changes_written_ = 0;
};

}  // namespace sim
