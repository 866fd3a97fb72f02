// Board support: core clock and UART bring-up, the delay unit, pin readers, console.
#pragma once

#include <stdint.h>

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
__attribute__((always_inline)) inline bool is_message_byte(uint8_t c) { return c > 0x1F || c == 0x0A; }
