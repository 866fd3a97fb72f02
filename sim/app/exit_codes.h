#pragma once
// linksim's exit codes: the one table, for the code, the README and a CI job reading the
// verdict. A code once given keeps its meaning; a new outcome takes a new row.
//
//   code  name           meaning
//   ----  -------------  --------------------------------------------------------------
//      0  Success        the run reached its end (--seconds) with no fault
//      1  FirmwareFault  a board's firmware faulted (unmodelled or unmapped access, a
//                        write to flash, an undefined instruction, SWI, a trap, or a model
//                        reporting a fault): the run stops there, the fault is reported in
//                        that board's diagnostics and on stderr, the summary follows
//      2  Usage          bad options, an image that cannot be loaded, an output that
//                        cannot be created: one line on stderr, before the first
//                        instruction runs
//     70  InternalError  a bug of the bench itself (a model's broken invariant, a failed
//                        call into the emulator library, any unexpected exception):
//                        "linksim: internal error: ..." on stderr; never the firmware's
//                        doing. 70 is EX_SOFTWARE of sysexits.h.
//     74  OutputFailed   writing an output failed during the run (a full disk, stdout on
//                        /dev/full, a VCD that could not be finished): one line on stderr
//                        naming the output. 74 is EX_IOERR of sysexits.h.
//    130  Interrupted    SIGINT (Ctrl-C) ended the run at the simulated time it had
//                        reached, as if --seconds had been that: partial lines shown,
//                        summary printed, VCD complete. 128 + 2, as a shell reports it.
//    141  PipeClosed     stdout's reader went away (`linksim run ... | head`): the run
//                        ends quietly there, the VCD complete. 128 + 13 (SIGPIPE), what a
//                        shell reports for a program that signal ended.
//    143  Terminated     SIGTERM, as SIGINT above. 128 + 15.
//
// Rows still to come (expectations not met, a fail text seen) take codes from 3 to 69.
namespace sim::app {

enum class ExitCode : int {
  Success = 0,
  FirmwareFault = 1,
  Usage = 2,
  InternalError = 70,
  OutputFailed = 74,
  Interrupted = 130,
  PipeClosed = 141,
  Terminated = 143,
};

constexpr int exit_status(ExitCode c) { return static_cast<int>(c); }

}  // namespace sim::app
