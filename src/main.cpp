// The link application: command helpers, transceiver initialisation and status,
// the transmitter and receiver roles, and the start-up sequence.
//
// The role is fixed at build time: LINK_ROLE_RECEIVER selects the receiver for the
// last step of main; without it the node is a transmitter. Both roles are present in
// both images.
#include "ADF7023_IO.h"
#include "ADuC7026.h"
#include "ADuC7026Driver.h"
#include "code_placement.h"

extern "C" {

// Shared scratch: status byte, the frame's single bytes, the three decimal digits,
// and the data byte of the GPIO_CONFIGURE write.
uint8_t buf[3];
// MCR address byte of GPIO_CONFIGURE for the register write and read-back.
uint8_t Address;
// Latest reception, written only by IRQ_Handler, read only by the report loop.
uint8_t buff[30];
// Set by the handler, cleared by the loop. Volatile: the loop polls it while the
// handler changes it behind the compiler's back, so every pass must load it.
volatile uint8_t Receive_Sign;
// Bytes stored by the handler (final 0xFF included); then the loop's working count.
uint32_t Receive_bytes;

uint8_t my_sent_cmd(uint8_t cmd);
uint8_t my_sent_cmd_CS(uint8_t cmd);
void Initialization(void);
void read_stutus(void);
void read_data(void) __attribute__((used));
// The data-clock code runs from SRAM as ARM (code_placement.h): a bit step must fit
// between two data-clock edges, and from 16-bit flash every ARM fetch is two accesses.
// Thumb callers in flash reach these through the linker's interworking veneers (flash
// to SRAM is well inside BL's range; the veneer makes the switch to ARM state).
FW_RAMFUNC void sent_char(uint8_t ch);
FW_RAMFUNC void sent_string(const char* str);
// The frame loop itself: the return, next-byte fetch and call between two bytes (and
// the text's length count before the first text byte) fall in a one-period window, so
// the whole role runs from SRAM with sent_char and sent_string folded in.
[[noreturn]] FW_RAMFUNC void TRANSMITTER(void);
// ARM by necessity (an exception handler); in SRAM because it polls the data clock for
// the whole reception, and its entry path (vector, register saves, first poll) must fit
// before the first bit's high phase ends.
void IRQ_Handler(void) __attribute__((interrupt("IRQ"), target("arm"))) FW_RAMFUNC;
[[noreturn]] void RECEIVER(void);

// One command byte in a CS frame of its own, ready handshake included.
uint8_t my_sent_cmd(uint8_t cmd) {
  ADF7023_frame_begin();
  const uint8_t received = CommunicateToADF7023(cmd);
  ADF7023_frame_end();
  return received;
}

// One byte exchange inside a frame the caller holds: no CS change, no ready wait.
uint8_t my_sent_cmd_CS(uint8_t cmd) { return CommunicateToADF7023(cmd); }

void Initialization(void) {
  my_sent_cmd(CMD_SYNC);
  ADF7023_mySPI_MEM_WR(BBRAM, 0x00, ADF7023BBRAM, ADF7023_BBRAM_SIZE);
  Address = GPIO_CONFIGURE;
  buf[0] = 0xA2;  // GPIO_CONFIGURE value (a register value, not the CMD_SYNC byte)
  ADF7023_mySPI_MEMR_WR(MCR, Address, &buf[0]);
  // The BBRAM write's frame has closed (CS high) before this command, so the
  // transceiver applies the complete image.
  my_sent_cmd(CMD_CONFIG_DEV);
}

void read_stutus(void) {
  // The status byte comes back on any SPI exchange without waiting for ready: CS goes
  // low and two NOPs are clocked at once; the second one carries the status.
  reg_write(GP1CLR, GP_OUT(CS_PIN));
  my_sent_cmd_CS(SPI_NOP);
  buf[0] = my_sent_cmd_CS(SPI_NOP);
  my_delay(10);
  reg_write(GP1SET, GP_OUT(CS_PIN));

  put_string("The stutus: ");
  buf[0] = static_cast<uint8_t>(buf[0] & FW_STATE_MASK);
  if (buf[0] == FW_STATE_PHY_OFF) {
    put_string("PHY_OFF");
  } else if (buf[0] == FW_STATE_PHY_ON) {
    put_string("PHY_ON");
  } else if (buf[0] == FW_STATE_PHY_RX) {
    put_string("PHY_RX");
  } else if (buf[0] == FW_STATE_PHY_TX) {
    put_string("PHY_TX");
  } else if (buf[0] == FW_STATE_PHY_SLEEP) {
    put_string("PHY_SLEEP");
  } else {
    put_string("busy");  // transitional states and anything unexpected
  }
  put_char('\n');
  my_delay(100000);
}

// Diagnostic read-back of GPIO_CONFIGURE; nothing calls it, it is kept for a debugger
// or the bench to call by name.
void read_data(void) {
  Address = GPIO_CONFIGURE;
  buf[0] = ADF7023_mySPI_MEMR_RD(MCR, Address);
  put_string("The data: ");
  buf[2] = static_cast<uint8_t>('0' + buf[0] % 10u);
  buf[0] = static_cast<uint8_t>(buf[0] / 10u);
  buf[1] = static_cast<uint8_t>('0' + buf[0] % 10u);
  buf[0] = static_cast<uint8_t>(buf[0] / 10u);
  buf[0] = static_cast<uint8_t>('0' + buf[0] % 10u);
  put_char(buf[0]);
  put_char(buf[1]);
  put_char(buf[2]);
  put_char('\n');
  my_delay(100000);
}

}  // extern "C"

