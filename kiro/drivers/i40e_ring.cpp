// The receive and transmit paths the i40e and iavf drivers share (i40e_ring.h tells the rules).
#include <cerrno>
#include <cstring>
#include <ctime>

#include "i40e_ring.h"
#include "kport.h"

namespace tvx::kiro::i40e {
namespace {

using dev::ctx_of;

// How long the rest of a frame may take to be written back once its first descriptor is, looked
// at every 1 µs: the NIC writes a frame's descriptors back within far less. A frame still
// incomplete then is left in the ring for a later receive.
constexpr uint64_t kRestOfFrameWaitNs = 100 * 1000;

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

inline uint32_t rx_after(const tarvex_kiro_dev_ctx *ctx, uint32_t slot) {
  const uint32_t next = slot + 1;
  return next == ctx->info.rx_slots ? 0 : next;
}

inline uint32_t tx_after(const tarvex_kiro_dev_ctx *ctx, uint32_t slot) {
  const uint32_t next = slot + 1;
  return next == ctx->info.tx_slots ? 0 : next;
}

inline void rx_publish(tarvex_kiro_dev_ctx *ctx) {
  if (ctx->rx_tail_reg) nic::write_tail(ctx->rx_tail_reg, ctx->rx_tail);
  ctx->rx_pending = 0;
}

// The bookkeeping of one descriptor consumed: it counts towards the tail (published before the
// slot becomes rx_tail, so the NIC stays one behind), becomes rx_tail, and the cursor moves on.
inline void rx_consumed(tarvex_kiro_dev_ctx *ctx, const rx_desc *rx) {
  if (ctx->rx_pending++ >= ctx->rx_flush_thresh) rx_publish(ctx);
  ctx->rx_tail = ctx->rx_next;
  const uint32_t next = rx_after(ctx, ctx->rx_next);
  ctx->rx_next = next;
  if (next == 0 || (next & 1) == 0) nic::prefetch(rx + next);
}

// Back to the read format: quadword 1 first (it holds DD), then the buffer.
inline void rx_rearm(rx_desc *d, uint64_t dma_addr) {
  nic::desc_store(&d->read.hdr_addr, uint64_t(0));
  nic::desc_store(&d->read.pkt_addr, dma_addr);
}

// The number of descriptors of the frame whose first descriptor, at rx_next, is done; 0 while
// its end is not written back. A frame spreads only when the slots' buffers are reachable.
uint32_t frame_descriptors(const tarvex_kiro_dev_ctx *ctx, const rx_desc *rx, uint64_t first_qw1) {
  if ((first_qw1 & RXD_STATUS_EOF) || !ctx->slot_to_va || !ctx->slot_to_dma) return 1;
  const uint32_t slots = ctx->info.rx_slots;
  uint32_t n = 1, s = ctx->rx_next;
  uint64_t give_up = 0;
  // The NIC holds at most slots - 1 descriptors: a frame that claims them all ends with them.
  while (n < slots - 1) {
    const uint32_t next = rx_after(ctx, s);
    const uint64_t qw1 = rx_done_qw1(rx + next);
    if (!qw1) {
      const uint64_t now = monotonic_ns();
      if (give_up == 0) give_up = now + kRestOfFrameWaitNs;
      if (now > give_up) return 0;
      nic::sleep_us(1);
      continue;
    }
    s = next;
    n++;
    if (qw1 & RXD_STATUS_EOF) break;
  }
  return n;
}

// Whether the NIC's head, reloaded when the cached one is in the way, leaves `slot` free for
// the descriptor that follows it.
inline bool tx_slot_after_free(tarvex_kiro_dev_ctx *ctx, uint32_t slot) {
  const uint32_t after = tx_after(ctx, slot);
  if (after != ctx->tail_shadow) return true;
  ctx->tail_shadow = nic::desc_load_done(tx_head_word_of(ctx));
  return after != ctx->tail_shadow;
}

inline void tx_write(tx_desc *d, uint64_t addr, uint64_t qw1) {
  nic::desc_store(&d->buffer_addr, addr);
  nic::desc_store(&d->cmd_type_offset_bsz, qw1);
}

inline void tx_publish(tarvex_kiro_dev_ctx *ctx) {
  if (ctx->tx_tail_reg) nic::write_tail(ctx->tx_tail_reg, ctx->tx_next);
  ctx->tx_pending = 0;
}

}  // namespace

int recv_ready(tarvex *ring) {
  const tarvex_kiro_dev_ctx *ctx = ctx_of(ring);
  const uint64_t qw1 = rx_done_qw1(rx_ring_of(ctx) + ctx->rx_next);
  if (!qw1) return 0;
  return (qw1 & RXD_STATUS_EOF) ? 1 : 2;
}

int recv(tarvex *ring, tarvex_kiro_dev_slot *slot, PollOp poll) {
  tarvex_kiro_dev_ctx *ctx = ctx_of(ring);
  rx_desc *rx = rx_ring_of(ctx);
  const uint32_t first = ctx->rx_next;
  const uint64_t qw1 = rx_done_qw1(rx + first);
  const uint32_t pieces = qw1 ? frame_descriptors(ctx, rx, qw1) : 0;
  if (pieces == 0) {
    // Nothing (whole) to take: the NIC gets every re-armed descriptor, and the socket a look.
    rx_publish(ctx);
    poll(ring, 0);
    return 0;
  }

  slot->slot_idx = first;
  slot->len = slot->caplen = rxd_length(qw1);
  slot->flags = 0;
  slot->hash = nic::desc_load(&rx[first].wb.rss);
  uint8_t *frame = pieces > 1 ? ctx->slot_to_va(ctx->hook_ctx, 1, first) : nullptr;
  rx_rearm(rx + first, slot->dma_addr);
  ctx->rx_pkts++;
  rx_consumed(ctx, rx);

  // The following pieces go behind the first one while the first slot's buffer has room; once it
  // is full the rest is only counted in the wire length, so the copy never leaves a gap.
  const uint32_t room = ctx->buffer_size;
  for (uint32_t i = 1; i < pieces; i++) {
    const uint32_t s = ctx->rx_next;
    rx_desc *d = rx + s;
    const uint32_t f = rxd_length(nic::desc_load(&d->wb.status_error_len));
    if (frame && slot->caplen < room) {
      uint32_t n = room - slot->caplen;
      if (n > f) n = f;
      std::memcpy(frame + slot->caplen, ctx->slot_to_va(ctx->hook_ctx, 1, s), n);
      slot->caplen += n;
    }
    slot->len += f;
    rx_rearm(d, ctx->slot_to_dma(ctx->hook_ctx, 1, s));
    rx_consumed(ctx, rx);
  }
  return 1;
}

void sync_rx(tarvex *ring) { rx_publish(ctx_of(ring)); }

void write_rx_descriptors(tarvex_kiro_dev_ctx *ctx, const uint64_t *dma_addrs) {
  rx_desc *rx = rx_ring_of(ctx);
  for (uint32_t i = 0; i < ctx->info.rx_slots; i++) {
    nic::desc_store(&rx[i].read.pkt_addr, dma_addrs[i]);
    nic::desc_store(&rx[i].read.hdr_addr, uint64_t(0));
  }
}

int send_ready(tarvex *ring) { return tx_slot_after_free(ctx_of(ring), ctx_of(ring)->tx_next) ? 1 : 0; }

int send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush, uint32_t split) {
  tarvex_kiro_dev_ctx *ctx = ctx_of(ring);
  tx_desc *tx = tx_ring_of(ctx);
  // A frame of no bytes is no frame the NIC sends.
  if (slot->len == 0 || !tx_slot_after_free(ctx, ctx->tx_next)) return 0;

  const uint32_t k0 = ctx->tx_next;
  uint32_t k = k0, n = slot->len;
  uint64_t addr = slot->dma_addr;
  while (n > split) {
    tx_write(tx + k, addr, tx_qw1(split, TX_DESC_CMD_ICRC));
    k = tx_after(ctx, k);
    // Too little room: the pieces written stay behind the tail, where the next send overwrites them.
    if (!tx_slot_after_free(ctx, k)) return 0;
    addr += split;
    n -= split;
  }
  // A report on about one descriptor in four: in the last of every four slots, and wherever a
  // frame wrapped or crossed such a group, so that the head moves on for every frame.
  const bool report = (k & 3) == 3 || k0 > k || k0 < (k & ~3u);
  const uint64_t cmd = TX_DESC_CMD_EOP | TX_DESC_CMD_ICRC | (report ? TX_DESC_CMD_RS : 0);
  tx_write(tx + k, addr, tx_qw1(n, cmd));

  ctx->tx_next = tx_after(ctx, k);
  slot->slot_idx = ctx->tx_next;
  if (flush || ctx->tx_pending >= ctx->tx_flush_thresh)
    tx_publish(ctx);
  else
    ctx->tx_pending++;
  if ((ctx->tx_next & 1) == 0) nic::prefetch_for_write(tx + ctx->tx_next);
  return 1;
}

