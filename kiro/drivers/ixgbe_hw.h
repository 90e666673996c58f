// The 10-gigabit controllers' descriptors and registers as their datasheets name them: the formats
// the ixgbe driver writes and the simulated NIC reads back (sim/nic/ixgbe_codec.cpp). Descriptors
// are little-endian; this file assumes a little-endian host, as the drivers do.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tvx::kiro::ixgbe {

// Advanced receive descriptor. Software writes the read format; the NIC overwrites the same 16
// bytes with the write-back format, the done bit last.
union adv_rx_desc {
  struct {
    uint64_t pkt_addr;
    uint64_t hdr_addr;  // 0: no header split; its low bit is DD of the write-back
  } read;
  struct {
    uint32_t pkt_info;      // RSS type, packet type, header length
    uint32_t rss;           // RSS hash
    uint32_t status_error;  // extended status (bits 0-19) and extended errors (bits 20-31)
    uint16_t length;        // packet length
    uint16_t vlan;
  } wb;
};
static_assert(sizeof(adv_rx_desc) == 16, "advanced receive descriptor is 16 bytes");
static_assert(offsetof(adv_rx_desc, wb.rss) == 4, "RSS hash in dword 1");
static_assert(offsetof(adv_rx_desc, wb.status_error) == 8, "status and errors in dword 2");
static_assert(offsetof(adv_rx_desc, wb.length) == 12, "length in dword 3");

constexpr uint32_t RXD_STAT_DD = 1u << 0;    // descriptor done
constexpr uint32_t RXD_STAT_EOP = 1u << 1;   // end of packet
constexpr uint32_t RXD_STAT_L4CS = 1u << 5;  // TCP/UDP checksum checked
constexpr uint32_t RXD_STAT_IPCS = 1u << 6;  // IPv4 header checksum checked
constexpr uint32_t RXDADV_ERR_TCPE = 1u << 30;  // TCP/UDP checksum error
constexpr uint32_t RXDADV_ERR_IPE = 1u << 31;   // IPv4 header checksum error

// Advanced transmit data descriptor.
union adv_tx_desc {
  struct {
    uint64_t buffer_addr;
    uint32_t cmd_type_len;   // DTALEN (bits 0-15), DTYP (20-23), DCMD (24-31)
    uint32_t olinfo_status;  // STA (bits 0-3), PAYLEN (bits 14-31)
  } read;
  struct {
    uint64_t rsvd;
    uint32_t nxtseq_seed;
    uint32_t status;  // STA: DD in bit 0
  } wb;
};
static_assert(sizeof(adv_tx_desc) == 16, "advanced transmit descriptor is 16 bytes");
static_assert(offsetof(adv_tx_desc, read.cmd_type_len) == 8, "command, type and length in dword 2");
static_assert(offsetof(adv_tx_desc, read.olinfo_status) == 12, "status and payload length in dword 3");

constexpr uint32_t TXD_STAT_DD = 1u << 0;
constexpr uint32_t ADVTXD_DTALEN_MASK = 0xFFFF;
constexpr uint32_t ADVTXD_DTYP_DATA = 0x3u << 20;
constexpr uint32_t ADVTXD_DCMD_EOP = 1u << 24;   // end of packet
constexpr uint32_t ADVTXD_DCMD_IFCS = 1u << 25;  // insert FCS
constexpr uint32_t ADVTXD_DCMD_RS = 1u << 27;    // report status
constexpr uint32_t ADVTXD_DCMD_DEXT = 1u << 29;  // advanced descriptor
constexpr uint32_t ADVTXD_PAYLEN_SHIFT = 14;
// One buffer, one frame, done bit reported: 0x2B300000.
constexpr uint32_t ADVTXD_DATA_CMD =
    ADVTXD_DTYP_DATA | ADVTXD_DCMD_EOP | ADVTXD_DCMD_IFCS | ADVTXD_DCMD_RS | ADVTXD_DCMD_DEXT;
static_assert(ADVTXD_DATA_CMD == 0x2B300000, "data descriptor command");

// Registers, as offsets in the register window; q is the queue number within the port.
constexpr uint32_t RDH(uint32_t q) { return q < 64 ? 0x01010 + 0x40 * q : 0x0D010 + 0x40 * (q - 64); }
constexpr uint32_t RDT(uint32_t q) { return q < 64 ? 0x01018 + 0x40 * q : 0x0D018 + 0x40 * (q - 64); }
constexpr uint32_t RXDCTL(uint32_t q) { return q < 64 ? 0x01028 + 0x40 * q : 0x0D028 + 0x40 * (q - 64); }
constexpr uint32_t TDH(uint32_t q) { return 0x06010 + 0x40 * q; }
constexpr uint32_t TDT(uint32_t q) { return 0x06018 + 0x40 * q; }
constexpr uint32_t TXDCTL(uint32_t q) { return 0x06028 + 0x40 * q; }
constexpr uint32_t RETA(uint32_t i) { return 0x05C00 + 4 * i; }    // i < 32
constexpr uint32_t ERETA(uint32_t i) { return 0x0EE80 + 4 * i; }   // i < 96: entries 128-511
constexpr uint32_t RSSRK(uint32_t i) { return 0x05C80 + 4 * i; }   // i < 10
constexpr uint32_t MRQC = 0x05818;
constexpr uint32_t RQSMR(uint32_t i) { return 0x02300 + 4 * i; }
constexpr uint32_t MPC(uint32_t i) { return 0x03FA0 + 4 * i; }    // i < 8, clears on read
constexpr uint32_t RNBC(uint32_t i) { return 0x03FC0 + 4 * i; }   // i < 8, clears on read
constexpr uint32_t QPRDC(uint32_t i) { return 0x01430 + 0x40 * i; }  // i < 16, clears on read
constexpr uint32_t LINKS = 0x042A4;
// The window the driver addresses: up to the last extended redirection register.
constexpr uint32_t kRegisterWindow = 0x20000;

constexpr uint32_t RXDCTL_ENABLE = 1u << 25;
constexpr uint32_t TXDCTL_ENABLE = 1u << 25;
constexpr uint32_t TXDCTL_STOP = 0x04000000;  // written to stop the queue
constexpr uint32_t LINKS_UP = 1u << 30;

// MRQC hash field selection: IPv4 and IPv6 addresses; addresses with TCP and UDP ports.
constexpr uint32_t MRQC_RSS_FIELDS_MASK = 0xFF0CFFFF;
constexpr uint32_t MRQC_RSS_FIELDS_IP = 0x00120000;
constexpr uint32_t MRQC_RSS_FIELDS_ALL = 0x00F30000;

constexpr uint32_t kRetaRegs = 32;
constexpr uint32_t kWideRetaRegs = 128;
constexpr uint32_t kRssKeyWords = 10;
constexpr uint32_t kSymmetricKeyWord = 0xB14CB14C;  // a 16-bit repeating key: a flow and its reverse hash alike
constexpr uint32_t kFcsLen = 4;

}  // namespace tvx::kiro::ixgbe
