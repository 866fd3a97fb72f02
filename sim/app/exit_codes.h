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
//                            cannot be written: one line on stderr
//      3  ExpectationNotMet  an --expect text had not shown on its node's console by the
//                            end of the run (--seconds)
//      4  FailTextSeen       a --fail-on text showed on its node's console (the run stops
//                            at the end of that quantum)
//      5  StrictFinding      under --strict, the summary called something to attention:
//                            no frame crossed, a node never printed, late or missed bits
//     70  InternalError      a bug of the bench itself (a model's broken invariant, a
//                            failed call into the emulator library, any unexpected
//                            exception): "linksim: internal error: ..." on stderr; never
//                            the firmware's doing. 70 is EX_SOFTWARE of sysexits.h.
//
// `linksim fuzz` reads the rows for a campaign: 0 nothing found, 1 a case found a fault of
// the firmware (any finding of the oracle), 2 bad input, 70 the bench failed in a case;
// 70 outranks 1, as everywhere.
//
// When several apply, the verdict is the first of: internal error, firmware fault, fail
// text seen, expectation not met, strict finding. Rows still to come (an interrupted run)
// take codes from 6 to 69, or a shell's 128 + N for a run that signal N ended.
#include <string_view>

namespace sim::app {

enum class ExitCode : int {
  Success = 0,
  FirmwareFault = 1,
  Usage = 2,
  ExpectationNotMet = 3,
  FailTextSeen = 4,
  StrictFinding = 5,
  InternalError = 70,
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
    case ExitCode::InternalError: return "internal error";
  }
  return "unknown";
}

}  // namespace sim::app
