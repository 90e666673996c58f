// The e1000e driver: extended receive descriptors, legacy transmit descriptors (also the transmit
// side of the e1000 model), and what both older gigabit drivers share: init, arming where the NIC
// stands, term.
#include <algorithm>
#include <initializer_list>

#include "e1000.h"
#include "e1000_ring.h"

namespace tvx::kiro::e1000 {

using nic::reg_read;
using nic::reg_write;

int init_single_queue(tarvex* ring, uint16_t flush_thresh, uint32_t rx_desc_size) {
  if (tarvex_get_num_rx_channels(ring) > 1) return -1;
  if (!dev::channel_is_open(ring)) return -1;
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  const tarvex_kiro_dev_ring_info& info = ctx->info;
  const uint32_t q = info.channel;
  // A window or ring shorter than what the driver addresses would be written past its end.
  uint32_t top = 0;
  for (uint32_t reg : {RDT(q), TDT(q), RXDCTL(1), MPC}) top = std::max(top, reg + 4);
  if (info.reg_addr == 0 || info.reg_len < top || !dev::rings_fit(info, rx_desc_size, sizeof(legacy_tx_desc))) return -1;

  ctx->rx_flush_thresh = dev::flush_threshold(info.rx_slots, flush_thresh);
  ctx->tx_flush_thresh = dev::flush_threshold(info.tx_slots, flush_thresh);
  ctx->rx_tail_reg = nic::reg_at(regs_of(ctx), RDT(q));
  ctx->tx_tail_reg = nic::reg_at(regs_of(ctx), TDT(q));
  return 0;
}

// A head that moved between its read and the tail write would leave the NIC owning nearly the
// whole ring; a head outside the ring is taken as 0.
uint32_t hold_at_head(uint8_t* regs, uint32_t head_reg, uint32_t* tail_reg, uint32_t slots) {
  uint32_t head = reg_read(regs, head_reg);
  for (int tries = 0; tries < 16; tries++) {
    if (head >= slots) head = 0;
    nic::write_tail(tail_reg, head);
    const uint32_t now = reg_read(regs, head_reg);
    if (now == head) break;
    head = now;
  }
  return head;
}

namespace {

bool tx_free(const legacy_tx_desc* d) {
  const uint32_t status = nic::desc_load_done(&d->read.status);
  return (status & TXD_STAT_DD) || nic::desc_load(&d->read.cmd_len) == 0;
}

uint32_t tx_after(const tarvex_kiro_dev_ctx* ctx, uint32_t slot) {
  const uint32_t next = slot + 1;
  return next == ctx->info.tx_slots ? 0 : next;
}

// That slot and the one after it are the driver's: the tail that follows the frame never reaches
// the NIC's head, where it would read as an empty ring.
bool tx_room(const tarvex_kiro_dev_ctx* ctx, const legacy_tx_desc* ring) {
  return tx_free(ring + ctx->tx_next) && tx_free(ring + tx_after(ctx, ctx->tx_next));
}

}  // namespace

const dev::Driver e1000e_driver = {
    .init = e1000e_init,
    .term = e1000e_term,
    .rx = {.ready = e1000e_recv_ready,
           .transfer = e1000e_recv,
           .sync_ring = e1000e_sync_rx_ring,
           .cleanup_ring = e1000e_cleanup_rx_ring,
           .stats = e1000e_stats,
           .reset_counters = e1000e_reset_counters,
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

int e1000e_init(tarvex* ring) {
  const bool e1000 = dev::ctx_of(ring)->info.model == dev::kModelE1000;
  return init_single_queue(ring, e1000 ? kE1000FlushThreshold : kE1000eFlushThreshold,
                           e1000 ? sizeof(legacy_rx_desc) : sizeof(ext_rx_desc));
}

void e1000e_term(tarvex* ring) { dev::publish_final_tails(ring); }

int e1000e_recv_ready(tarvex* ring) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  return nic::desc_load_done(&rx_ring_of<ext_rx_desc>(ctx)[ctx->rx_next].wb.status_error) & RXD_STAT_DD;
}

int e1000e_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  ext_rx_desc* rx = rx_ring_of<ext_rx_desc>(ctx);
  ext_rx_desc* d = rx + ctx->rx_next;
  if (!(nic::desc_load_done(&d->wb.status_error) & RXD_STAT_DD)) return 0;

  slot->slot_idx = ctx->rx_next;
  slot->len = slot->caplen = nic::desc_load(&d->wb.length);
  slot->flags = 0;
  slot->hash = 0;
  // The status word first (it holds DD), then the buffer.
  nic::desc_store(&d->wb.status_error, 0u);
  nic::desc_store(&d->read.buffer_addr, slot->dma_addr);
  rx_taken(ctx, rx);
  return 1;
}

void e1000e_sync_rx_ring(tarvex* ring) { rx_sync(dev::ctx_of(ring)); }

int e1000e_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_pending = 0;
  reg_write(regs, RXDCTL(0), RXDCTL_THRESHOLDS);
  reg_write(regs, RXDCTL(1), RXDCTL_THRESHOLDS);
  reg_write(regs, RDTR, 0);

