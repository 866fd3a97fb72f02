// Board support: core clock and UART bring-up, the delay unit, pin readers, console.
#pragma once

#include <stdint.h>

#include "ADuC7026.h"
#include "code_placement.h"

// Board wiring between the microcontroller and the transceiver (pin numbers within
// their port; masks come from GP_DIR/GP_OUT/GP_IN in ADuC7026.h).
constexpr unsigned UART_RX_PIN = 0;  // P1.0, UART function, never read
constexpr unsigned UART_TX_PIN = 1;  // P1.1, UART function: the console
constexpr unsigned SCLK_PIN = 4;     // P1.4, output, idles low
constexpr unsigned MISO_PIN = 5;     // P1.5, input: data and the ready handshake
constexpr unsigned MOSI_PIN = 6;     // P1.6, output
constexpr unsigned CS_PIN = 7;       // P1.7, output, active low, idles high
constexpr unsigned RXDATA_PIN = 3;   // P4.3, input: receive data from the transceiver
constexpr unsigned TXDATA_PIN = 4;   // P4.4, output: transmit data to the transceiver
constexpr unsigned TXRXCLK_PIN = 5;  // P4.5, input: data clock driven by the transceiver
constexpr unsigned IRQ0_PIN = 4;     // P0.4, the transceiver's interrupt line (IRQ0)

extern "C" {

void ADuC7026_Initiate(void);
void put_char(uint8_t ch);
void put_string(const char* str);
void my_delay(int32_t length);
uint8_t read_MISO(void);
uint8_t read_TxRxCLK(void);
uint8_t read_RxDATA(void);

}  // extern "C"

// Message-length rule shared by the console and the radio text: a message runs up to,
// not including, the first byte that is a control character other than line feed
// (NUL, CR and TAB all end it); bytes 0x80..0xFF belong to it.
__attribute__((always_inline)) constexpr bool is_message_byte(uint8_t c) { return c > 0x1F || c == 0x0A; }

// The length of the message at `str` by that rule, the first step of sent_string.
// constexpr, so a constant text can be counted when the firmware is built; folded into
// its caller in every build, as the counting loop it stands for was written there.
__attribute__((always_inline)) constexpr uint32_t message_length(const char* str) {
  uint32_t len = 0;
  while (is_message_byte(static_cast<uint8_t>(str[len]))) {
    len = len + 1;
  }
  return len;
}

// Bodies of the delay unit and of the two data-clock pin readers. The extern "C"
// functions above are exactly these bodies; the bit loops (sent_char, IRQ_Handler) run
// from SRAM and take inline copies of them, so that a poll or the one-iteration delay
// inside a data-clock window neither calls out of SRAM nor crosses into Thumb code.

// The delay loop. The count passes through an empty asm first, so even an inline copy
// with a constant count keeps a real counted loop (my_delay(1) stays one compare,
// decrement and branch, not folded away); the empty asm in the body keeps every
// iteration from being merged into one subtraction.
FW_ALWAYS_INLINE inline void my_delay_inline(int32_t length) {
  asm volatile("" : "+r"(length));
  while (length > 0) {
    length = length - 1;
    asm volatile("");
  }
}

// One load of the port's data register each, folded to exactly 0 or 1: callers shift
// the result straight into a byte.
FW_ALWAYS_INLINE inline uint8_t read_TxRxCLK_inline(void) {
  return (reg_read(GP4DAT) & GP_IN(TXRXCLK_PIN)) ? 1 : 0;
}

FW_ALWAYS_INLINE inline uint8_t read_RxDATA_inline(void) {
  return (reg_read(GP4DAT) & GP_IN(RXDATA_PIN)) ? 1 : 0;
}
