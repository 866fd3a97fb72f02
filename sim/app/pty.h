#pragma once
// `--pty NODE`: a board's UART output on a pseudo-terminal, so that a terminal program
// (picocom, screen) on the slave side shows the console. The master side is
// non-blocking: a terminal that nobody reads, or reads slowly, never holds the run up.
// What its buffer cannot take is dropped and counted. The line is raw: the bytes arrive
// as the firmware sent them (its lines end in a bare line feed).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
class Board;
}

namespace sim::app {

class PtyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PtyFigures {
  std::string node;
  std::string path;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
};

class Pty {
 public:
  // Opens a master, grants and unlocks its slave and puts the line in raw mode; throws
  // PtyError with the failing step.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }  // the slave, "/dev/pts/5"
  // Queues bytes for the next flush.
  void put(char byte) { queued_ += byte; }
  // Writes what is queued as far as the terminal's buffer takes it; drops the rest.
  // Throws away whatever was typed on the terminal: the UART has no receiver.
  void flush();
  std::uint64_t written() const { return written_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  int master_ = -1;
  std::string path_;
  std::string queued_;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
};

// A board's console on its own pty.
class PtyConsole {
 public:
  explicit PtyConsole(Board& board);
  const std::string& path() const { return pty_.path(); }
  void flush() { pty_.flush(); }
  PtyFigures figures() const { return {node_, pty_.path(), pty_.written(), pty_.dropped()}; }

 private:
  std::string node_;
  Pty pty_;
};

}  // namespace sim::app
