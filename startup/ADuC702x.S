/*
 * Exception vectors and reset for the ADuC7026 (ARM7TDMI, ARMv4T).
 *
 * After reset the flash at 0x80000 is mirrored at 0x0, so the core fetches this table
 * through the mirror. Each slot loads an absolute 0x8xxxx address from the literal pool
 * right after the table: that leaves the mirror for the real flash on the first
 * exception, and reaches any handler whatever its distance (a plain branch could not
 * cross from 0x0 to 0x80000 on every image size).
 *
 * Modes: main runs in Supervisor mode (the reset mode) on the 1024-byte program stack;
 * IRQ mode has a 256-byte stack of its own. No other mode gets a stack: every other
 * exception lands in Trap_Handler, which never returns and uses none.
 */
        .syntax unified
        .arm

        .equ    MODE_IRQ, 0x12
        .equ    MODE_SVC, 0x13
        .equ    I_BIT,    0x80          /* CPSR: IRQ masked */
        .equ    F_BIT,    0x40          /* CPSR: FIQ masked */

        .section .vectors, "ax", %progbits
        .global __vectors
__vectors:
        ldr     pc, =Reset_Handler      /* 0x00 reset */
        ldr     pc, =Trap_Handler       /* 0x04 undefined instruction */
        ldr     pc, =Trap_Handler       /* 0x08 SWI */
        ldr     pc, =Trap_Handler       /* 0x0C prefetch abort */
        ldr     pc, =Trap_Handler       /* 0x10 data abort */
        ldr     pc, =Trap_Handler       /* 0x14 reserved */
        ldr     pc, =IRQ_Handler        /* 0x18 IRQ: ARM code (in SRAM when built optimised), ends in its own exception return */
        ldr     pc, =Trap_Handler       /* 0x1C FIQ (never unmasked) */
        .ltorg                          /* the three handler addresses, read via the mirror */

        .text
        .global Reset_Handler
        .type   Reset_Handler, %function
Reset_Handler:
        /* Each mode's SP is banked: enter the mode to set it. I and F stay set through
           the whole set-up, so no exception can use a stack before it exists. */
        msr     cpsr_c, #(MODE_IRQ | I_BIT | F_BIT)
        ldr     sp, =__irq_stack_top
        msr     cpsr_c, #(MODE_SVC | I_BIT | F_BIT)
        ldr     sp, =__stack_top

        /* Initialised data and the code that runs from SRAM (.ramfunc: the data-clock
           bit loops, the IRQ handler and their veneers): copy from their flash load
           address. The linker keeps both sections word-aligned and word-sized and lays
           them out back to back, in flash as in SRAM, so one loop does both. It runs
           before main and before IRQ is unmasked, so nothing can enter that code before
           it is in place. */
        ldr     r0, =__data_load
        ldr     r1, =__data_start
        ldr     r2, =__data_end
1:      cmp     r1, r2
        ldrlo   r3, [r0], #4
        strlo   r3, [r1], #4
        blo     1b

        /* Zero-initialised data. */
        ldr     r1, =__bss_start
        ldr     r2, =__bss_end
        mov     r3, #0
2:      cmp     r1, r2
        strlo   r3, [r1], #4
        blo     2b

        /* Unmask IRQ at the core only now, with every stack and global in place; FIQ
           stays masked. No source is enabled in IRQEN yet, so nothing is taken until the
           receiver role enables IRQ0. */
        msr     cpsr_c, #(MODE_SVC | F_BIT)

        /* main is Thumb: BX switches state (ARMv4T has no BLX). It never returns; if it
           did, LR brings it to the trap. */
        ldr     r0, =main
        mov     lr, pc
        bx      r0
        b       Trap_Handler
        .size   Reset_Handler, . - Reset_Handler

        /* One visible trap for every unexpected exception and for a return from main:
           the PC parks on this instruction, where a debugger or the bench sees it. */
        .global Trap_Handler
        .type   Trap_Handler, %function
Trap_Handler:
        b       .
        .size   Trap_Handler, . - Trap_Handler

        .ltorg
