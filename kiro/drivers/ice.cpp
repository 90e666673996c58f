// The ice driver: rings with shadow tails in DMA memory, arming where the kernel module left the
// rings, the receive cursor's resynchronisation before the first frame, flexible receive
// descriptors with 32-bit timestamps, and sends split into 12288-byte pieces.
//
// Transmit completion: the NIC writes "descriptor done" into the type field of a descriptor that
// asked for a report, which is the last descriptor of every frame. Leading pieces of a split
// frame and context descriptors get no report: they are the driver's again once the descriptor
// that ends their frame is done. One slot always stays free behind a frame, so the tail never
// reaches the head.
#include "ice.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "i40e_ring.h"
#include "ice_hw.h"
#include "kport.h"
#include "nic_io.h"

namespace tvx::kiro::ice {
namespace {

using dev::ctx_of;
using nic::reg_read;
using nic::reg_write;

// The receive queue's state change gets 50 sleeps of 20 µs to take effect.
constexpr int kQueueSwitchSleeps = 50;
// The NIC clock is read again on the receive path once this many time-stamp counter ticks passed.
constexpr uint64_t kClockCacheTicks = 1000000;

uint8_t* regs_of(const tarvex_kiro_dev_ctx* ctx) { return reinterpret_cast<uint8_t*>(uintptr_t(ctx->info.reg_addr)); }
rx_flex_desc* rx_ring_of(const tarvex_kiro_dev_ctx* ctx) {
  return reinterpret_cast<rx_flex_desc*>(uintptr_t(ctx->info.rx_desc_addr));
}
tx_desc* tx_ring_of(const tarvex_kiro_dev_ctx* ctx) { return reinterpret_cast<tx_desc*>(uintptr_t(ctx->info.tx_desc_addr)); }
// The shadow tail words right behind the last descriptor of each ring.
uint32_t* rx_shadow_of(const tarvex_kiro_dev_ctx* ctx) {
  return reinterpret_cast<uint32_t*>(rx_ring_of(ctx) + ctx->info.rx_slots);
}
uint32_t* tx_shadow_of(const tarvex_kiro_dev_ctx* ctx) {
  return reinterpret_cast<uint32_t*>(tx_ring_of(ctx) + ctx->info.tx_slots);
}

uint32_t rx_after(const tarvex_kiro_dev_ctx* ctx, uint32_t slot) { return slot + 1 == ctx->info.rx_slots ? 0 : slot + 1; }
uint32_t tx_after(const tarvex_kiro_dev_ctx* ctx, uint32_t slot) { return slot + 1 == ctx->info.tx_slots ? 0 : slot + 1; }

// The status word of a receive descriptor, 0 unless the NIC is done with it.
uint16_t rx_done_status(const rx_flex_desc* d) {
  const uint16_t status = nic::desc_load_done(&d->wb.status_error0);
  return (status & RX_FLEX_DESC_STATUS0_DD) ? status : 0;
}

uint64_t cpu_ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
#endif
}

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct timespec to_timespec(uint64_t ns) { return {time_t(ns / 1000000000ull), long(ns % 1000000000ull)}; }

// The low word first: when it was about to wrap and wrapped before the high word was read, the
// pair is read again.
uint64_t read_clock(uint8_t* regs) {
  uint32_t low = reg_read(regs, GLTSYN_TIME_L);
  uint32_t high = reg_read(regs, GLTSYN_TIME_H);
  if (low > kClockLowWrapGuard && reg_read(regs, GLTSYN_TIME_L) < low) {
    low = reg_read(regs, GLTSYN_TIME_L);
    high = reg_read(regs, GLTSYN_TIME_H);
  }
  return uint64_t(high) << 32 | low;
}

// Switches the receive queue and waits, a bounded time and silently, for its status to follow.
void switch_rx_queue(const tarvex_kiro_dev_ctx* ctx, bool on) {
  uint8_t* regs = regs_of(ctx);
  const uint32_t reg = QRX_CTRL(ctx->info.rx_queue_abs);
  const uint32_t v = reg_read(regs, reg);
  if (((v & QRX_CTRL_QENA_STAT) != 0) == on) return;
  reg_write(regs, reg, on ? (v | QRX_CTRL_QENA_REQ) : (v & ~QRX_CTRL_QENA_REQ));
  (void)reg_read(regs, GLGEN_STAT);
  for (int i = 0; i < kQueueSwitchSleeps && ((reg_read(regs, reg) & QRX_CTRL_QENA_STAT) != 0) != on; i++)
    nic::sleep_us(20);
}

// Receive tail, shadow word and cached tail move together, and only when the tail moved.
void rx_publish(tarvex_kiro_dev_ctx* ctx, uint32_t tail) {
  if (!ctx->rx_tail_reg || tail == ctx->tail_shadow) return;
  nic::write_tail(ctx->rx_tail_reg, tail);
  nic::desc_store(rx_shadow_of(ctx), tail);
  ctx->tail_shadow = tail;
}

void tx_publish(tarvex_kiro_dev_ctx* ctx) {
  if (ctx->tx_tail_reg) {
    nic::write_tail(ctx->tx_tail_reg, ctx->tx_next);
    nic::desc_store(tx_shadow_of(ctx), ctx->tx_next);
  }
  ctx->tx_pending = 0;
}

// Whether transmit slot `slot` is the driver's: done, or never used since arming; or a leading
// piece or context descriptor of a frame whose last descriptor is done. The walk stops at the
// first done descriptor or the first end of a frame, at most one lap on.
bool tx_free(const tarvex_kiro_dev_ctx* ctx, const tx_desc* tx, uint32_t slot) {
  for (uint32_t i = 0, j = slot; i < ctx->info.tx_slots; i++, j = tx_after(ctx, j)) {
    const uint64_t qw1 = nic::desc_load_done(&tx[j].cmd_type_offset_bsz);
    const uint64_t type = qw1 & TX_DESC_DTYPE_MASK;
    if (type == TX_DESC_DTYPE_DESC_DONE) return true;
    if (type == TX_DESC_DTYPE_DATA && (txd_command(qw1) & TX_DESC_CMD_EOP)) return false;
  }
  return false;
}

// The descriptors a frame of `len` bytes at `addr` takes.
uint32_t pieces_of(uint64_t addr, uint32_t len) {
  if (len <= kTxMaxPiece) return 1;
  uint32_t n = 1, piece = kTxPiece + uint32_t((kTxPieceAlign - (addr & (kTxPieceAlign - 1))) & (kTxPieceAlign - 1));
  while (len > kTxMaxPiece) {
    len -= piece;
    piece = kTxPiece;
    n++;
  }
  return n;
}

// Whether `count` slots from tx_next, and the one after them, are the driver's.
bool tx_room(const tarvex_kiro_dev_ctx* ctx, const tx_desc* tx, uint32_t count) {
  if (count + 1 > ctx->info.tx_slots) return false;
  for (uint32_t i = 0, s = ctx->tx_next; i <= count; i++, s = tx_after(ctx, s))
    if (!tx_free(ctx, tx, s)) return false;
  return true;
}

void tx_write(tx_desc* d, uint64_t addr, uint64_t qw1) {
  nic::desc_store(&d->buf_addr, addr);
  nic::desc_store(&d->cmd_type_offset_bsz, qw1);
}

// Writes the frame's descriptors from tx_next on (room checked by the caller) and publishes.
void tx_queue(tarvex_kiro_dev_ctx* ctx, tx_desc* tx, tarvex_kiro_dev_slot* slot, bool flush) {
  uint64_t addr = slot->dma_addr;
  uint32_t len = slot->len, k = ctx->tx_next;
  if (len > kTxMaxPiece) {
    uint32_t piece = kTxPiece + uint32_t((kTxPieceAlign - (addr & (kTxPieceAlign - 1))) & (kTxPieceAlign - 1));
    while (len > kTxMaxPiece) {
      tx_write(tx + k, addr, uint64_t(piece) << TXD_QW1_TX_BUF_SZ_SHIFT);
      k = tx_after(ctx, k);
      addr += piece;
      len -= piece;
      piece = kTxPiece;
    }
  }
  tx_write(tx + k, addr, tx_qw1(len, TX_DESC_CMD_EOP | TX_DESC_CMD_RS));
  ctx->tx_next = tx_after(ctx, k);
  slot->slot_idx = ctx->tx_next;
  if (flush || ctx->tx_pending >= ctx->tx_flush_thresh)
    tx_publish(ctx);
  else
    ctx->tx_pending++;
  if ((ctx->tx_next & 1) == 0) nic::prefetch_for_write(tx + ctx->tx_next);
}

uint64_t vsi_drops(const tarvex_kiro_dev_ctx* ctx) {
  return ctx->info.channel == 0 ? reg_read(regs_of(ctx), GLV_RDPC(ctx->info.vsi_index)) : 0;
}

// The rings are laid out as the 40-gigabit ones: 32-byte receive and 16-byte transmit
// descriptors, each ring followed by a word of the NIC's.
static_assert(sizeof(rx_flex_desc) == sizeof(i40e::rx_desc) && sizeof(tx_desc) == sizeof(i40e::tx_desc));

bool mappings_fit(const tarvex_kiro_dev_ctx* ctx) {
  const tarvex_kiro_dev_ring_info& info = ctx->info;
  uint32_t top = GLTSYN_TIME_H + 4;
  for (uint32_t reg : {QRX_CTRL(info.rx_queue_abs), QRX_TAIL(info.rx_queue_abs), QTX_COMM_DBELL(info.tx_queue_abs),
                       GLV_RDPC(info.vsi_index), GLGEN_STAT})
    if (reg + 4 > top) top = reg + 4;
  // A context descriptor, a frame and the free slot behind it need three transmit slots.
  return i40e::mappings_fit(ctx, top) && (info.tx_desc_len == 0 || info.tx_slots >= 3);
}

}  // namespace