void sync_tx(tarvex *ring) { tx_publish(ctx_of(ring)); }

void arm_tx(tarvex *ring, const uint64_t *dma_addrs, uint32_t tail_offset) {
  tarvex_kiro_dev_ctx *ctx = ctx_of(ring);
  ctx->tx_tail_reg = nic::reg_at(regs_of(ctx), tail_offset);
  ctx->tx_pending = 0;
  tx_desc *tx = tx_ring_of(ctx);
  for (uint32_t i = 0; i < ctx->info.tx_slots; i++) tx_write(tx + i, dma_addrs[i], 0);
  // Transmission goes on where the ring stands; a tail outside the ring is no place to go on from.
  const uint32_t tail = nic::reg_read(regs_of(ctx), tail_offset);
  ctx->tx_next = tail < ctx->info.tx_slots ? tail : 0;
  ctx->tail_shadow = nic::desc_load_done(tx_head_word_of(ctx));
}

int init(tarvex *ring) {
  tarvex_kiro_dev_ctx *ctx = ctx_of(ring);
  if (!dev::channel_is_open(ring)) return -1;
  ctx->rx_flush_thresh = flush_threshold(ctx->info.rx_slots);
  ctx->tx_flush_thresh = flush_threshold(ctx->info.tx_slots);
  return 0;
}

