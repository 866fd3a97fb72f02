#pragma once
// An output stream buffer on a file descriptor that remembers why a write failed, so a
// run can tell a reader that went away (EPIPE: end quietly) from a full disk (ENOSPC:
// say so and fail). std::cout's own buffer keeps only a failbit.
#include <array>
#include <ostream>
#include <streambuf>

namespace sim::app {

class FdOutput final : public std::streambuf {
 public:
  explicit FdOutput(int fd);
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  int error() const { return error_; }  // errno of the first write that failed, 0 if none

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();
  int fd_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_;
};

// The errno of a failed write on `out` if it writes through an FdOutput, else 0.
int write_error(const std::ostream& out);

}  // namespace sim::app
