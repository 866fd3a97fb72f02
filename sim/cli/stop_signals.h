#pragma once
// SIGINT and SIGTERM end a run as if --seconds had been reached where it stands: the
// handler only notes the signal, and the run loop (a campaign: between cases) looks. A
// second signal of either kind ends the process at once with exit code Abandoned, for a
// run that does not come back to its loop. SIGPIPE is ignored: a reader that went away shows
// as EPIPE on the next write, and the run ends quietly there.
namespace sim::app {

// linksim's main() only: in-process callers (tests) keep their own handlers.
void install_stop_signals();
// The signal that asked the run to stop (SIGINT or SIGTERM), 0 while none has.
int stop_signal();
// "SIGINT", "SIGTERM".
const char* signal_name(int signal);

}  // namespace sim::app
