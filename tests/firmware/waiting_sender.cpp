// Test images of boards that wait and then transmit, over and over (never shipped): each
// time, the firmware goes round a poll loop that only an event can end, and once it ends
// commands PHY_TX straight away and sends a frame. What a bench that runs boards apart
// counts on while a board waits must hold for the very next bit such a board sends.
// - waiting-sender: prints a line, sends CMD_PHY_TX's byte, polls the UART until its last
//   stop bit is out (only the UART's end of frame changes TEMT), then closes the command's
//   frame, which starts the change to PHY_TX, and sends its frame.
// - waiting-responder (WAITING_RESPONDER): listens with IRQ0 enabled and polls a flag in
//   SRAM that only its interrupt handler sets, on the transceiver's sync-word detection;
//   then answers with its own frame, prints a line and listens again.
// Everything else is the shipped firmware's own code: bring-up, the configuration image,
// the SPI commands and the bit loop. main.cpp is linked in with its main and its handler
// renamed out of the way (cmake/firmware/CMakeLists.txt), and this file gives both.
#include "ADF7023_IO.h"
#include "ADuC7026.h"
#include "ADuC7026Driver.h"

extern "C" {
uint8_t my_sent_cmd(uint8_t cmd);
void Initialization(void);
void read_stutus(void);
void sent_char(uint8_t ch);
void IRQ_Handler(void) __attribute__((interrupt("IRQ"), target("arm")));
}

namespace {

// Set by the handler, cleared by the loop; volatile, so every pass of the poll loads it.
volatile uint8_t sync_heard;

// The shipped frame's preamble, sync word and terminator around `text`.
void send_frame(const char* text) {
  for (int n = 0; n < 8; n++) {
    sent_char(0x55);
  }
  sent_char(0xFA);
  sent_char(0xAA);
  sent_char(0xAE);
  for (const char* c = text; *c != 0; c++) {
    sent_char(static_cast<uint8_t>(*c));
  }
  sent_char(0xFF);
}

// The frame from PHY_ON, with CMD_PHY_TX sent in a CS-low frame still open: CS rising
// carries the command out, the data clock starts low once the change is done, so the first
// bit drive waits for no edge and is latched at the clock's first rise. The last bit goes
// on the air for its whole period even though PHY_ON stops the clock under it.
void close_command_and_send(const char* text) {
  ADF7023_frame_end();
  send_frame(text);
  my_sent_cmd(CMD_PHY_ON);
}

void open_transmit_command(void) {
  ADF7023_frame_begin();
  CommunicateToADF7023(CMD_PHY_TX);
}

#if defined(WAITING_RESPONDER)
void wait_then_send(void) {
  // IRQ0 enabled while the transceiver is in PHY_ON (its line low), then PHY_RX: the
  // next sync word it hears enters the handler.
  reg_write(IRQEN, IRQ_EXTINT0);
  my_sent_cmd(CMD_PHY_RX);
  while (sync_heard == 0) {
  }
  sync_heard = 0;
  open_transmit_command();
  close_command_and_send("an answer");
  put_string("answered\n");
}
#else
void wait_then_send(void) {
  put_string("sending\n");
  // The command's byte goes out before the wait and its frame closes after it: all that
  // parts the wait's end from the change to PHY_TX is the frame's close.
  open_transmit_command();
  // TEMT: holding and shift register both empty, the last stop bit out.
  while ((reg_read(COMSTA0) & COMSTA0_TEMT) == 0) {
  }
  close_command_and_send("from the sender");
}
#endif

}  // namespace

// Entered on the transceiver's sync-word detection. Only notes it: IRQ0 masked at the
// controller first (the line stays high until the transceiver leaves PHY_RX), then
// PHY_ON ends the reception; the payload is not read.
void IRQ_Handler(void) {
  reg_write(IRQCLR, IRQ_EXTINT0);
  my_sent_cmd(CMD_PHY_ON);
  sync_heard = 1;
}

int main() {
  ADuC7026_Initiate();
  ADF7023_GPIO_config();
  ADF7023BBRAM_TRANSMITTER_config();
  my_delay(100);
  Initialization();
  // PHY_OFF, then PHY_ON, each with its status report once the change is done: the
  // report's read takes no ready handshake, and would meet a transceiver still busy.
  my_sent_cmd(CMD_PHY_OFF);
  my_delay(100000);
  read_stutus();
  my_sent_cmd(CMD_PHY_ON);
  my_delay(100000);
  read_stutus();
  for (;;) {
    wait_then_send();
  }
}
