@ A program with code and initialised data, linked at places the board has no memory
@ for, to show that the image loader refuses it.
        .syntax unified
        .arm
        .text
        .global start
        .type   start, %function
start:  b       start
        .data
value:  .word   0x11223344
