// Where the time-critical code runs, and what is folded into it.
//
// The two bit loops (the transmitter's TxDATA drive, the receiver's IRQ handler) poll
// TxRxCLK and have a fraction of one data-clock period for everything between two
// polls. What an instruction costs there depends on where it is fetched from:
// - Program flash is 16 bits wide: a Thumb fetch is one flash access, an ARM fetch two.
//   Thumb is the better choice for code that runs from flash.
// - SRAM is 32 bits wide and single cycle: ARM code runs there at one fetch per
//   instruction, with ARM's conditional execution and barrel shifter besides, and no
//   fetch ever waits on flash.
// - Every peripheral register access pays a wait state on the bridge to the peripheral
//   bus, wherever the code runs; the loops do no register access beyond the polls and
//   the pin writes themselves.
// So the bit loops and the handler are ARM code in SRAM (section .ramfunc, loaded from
// flash and copied by start-up with .data), with the pin readers and the one-iteration
// delay folded in as inline copies: a call from SRAM into a flash function would pay an
// interworking veneer and flash fetches inside the window. Everything else stays Thumb
// in flash: SRAM is small and the rest of the firmware has no window to meet.
//
// Work that depends only on constants can be moved out of a window altogether:
// FW_BUILD_TIME(expr) has the compiler evaluate expr (the length of the frame's constant
// text, counted in the window before its first byte otherwise).
//
// FIRMWARE_NAIVE is the unoptimised reference build of the same sources: every function
// stays where a plain build puts it (Thumb in flash, the IRQ handler ARM in flash) and
// nothing is forced inline, so both placement macros expand to nothing there and
// FW_BUILD_TIME leaves its expression to run.
#pragma once

// Identity that only the compiler can run: its argument must be a constant expression.
consteval auto fw_at_build_time(auto value) { return value; }

#if defined(FIRMWARE_NAIVE)
#define FW_RAMFUNC
#define FW_ALWAYS_INLINE
#define FW_BUILD_TIME(expr) (expr)
#else
// ARM code in SRAM. noinline: a copy inlined into a flash caller would run from flash,
// which is what the placement is there to avoid; hot callers use the inline bodies.
#define FW_RAMFUNC __attribute__((section(".ramfunc"), target("arm"), noinline))
// The inline copies of small bodies inside the SRAM loops.
#define FW_ALWAYS_INLINE __attribute__((always_inline))
#define FW_BUILD_TIME(expr) (fw_at_build_time(expr))
#endif