uint64_t extend_timestamp(uint32_t ts, uint64_t clock) {
  const uint32_t low = uint32_t(clock);
  const int32_t d = int32_t(ts - low);
  return d >= 0 ? clock + uint64_t(d) : clock - uint64_t(uint32_t(low - ts));
}

const dev::Driver driver = {
    .init = ice_init,
    .term = ice_term,
    .rx = {.ready = ice_recv_ready,
           .transfer = ice_recv,
           .sync_ring = ice_sync_rx_ring,
           .cleanup_ring = ice_cleanup_rx_ring,
           .stats = ice_stats,
           .reset_counters = ice_reset_counters,
           .set_rxfh_indir = nullptr,
           .queue_burst = nullptr},
    .tx = {.ready = ice_send_ready,
           .transfer = ice_send,
           .sync_ring = ice_sync_tx_ring,
           .cleanup_ring = ice_cleanup_tx_ring,
           .send_get_time = ice_send_get_time,
           .queue_burst = nullptr},
    .get_clock = ice_get_clock,
    .set_clock = ice_set_clock,
    .adjust_clock = ice_adjust_clock,
};

}  // namespace tvx::kiro::ice

using namespace tvx::kiro;
using namespace tvx::kiro::ice;

extern "C" {

int ice_init(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  if (!dev::channel_is_open(ring)) return -1;
  // A window or ring shorter than what the driver addresses would be written past its end.
  if (!mappings_fit(ctx)) return -1;
  ctx->rx_flush_thresh = dev::half_ring_threshold(ctx->info.rx_slots, 513, 256);
  ctx->tx_flush_thresh = dev::half_ring_threshold(ctx->info.tx_slots, 513, 256);
  return 0;
}

void ice_term(tarvex* ring) {
  if (!ring->enabled) return;
  if (ring->mode != send_only_mode) {
    ice_sync_rx_ring(ring);
    if (const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring); ctx->rx_tail_reg) switch_rx_queue(ctx, false);
  }
  if (ring->mode != recv_only_mode) ice_sync_tx_ring(ring);
}

