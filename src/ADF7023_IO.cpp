// Transceiver driver over port 1 (SPI link) and port 4 (data-clock interface).
// The link is SPI mode 0, MSB first, driven entirely in software: the transceiver
// samples MOSI on SCLK's rising edge and changes MISO after the falling edge.
#include "ADF7023_IO.h"

#include "ADuC7026.h"
#include "ADuC7026Driver.h"

extern "C" {

uint8_t ADF7023BBRAM[ADF7023_BBRAM_SIZE];

void ADF7023_GPIO_config(void) {
  // Read-modify-writes touch only the named bits, so the UART pins and anything else
  // on the ports keep their set-up. They run before IRQ0 is ever enabled, so nothing
  // can slip in between a read and its write-back.
  //
  // CS becomes an output with its latch already high in the same store, so the
  // transceiver never sees a select glitch while the pin turns around.
  reg_set_bits(GP1DAT, GP_DIR(CS_PIN) | GP_OUT(CS_PIN));
  reg_clear_bits(GP4DAT, GP_DIR(RXDATA_PIN));
  reg_set_bits(GP4DAT, GP_DIR(TXDATA_PIN));
  reg_clear_bits(GP4DAT, GP_DIR(TXRXCLK_PIN));
  reg_clear_bits(GP0CON, GP_FUNC_MASK(IRQ0_PIN));  // function 00: P0.4 feeds IRQ0
  reg_set_bits(GP1DAT, GP_DIR(MOSI_PIN));
  reg_set_bits(GP1DAT, GP_DIR(SCLK_PIN));
  reg_clear_bits(GP1DAT, GP_DIR(MISO_PIN));
  // Idle state of the link: not selected, clock low (mode 0 idles low).
  reg_write(GP1SET, GP_OUT(CS_PIN));
  reg_write(GP1CLR, GP_OUT(SCLK_PIN));
}

uint8_t CommunicateToADF7023(uint8_t my_data) {
  uint8_t received = 0;
  reg_write(GP1CLR, GP_OUT(SCLK_PIN));  // start from clock low so the first edge is a rise
  for (uint8_t i = 0; i < 8; i++) {
    received = static_cast<uint8_t>(received << 1);
    // Clock low: put the next bit (MSB first) on MOSI and let it settle before the
    // rising edge, on which the transceiver latches it.
    if (my_data & 0x80) {
      reg_write(GP1SET, GP_OUT(MOSI_PIN));
    } else {
      reg_write(GP1CLR, GP_OUT(MOSI_PIN));
    }
    my_delay(10);
    // Rising edge: the transceiver takes MOSI; its MISO bit has been stable since the
    // previous falling edge, so it is sampled straight away.
    reg_write(GP1SET, GP_OUT(SCLK_PIN));
    my_data = static_cast<uint8_t>(my_data << 1);
    received = static_cast<uint8_t>(received + read_MISO());
    my_delay(10);
    // Falling edge: the transceiver shifts its next bit out onto MISO.
    reg_write(GP1CLR, GP_OUT(SCLK_PIN));
  }
  my_delay(1);  // gap before the next byte's first MOSI set-up
  return received;
}

void ADF7023_frame_begin(void) {
  // CS falling wakes the transceiver's SPI port; it raises MISO once it can take the
  // transaction, and no byte may be clocked before that.
  reg_write(GP1CLR, GP_OUT(CS_PIN));
  my_delay(10);
  while (read_MISO() == 0) {
  }
}

void ADF7023_frame_end(void) {
  // Hold CS low past the last falling edge, then deselect: CS rising ends the
  // transaction and makes a write take effect.
  my_delay(10);
  reg_write(GP1SET, GP_OUT(CS_PIN));
}

void ADF7023_mySPI_MEM_WR(uint8_t ram_kind, uint8_t Address, const uint8_t* buff, uint8_t count) {
  ADF7023_frame_begin();
  CommunicateToADF7023(static_cast<uint8_t>(SPI_MEM_WR | ram_kind));
  CommunicateToADF7023(Address);
  // All data bytes in one CS-low period: the transceiver steps the address itself.
  for (uint8_t i = 0; i < count; i++) {
    CommunicateToADF7023(buff[i]);
  }
  ADF7023_frame_end();
}

void ADF7023_mySPI_MEMR_WR(uint8_t ram_kind, uint8_t Address, const uint8_t* buff) {
  ADF7023_frame_begin();
  CommunicateToADF7023(static_cast<uint8_t>(SPI_MEMR_WR | ram_kind));
  CommunicateToADF7023(Address);
  CommunicateToADF7023(buff[0]);
  ADF7023_frame_end();
}

uint8_t ADF7023_mySPI_MEMR_RD(uint8_t ram_kind, uint8_t Address) {
  ADF7023_frame_begin();
  CommunicateToADF7023(static_cast<uint8_t>(SPI_MEMR_RD | ram_kind));
  CommunicateToADF7023(Address);
  // The transceiver fetches the byte during the first NOP and shifts it out during the
  // second; what arrives with the first is not the data.
  CommunicateToADF7023(SPI_NOP);
  const uint8_t value = CommunicateToADF7023(SPI_NOP);
  ADF7023_frame_end();
  return value;
}

// The one configuration of the link, BBRAM offset 0x00..0x3F (transceiver 0x100..0x13F).
// The sync word, its length and the preamble length must match the frame the
// transmitter clocks out; the only interrupt enabled is sync-word detection, which is
// what starts a reception on IRQ0.
static const uint8_t kBbramImage[] = {
    0x02,  // 0x00 INTERRUPT_MASK_0: bit 1, sync word detected
    0x00,  // 0x01 INTERRUPT_MASK_1
    0x00,  // 0x02 NUMBER_OF_WAKEUPS_0
    0x00,  // 0x03 NUMBER_OF_WAKEUPS_1
    0x00,  // 0x04 NUMBER_OF_WAKEUPS_IRQ_THRESHOLD_0
    0x00,  // 0x05 NUMBER_OF_WAKEUPS_IRQ_THRESHOLD_1
    0x00,  // 0x06 RX_DWELL_TIME
    0x33,  // 0x07 PARMTIME_DIVIDER
    0x00,  // 0x08 SWM_RSSI_THRESH
    0x3B,  // 0x09 CHANNEL_FREQ_0 (low byte)
    0x31,  // 0x0A CHANNEL_FREQ_1
    0x23,  // 0x0B CHANNEL_FREQ_2 (high byte)
    0x90,  // 0x0C RADIO_CFG_0
    0x01,  // 0x0D RADIO_CFG_1
    0xC8,  // 0x0E RADIO_CFG_2
    0xA2,  // 0x0F RADIO_CFG_3
    0x0F,  // 0x10 RADIO_CFG_4
    0x00,  // 0x11 RADIO_CFG_5
    0x00,  // 0x12 RADIO_CFG_6
    0x00,  // 0x13 RADIO_CFG_7
    0x7F,  // 0x14 RADIO_CFG_8
    0x00,  // 0x15 RADIO_CFG_9
    0x09,  // 0x16 RADIO_CFG_10
    0x37,  // 0x17 RADIO_CFG_11
    0x00,  // 0x18 IMAGE_REJECT_CAL_PHASE
    0x00,  // 0x19 IMAGE_REJECT_CAL_AMPLITUDE
    0x40,  // 0x1A MODE_CONTROL
    0x0C,  // 0x1B PREAMBLE_MATCH
    0x00,  // 0x1C SYMBOL_MODE
    0x08,  // 0x1D PREAMBLE_LEN: eight 0x55 bytes
    0x00,  // 0x1E CRC_POLY_0
    0x00,  // 0x1F CRC_POLY_1
    0x18,  // 0x20 SYNC_CONTROL: 24-bit sync word
    0xFA,  // 0x21 SYNC_BYTE_0 (sent first)
    0xAA,  // 0x22 SYNC_BYTE_1
    0xAE,  // 0x23 SYNC_BYTE_2
    0x10,  // 0x24 TX_BASE_ADR
    0x10,  // 0x25 RX_BASE_ADR
    0xD4,  // 0x26 PACKET_LENGTH_CONTROL
    0x1A,  // 0x27 PACKET_LENGTH_MAX
    0x00,  // 0x28 STATIC_REG_FIX
    0x00,  // 0x29 ADDRESS_MATCH_OFFSET
    0x00,  // 0x2A ADDRESS_LENGTH
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x2B..0x34 address filtering
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // 0x35..0x3D address filtering
    0x00,  // 0x3E RSSI_WAIT_TIME
    0x00,  // 0x3F TESTMODES
};
static_assert(sizeof kBbramImage == ADF7023_BBRAM_SIZE, "the image fills BBRAM 0x100..0x13F exactly");

void ADF7023BBRAM_TRANSMITTER_config(void) {
  // Every byte is rewritten, zeros included: the image never relies on the array's
  // start-up value.
  for (unsigned k = 0; k < ADF7023_BBRAM_SIZE; k++) {
    ADF7023BBRAM[k] = kBbramImage[k];
  }
}

}  // extern "C"
