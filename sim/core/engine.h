#pragma once
// An instance of the CPU emulator library set up as this chip's core: the ARMv4T model,
// runs that end only by a stop from a hook (the exit list on and empty).
//
// Memory: the library writes the code it translates into a buffer of its own and asks
// the kernel for transparent huge pages there, so the first translation of every
// instance makes 2 MiB resident. This firmware's translations fill a few hundred KiB, so
// the process takes its pages 4 KiB at a time (prctl PR_SET_THP_DISABLE, set once, before
// the first instance; it holds for the whole process and the programs it starts, and
// nothing else here asks for huge pages).
struct uc_struct;

namespace sim {

// A new instance; throws InternalError when the library refuses.
uc_struct* open_engine();

}  // namespace sim