  const uint32_t head = hold_at_head(regs, RDH(ctx->info.channel), ctx->rx_tail_reg, slots);
  ext_rx_desc* rx = rx_ring_of<ext_rx_desc>(ctx);
  for (uint32_t i = 0; i < slots; i++) {
    nic::desc_store(&rx[i].read.buffer_addr, dma_addrs[i]);
    nic::desc_store(&rx[i].read.reserved, uint64_t(0));
  }
  nic::store_fence();
  reg_write(regs, RCTL, reg_read(regs, RCTL) | RCTL_EN);
  rx_start_at(ctx, head);
  return 0;
}

int e1000e_stats(tarvex* ring, tarvex_stat* stats) {
  add_missed(dev::ctx_of(ring), stats);
  return 0;
}

void e1000e_reset_counters(tarvex* ring) { (void)nic::reg_read(regs_of(dev::ctx_of(ring)), MPC); }

int e1000e_send_ready(tarvex* ring) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  return tx_room(ctx, tx_ring_of(ctx)) ? 1 : 0;
}

int e1000e_send(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  legacy_tx_desc* tx = tx_ring_of(ctx);
  // A frame of no bytes would be a descriptor the NIC has nothing to send from.
  if (slot->len == 0 || slot->len > TXD_LENGTH_MASK || !tx_room(ctx, tx)) return 0;

  slot->slot_idx = ctx->tx_next;
  legacy_tx_desc* d = tx + ctx->tx_next;
  nic::desc_store(&d->read.cmd_len, TXD_DATA_CMD);
  nic::desc_store(&d->read.status, 0u);
  nic::desc_store(&d->read.buffer_addr, slot->dma_addr);
  nic::desc_store(&d->read.cmd_len, slot->len | TXD_DATA_CMD);

  const uint32_t next = tx_after(ctx, ctx->tx_next);
  if (flush || ctx->tx_pending >= ctx->tx_flush_thresh) {
    __e1000e_set_tx_register(ring, next);
    ctx->tx_pending = 0;
  } else {
    ctx->tx_next = next;
    ctx->tx_pending++;
  }
  nic::prefetch_for_write(tx + next);
  return 1;
}

void e1000e_sync_tx_ring(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  __e1000e_set_tx_register(ring, ctx->tx_next);
  ctx->tx_pending = 0;
}

// Transmission goes on from the NIC's head with nothing pending.
int e1000e_cleanup_tx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  const uint32_t slots = ctx->info.tx_slots;
  ctx->tx_pending = 0;
  const uint32_t head = hold_at_head(regs_of(ctx), TDH(ctx->info.channel), ctx->tx_tail_reg, slots);
  legacy_tx_desc* tx = tx_ring_of(ctx);
  for (uint32_t i = 0; i < slots; i++) {
    nic::desc_store(&tx[i].read.status, 0u);
    nic::desc_store(&tx[i].read.cmd_len, 0u);
    nic::desc_store(&tx[i].read.buffer_addr, dma_addrs[i]);
  }
  __e1000e_set_tx_register(ring, head);
  ctx->tx_pending = 0;
  return 0;
}

void __e1000e_set_tx_register(tarvex* ring, uint32_t value) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  nic::write_tail(ctx->tx_tail_reg, value);
  ctx->tx_next = value;
}

void __e1000e_get_tx_register(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  nic::load_fence();
  ctx->tx_next = __atomic_load_n(ctx->tx_tail_reg, __ATOMIC_ACQUIRE);
}

}  // extern "C"
