// Output on a file descriptor, with the cause of a failed write (see fd_output.h).
#include "sim/app/fd_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::app {

FdOutput::FdOutput(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

FdOutput::~FdOutput() { drain(); }

// Writes out what the buffer holds. After a failure the buffer is dropped: nothing more
// reaches the file, and every later write fails the same way.
bool FdOutput::drain() {
  const char* p = pbase();
  while (error_ == 0 && p < pptr()) {
    const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    else p += n;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return error_ == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize FdOutput::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    if (pptr() == epptr() && !drain()) return done;
    const std::streamsize room = epptr() - pptr();
    const std::streamsize take = n - done < room ? n - done : room;
    std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
    pbump(static_cast<int>(take));
    done += take;
  }
  return done;
}

int FdOutput::sync() { return drain() ? 0 : -1; }

int write_error(const std::ostream& out) {
  const auto* fd = dynamic_cast<const FdOutput*>(out.rdbuf());
  return fd ? fd->error() : 0;
}

}  // namespace sim::app
