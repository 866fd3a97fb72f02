@ Tiny programs for the core's tests: known instruction sequences whose cycle counts the
@ tests compute from the ARM7TDMI's table, and a few deliberate faults. Each routine is
@ called from the bench with arguments in r0-r3 and returns with BX LR (or a pop into PC),
@ so its cost includes the return. The bench restores every register after a call, so
@ the routines use any register they like.
        .syntax unified
        .cpu arm7tdmi

@ A routine: global, typed as a function and, with end_fn, sized and followed by its
@ literal pool, as a compiler lays out its functions. reset and Trap_Handler stay
@ unsized, as start-up code often is.
        .macro  arm_fn name
        .global \name
        .type   \name, %function
        .arm
        .balign 4
\name:
        .endm
        .macro  thumb_fn name
        .global \name
        .type   \name, %function
        .thumb
        .thumb_func
\name:
        .endm
        .macro  end_fn name
        .pool
        .size   \name, . - \name
        .endm

        .section .vectors, "ax"
        .arm
        b       reset                   @ 0x00 reset
        b       Trap_Handler            @ 0x04 undefined instruction
        b       Trap_Handler            @ 0x08 SWI
        b       Trap_Handler            @ 0x0C prefetch abort
        b       Trap_Handler            @ 0x10 data abort
        b       Trap_Handler            @ 0x14 reserved
        b       irq_handler             @ 0x18 IRQ
        b       Trap_Handler            @ 0x1C FIQ

        .text
arm_fn reset
        b       reset

arm_fn Trap_Handler
        b       Trap_Handler

@ IRQ: disable IRQ0 at the controller (its input is level sensitive and stays high),
@ count the entry, return to the interrupted instruction.
arm_fn irq_handler
        stmfd   sp!, {r0, r1}
        ldr     r0, =0xFFFF000C         @ IRQCLR
        mov     r1, #0x8000             @ IRQ0
        str     r1, [r0]
        ldr     r0, =irq_count
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        ldmfd   sp!, {r0, r1}
        subs    pc, lr, #4
end_fn irq_handler

@ Sets the IRQ mode's stack, back in Supervisor mode with interrupts masked.
arm_fn set_irq_stack
        msr     cpsr_c, #0xD2
        ldr     sp, =__irq_stack_top
        msr     cpsr_c, #0xD3
        bx      lr
end_fn set_irq_stack

@ Unmasks IRQ, then returns: an interrupt already signalled is taken before the BX.
arm_fn unmask_and_return
        msr     cpsr_c, #0x53
        bx      lr
end_fn unmask_and_return

@ Spins with IRQ unmasked until the handler has counted an entry; returns the count.
arm_fn wait_for_irq
        msr     cpsr_c, #0x53
        ldr     r1, =irq_count
1:      ldr     r0, [r1]
        cmp     r0, #0
        beq     1b
        bx      lr
end_fn wait_for_irq

@ Polls the register (or word) at r0 until it reads non-zero; returns what it read.
arm_fn arm_poll_until_set
1:      ldr     r1, [r0]
        cmp     r1, #0
        beq     1b
        mov     r0, r1
        bx      lr
end_fn arm_poll_until_set

@ ---- ARM: data processing and branches ----
arm_fn arm_return
        bx      lr
end_fn arm_return

arm_fn arm_mov_pc_return
        mov     pc, lr
end_fn arm_mov_pc_return

arm_fn arm_count_down                   @ r0 = n >= 1
        mov     r1, r0
1:      subs    r1, r1, #1
        bne     1b
        bx      lr
end_fn arm_count_down

arm_fn arm_count_down_via_mirror        @ the same loop, run from the flash mirror at 0x0
        ldr     r12, =arm_count_down - 0x80000
        bx      r12
end_fn arm_count_down_via_mirror

arm_fn arm_branch_if_zero               @ BEQ taken when r0 == 0
        cmp     r0, #0
        beq     1f
        mov     r0, #1
1:      bx      lr
end_fn arm_branch_if_zero

arm_fn arm_bl_and_return
        mov     r12, lr
        bl      arm_leaf
        bx      r12
end_fn arm_bl_and_return

arm_fn arm_leaf
        bx      lr
end_fn arm_leaf

arm_fn arm_register_shift               @ r0 + (r1 << r2)
        add     r0, r0, r1, lsl r2
        bx      lr
end_fn arm_register_shift

arm_fn arm_mrs_msr
        mrs     r1, cpsr
        msr     cpsr_f, r1
        bx      lr
end_fn arm_mrs_msr

@ ---- ARM: loads and stores (r0 = address) ----
arm_fn arm_load_word
        ldr     r0, [r0]
        bx      lr
end_fn arm_load_word

arm_fn arm_load_byte
        ldrb    r0, [r0]
        bx      lr
end_fn arm_load_byte

arm_fn arm_load_half
        ldrh    r0, [r0]
        bx      lr
end_fn arm_load_half