void term(tarvex *ring) {
  if (!ring->enabled) return;
  if (ring->mode != send_only_mode) sync_rx(ring);
  if (ring->mode != recv_only_mode) sync_tx(ring);
}

int poll_ring(tarvex *ring, int timeout_ms) {
  errno = 0;
  const int rc = kport().poll(ring->fd, timeout_ms);
  ring->num_poll_calls++;
  return rc;
}

uint64_t drops_since_base(tarvex_kiro_dev_ctx *ctx, uint64_t current) {
  if (ctx->drop_base > current) {
    ctx->drop_base = current;
    return 0;
  }
  return current - ctx->drop_base;
}

bool mappings_fit(const tarvex_kiro_dev_ctx *ctx, uint32_t top) {
  const tarvex_kiro_dev_ring_info &info = ctx->info;
  if (info.reg_addr == 0 || info.reg_len < top) return false;
  // Each ring holds its descriptors and the word the NIC writes behind the last one.
  if (info.rx_desc_len && (info.rx_desc_addr == 0 || info.rx_slots < 2 ||
                           uint64_t(info.rx_slots) * sizeof(rx_desc) + 4 > info.rx_desc_len))
    return false;
  if (info.tx_desc_len && (info.tx_desc_addr == 0 || info.tx_slots < 2 ||
                           uint64_t(info.tx_slots) * sizeof(tx_desc) + 4 > info.tx_desc_len))
    return false;
  return true;
}

}  // namespace tvx::kiro::i40e
