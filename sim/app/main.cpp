#include <iostream>
#include <string>
#include <vector>

#include "sim/app/fd_output.h"
#include "sim/app/linksim.h"
#include "sim/cli/stop_signals.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  sim::app::install_stop_signals();
  // stdout through a buffer that keeps the cause of a failed write (EPIPE or ENOSPC);
  // stderr unbuffered, as a terminal expects an error line at once.
  sim::app::FdOutput out_buffer(1), err_buffer(2);
  std::ostream out(&out_buffer), err(&err_buffer);
  err << std::unitbuf;
  return sim::app::run_linksim(args, out, err);
}