// Bodies of sent_char and sent_string, shared by the extern "C" functions and the
// frame loop of TRANSMITTER, which folds them in: no call, return or veneer between
// two bytes of a frame, and sent_string's length count over the constant text is done
// by the compiler.
FW_ALWAYS_INLINE static inline void sent_char_inline(uint8_t ch) {
  uint8_t data = ch;
  for (uint8_t i = 0; i < 8; i++) {
    // The transceiver takes TxDATA on the rising edge of TxRxCLK, so the pin may only
    // change while the clock is low: wait for the low level (no wait if it is low
    // already) ...
    while (read_TxRxCLK_inline() == 1) {
    }
    my_delay_inline(1);
    // ... then drive the bit (MSB first) while the clock is still low ...
    if (data & 0x80) {
      reg_write(GP4SET, GP_OUT(TXDATA_PIN));
    } else {
      reg_write(GP4CLR, GP_OUT(TXDATA_PIN));
    }
    data = static_cast<uint8_t>(data << 1);
    // ... and hold it through the rising edge, where it is latched.
    while (read_TxRxCLK_inline() == 0) {
    }
  }
}

// The second step of sent_string: the first `len` bytes at `str`, one sent_char each.
FW_ALWAYS_INLINE static inline void sent_string_inline(const char* str, uint32_t len) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(str);
  for (uint32_t i = 0; i < len; i++) {
    sent_char_inline(s[i]);
  }
}

// The frame's text: a constant message, stored with its terminating NUL, which is not
// sent.
static constexpr char kFrameText[] = "I am get the data";