int __detect_unaligned_ntc(tarvex_kiro_dev_ctx* ctx) {
  const rx_flex_desc* rx = rx_ring_of(ctx);
  for (uint32_t i = 0, s = ctx->rx_next; i < ctx->info.rx_slots; i++, s = rx_after(ctx, s)) {
    if (rx_done_status(rx + s)) {
      ctx->rx_next = s;
      return 1;
    }
  }
  return 0;
}

int ice_recv_ready(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  if (rx_done_status(rx_ring_of(ctx) + ctx->rx_next)) return 1;
  return ctx->rx_pkts == 0 ? __detect_unaligned_ntc(ctx) : 0;
}

int ice_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  rx_flex_desc* rx = rx_ring_of(ctx);
  uint16_t status = rx_done_status(rx + ctx->rx_next);
  if (!status) {
    // Until the first frame the NIC may have started elsewhere than where arming expected.
    if (ctx->rx_pkts != 0 || !__detect_unaligned_ntc(ctx)) return 0;
    status = rx_done_status(rx + ctx->rx_next);
  }
  rx_flex_desc* d = rx + ctx->rx_next;
  slot->slot_idx = ctx->rx_next;
  slot->len = slot->caplen = nic::desc_load(&d->wb.pkt_len) & RX_FLEX_DESC_PKT_LEN_MASK;
  slot->hash = (status & RX_FLEX_DESC_STATUS0_RSS_VALID) ? nic::desc_load(&d->wb.rss_hash) : 0;
  slot->flags = 0;

  if (ring->hw_ts.enable_hw_timestamp) {
    const uint32_t ts = nic::desc_load(&d->wb.ts_high);
    const uint64_t now = cpu_ticks();
    // The cached clock serves while timestamps go forward and it is fresh.
    if (ctx->ice.phc_ns == 0 || ts < ctx->ice.last_rx_ts32 || now > ctx->ice.phc_tsc + kClockCacheTicks) {
      ctx->ice.phc_ns = read_clock(regs_of(ctx));
      ctx->ice.phc_tsc = now;
    }
    ctx->ice.last_rx_ts32 = ts;
    ring->hw_ts.last_hw_timestamp = to_timespec(extend_timestamp(ts, ctx->ice.phc_ns));
  }

  nic::desc_store(&d->read.hdr_addr, uint64_t(0));
  nic::desc_store(&d->read.pkt_addr, slot->dma_addr);
  ctx->rx_pkts++;
  if (ctx->rx_pending++ >= ctx->rx_flush_thresh) {
    rx_publish(ctx, ctx->rx_tail);
    ctx->rx_pending = 0;
  }
  ctx->rx_tail = ctx->rx_next;
  ctx->rx_next = rx_after(ctx, ctx->rx_next);
  if (ctx->rx_next == 0 || (ctx->rx_next & 1) == 0) nic::prefetch(rx + ctx->rx_next);
  return 1;
}

