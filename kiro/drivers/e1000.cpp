// The e1000 driver: the receive side of model 6 on legacy descriptors; its transmit side is the
// e1000e driver's.
#include "e1000.h"
#include "e1000_ring.h"

namespace tvx::kiro::e1000 {

// Model 6's table: receive runs on the e1000 functions and legacy descriptors, transmit on the
// e1000e ones. There is no indirection table, timestamped send or clock, so
// tarvex_kiro_dev_sal_set_ptrs copies those operations as null.
const dev::Driver e1000_driver = {
    .init = e1000_init,
    .term = e1000_term,
    .rx = {.ready = e1000_recv_ready,
           .transfer = e1000_recv,
           .sync_ring = e1000_sync_rx_ring,
           .cleanup_ring = e1000_cleanup_rx_ring,
           .stats = e1000_stats,
           .reset_counters = e1000_reset_counters,
           .set_rxfh_indir = nullptr,
           .queue_burst = nullptr},
    .tx = {.ready = e1000e_send_ready,
           .transfer = e1000e_send,
           .sync_ring = e1000e_sync_tx_ring,
           .cleanup_ring = e1000e_cleanup_tx_ring,
           .send_get_time = nullptr,
           .queue_burst = nullptr},
    .get_clock = nullptr,
    .set_clock = nullptr,
    .adjust_clock = nullptr,
};

}  // namespace tvx::kiro::e1000

using namespace tvx::kiro;
using namespace tvx::kiro::e1000;

extern "C" {

// Only single-queue devices pass. The receive ring is checked against the 16-byte legacy
// descriptor, and the receive tail is published after every 32 taken frames.
int e1000_init(tarvex* ring) { return init_single_queue(ring, kE1000FlushThreshold, sizeof(legacy_rx_desc)); }

// Only publishes the last tails, and does nothing when the ring is disabled or has no receive tail
// register.
void e1000_term(tarvex* ring) { dev::publish_final_tails(ring); }

int e1000_recv_ready(tarvex* ring) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  // A nonzero DD bit means the NIC has filled the descriptor at rx_next.
  return nic::desc_load_done(&rx_ring_of<legacy_rx_desc>(ctx)[ctx->rx_next].status) & RXD_STAT_DD;
}

int e1000_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  legacy_rx_desc* rx = rx_ring_of<legacy_rx_desc>(ctx);
  legacy_rx_desc* d = rx + ctx->rx_next;
  // No frame waiting: returns 0 and leaves the slot untouched.
  if (!(nic::desc_load_done(&d->status) & RXD_STAT_DD)) return 0;

  slot->slot_idx = ctx->rx_next;
  // A legacy descriptor reports one length, and gives neither checksum flags nor a hash.
  slot->len = slot->caplen = nic::desc_load(&d->length);
  slot->flags = 0;
  slot->hash = 0;
  // The descriptor is re-armed with the caller's fresh buffer. The NIC gets it back only when a
  // later lazy tail write in rx_taken passes it.
  nic::desc_store(&d->status, uint8_t(0));
  nic::desc_store(&d->buffer_addr, slot->dma_addr);
  rx_taken(ctx, rx);
  return 1;
}

void e1000_sync_rx_ring(tarvex* ring) { rx_sync(dev::ctx_of(ring)); }

// The ring is neither stopped nor reset: the NIC holds no descriptor while they are rewritten, and
// the cursor goes on from its head.
int e1000_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_pending = 0;
  // With tail at head the NIC owns no descriptor while all of them are rewritten. dma_addrs must
  // hold rx_slots addresses.
  const uint32_t head = hold_at_head(regs_of(ctx), RDH(ctx->info.channel), ctx->rx_tail_reg, slots);
  legacy_rx_desc* rx = rx_ring_of<legacy_rx_desc>(ctx);
  for (uint32_t i = 0; i < slots; i++) {
    nic::desc_store(&rx[i].buffer_addr, dma_addrs[i]);
    nic::desc_store(&rx[i].status, uint8_t(0));
  }
  // Every slot but the one before head goes back to the NIC, and the cursor resumes at head.
  rx_start_at(ctx, head);
  return 0;
}

int e1000_stats(tarvex* ring, tarvex_stat* stats) {
  // MPC clears on read, so each call adds the frames missed since the last read to rx_drops.
  add_missed(dev::ctx_of(ring), stats);
  return 0;
}

// The read discards the misses so far, so later stats count from here. rx_drops itself is kept.
void e1000_reset_counters(tarvex* ring) { (void)nic::reg_read(regs_of(dev::ctx_of(ring)), MPC); }

}  // extern "C"
