# One debugger set-up for both places the images run: the bench (linksim run --gdb
# NODE:PORT) and a real board behind OpenOCD's GDB server. make debug TARGET=bench|board
# loads it; by hand:
#
#   gdb-multiarch -x tools/gdb/board.gdb build/firmware/receiver.elf
#
# Set before this file, if needed (gdb -ex 'set $on_board = 1' -x tools/gdb/board.gdb):
#   $debug_port  the server's TCP port on this machine (default 3333, either server)
#   $on_board    1 against OpenOCD and a real board, 0 (default) against the bench
#
# Both servers leave the core stopped at the reset vector (address 0, the flash mirror)
# before its first instruction, so a session starts the same way in both places.

set pagination off
set confirm off
set print pretty on
# An ARMv4T core: ARM and Thumb, no BLX; the ELF's mapping symbols tell GDB which
# functions are Thumb (flash) and which ARM (the SRAM bit loops and IRQ_Handler).
set architecture armv4t

if $_isvoid($debug_port)
  set $debug_port = 3333
end
if $_isvoid($on_board)
  set $on_board = 0
end

# The ARM7TDMI's debug unit has two comparators, shared by hardware breakpoints and
# watchpoints; all software breakpoints together take one while there is any. Flash
# cannot take software breakpoints, so every breakpoint in flash code is a hardware one
# (GDB chooses that itself from the server's memory map); those in the SRAM code (the
# bit loops, IRQ_Handler) are software breakpoints. GDB counts the two kinds apart, so
# these limits catch a third `hbreak` or `rwatch` at once; a mixture (a breakpoint in
# SRAM and two in flash, a `hbreak` and two `watch`es) fails at the next continue or
# step, on the board (OpenOCD) and on the bench (linksim run --gdb) alike.
set remote hardware-breakpoint-limit 2
set remote hardware-watchpoint-limit 2

eval "target remote localhost:%d", $debug_port

if $on_board
  # Stop the core at its reset vector, as the bench holds a board before its first
  # instruction. The flash holds whatever make flash wrote last; `load` rewrites it
  # with this ELF through OpenOCD.
  monitor reset halt
end

# The same words in both places.
define board-reset
  if $on_board
    monitor reset halt
  else
    monitor reset
  end
  # A monitor command is opaque to GDB: it would go on showing the registers it read
  # before the reset.
  maintenance flush register-cache
end
document board-reset
Reset the board and stop it at its reset vector (OpenOCD: monitor reset halt; the bench: monitor reset).
end

define reception
  printf "Receive_Sign %u, Receive_bytes %u\n", Receive_Sign, Receive_bytes
  x/30xb &buff
end
document reception
Show the receiver's shared state: the flag, the count and the 30 bytes of buff.
end

# Places worth stopping at (uncomment, or type them):
# break main
# break RECEIVER
# break IRQ_Handler            # entered on IRQ0, the sync word just heard
# watch buff[18]               # the store of the shipped frame's 0xFF terminator
# break CommunicateToADF7023   # every SPI byte
# break TRANSMITTER