void ice_sync_rx_ring(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  rx_publish(ctx, ctx->rx_tail);
  ctx->rx_pending = 0;
}

int ice_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_tail_reg = nic::reg_at(regs_of(ctx), QRX_TAIL(ctx->info.rx_queue_abs));
  ctx->rx_pending = 0;
  switch_rx_queue(ctx, false);

  // Where the kernel module left the ring: its last tail, and past it what the NIC completed since
  // (given up here). A shadow outside the ring is taken as the tail arming would set.
  rx_flex_desc* rx = rx_ring_of(ctx);
  uint32_t t = nic::desc_load_done(rx_shadow_of(ctx));
  if (t >= slots) t = slots - 1;
  ctx->tail_shadow = t;
  uint32_t p = t;
  for (uint32_t i = 0; i < slots && rx_done_status(rx + rx_after(ctx, p)); i++) p = rx_after(ctx, p);

  for (uint32_t i = 0; i < slots; i++) {
    nic::desc_store(&rx[i].read.pkt_addr, dma_addrs[i]);
    nic::desc_store(&rx[i].read.hdr_addr, uint64_t(0));
  }
  nic::store_fence();
  rx_publish(ctx, p);
  switch_rx_queue(ctx, true);
  ctx->rx_tail = p;
  ctx->rx_next = rx_after(ctx, p);
  return 0;
}

int ice_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  ctx->rx_drops = i40e::drops_since_base(ctx, vsi_drops(ctx));
  stats->recv = ctx->rx_pkts;
  stats->drop = ctx->rx_drops;
  return 0;
}

void ice_reset_counters(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  ctx->drop_base = vsi_drops(ctx);
}

int ice_send_ready(tarvex* ring) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  return tx_room(ctx, tx_ring_of(ctx), 1) ? 1 : 0;
}

