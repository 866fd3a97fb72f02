/* Layout of the core tests' tiny images: code in flash from 0x80000, a section of code
   that runs from SRAM (loaded in flash, copied by the test), data and the stacks in SRAM. */
ENTRY(reset)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00080000, LENGTH = 0xF800
    SRAM  (rwx) : ORIGIN = 0x00010000, LENGTH = 8K
}

SECTIONS
{
    .text : { KEEP(*(.vectors)) *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > FLASH
    .ramcode : ALIGN(4) { __ramcode_start = .; *(.ramcode) . = ALIGN(4); __ramcode_end = .; } > SRAM AT > FLASH
    __ramcode_load = LOADADDR(.ramcode);
    .data : ALIGN(4) { *(.data .data.*) } > SRAM AT > FLASH
    .bss (NOLOAD) : ALIGN(4) { *(.bss .bss.*) } > SRAM
    __irq_stack_top = ORIGIN(SRAM) + LENGTH(SRAM) - 0x400;
    __stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
}
