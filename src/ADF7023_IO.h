// Transceiver driver: the bit-banged SPI link, its memory transactions, the pin set-up
// and the BBRAM configuration image.
#pragma once

#include <stdint.h>

// Memory-region selectors: bits 10:8 of a transceiver memory address, carried in the
// low three bits of a memory transaction's command byte.
constexpr uint8_t packet_RAM = 0;  // 0x000..0x0FF
constexpr uint8_t BBRAM = 1;       // 0x100..0x13F, battery-backed configuration
constexpr uint8_t MCR = 3;         // 0x300..0x3FF, modem configuration registers

// Command bytes (each sent alone in its own CS-low frame).
constexpr uint8_t CMD_SYNC = 0xA2;
constexpr uint8_t CMD_PHY_OFF = 0xB0;
constexpr uint8_t CMD_PHY_ON = 0xB1;
constexpr uint8_t CMD_PHY_RX = 0xB2;
constexpr uint8_t CMD_PHY_TX = 0xB5;
constexpr uint8_t CMD_CONFIG_DEV = 0xBB;
constexpr uint8_t SPI_NOP = 0xFF;

// Memory transaction command bases; ORed with a region selector.
constexpr uint8_t SPI_MEM_WR = 0x18;   // block write, consecutive addresses
constexpr uint8_t SPI_MEMR_WR = 0x08;  // single-byte write
constexpr uint8_t SPI_MEMR_RD = 0x28;  // single-byte read: address, NOP, NOP (data on the 2nd)

// MCR register (address byte within region MCR): 0x3FA.
constexpr uint8_t GPIO_CONFIGURE = 0xFA;

// Status byte: FW_STATE in bits 4:0 and its values.
constexpr uint8_t FW_STATE_MASK = 0x1F;
constexpr uint8_t FW_STATE_PHY_OFF = 0x11;
constexpr uint8_t FW_STATE_PHY_ON = 0x12;
constexpr uint8_t FW_STATE_PHY_RX = 0x13;
constexpr uint8_t FW_STATE_PHY_TX = 0x14;
constexpr uint8_t FW_STATE_PHY_SLEEP = 0x15;

constexpr unsigned ADF7023_BBRAM_SIZE = 64;

extern "C" {

// The configuration image; byte k goes to transceiver address 0x100 + k.
extern uint8_t ADF7023BBRAM[ADF7023_BBRAM_SIZE];

void ADF7023_GPIO_config(void);
uint8_t CommunicateToADF7023(uint8_t my_data);

// CS-low framing shared by every command and memory transaction: select, settle, wait
// for the ready handshake on MISO; and the matching release.
void ADF7023_frame_begin(void);
void ADF7023_frame_end(void);

void ADF7023_mySPI_MEM_WR(uint8_t ram_kind, uint8_t Address, const uint8_t* buff, uint8_t count);
void ADF7023_mySPI_MEMR_WR(uint8_t ram_kind, uint8_t Address, const uint8_t* buff);
uint8_t ADF7023_mySPI_MEMR_RD(uint8_t ram_kind, uint8_t Address);
void ADF7023BBRAM_TRANSMITTER_config(void);

}  // extern "C"