int ice_send(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  tx_desc* tx = tx_ring_of(ctx);
  // Every descriptor the frame needs must be free before anything is written.
  if (slot->len == 0 || !tx_room(ctx, tx, pieces_of(slot->dma_addr, slot->len))) return 0;
  tx_queue(ctx, tx, slot, flush != 0);
  return 1;
}

void ice_sync_tx_ring(tarvex* ring) { tx_publish(dev::ctx_of(ring)); }

int ice_cleanup_tx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  ctx->tx_tail_reg = nic::reg_at(regs_of(ctx), QTX_COMM_DBELL(ctx->info.tx_queue_abs));
  ctx->tx_pending = 0;
  tx_desc* tx = tx_ring_of(ctx);
  for (uint32_t i = 0; i < ctx->info.tx_slots; i++) tx_write(tx + i, dma_addrs[i], TX_DESC_DTYPE_DESC_DONE);
  // Transmission goes on where the kernel module left it; a shadow outside the ring is no place.
  const uint32_t t = nic::desc_load_done(tx_shadow_of(ctx));
  ctx->tx_next = t < ctx->info.tx_slots ? t : 0;
  return 0;
}

// The frame leaves behind a context descriptor that asks for its transmit time; room for both is
// checked before either is written, so a refused send leaves the ring as it was. The kernel module
// then reports the time; a valid word not seen before is the frame's. When the kernel cannot say,
// or says nothing new within kTxTimestampWaitNs, the frame is sent without a time.
int ice_send_get_time(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t, struct timespec* ts) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  tx_desc* tx = tx_ring_of(ctx);
  const uint64_t clock = read_clock(regs_of(ctx));
  if (slot->len == 0 || !tx_room(ctx, tx, 1 + pieces_of(slot->dma_addr, slot->len))) return 0;

  auto* context = reinterpret_cast<tx_ctx_desc*>(tx + ctx->tx_next);
  nic::desc_store(&context->tunneling_params, 0u);
  nic::desc_store(&context->l2tag2, uint16_t(0));
  nic::desc_store(&context->gcs, uint16_t(0));
  nic::desc_store(&context->qw1, kTxCtxTimestampQw1);
  ctx->tx_next = tx_after(ctx, ctx->tx_next);
  tx_queue(ctx, tx, slot, true);

  const uint64_t give_up = monotonic_ns() + kTxTimestampWaitNs;
  for (;;) {
    uint64_t word = 0;
    socklen_t len = sizeof(word);
    if (tvx::kport().getsockopt(ring->fd, 0, TARVEX_SO_GET_TX_TIMESTAMP, &word, &len) != 0) break;
    if ((word & TX_TIMESTAMP_VALID) && word != ctx->last_tx_ts) {
      ctx->last_tx_ts = word;
      const uint64_t ns = extend_timestamp(uint32_t(word >> TX_TIMESTAMP_SHIFT), clock);
      if (ns != 0) {
        *ts = to_timespec(ns);
        return 1;
      }
    }
    if (monotonic_ns() > give_up) break;
    nic::sleep_us(1);
  }
  *ts = {0, 0};
  return 1;
}

int ice_get_clock(tarvex* ring, struct timespec* ts) {
  *ts = to_timespec(read_clock(regs_of(dev::ctx_of(ring))));
  return 0;
}

int ice_set_clock(tarvex* ring, struct timespec* ts) {
  const int64_t ns = int64_t(ts->tv_sec) * 1000000000ll + ts->tv_nsec;
  return tvx::kport().setsockopt(ring->fd, 0, TARVEX_SO_SET_DEVICE_CLOCK, &ns, sizeof(ns));
}

int ice_adjust_clock(tarvex* ring, struct timespec* offset, int8_t sign) {
  int64_t ns = int64_t(offset->tv_sec) * 1000000000ll + offset->tv_nsec;
  if (ns > 0x7FFFFFFF) return EINVAL;
  if (sign < 0) ns = -ns;
  return tvx::kport().setsockopt(ring->fd, 0, TARVEX_SO_ADJUST_DEVICE_CLOCK, &ns, sizeof(ns));
}

}  // extern "C"