extern "C" {

void sent_char(uint8_t ch) { sent_char_inline(ch); }

void sent_string(const char* str) { sent_string_inline(str, message_length(str)); }

void TRANSMITTER(void) {
  my_delay(100000);
  // Test image LINK_TEST_NO_PHY_TX leaves the command out: the transceiver stays in
  // PHY_ON, never starts its data clock, and the frame loop waits for ever on a TxRxCLK
  // that nobody drives.
#if !defined(LINK_TEST_NO_PHY_TX)
  my_sent_cmd(CMD_PHY_TX);
#endif
  my_delay(100000);
  put_string("Come to the TRANSMITTER: \n");
  my_delay(100000);
  read_stutus();
  my_delay(100000);

  // One unbroken bit stream per frame: everything slow (console, long delay) sits
  // between frames, never between two bytes of one.
  for (;;) {
    buf[0] = 0x55;  // preamble
    for (uint8_t n = 0; n < 8; n++) {
      sent_char_inline(buf[0]);
    }
    buf[0] = 0xFA;  // sync word, in the order of SYNC_BYTE_0..2
    buf[1] = 0xAA;
    buf[2] = 0xAE;
    sent_char_inline(buf[0]);
    sent_char_inline(buf[1]);
    sent_char_inline(buf[2]);
    // sent_string of the text. Its length count (message-length rule, 17) is done by the
    // compiler in the optimised build: otherwise it lies in the one-period window between
    // the last sync bit and the first text bit, the tightest of the frame.
    sent_string_inline(kFrameText, FW_BUILD_TIME(message_length(kFrameText)));
    buf[0] = 0xFF;  // terminator: the receiver stops at the first 0xFF byte
    sent_char_inline(buf[0]);
    put_string("Finished sentting the data \n");
    my_delay(1000000);
  }
}

// Entered from the IRQ vector when the transceiver raises IRQ0 on sync-word
// detection; the payload follows on RxDATA from this moment, one bit per TxRxCLK cycle.
// The core masks IRQ for the duration, so this runs to completion before the loop
// resumes.
void IRQ_Handler(void) {
  Receive_Sign = 1;
  Receive_bytes = 0;
  uint8_t stop = 0;
  uint8_t temp = 0;
  while (stop == 0) {
    for (uint8_t i = 0; i < 8; i++) {
      // The transceiver changes RxDATA after the falling edge; it is stable once the
      // clock is high. Wait for high (no wait if it is high already) and sample at once.
      while (read_TxRxCLK_inline() == 0) {
      }
      temp = static_cast<uint8_t>(static_cast<uint8_t>(temp << 1) + read_RxDATA_inline());
      // Wait for the falling edge so the next sample belongs to the next cycle.
      while (read_TxRxCLK_inline() == 1) {
      }
    }
    buff[Receive_bytes] = temp;
    Receive_bytes = Receive_bytes + 1;
    if (temp == 0xFF) {
      stop = 1;
    }
    // A frame with no terminator within the buffer ends here rather than overrunning
    // it; it is reported like any other, its last stored byte standing in for the 0xFF.
#if defined(LINK_TEST_BUFF_OVERRUN)
    // Test image only: the bound off by one, so such a frame's 31st byte lands one past
    // the end of buff, in whatever global the linker put next.
    if (Receive_bytes == sizeof buff + 1) {
#else
    if (Receive_bytes == sizeof buff) {
#endif
      stop = 1;
    }
  }
  // Nothing here clears the interrupt request, at the transceiver or in IRQCLR: the
  // exception is not taken again on return only because the transceiver releases IRQ0
  // once it leaves PHY_RX. The command also ends the reception itself.
  my_sent_cmd(CMD_PHY_ON);
}

#if !defined(LINK_RECEIVER_UNMENDED_ARMING)
// IRQ0's raw level at the interrupt controller, whether the source is enabled or not.
static bool irq0_raised(void) { return (reg_read(IRQSIG) & IRQ_EXTINT0) != 0; }

// The start commands PHY_RX first and enables IRQ0 only after its console line and status
// report, some 85 ms later. A sync word heard in that window has already raised the
// transceiver's interrupt and started its data clock with nobody reading; enabling IRQ0
// then would enter the handler in the middle of that stream, and it would report the
// bytes it assembles there (noise, or the tail of a frame) as a reception, losing the
// frame. So the request is looked at before the source is enabled:
// - IRQSIG shows the pin's level while IRQEN still masks it. Low: nothing was heard, and
//   IRQ0 is enabled exactly as always (the usual case costs one register read).
// - High: the stale reception is ended the way the handler ends a real one. CMD_PHY_ON
//   takes the transceiver out of PHY_RX, which stops its data clock and releases the
//   interrupt line (the handler relies on the same release to return for good). The
//   command takes effect as CS rises; wait for the pin itself to fall, so a transceiver
//   that acts a little after the edge cannot leave the request standing when IRQ0 is
//   enabled. The input is level sensitive, so once the pin is low nothing is left
//   pending at the controller and there is nothing to clear.
// - Then the loop's own re-arm order: IRQ0 enabled first, then CMD_PHY_RX, so the next
//   sync word the transceiver hears finds the handler ready and starts a clean reception.
// A detection that falls between the IRQSIG read and the IRQEN write is a real one: the
// handler is entered a few instructions later than it would have been, well inside the
// time the transceiver takes from the interrupt to the first data-clock edge.
static void arm_first_time(void) {
  if (!irq0_raised()) {
    reg_write(IRQEN, IRQ_EXTINT0);
    return;
  }
  my_sent_cmd(CMD_PHY_ON);
  while (irq0_raised()) {
  }
  reg_write(IRQEN, IRQ_EXTINT0);
  my_sent_cmd(CMD_PHY_RX);
}
#endif

void RECEIVER(void) {
  my_sent_cmd(CMD_PHY_RX);
  my_delay(100000);
  put_string("Come to the RECEIVER: \n");
  my_delay(100000);
  read_stutus();
  my_delay(10000);
  // Every transaction of the loop's start is done before IRQ0 is enabled: the handler
  // uses the same SPI link, with no lock.
#if defined(LINK_RECEIVER_UNMENDED_ARMING)
  // Test image only: the start as it was, which takes a detection made during the
  // start's console line and status report for a reception (see arm_first_time).
  reg_write(IRQEN, IRQ_EXTINT0);
#else
  arm_first_time();
#endif

  for (;;) {
    while (Receive_Sign != 1) {
    }
    // The handler has returned by the time the flag is seen; make the compiler load
    // buff and Receive_bytes afresh from here on.
    asm volatile("" ::: "memory");
    Receive_Sign = 0;

    put_string("The received data:");
    // buff[0] and the final 0xFF frame the text: print only what lies between them.
    for (uint8_t i = 1; (Receive_bytes - 1) > i; i++) {
      put_char(buff[i]);
    }
    put_char('\n');
    my_delay(100000);

    put_string("The number of receive data: ");
    // A reception of a single byte (a 0xFF straight away) holds no text: count it as
    // 0 instead of letting the unsigned subtraction wrap.
    if (Receive_bytes < 2) {
      Receive_bytes = 0;
    } else {
      Receive_bytes = Receive_bytes - 2;
    }
    buf[2] = static_cast<uint8_t>('0' + Receive_bytes % 10);
    Receive_bytes = Receive_bytes / 10;
    buf[1] = static_cast<uint8_t>('0' + Receive_bytes % 10);
    Receive_bytes = Receive_bytes / 10;
    buf[0] = static_cast<uint8_t>('0' + Receive_bytes % 10);
    put_char(buf[0]);
    put_char(buf[1]);
    put_char(buf[2]);
    put_char('\n');
    my_delay(10000000);

    // Re-arm: the transceiver is in PHY_ON (the handler put it there) and not
    // receiving, so this transaction cannot collide with the handler's.
    reg_write(IRQEN, IRQ_EXTINT0);
    my_sent_cmd(CMD_PHY_RX);
  }
}

}  // extern "C"

int main() {
  ADuC7026_Initiate();    // clock and UART first: nothing may be printed before
  ADF7023_GPIO_config();  // pins and the link's idle state before the first transaction
  ADF7023BBRAM_TRANSMITTER_config();
  my_delay(100);
  Initialization();
  my_sent_cmd(CMD_PHY_OFF);
  put_string("Come to the Initialization: \n");
  my_delay(100000);
  read_stutus();
  my_sent_cmd(CMD_PHY_ON);
  put_string("Come to the ON: \n");
  my_delay(100000);
  read_stutus();
#if defined(LINK_ROLE_RECEIVER)
  RECEIVER();
#else
  TRANSMITTER();
#endif
}
