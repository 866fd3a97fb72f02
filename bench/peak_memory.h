#pragma once
// Runs a program in a process of its own and reads that process's peak resident size.
//
// The program is started by GNU time (/usr/bin/time), which reads the peak from its
// child's wait4(). The report cannot start it itself: a child's peak starts from the
// address space its exec leaves, which is the report's own under posix_spawn (the child
// runs in the parent's address space until it execs) and a copy of every page the report
// has resident under fork. Either way every run would show the report's size rather
// than its own. time is a small program: its child inherits a megabyte or so, below
// anything linksim touches itself.
#include <string>
#include <vector>

namespace bench {

struct PeakRun {
  long peak_kib = 0;  // the process's ru_maxrss (KiB)
  int exit_code = 0;  // the program's, or 128 + the signal that ended it
};

// argv[0] is the program's path; its stdin, stdout and stderr are /dev/null.
PeakRun run_for_peak(const std::vector<std::string>& argv);

}  // namespace bench
