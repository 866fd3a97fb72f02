#pragma once
// Where a view (or the events file) goes: a file it creates, or standard output for "-".
#include <fstream>
#include <iosfwd>
#include <string>

namespace sim::view {

class OutputFile {
 public:
  // Creates `path` ("-": `std_out`); throws OutputError "cannot write the WHAT PATH".
  OutputFile(const std::string& path, std::ostream& std_out, std::string what);
  std::ostream& out() { return *out_; }
  // Writes what is buffered through to it: an output that takes no bytes (/dev/full)
  // shows here. Throws OutputError with the system's reason.
  void flush();
  // Flushes and closes; throws OutputError "could not write the WHAT PATH".
  void close();

 private:
  std::string path_, what_;
  std::ofstream file_;
  std::ostream* out_;
};

}  // namespace sim::view
