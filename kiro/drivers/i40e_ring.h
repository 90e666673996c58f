// The 40-gigabit rings as the i40e and iavf drivers step through them: one place for the receive
// and transmit rules both share (i40e_ring.cpp); the two differ only in their registers, the
// transmit split size, the empty-ring poll they count and where the drop counters come from.
//
// Receive: 32-byte descriptors. A frame longer than one buffer spreads over several descriptors,
// the last one marked as ending it. The driver takes a frame only once all its descriptors are
// written back, copies the following pieces behind the first one in the first slot's buffer (as
// far as that buffer's usable size allows), and re-arms the following slots with their own
// buffers. Each descriptor consumed moves the cursor once and counts once towards the tail.
// Transmit: completion comes from the head the NIC writes behind the last descriptor after every
// descriptor that asks for a report. A frame longer than the split size takes several
// descriptors. The tail never reaches the head: one slot always stays free.
#pragma once

#include "dev_sal.h"
#include "i40e_hw.h"
#include "nic_io.h"

namespace tvx::kiro::i40e {

inline uint8_t *regs_of(const tarvex_kiro_dev_ctx *ctx) { return reinterpret_cast<uint8_t *>(uintptr_t(ctx->info.reg_addr)); }
inline rx_desc *rx_ring_of(const tarvex_kiro_dev_ctx *ctx) {
  return reinterpret_cast<rx_desc *>(uintptr_t(ctx->info.rx_desc_addr));
}
inline tx_desc *tx_ring_of(const tarvex_kiro_dev_ctx *ctx) {
  return reinterpret_cast<tx_desc *>(uintptr_t(ctx->info.tx_desc_addr));
}
// The head the NIC writes back: a u32 right behind the last transmit descriptor.
inline const uint32_t *tx_head_word_of(const tarvex_kiro_dev_ctx *ctx) {
  return reinterpret_cast<const uint32_t *>(tx_ring_of(ctx) + ctx->info.tx_slots);
}

// Quadword 1 of a written-back receive descriptor, 0 unless the NIC is done with it.
inline uint64_t rx_done_qw1(const rx_desc *d) {
  const uint64_t qw1 = nic::desc_load_done(&d->wb.status_error_len);
  return (qw1 & RXD_STATUS_DD) ? qw1 : 0;
}

// Half the ring up to 513 slots, else 256, in both directions.
inline uint16_t flush_threshold(uint32_t slots) { return dev::half_ring_threshold(slots, 513, 256); }

using PollOp = int (*)(tarvex *ring, int timeout_ms);

// The operations both drivers share.
int recv_ready(tarvex *ring);
int recv(tarvex *ring, tarvex_kiro_dev_slot *slot, PollOp poll);
void sync_rx(tarvex *ring);
// Every receive slot armed with its buffer, quadword 1 cleared.
void write_rx_descriptors(tarvex_kiro_dev_ctx *ctx, const uint64_t *dma_addrs);
int send_ready(tarvex *ring);
int send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush, uint32_t split);
void sync_tx(tarvex *ring);
// Arms the transmit ring where it stands: the cursor from the tail register, the head from its
// write-back word.
void arm_tx(tarvex *ring, const uint64_t *dma_addrs, uint32_t tail_offset);
// init and term of both drivers.
int init(tarvex *ring);
void term(tarvex *ring);
// A poll of the handle's ring socket, counted in num_poll_calls.
int poll_ring(tarvex *ring, int timeout_ms);
// Drops since the baseline, from a cumulative counter; a counter below the baseline (the NIC was
// reset) restarts the count.
uint64_t drops_since_base(tarvex_kiro_dev_ctx *ctx, uint64_t current);
// Whether the mappings hold the rings, their trailing words and the registers up to `top`.
bool mappings_fit(const tarvex_kiro_dev_ctx *ctx, uint32_t top);

}  // namespace tvx::kiro::i40e
