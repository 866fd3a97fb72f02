// Board support on the microcontroller's own registers. No state lives in memory:
// everything these functions keep is in the peripheral registers.
#include "ADuC7026Driver.h"

#include "ADuC7026.h"

extern "C" {

void ADuC7026_Initiate(void) {
  // The power controller accepts POWCON only between its two keys, written as three
  // consecutive stores; CD = 0 runs the core at the full 41.78 MHz, which the UART
  // divisor below assumes.
  reg_write(POWKEY1, POWKEY1_KEY);
  reg_write(POWCON, POWCON_CD_DIV1);
  reg_write(POWKEY2, POWKEY2_KEY);

  // P1.0/P1.1 to their UART function (01); P1.2..P1.7 stay general-purpose (00) so the
  // SPI link can toggle them.
  reg_write(GP1CON, GP_FUNC(UART_RX_PIN, 1) | GP_FUNC(UART_TX_PIN, 1));

  // DLAB must be set before the divisor writes: with it clear the same two addresses
  // are COMTX and COMIEN0. 41.78 MHz / (16 * 2 * 136) = 9600 baud.
  reg_write(COMCON0, COMCON0_DLAB);
  reg_write(COMDIV0, 0x88);
  reg_write(COMDIV1, 0x00);
  // Clearing DLAB gives 0xFFFF0700 back to COMTX; 8 data bits, two stop bits, no parity.
  reg_write(COMCON0, COMCON0_WLS_8BIT | COMCON0_STOP2);
}

void put_char(uint8_t ch) {
  // Write first, then wait: the caller always leaves the holding register empty, so
  // the first character after bring-up goes out without a poll, and on return COMTX
  // can take the next one at once.
  reg_write(COMTX, ch);
  while ((reg_read(COMSTA0) & COMSTA0_THRE) == 0) {
  }
}

void put_string(const char* str) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(str);
  uint32_t length = 0;
  while (is_message_byte(s[length])) {
    length = length + 1;
  }
  for (uint32_t i = 0; i < length; i++) {
    put_char(s[i]);
  }
}

// The delay unit of the whole system: one pass per count (body in ADuC7026Driver.h,
// shared with the inline copy in the transmitter's bit loop).
void my_delay(int32_t length) { my_delay_inline(length); }

// Pin readers sample the data register once and fold the input bit to exactly 0 or 1,
// since callers shift the result straight into a byte.
uint8_t read_MISO(void) { return (reg_read(GP1DAT) & GP_IN(MISO_PIN)) ? 1 : 0; }

// The data-clock readers share their bodies with the inline copies in the bit loops.
uint8_t read_TxRxCLK(void) { return read_TxRxCLK_inline(); }

uint8_t read_RxDATA(void) { return read_RxDATA_inline(); }

}  // extern "C"
