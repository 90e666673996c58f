// The e1000 and e1000e rings as both drivers step through them (e1000.cpp, e1000e.cpp).
//
// These NICs are armed where they stand: the rings are not reset, the cursors continue from the
// NIC's head. While the descriptors are rewritten the NIC owns none of them (tail = head), so it
// never fills a descriptor that is being rewritten; afterwards it gets every descriptor but one
// (receive) or none (transmit), and the driver's cursor starts at the head, where the NIC's next
// frame goes.
// Receive and transmit otherwise follow the ixgbe model (ixgbe_ring.h): re-arm at once, publish
// the receive tail lazily one slot behind the newest re-armed descriptor, keep one transmit slot
// free so that the tail never reaches the head.
#pragma once

#include "dev_sal.h"
#include "e1000_hw.h"
#include "nic_io.h"

namespace tvx::kiro::e1000 {

inline uint8_t *regs_of(const tarvex_kiro_dev_ctx *ctx) { return reinterpret_cast<uint8_t *>(uintptr_t(ctx->info.reg_addr)); }
inline legacy_tx_desc *tx_ring_of(const tarvex_kiro_dev_ctx *ctx) {
  return reinterpret_cast<legacy_tx_desc *>(uintptr_t(ctx->info.tx_desc_addr));
}
template <typename Desc>
inline Desc *rx_ring_of(const tarvex_kiro_dev_ctx *ctx) {
  return reinterpret_cast<Desc *>(uintptr_t(ctx->info.rx_desc_addr));
}

// init of both drivers: single-queue devices only (refused without a message), the channel check,
// the mappings, thresholds and tail registers.
int init_single_queue(tarvex *ring, uint16_t flush_thresh, uint32_t rx_desc_size);

// Takes every descriptor of a ring back from the NIC: the tail is set to the head, read again
// until the NIC's head stood still across the write. Returns that head.
uint32_t hold_at_head(uint8_t *regs, uint32_t head_reg, uint32_t *tail_reg, uint32_t slots);

inline uint32_t slot_before(uint32_t slot, uint32_t slots) { return slot == 0 ? slots - 1 : slot - 1; }

// After a frame was taken from rx_next and its descriptor re-armed: count it, publish lazily,
// and move on, fetching the next descriptor.
template <typename Desc>
inline void rx_taken(tarvex_kiro_dev_ctx *ctx, const Desc *ring) {
  ctx->rx_pkts++;
  if (ctx->rx_pending < ctx->rx_flush_thresh) {
    ctx->rx_pending++;
  } else {  // before this slot becomes rx_tail: the NIC stays one behind
    nic::write_tail(ctx->rx_tail_reg, ctx->rx_tail);
    ctx->rx_pending = 0;
  }
  ctx->rx_tail = ctx->rx_next;
  uint32_t next = ctx->rx_next + 1;
  if (next == ctx->info.rx_slots) next = 0;
  ctx->rx_next = next;
  nic::prefetch(ring + next);
}

inline void rx_sync(tarvex_kiro_dev_ctx *ctx) {
  nic::write_tail(ctx->rx_tail_reg, ctx->rx_tail);
  ctx->rx_pending = 0;
}

// After the descriptors are rewritten: every one but the one before the head goes to the NIC.
inline void rx_start_at(tarvex_kiro_dev_ctx *ctx, uint32_t head) {
  ctx->rx_tail = slot_before(head, ctx->info.rx_slots);
  nic::write_tail(ctx->rx_tail_reg, ctx->rx_tail);
  ctx->rx_next = head;
  ctx->rx_pending = 0;
}

// The missed-packets counter clears when read.
inline void add_missed(tarvex_kiro_dev_ctx *ctx, tarvex_stat *stats) {
  ctx->rx_drops += nic::reg_read(regs_of(ctx), MPC);
  stats->recv = ctx->rx_pkts;
  stats->drop = ctx->rx_drops;
}

}  // namespace tvx::kiro::e1000
