// The 40-gigabit controllers' descriptors and registers as their datasheet names them: the formats
// the i40e and iavf drivers write and the simulated NIC reads back (sim/nic/i40e_codec.cpp).
// Descriptors are little-endian; this file assumes a little-endian host, as the drivers do.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tvx::kiro::i40e {

// 32-byte receive descriptor. Software writes the read format's first 16 bytes; the NIC writes
// back quadword 1 (status, errors, length) last.
union rx_desc {
  struct {
    uint64_t pkt_addr;
    uint64_t hdr_addr;  // 0; quadword 1 of the write-back
    uint64_t rsvd1, rsvd2;
  } read;
  struct {
    uint32_t mirror_l2tag1;
    uint32_t rss;                // RSS hash
    uint64_t status_error_len;   // status (bits 0-18), errors (19-26), buffer length (38-51)
    uint64_t qword2, qword3;
  } wb;
};
static_assert(sizeof(rx_desc) == 32, "receive descriptor is 32 bytes");
static_assert(offsetof(rx_desc, wb.rss) == 4, "RSS hash in dword 1");
static_assert(offsetof(rx_desc, wb.status_error_len) == 8, "status, errors and length in quadword 1");

constexpr uint64_t RXD_STATUS_DD = 1ull << 0;    // descriptor done
constexpr uint64_t RXD_STATUS_EOF = 1ull << 1;   // the frame ends in this descriptor's buffer
constexpr uint32_t RXD_QW1_LENGTH_PBUF_SHIFT = 38;
constexpr uint64_t RXD_QW1_LENGTH_PBUF_MASK = 0x3FFFull;

constexpr uint32_t rxd_length(uint64_t qw1) {
  return uint32_t((qw1 >> RXD_QW1_LENGTH_PBUF_SHIFT) & RXD_QW1_LENGTH_PBUF_MASK);
}

// 16-byte transmit data descriptor: type (bits 0-3), command (4-15), offsets (16-33), buffer size
// (34-47) in quadword 1.
struct tx_desc {
  uint64_t buffer_addr;
  uint64_t cmd_type_offset_bsz;
};
static_assert(sizeof(tx_desc) == 16, "transmit descriptor is 16 bytes");

constexpr uint64_t TX_DESC_DTYPE_DATA = 0x0;
constexpr uint64_t TX_DESC_DTYPE_MASK = 0xF;
constexpr uint32_t TXD_QW1_CMD_SHIFT = 4;
constexpr uint32_t TXD_QW1_TX_BUF_SZ_SHIFT = 34;
constexpr uint64_t TXD_QW1_TX_BUF_SZ_MASK = 0x3FFFull;
// Command bits, before their shift into quadword 1.
constexpr uint64_t TX_DESC_CMD_EOP = 0x1;   // end of packet
constexpr uint64_t TX_DESC_CMD_RS = 0x2;    // report status: the head write-back follows it
constexpr uint64_t TX_DESC_CMD_ICRC = 0x4;  // insert CRC

// Quadword 1 of a data descriptor; the command is shifted into place here and nowhere else.
constexpr uint64_t tx_qw1(uint32_t len, uint64_t cmd) {
  return (uint64_t(len) << TXD_QW1_TX_BUF_SZ_SHIFT) | (cmd << TXD_QW1_CMD_SHIFT) | TX_DESC_DTYPE_DATA;
}
static_assert(tx_qw1(0, TX_DESC_CMD_EOP | TX_DESC_CMD_ICRC) == 0x50, "end of packet, insert CRC");
static_assert(tx_qw1(0, TX_DESC_CMD_EOP | TX_DESC_CMD_RS | TX_DESC_CMD_ICRC) == 0x70, "and report status");
static_assert(tx_qw1(0, TX_DESC_CMD_ICRC) == 0x40, "a leading piece of a frame");

constexpr uint32_t txd_length(uint64_t qw1) {
  return uint32_t((qw1 >> TXD_QW1_TX_BUF_SZ_SHIFT) & TXD_QW1_TX_BUF_SZ_MASK);
}
constexpr uint64_t txd_command(uint64_t qw1) { return (qw1 >> TXD_QW1_CMD_SHIFT) & 0xFFF; }

// Registers of the physical function; absolute queue numbers and the VSI index come from the
// ring information.
constexpr uint32_t QRX_ENA(uint32_t q) { return 0x120000 + 4 * q; }
constexpr uint32_t QRX_TAIL(uint32_t q) { return 0x128000 + 4 * q; }
constexpr uint32_t QTX_TAIL(uint32_t q) { return 0x108000 + 4 * q; }
constexpr uint32_t GLLAN_TXPRE_QDIS(uint32_t block) { return 0x0E6500 + 4 * block; }
constexpr uint32_t PFGEN_PORTNUM = 0x1C0480;
constexpr uint32_t GLV_RDPC(uint32_t vsi) { return 0x310000 + 8 * vsi; }     // VSI receive discards
constexpr uint32_t GLPRT_RDPC(uint32_t port) { return 0x300600 + 8 * port; }  // port receive discards
// The window the driver addresses: up to the discard counters of the last VSI.
constexpr uint32_t kRegisterWindow = 0x320000;

constexpr uint32_t QRX_ENA_QENA_REQ = 1u << 0;
constexpr uint32_t QRX_ENA_QENA_STAT = 1u << 2;
constexpr uint32_t GLLAN_TXPRE_QDIS_QINDX_MASK = 0x7FF;
constexpr uint32_t GLLAN_TXPRE_QDIS_SET_QDIS = 1u << 30;
constexpr uint32_t GLLAN_TXPRE_QDIS_CLEAR_QDIS = 1u << 31;
constexpr uint32_t PFGEN_PORTNUM_MASK = 0x3;

// Registers of the virtual function (iavf).
constexpr uint32_t QRX_TAIL1(uint32_t q) { return 0x2000 + 4 * q; }
constexpr uint32_t QTX_TAIL1(uint32_t q) { return 0x0000 + 4 * q; }
constexpr uint32_t kVfRegisterWindow = 0x8000;

// Transmit splits: the largest piece of a frame one descriptor carries.
constexpr uint32_t kI40eTxSplit = 8192;
constexpr uint32_t kIavfTxSplit = 16383;

}  // namespace tvx::kiro::i40e

// Option 189, get: the device's cumulative receive drop count (u64).
#define TARVEX_SO_GET_DEVICE_RX_DROPS 189