arm_fn arm_load_indexed                 @ the word at r0 + r1 * 4
        ldr     r0, [r0, r1, lsl #2]
        bx      lr
end_fn arm_load_indexed

arm_fn arm_store_word                   @ r1 to [r0]
        str     r1, [r0]
        bx      lr
end_fn arm_store_word

arm_fn arm_load_literal
        ldr     r0, =0x12345678
        bx      lr
end_fn arm_load_literal

arm_fn arm_load_if_nonzero              @ the load's condition fails when r0 == 0
        cmp     r0, #0
        ldrne   r0, [r1]
        bx      lr
end_fn arm_load_if_nonzero

arm_fn arm_load_pc                      @ returns through LDR pc
        str     lr, [sp, #-4]!
        ldr     pc, [sp], #4
end_fn arm_load_pc

arm_fn arm_swap                         @ SWP at r0
        swp     r1, r1, [r0]
        bx      lr
end_fn arm_swap

@ LDM/STM of n registers at r0.
        .macro  block n, regs
arm_fn arm_ldm\n
        ldmia   r0, {\regs}
        bx      lr
end_fn arm_ldm\n
arm_fn arm_stm\n
        stmia   r0, {\regs}
        bx      lr
end_fn arm_stm\n
        .endm
        block   1, r1
        block   2, "r1-r2"
        block   3, "r1-r3"
        block   4, "r1-r3, r12"
        block   8, "r1-r8"

arm_fn arm_push_pop_pc                  @ STMFD of 2, then LDMFD of 2 that loads PC
        stmfd   sp!, {r4, lr}
        ldmfd   sp!, {r4, pc}
end_fn arm_push_pop_pc

arm_fn arm_push9                        @ nine words onto the stack and back
        stmfd   sp!, {r4-r11, lr}
        ldmfd   sp!, {r4-r11, lr}
        bx      lr
end_fn arm_push9

@ ---- ARM: multiplies (r0 = the multiplier operand) ----
arm_fn arm_mul
        mul     r2, r1, r0
        bx      lr
end_fn arm_mul

arm_fn arm_mla
        mla     r2, r1, r0, r3
        bx      lr
end_fn arm_mla

arm_fn arm_umull
        umull   r2, r3, r1, r0
        bx      lr
end_fn arm_umull

arm_fn arm_smull
        smull   r2, r3, r1, r0
        bx      lr
end_fn arm_smull

arm_fn arm_smlal
        smlal   r2, r3, r1, r0
        bx      lr
end_fn arm_smlal

@ ---- Thumb ----
thumb_fn thumb_return
        bx      lr
end_fn thumb_return

thumb_fn thumb_count_down               @ r0 = n >= 1
        movs    r1, r0
1:      subs    r1, r1, #1
        bne     1b
        bx      lr
end_fn thumb_count_down

thumb_fn thumb_branch_if_zero
        cmp     r0, #0
        beq     1f
        movs    r0, #1
1:      bx      lr
end_fn thumb_branch_if_zero

thumb_fn thumb_load_word
        ldr     r0, [r0]
        bx      lr
end_fn thumb_load_word

thumb_fn thumb_load_half
        ldrh    r0, [r0]
        bx      lr
end_fn thumb_load_half

thumb_fn thumb_store_word
        str     r1, [r0]
        bx      lr
end_fn thumb_store_word

thumb_fn thumb_load_literal
        ldr     r0, =0x12345678
        bx      lr
end_fn thumb_load_literal

thumb_fn thumb_push_pop                 @ PUSH of 3, POP of 3
        push    {r4, r5, r6}
        pop     {r4, r5, r6}
        bx      lr
end_fn thumb_push_pop

thumb_fn thumb_pop_pc                   @ PUSH {lr}, POP {pc}
        push    {lr}
        pop     {pc}
end_fn thumb_pop_pc

thumb_fn thumb_bl_pair
        mov     r12, lr
        bl      thumb_leaf
        bx      r12
end_fn thumb_bl_pair

thumb_fn thumb_leaf
        bx      lr
end_fn thumb_leaf

thumb_fn thumb_mul                      @ MULS r0, r1: the multiplier operand is r0
        muls    r0, r1
        bx      lr
end_fn thumb_mul

thumb_fn thumb_shift_by_register
        lsls    r0, r1
        bx      lr
end_fn thumb_shift_by_register

@ ---- Faults ----
thumb_fn read_register                  @ the register at r0
        ldr     r0, [r0]
        bx      lr
end_fn read_register

arm_fn write_register                   @ r1 to the register at r0
        str     r1, [r0]
        bx      lr
end_fn write_register

thumb_fn spin
        b       spin
end_fn spin

arm_fn undefined_instruction
        .word   0xE7F000F0
        bx      lr
end_fn undefined_instruction

arm_fn software_interrupt
        swi     0x42
        bx      lr
end_fn software_interrupt

arm_fn trap_from_und_mode
        msr     cpsr_c, #0xDB
        b       Trap_Handler
end_fn trap_from_und_mode

arm_fn jump_to_unmapped
        ldr     r0, =0x00040000
        bx      r0
end_fn jump_to_unmapped

@ ---- Code that runs from SRAM (the test copies it there) ----
        .section .ramcode, "ax"
arm_fn ram_arm_count_down
        mov     r1, r0
1:      subs    r1, r1, #1
        bne     1b
        bx      lr
end_fn ram_arm_count_down

arm_fn ram_arm_load_word
        ldr     r0, [r0]
        bx      lr
end_fn ram_arm_load_word

thumb_fn ram_thumb_count_down
        movs    r1, r0
1:      subs    r1, r1, #1
        bne     1b
        bx      lr
end_fn ram_thumb_count_down

        .data
        .global table
        .type   table, %object
table:  .word   0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777, 0x88888888
        .size   table, . - table

        .bss
        .global irq_count
        .type   irq_count, %object
irq_count:
        .space  4
        .size   irq_count, 4
        .global scratch
        .type   scratch, %object
scratch:
        .space  64
        .size   scratch, 64
