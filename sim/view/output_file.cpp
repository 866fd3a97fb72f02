// A view's output (see output_file.h).
#include "sim/view/output_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "sim/view/event_reader.h"

namespace sim::view {

OutputFile::OutputFile(const std::string& path, std::ostream& std_out, std::string what)
    : path_(path), what_(std::move(what)), out_(&std_out) {
  if (path != "-") {
    file_.open(path, std::ios::binary | std::ios::trunc);
    out_ = &file_;
  }
  // A failed open sets the stream's fail state, so one test covers both targets; a std_out that
  // has already failed is refused too.
  if (!*out_) throw OutputError(fmt::format("cannot write the {} {}", what_, path));
}

void OutputFile::flush() {
  out_->flush();
  if (!*out_) throw OutputError(fmt::format("cannot write the {} {}: {}", what_, path_, std::strerror(errno)));
}

void OutputFile::close() {
  out_->flush();
  // Closing can itself fail and mark the stream, hence the test comes after it. Standard output is
  // only flushed and stays open.
  if (file_.is_open()) file_.close();
  if (!*out_) throw OutputError(fmt::format("could not write the {} {}", what_, path_));
}

}  // namespace sim::view
