// ADuC7026 memory-mapped registers used by this firmware.
//
// Every register is a 32-bit word and is always loaded and stored whole: byte or
// half-word accesses to the peripheral bus are not used anywhere. Access goes through
// the four inline functions at the end, over volatile 32-bit words, so each call is
// exactly one bus access (two for a read-modify-write) in every build, optimised or not.
#pragma once

#include <stdint.h>

// ---------------------------------------------------------------------------------
// Interrupt controller, base 0xFFFF0000
// ---------------------------------------------------------------------------------
constexpr uint32_t IRQSTA = 0xFFFF0000;  // +0x00, read:  pending and enabled IRQ sources
constexpr uint32_t IRQSIG = 0xFFFF0004;  // +0x04, read:  raw IRQ source levels
constexpr uint32_t IRQEN = 0xFFFF0008;   // +0x08, read/write: 1 enables a source
constexpr uint32_t IRQCLR = 0xFFFF000C;  // +0x0C, write: 1 disables a source

constexpr uint32_t IRQ_EXTINT0 = 1u << 15;  // external interrupt IRQ0 (pin P0.4)

// ---------------------------------------------------------------------------------
// Power and clock control, base 0xFFFF0400
// POWCON takes a write only when it is bracketed by POWKEY1 = 0x01 before and
// POWKEY2 = 0xF4 after; any other sequence leaves the clock divider unchanged.
// ---------------------------------------------------------------------------------
constexpr uint32_t POWKEY1 = 0xFFFF0404;  // +0x04, write: first key
constexpr uint32_t POWCON = 0xFFFF0408;   // +0x08, write (keyed): core clock divider, mode
constexpr uint32_t POWKEY2 = 0xFFFF040C;  // +0x0C, write: second key

constexpr uint32_t POWKEY1_KEY = 0x01;
constexpr uint32_t POWKEY2_KEY = 0xF4;
constexpr uint32_t POWCON_CD_MASK = 0x07;  // core clock = 41.78 MHz / 2^CD
constexpr uint32_t POWCON_CD_DIV1 = 0x00;  // CD 0, active mode: undivided core clock

// ---------------------------------------------------------------------------------
// UART 0, base 0xFFFF0700
// COMTX/COMDIV0 and COMIEN0/COMDIV1 share addresses; COMCON0.DLAB selects which one
// a write reaches.
// ---------------------------------------------------------------------------------
constexpr uint32_t COMTX = 0xFFFF0700;    // +0x00, write (DLAB 0): character to send
constexpr uint32_t COMDIV0 = 0xFFFF0700;  // +0x00, write (DLAB 1): baud divisor low byte
constexpr uint32_t COMIEN0 = 0xFFFF0704;  // +0x04, write (DLAB 0): UART interrupt enables
constexpr uint32_t COMDIV1 = 0xFFFF0704;  // +0x04, write (DLAB 1): baud divisor high byte
constexpr uint32_t COMCON0 = 0xFFFF070C;  // +0x0C, write: line control
constexpr uint32_t COMSTA0 = 0xFFFF0714;  // +0x14, read:  line status

constexpr uint32_t COMCON0_WLS_8BIT = 0x03;  // bits 1:0 = 11: 8 data bits
constexpr uint32_t COMCON0_STOP2 = 1u << 2;  // two stop bits
constexpr uint32_t COMCON0_PEN = 1u << 3;    // parity enable (left clear: no parity)
constexpr uint32_t COMCON0_DLAB = 1u << 7;   // divisor latch access
constexpr uint32_t COMSTA0_THRE = 1u << 5;   // COMTX empty: the next character may be written
constexpr uint32_t COMSTA0_TEMT = 1u << 6;   // COMTX and the shift register empty: the last stop bit is out

// ---------------------------------------------------------------------------------
// GPIO, base 0xFFFFF400
// In a port's data register pin n has its direction in bit 24+n (1 = output), its
// output latch in bit 16+n and its input level in bit n. Direction and latch read back
// as written; the SET and CLR registers change only the latch bits written as 1, so a
// single store drives one pin without a read-modify-write.
// ---------------------------------------------------------------------------------
constexpr uint32_t GP0CON = 0xFFFFF400;  // +0x00, read/write: P0 pin functions
constexpr uint32_t GP1CON = 0xFFFFF404;  // +0x04, read/write: P1 pin functions
constexpr uint32_t GP4CON = 0xFFFFF410;  // +0x10, read/write: P4 pin functions (left at reset)
constexpr uint32_t GP0DAT = 0xFFFFF420;  // +0x20, read/write: P0 direction, latch, levels
constexpr uint32_t GP1DAT = 0xFFFFF430;  // +0x30, read/write: P1 direction, latch, levels
constexpr uint32_t GP1SET = 0xFFFFF434;  // +0x34, write: 1 in bits 23:16 drives the pin high
constexpr uint32_t GP1CLR = 0xFFFFF438;  // +0x38, write: 1 in bits 23:16 drives the pin low
constexpr uint32_t GP4DAT = 0xFFFFF460;  // +0x60, read/write: P4 direction, latch, levels
constexpr uint32_t GP4SET = 0xFFFFF464;  // +0x64, write: 1 in bits 23:16 drives the pin high
constexpr uint32_t GP4CLR = 0xFFFFF468;  // +0x68, write: 1 in bits 23:16 drives the pin low

// Masks of pin n (0..7) within a data, SET or CLR register. consteval: always folded to
// a literal, never a call, even in an unoptimised build.
consteval uint32_t GP_DIR(unsigned pin) { return 1u << (24 + pin); }
consteval uint32_t GP_OUT(unsigned pin) { return 1u << (16 + pin); }
consteval uint32_t GP_IN(unsigned pin) { return 1u << pin; }
// Mask of pin n's two function bits in a GPxCON register (function 00 = the pin's first use).
consteval uint32_t GP_FUNC_MASK(unsigned pin) { return 3u << (4 * pin); }
consteval uint32_t GP_FUNC(unsigned pin, uint32_t function) { return function << (4 * pin); }

// ---------------------------------------------------------------------------------
// Access. always_inline keeps these single loads and stores even at -O0, so the
// unoptimised build touches the bus exactly as the optimised one does.
// ---------------------------------------------------------------------------------
__attribute__((always_inline)) inline uint32_t reg_read(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

__attribute__((always_inline)) inline void reg_write(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}

// Read-modify-write of a whole register; not atomic, so only for set-up code that runs
// before any interrupt is enabled.
__attribute__((always_inline)) inline void reg_set_bits(uint32_t address, uint32_t mask) {
  reg_write(address, reg_read(address) | mask);
}

__attribute__((always_inline)) inline void reg_clear_bits(uint32_t address, uint32_t mask) {
  reg_write(address, reg_read(address) & ~mask);
}
