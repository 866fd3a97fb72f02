// The stop signals (see stop_signals.h).
#include "sim/cli/stop_signals.h"

#include <unistd.h>

#include <csignal>

#include "sim/cli/exit_codes.h"

namespace sim::app {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

// The first signal is noted for the loop; a second ends the process at once, with its
// own code (only _exit is safe in a handler: nothing is flushed, the outputs stay cut).
extern "C" void note_stop_signal(int signal) {
  if (g_stop_signal != 0) ::_exit(exit_status(ExitCode::Abandoned));
  g_stop_signal = signal;
}

}  // namespace

void install_stop_signals() {
  struct sigaction stop {};
  stop.sa_handler = note_stop_signal;
  sigemptyset(&stop.sa_mask);
  // SA_RESTART: a write or read the signal lands in goes on, the loop sees the flag after.
  stop.sa_flags = SA_RESTART;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int stop_signal() { return g_stop_signal; }

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
  }
}

}  // namespace sim::app
