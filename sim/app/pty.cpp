// A board's console on a pseudo-terminal (see pty.h).
#include "sim/app/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "sim/board/board.h"

namespace sim::app {
namespace {

[[noreturn]] void fail(const char* step) {
  throw PtyError(fmt::format("cannot open a pseudo-terminal: {}: {}", step, std::strerror(errno)));
}

}  // namespace

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) fail("posix_openpt");
  // From here the destructor does not run if a step throws: close by hand.
  auto give_up = [this](const char* step) {
    const int saved = errno;
    ::close(master_);
    errno = saved;
    fail(step);
  };
  if (grantpt(master_) != 0) give_up("grantpt");
  if (unlockpt(master_) != 0) give_up("unlockpt");
  termios line{};
  if (tcgetattr(master_, &line) != 0) give_up("tcgetattr");
  // Raw: no line feed turned into CR LF, no echo of what is typed, no signals from it.
  cfmakeraw(&line);
  if (tcsetattr(master_, TCSANOW, &line) != 0) give_up("tcsetattr");
  const char* name = ptsname(master_);
  if (name == nullptr) give_up("ptsname");
  path_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
}

void Pty::flush() {
  std::size_t done = 0;
  while (done < queued_.size()) {
    const ssize_t n = ::write(master_, queued_.data() + done, queued_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: the terminal's buffer is full; EIO: its reader hung up
  }
  written_ += done;
  dropped_ += queued_.size() - done;
  queued_.clear();

  char typed[256];
  while (::read(master_, typed, sizeof typed) > 0) {
  }
}

PtyConsole::PtyConsole(Board& board) : node_(board.name()) {
  board.uart().on_byte([this](const mcu::ConsoleByte& b) { pty_.put(static_cast<char>(b.byte)); });
}

}  // namespace sim::app
