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
//                        that board's diagnostics and on stderr, the summary follows;
//                        for `linksim fuzz`: a case of the campaign found a fault
//      2  Usage          bad options, an image that cannot be loaded, an output that
//                        cannot be written: one line on stderr
//     70  InternalError  a bug of the bench itself (a model's broken invariant, a failed
//                        call into the emulator library, any unexpected exception):
//                        "linksim: internal error: ..." on stderr; never the firmware's
//                        doing. 70 is EX_SOFTWARE of sysexits.h.
//
// Rows still to come (an interrupted run, expectations not met, a fail text seen) take
// codes from 3 to 69, or a shell's 128 + N for a run that signal N ended.
namespace sim::app {

enum class ExitCode : int {
  Success = 0,
  FirmwareFault = 1,
  Usage = 2,
  InternalError = 70,
};

constexpr int exit_status(ExitCode c) { return static_cast<int>(c); }

}  // namespace sim::app
