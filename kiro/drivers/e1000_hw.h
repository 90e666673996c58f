// The older gigabit controllers (e1000 and e1000e) as their datasheets name them: the legacy and
// extended descriptors and the registers the drivers (e1000.cpp, e1000e.cpp) and the simulated NIC
// (sim/nic/e1000_codec.cpp) use. Little-endian, as the drivers assume of the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tvx::kiro::e1000 {

// Legacy receive descriptor (e1000).
struct legacy_rx_desc {
  uint64_t buffer_addr;
  uint16_t length;
  uint16_t csum;
  uint8_t status;  // DD in bit 0, written last
  uint8_t errors;
  uint16_t special;
};
static_assert(sizeof(legacy_rx_desc) == 16, "legacy receive descriptor is 16 bytes");
static_assert(offsetof(legacy_rx_desc, length) == 8, "length at 8");
static_assert(offsetof(legacy_rx_desc, status) == 12, "status at 12");

// Extended receive descriptor (e1000e): software writes the read format, the NIC the write-back.
union ext_rx_desc {
  struct {
    uint64_t buffer_addr;
    uint64_t reserved;  // 0; its low bit is DD of the write-back
  } read;
  struct {
    uint32_t mrq;           // multiple receive queues
    uint32_t rss;           // RSS hash or packet checksum
    uint32_t status_error;  // extended status (DD in bit 0) and errors
    uint16_t length;
    uint16_t vlan;
  } wb;
};
static_assert(sizeof(ext_rx_desc) == 16, "extended receive descriptor is 16 bytes");
static_assert(offsetof(ext_rx_desc, wb.status_error) == 8, "status in dword 2");
static_assert(offsetof(ext_rx_desc, wb.length) == 12, "length in dword 3");

constexpr uint32_t RXD_STAT_DD = 1u << 0;
constexpr uint32_t RXD_STAT_EOP = 1u << 1;

// Legacy transmit descriptor (both models).
union legacy_tx_desc {
  struct {
    uint64_t buffer_addr;
    uint32_t cmd_len;  // length (bits 0-15), checksum offset (16-23), command (24-31)
    uint32_t status;   // status (bits 0-7, DD in bit 0), checksum start, special
  } read;
  struct {
    uint64_t rsvd;
    uint16_t length;
    uint8_t cso;
    uint8_t cmd;
    uint8_t status;
    uint8_t css;
    uint16_t special;
  } fields;
};
static_assert(sizeof(legacy_tx_desc) == 16, "legacy transmit descriptor is 16 bytes");
static_assert(offsetof(legacy_tx_desc, read.cmd_len) == 8, "length and command in dword 2");
static_assert(offsetof(legacy_tx_desc, read.status) == 12, "status in dword 3");

constexpr uint32_t TXD_STAT_DD = 1u << 0;
constexpr uint32_t TXD_LENGTH_MASK = 0xFFFF;
constexpr uint32_t TXD_CMD_EOP = 1u << 24;   // end of packet
constexpr uint32_t TXD_CMD_IFCS = 1u << 25;  // insert FCS
constexpr uint32_t TXD_CMD_RS = 1u << 27;    // report status
constexpr uint32_t TXD_CMD_IDE = 1u << 31;   // interrupt delay enable
// One buffer, one frame, done bit reported: command byte 0x8B.
constexpr uint32_t TXD_DATA_CMD = TXD_CMD_EOP | TXD_CMD_IFCS | TXD_CMD_RS | TXD_CMD_IDE;
static_assert(TXD_DATA_CMD == 0x8B000000, "legacy data descriptor command");

// Queue registers: queues 0 to 3 in the first bank (stride 0x100), higher queues in the second
// (stride 0x40).
constexpr uint32_t queue_reg(uint32_t q, uint32_t low, uint32_t high) {
  return q <= 3 ? low + 0x100 * q : high + 0x40 * q;
}
constexpr uint32_t RDH(uint32_t q) { return queue_reg(q, 0x02810, 0x0C010); }
constexpr uint32_t RDT(uint32_t q) { return queue_reg(q, 0x02818, 0x0C018); }
constexpr uint32_t TDH(uint32_t q) { return queue_reg(q, 0x03810, 0x0E010); }
constexpr uint32_t TDT(uint32_t q) { return queue_reg(q, 0x03818, 0x0E018); }

constexpr uint32_t RCTL = 0x00100;  // receive control
constexpr uint32_t RDTR = 0x02820;  // receive delay timer
constexpr uint32_t RXDCTL(uint32_t q) { return 0x02828 + 0x100 * q; }  // queues 0 and 1
constexpr uint32_t MPC = 0x04010;   // missed packets, clears on read

constexpr uint32_t RCTL_EN = 1u << 1;
// Prefetch threshold 32, host threshold 4, write-back threshold 4, counted in descriptors.
constexpr uint32_t RXDCTL_THRESHOLDS = 0x01040420;

// The window the drivers address: up to the last queue of the second bank.
constexpr uint32_t kRegisterWindow = 0x10000;

// Flush thresholds: model 6 (e1000) publishes its tails more often.
constexpr uint16_t kE1000FlushThreshold = 32;
constexpr uint16_t kE1000eFlushThreshold = 128;

}  // namespace tvx::kiro::e1000
