#pragma once
// linksim's exit codes: the one table, for the code, the README and a CI job reading the
// verdict. A code once given keeps its meaning; a new outcome takes a new row.
//
//   code  name               meaning
//   ----  -----------------  ----------------------------------------------------------
//      0  Success            the run ended (every --expect met, or --seconds reached)
//                            with no fault, no fail text and, under --strict, nothing
//                            the summary calls to attention
//      1  FirmwareFault      a board's firmware faulted (unmodelled or unmapped access, a
//                            write to flash, an undefined instruction, SWI, a trap, or a
//                            model reporting a fault): the run stops there, the fault is
//                            reported in that board's diagnostics and on stderr, the
//                            summary follows
//      2  Usage              bad options, an image that cannot be loaded, an output that
//                            cannot be created: one line on stderr, before the first
//                            instruction runs
//      3  ExpectationNotMet  an --expect text (a scenario's `expect`) had not shown on
//                            its node's console by the end of the run (--seconds)
//      4  FailTextSeen       a --fail-on text (a scenario's `fail_on`) showed on its
//                            node's console (the run stops at the end of that step)
//      5  StrictFinding      under --strict, the summary called something to attention:
//                            no frame crossed, a node never printed, late or missed bits
//      6  Abandoned          a second SIGINT or SIGTERM came while the first was being
//                            handled: the process ended at once, its outputs (VCD, events,
//                            results) cut where they stood
//     70  InternalError      a bug of the bench itself (a model's broken invariant, a
//                            failed call into the emulator library, any unexpected
//                            exception): "linksim: internal error: ..." on stderr; never
//                            the firmware's doing. 70 is EX_SOFTWARE of sysexits.h.
//     74  OutputFailed       writing an output failed during the run (a full disk,
//                            stdout on /dev/full, a VCD or events file that could not be
//                            finished): one line on stderr naming the output. 74 is
//                            EX_IOERR of sysexits.h.
//    130  Interrupted        SIGINT (Ctrl-C) ended the run at the simulated time it had
//                            reached, as if --seconds had been that: partial lines
//                            shown, summary printed, VCD complete. 128 + 2, as a shell
//                            reports it.
//    141  PipeClosed         stdout's reader went away (`linksim run ... | head`): the
//                            run ends quietly there, the VCD complete. 128 + 13
//                            (SIGPIPE), what a shell reports for a program that signal
//                            ended.
//    143  Terminated         SIGTERM, as SIGINT above. 128 + 15.
//
// `linksim fuzz` reads the rows for a campaign: 0 nothing found, 1 a case found a fault of
// the firmware (any finding of the oracle) or the image faulted in its boot, 2 bad input,
// 70 the bench failed in a case (70 outranks 1, as everywhere), 130 and 143 a signal
// ended the campaign after the case under way (its results marked incomplete), 6 a
// second signal.
//
// When several apply, the verdict is the first of: internal error, an output that failed,
// firmware fault, a signal, fail text seen, expectation not met, strict finding. Rows
// still to come take codes from 7 to 69.
#include <stdexcept>
#include <string_view>

namespace sim::app {

// A mistake of the user's found anywhere before the work starts (an option, an image, a
// file, an output): thrown where it is found, printed by the subcommand as one line,
// "linksim SUBCOMMAND: error: ...", exit code Usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ExitCode : int {
  Success = 0,
  FirmwareFault = 1,
  Usage = 2,
  ExpectationNotMet = 3,
  FailTextSeen = 4,
  StrictFinding = 5,
  Abandoned = 6,
  InternalError = 70,
  OutputFailed = 74,
  Interrupted = 130,
  PipeClosed = 141,
  Terminated = 143,
};

constexpr int exit_status(ExitCode c) { return static_cast<int>(c); }

// A few words for the verdict line.
constexpr std::string_view exit_code_meaning(ExitCode c) {
  switch (c) {
    case ExitCode::Success: return "success";
    case ExitCode::FirmwareFault: return "firmware fault";
    case ExitCode::Usage: return "bad usage";
    case ExitCode::ExpectationNotMet: return "expectation not met";
    case ExitCode::FailTextSeen: return "fail text seen";
    case ExitCode::StrictFinding: return "strict check failed";
    case ExitCode::Abandoned: return "abandoned (a second signal)";
    case ExitCode::InternalError: return "internal error";
    case ExitCode::OutputFailed: return "output failed";
    case ExitCode::Interrupted: return "interrupted (SIGINT)";
    case ExitCode::PipeClosed: return "reader gone";
    case ExitCode::Terminated: return "terminated (SIGTERM)";
  }
  return "unknown";
}

}  // namespace sim::app
