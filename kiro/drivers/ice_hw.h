// The 100-gigabit controllers' descriptors and registers as their datasheet names them: the
// formats the ice driver writes and the simulated NIC reads back (sim/nic/ice_codec.cpp).
// Descriptors are little-endian; this file assumes a little-endian host, as the driver does.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tvx::kiro::ice {

// 32-byte flexible receive descriptor. Software writes the read format's first 16 bytes; the NIC
// writes the status word last.
union rx_flex_desc {
  struct {
    uint64_t pkt_addr;
    uint64_t hdr_addr;  // 0; holds the status word of the write-back
    uint64_t rsvd1, rsvd2;
  } read;
  struct {
    uint8_t rxdid;
    uint8_t mir_id_umb_cast;
    uint16_t ptype_flex_flags0;
    uint16_t pkt_len;  // bits 0-13
    uint16_t hdr_len_sph_flex_flags1;
    uint16_t status_error0;
    uint16_t l2tag1;
    uint32_t rss_hash;
    uint16_t status_error1;
    uint8_t flex_flags2;
    uint8_t ts_low;
    uint16_t l2tag2_1st;
    uint16_t l2tag2_2nd;
    uint32_t flex_meta;
    uint32_t ts_high;  // the 32-bit receive timestamp
  } wb;
};
static_assert(sizeof(rx_flex_desc) == 32, "flexible receive descriptor is 32 bytes");
static_assert(offsetof(rx_flex_desc, wb.pkt_len) == 4, "length at byte 4");
static_assert(offsetof(rx_flex_desc, wb.status_error0) == 8, "status at byte 8");
static_assert(offsetof(rx_flex_desc, wb.rss_hash) == 12, "RSS hash at byte 12");
static_assert(offsetof(rx_flex_desc, wb.ts_high) == 28, "timestamp at byte 28");

constexpr uint16_t RX_FLEX_DESC_STATUS0_DD = 1u << 0;
constexpr uint16_t RX_FLEX_DESC_STATUS0_RSS_VALID = 1u << 12;
constexpr uint16_t RX_FLEX_DESC_PKT_LEN_MASK = 0x3FFF;

// 16-byte transmit data descriptor: type (bits 0-3), command (4-15), buffer size (34-47).
struct tx_desc {
  uint64_t buf_addr;
  uint64_t cmd_type_offset_bsz;
};
static_assert(sizeof(tx_desc) == 16, "transmit descriptor is 16 bytes");

// Transmit context descriptor, placed before a frame whose transmit time is wanted.
struct tx_ctx_desc {
  uint32_t tunneling_params;
  uint16_t l2tag2;
  uint16_t gcs;
  uint64_t qw1;
};
static_assert(sizeof(tx_ctx_desc) == 16, "transmit context descriptor is 16 bytes");

constexpr uint64_t TX_DESC_DTYPE_DATA = 0x0;
constexpr uint64_t TX_DESC_DTYPE_CTX = 0x1;
constexpr uint64_t TX_DESC_DTYPE_DESC_DONE = 0xF;  // written by the NIC into a completed descriptor
constexpr uint64_t TX_DESC_DTYPE_MASK = 0xF;
constexpr uint32_t TXD_QW1_CMD_SHIFT = 4;
constexpr uint32_t TXD_QW1_TX_BUF_SZ_SHIFT = 34;
constexpr uint64_t TXD_QW1_TX_BUF_SZ_MASK = 0x3FFFull;
constexpr uint64_t TX_DESC_CMD_EOP = 0x1;
constexpr uint64_t TX_DESC_CMD_RS = 0x2;
constexpr uint64_t TX_CTX_DESC_TSYN = 0x2;  // time-stamp the next frame

constexpr uint64_t tx_qw1(uint32_t len, uint64_t cmd) {
  return (uint64_t(len) << TXD_QW1_TX_BUF_SZ_SHIFT) | (cmd << TXD_QW1_CMD_SHIFT) | TX_DESC_DTYPE_DATA;
}
static_assert(tx_qw1(0, TX_DESC_CMD_EOP | TX_DESC_CMD_RS) == 0x30, "end of packet, report status");
constexpr uint64_t kTxCtxTimestampQw1 = (TX_CTX_DESC_TSYN << TXD_QW1_CMD_SHIFT) | TX_DESC_DTYPE_CTX;
static_assert(kTxCtxTimestampQw1 == 0x21, "context descriptor asking for a timestamp");

constexpr uint32_t txd_length(uint64_t qw1) {
  return uint32_t((qw1 >> TXD_QW1_TX_BUF_SZ_SHIFT) & TXD_QW1_TX_BUF_SZ_MASK);
}
constexpr uint64_t txd_command(uint64_t qw1) { return (qw1 >> TXD_QW1_CMD_SHIFT) & 0xFFF; }

// Splits of a long frame: one descriptor takes up to 16383 bytes; the pieces of a longer frame
// are 12288 bytes, the first one stretched to the next 4096-byte boundary.
constexpr uint32_t kTxMaxPiece = 16383;
constexpr uint32_t kTxPiece = 12288;
constexpr uint32_t kTxPieceAlign = 4096;

// Registers; absolute queue numbers and the VSI index come from the ring information.
constexpr uint32_t QRX_CTRL(uint32_t q) { return 0x120000 + 4 * q; }
constexpr uint32_t QRX_TAIL(uint32_t q) { return 0x290000 + 4 * q; }
constexpr uint32_t QTX_COMM_DBELL(uint32_t q) { return 0x2C0000 + 4 * q; }
constexpr uint32_t GLTSYN_TIME_L = 0x888D0;
constexpr uint32_t GLTSYN_TIME_H = 0x888D8;
constexpr uint32_t GLGEN_STAT = 0x0B612C;  // read back after a queue-control write to push it out
constexpr uint32_t GLV_RDPC(uint32_t vsi) { return 0x294C04 + 4 * vsi; }
// The window the driver addresses: up to the transmit doorbells.
constexpr uint32_t kRegisterWindow = 0x2D0000;

constexpr uint32_t QRX_CTRL_QENA_REQ = 1u << 0;
constexpr uint32_t QRX_CTRL_QENA_STAT = 1u << 2;

// A low clock word this close to wrapping may have wrapped between the two reads.
constexpr uint32_t kClockLowWrapGuard = 0xFFFFD8EF;

// Option 188: bit 0 valid, bits 8-39 the 32-bit transmit timestamp.
constexpr uint64_t TX_TIMESTAMP_VALID = 1;
constexpr uint32_t TX_TIMESTAMP_SHIFT = 8;

}  // namespace tvx::kiro::ice

// Options of the device clock on the handle's socket.
#define TARVEX_SO_SET_DEVICE_CLOCK 122     // set, s64 nanoseconds
#define TARVEX_SO_ADJUST_DEVICE_CLOCK 123  // set, s64 signed offset in nanoseconds
#define TARVEX_SO_GET_TX_TIMESTAMP 188     // get, u64 word
