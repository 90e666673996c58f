// The ixgbe rings as the driver steps through them: one place for the receive and transmit rules
// that the table operations (ixgbe.cpp) and the device-queue bursts (ixgbe_burst.cpp) share.
//
// Receive: the NIC owns the descriptors from its head up to the published tail and writes each
// back with DD; the driver takes the frame at rx_next, re-arms that descriptor at once with a
// fresh buffer, and publishes the tail lazily, one slot behind the newest re-armed descriptor.
// Transmit: the driver writes at tx_next and publishes tx_next as the tail; a descriptor is the
// driver's again once the NIC has set DD in it (or it was never used since arming). One slot
// always stays free: a tail that caught up with the head would read as an empty ring to the NIC.
#pragma once

#include "dev_sal.h"
#include "ixgbe_hw.h"
#include "nic_io.h"

namespace tvx::kiro::ixgbe {

inline uint8_t *regs_of(const tarvex_kiro_dev_ctx *ctx) { return reinterpret_cast<uint8_t *>(uintptr_t(ctx->info.reg_addr)); }
inline adv_rx_desc *rx_ring_of(const tarvex_kiro_dev_ctx *ctx) {
  return reinterpret_cast<adv_rx_desc *>(uintptr_t(ctx->info.rx_desc_addr));
}
inline adv_tx_desc *tx_ring_of(const tarvex_kiro_dev_ctx *ctx) {
  return reinterpret_cast<adv_tx_desc *>(uintptr_t(ctx->info.tx_desc_addr));
}

// ---- receive ----------------------------------------------------------------------------------

// The status word of a descriptor, 0 unless the NIC is done with it.
inline uint32_t rx_done_status(const adv_rx_desc *d) {
  const uint32_t status = nic::desc_load_done(&d->wb.status_error);
  return (status & RXD_STAT_DD) ? status : 0;
}

inline uint32_t checksum_flags(uint32_t status) {
  uint32_t flags = 0;
  if (status & RXD_STAT_IPCS) flags |= (status & RXDADV_ERR_IPE) ? TARVEX_KIRO_PKT_IP_CSUM_BAD : TARVEX_KIRO_PKT_IP_CSUM_OK;
  if (status & RXD_STAT_L4CS) flags |= (status & RXDADV_ERR_TCPE) ? TARVEX_KIRO_PKT_L4_CSUM_BAD : TARVEX_KIRO_PKT_L4_CSUM_OK;
  return flags;
}

// The frame length to report: without the FCS the NIC leaves at the end, unless the handle keeps
// it. A length below the FCS size is a runt with nothing but (part of) an FCS: 0, never a wrap.
inline uint32_t frame_length(uint16_t wire_len, bool keep_fcs) {
  if (keep_fcs) return wire_len;
  return wire_len > kFcsLen ? wire_len - kFcsLen : 0;
}

inline bool keeps_fcs(const tarvex *ring) { return (ring->flags & TARVEX_OPEN_KEEP_FCS) != 0; }

// Back to the read format: the second quadword first (it holds DD), then the buffer.
inline void rx_rearm(adv_rx_desc *d, uint64_t dma_addr) {
  nic::desc_store(&d->read.hdr_addr, uint64_t(0));
  nic::desc_store(&d->read.pkt_addr, dma_addr);
}

// rx_next moves on; the next cache line of descriptors is fetched when the cursor enters it.
inline void rx_advance(tarvex_kiro_dev_ctx *ctx, const adv_rx_desc *ring) {
  uint32_t next = ctx->rx_next + 1;
  if (next == ctx->info.rx_slots) next = 0;
  ctx->rx_next = next;
  if ((next & 3) == 0) nic::prefetch(ring + next);
}

inline void rx_publish(tarvex_kiro_dev_ctx *ctx, uint32_t tail) {
  nic::write_tail(ctx->rx_tail_reg, tail);
  ctx->rx_pending = 0;
}

// ---- transmit ---------------------------------------------------------------------------------

inline bool tx_free(const adv_tx_desc *d) {
  const uint32_t status = nic::desc_load_done(&d->wb.status);
  return (status & TXD_STAT_DD) || status == 0;
}

inline uint32_t tx_after(const tarvex_kiro_dev_ctx *ctx, uint32_t slot) {
  const uint32_t next = slot + 1;
  return next == ctx->info.tx_slots ? 0 : next;
}

// Whether a frame may go into tx_next: that slot and the one after it are the driver's, so the
// tail that follows the frame never reaches the NIC's head.
inline bool tx_room(const tarvex_kiro_dev_ctx *ctx, const adv_tx_desc *ring) {
  return tx_free(ring + ctx->tx_next) && tx_free(ring + tx_after(ctx, ctx->tx_next));
}

inline void tx_write(adv_tx_desc *d, uint64_t dma_addr, uint32_t len) {
  nic::desc_store(&d->read.buffer_addr, dma_addr);
  nic::desc_store(&d->read.cmd_type_len, len | ADVTXD_DATA_CMD);
  nic::desc_store(&d->read.olinfo_status, len << ADVTXD_PAYLEN_SHIFT);
}

inline void tx_publish(tarvex_kiro_dev_ctx *ctx) {
  nic::write_tail(ctx->tx_tail_reg, ctx->tx_next);
  ctx->tx_pending = 0;
}

}  // namespace tvx::kiro::ixgbe
