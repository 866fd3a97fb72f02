/*
 * Memory layout of the ADuC7026 image.
 *
 * Flash: 62 KB of program flash from 0x80000 (mirrored at 0x0 after reset).
 * SRAM:  8 KB from 0x10000. From the bottom up:
 *   program stack (1024 B)  lowest, so an overflow runs off the bottom of SRAM into
 *                           unmapped memory and aborts instead of corrupting data
 *   IRQ stack (256 B)       above it; its overflow lands in the program stack
 *   .ramfunc                code run from SRAM, right after the stacks
 *   .data, .bss             the globals, right after it
 * Nothing is aligned beyond a word: the chip has no page or cache line that code or data
 * must respect, so every byte of SRAM past the stacks and the image is free.
 */
ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00080000, LENGTH = 0xF800
    SRAM  (rwx) : ORIGIN = 0x00010000, LENGTH = 8K
}

__stack_size     = 1024;
__irq_stack_size = 256;

/* Loadable segments, each with its load (physical) address in flash, so a loader that
   copies segments by load address writes flash only. The stacks belong to no segment:
   they need no contents. The SRAM segment holds code (.ramfunc) as well as data, so it
   is read/write/execute by nature. */
PHDRS
{
    text PT_LOAD FLAGS(5);        /* R X: flash */
    sram PT_LOAD FLAGS(7);        /* R W X: SRAM, loaded from flash */
}

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))           /* must be first: the mirror puts it at 0x0 */
        *(.text .text.*)
        *(.glue_7 .glue_7t)         /* ARM/Thumb interworking veneers */
        *(.vfp11_veneer .v4_bx)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH :text

    /* Unwind tables: none are needed (no exceptions), but keep any the compiler emits
       out of the way of .data's load address. */
    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    /* Start-up runs no constructors: fail the link if anything needs one. */
    .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported: start-up does not run them")

    .stack (NOLOAD) :
    {
        __stack_limit = .;
        . += __stack_size;
        __stack_top = .;
    } > SRAM :NONE

    .irq_stack (NOLOAD) :
    {
        __irq_stack_limit = .;
        . += __irq_stack_size;
        __irq_stack_top = .;
    } > SRAM :NONE

    /* Code that runs from SRAM (single-cycle, 32-bit wide: ARM code runs at full speed
       there, where from 16-bit flash every ARM fetch takes two accesses): the data-clock
       bit loops and the IRQ handler, with the interworking veneers they call flash
       through. Loaded from flash and copied with .data by one start-up loop, which
       moves whole words: the section starts and ends word-aligned. Without such code
       (the reference build) it is empty and the globals follow the stacks. */
    .ramfunc : ALIGN(4)
    {
        __data_start = .;
        *(.ramfunc .ramfunc.*)
        . = ALIGN(4);
    } > SRAM AT > FLASH :sram

    .data : ALIGN(4)
    {
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > SRAM AT > FLASH :sram

    __data_load = LOADADDR(.ramfunc);
    ASSERT(LOADADDR(.data) - LOADADDR(.ramfunc) == ADDR(.data) - ADDR(.ramfunc),
           ".ramfunc and .data must be contiguous in flash as in SRAM for the single copy loop")

    .bss : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM :sram

    __sram_end = ORIGIN(SRAM) + LENGTH(SRAM);
    ASSERT(__stack_limit == ORIGIN(SRAM), "the program stack must sit at the bottom of SRAM")
}
