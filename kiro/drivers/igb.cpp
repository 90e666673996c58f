// The igb family driver: the ixgbe ring model (ixgbe_ring.h) over the gigabit register banks, RSS
// with its own default key, fixed flush thresholds, the NIC clock and receive timestamps rebased
// onto the real-time clock.
#include "igb.h"

#include <algorithm>
#include <initializer_list>

#include "igb_hw.h"
#include "ixgbe.h"
#include "ixgbe_ring.h"
#include "tvx/bytes.h"

namespace tvx::kiro::igb {
namespace {

using nic::reg_read;
using nic::reg_write;

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint32_t kSymmetricKeyWord = ixgbe::kSymmetricKeyWord;
// The widely published RSS verification key (6D 5A 56 DA ... in memory).
constexpr uint32_t kDefaultKey[kRssKeyWords] = {0xDA565A6D, 0xC20E5B25, 0x3D256741, 0xB08FA343, 0xCB2BCAD0,
                                                0xB4307BAE, 0xA32DCB77, 0x0CF23080, 0x3BB7426A, 0xFA01ACBE};
// A frame's time on a 1 Gbit/s wire: 8 ns a byte, plus 24 bytes of preamble, FCS and gap.
constexpr uint64_t kWireNsPerByte = 8;
constexpr uint64_t kWireFramingNs = 192;

#ifdef TARVEX_NIC_REGISTER_HOOK
RealTimeClock g_real_time_clock = nullptr;
#endif

int real_time(struct timespec* ts) {
#ifdef TARVEX_NIC_REGISTER_HOOK
  if (RealTimeClock clock = __atomic_load_n(&g_real_time_clock, __ATOMIC_ACQUIRE)) return clock(ts);
#endif
  return ::clock_gettime(CLOCK_REALTIME, ts);
}

uint32_t queue_of(const tarvex_kiro_dev_ctx* ctx) { return ctx->info.channel; }

// Polls an enable bit until it reads `want`: at most ten reads, each after a sleep. A queue that
// does not follow in time is left as it is; arming goes on.
void wait_for_bit(uint8_t* regs, uint32_t reg, uint32_t bit, bool want, long sleep_us) {
  for (int i = 0; i < 10; i++) {
    nic::sleep_us(sleep_us);
    if (((reg_read(regs, reg) & bit) != 0) == want) return;
  }
}

void write_key(uint8_t* regs, uint32_t word_or_zero, const uint32_t* words) {
  for (uint32_t i = 0; i < kRssKeyWords; i++) reg_write(regs, RSSRK(i), words ? words[i] : word_or_zero);
}

// Four one-byte entries per register, entry 4i + j in byte j (byte 0 the least significant), as
// the NIC reads them.
template <typename EntryOf>
void write_redirection(uint8_t* regs, EntryOf entry_of) {
  for (uint32_t i = 0; i < kRetaRegs; i++) {
    uint32_t v = 0;
    for (uint32_t j = 0; j < 4; j++) v |= uint32_t(uint8_t(entry_of(4 * i + j))) << (8 * j);
    reg_write(regs, RETA(i), v);
  }
}

// Whether the mappings the kernel module gave hold everything the driver addresses.
bool mappings_fit(const tarvex_kiro_dev_ctx* ctx) {
  const tarvex_kiro_dev_ring_info& info = ctx->info;
  const uint32_t q = queue_of(ctx);
  uint32_t top = 0;
  for (uint32_t reg : {RXDCTL(q), RQDPC(q), TXDCTL(q), RNBC, RSSRK(kRssKeyWords - 1), SYSTIMR, TSAUXC})
    top = std::max(top, reg + 4);
  return info.reg_addr != 0 && info.reg_len >= top && dev::rings_fit(info, sizeof(adv_rx_desc), sizeof(adv_tx_desc));
}

// Starts the NIC clock at the real time within the minute; the receive path rebases its times.
void start_clock(uint8_t* regs) {
  struct timespec now;
  if (real_time(&now) != 0) return;
  const uint64_t ns = uint64_t(now.tv_sec % 60) * kNsPerSec + uint64_t(now.tv_nsec);
  reg_write(regs, TSAUXC, TSAUXC_DISABLE_SYSTIME);
  reg_write(regs, SYSTIMR, 0);
  reg_write(regs, SYSTIML, uint32_t(ns));
  reg_write(regs, SYSTIMH, uint32_t(ns >> 32) & SYSTIMH_MASK);
  (void)reg_read(regs, STATUS);
  reg_write(regs, TSAUXC, 0);
  (void)reg_read(regs, STATUS);
}

// The receive cursor moves on and the descriptor it now points at is fetched.
void rx_step(tarvex_kiro_dev_ctx* ctx, const adv_rx_desc* ring) {
  uint32_t next = ctx->rx_next + 1;
  if (next == ctx->info.rx_slots) next = 0;
  ctx->rx_next = next;
  nic::prefetch(ring + next);
}

}  // namespace

#ifdef TARVEX_NIC_REGISTER_HOOK
void use_real_time_clock(RealTimeClock clock) { __atomic_store_n(&g_real_time_clock, clock, __ATOMIC_RELEASE); }
#endif

const dev::Driver driver = {
    .init = igb_init,
    .term = igb_term,
    .rx = {.ready = igb_recv_ready,
           .transfer = igb_recv,
           .sync_ring = igb_sync_rx_ring,
           .cleanup_ring = igb_cleanup_rx_ring,
           .stats = igb_stats,
           .reset_counters = igb_reset_counters,
           .set_rxfh_indir = igb_set_rxfh_indir,
           .queue_burst = nullptr},
    .tx = {.ready = igb_send_ready,
           .transfer = igb_send,
           .sync_ring = igb_sync_tx_ring,
           .cleanup_ring = igb_cleanup_tx_ring,
           .send_get_time = nullptr,
           .queue_burst = nullptr},
    // The clock functions are exported but not installed: no table of this family has clocks.
    .get_clock = nullptr,
    .set_clock = nullptr,
    .adjust_clock = nullptr,
};

}  // namespace tvx::kiro::igb

using namespace tvx::kiro;
using namespace tvx::kiro::igb;
using tvx::kiro::ixgbe::regs_of;
using tvx::kiro::ixgbe::rx_ring_of;
using tvx::kiro::ixgbe::tx_ring_of;

extern "C" {

int igb_init(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  if (!dev::channel_is_open(ring)) return -1;
  // A window or ring shorter than what the driver addresses would be written past its end.
  if (!mappings_fit(ctx)) return -1;

  ctx->rx_flush_thresh = dev::flush_threshold(ctx->info.rx_slots, kFlushThreshold);
  ctx->tx_flush_thresh = dev::flush_threshold(ctx->info.tx_slots, kFlushThreshold);
  uint8_t* regs = regs_of(ctx);
  ctx->rx_tail_reg = nic::reg_at(regs, RDT(ctx->info.channel));
  ctx->tx_tail_reg = nic::reg_at(regs, TDT(ctx->info.channel));
  if (ring->hw_ts.enable_hw_timestamp) start_clock(regs);
  return 0;
}

void igb_term(tarvex* ring) { dev::publish_final_tails(ring); }

// The descriptors, the cursors and the tails follow the ixgbe model: where nothing differs, the
// ixgbe driver's operations serve.
int igb_recv_ready(tarvex* ring) { return ixgbe_recv_ready(ring); }

int igb_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  adv_rx_desc* rx = rx_ring_of(ctx);
  adv_rx_desc* d = rx + ctx->rx_next;
  const uint32_t status = ixgbe::rx_done_status(d);
  if (!status) return 0;

  slot->slot_idx = ctx->rx_next;
  uint32_t len = nic::desc_load(&d->wb.length);
  // A stamped frame starts behind its timestamp header. A frame the NIC did not stamp only has no
  // time of its own: the handle's timestamps stay on for the frames after it.
  if (status & RXDADV_STAT_TSIP) {
    len = len > kTimestampHeaderLen ? len - kTimestampHeaderLen : 0;
    ring->hw_ts.last_hw_timestamp_head_offset = kTimestampHeaderLen;
  } else {
    ring->hw_ts.last_hw_timestamp_head_offset = 0;
  }
  ctx->igb.ts_in_registers = status & RXD_STAT_TS;
  slot->len = slot->caplen = len;
  slot->flags = 0;
  slot->hash = nic::desc_load(&d->wb.rss);
  ixgbe::rx_rearm(d, slot->dma_addr);

  ctx->rx_pkts++;
  if (ctx->rx_pending < ctx->rx_flush_thresh)
    ctx->rx_pending++;
  else
    ixgbe::rx_publish(ctx, ctx->rx_tail);  // before this slot becomes rx_tail: the NIC stays one behind
  ctx->rx_tail = ctx->rx_next;
  rx_step(ctx, rx);
  return 1;
}

void igb_sync_rx_ring(tarvex* ring) { ixgbe_sync_rx_ring(ring); }

int igb_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t q = queue_of(ctx);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_pending = 0;

  const uint32_t kept = reg_read(regs, RXDCTL(q));
  reg_write(regs, RXDCTL(q), kept & ~RXDCTL_ENABLE);
  wait_for_bit(regs, RXDCTL(q), RXDCTL_ENABLE, false, 10);

  __igb_set_rss_type(ring, ring->rss_mode);

  adv_rx_desc* rx = rx_ring_of(ctx);
  for (uint32_t i = 0; i < slots; i++) {
    nic::desc_store(&rx[i].read.pkt_addr, dma_addrs[i]);
    nic::desc_store(&rx[i].read.hdr_addr, uint64_t(0));
  }
  reg_write(regs, RDH(q), 0);
  reg_write(regs, RDT(q), 0);
  reg_write(regs, RXDCTL(q), kept | RXDCTL_ENABLE);
  wait_for_bit(regs, RXDCTL(q), RXDCTL_ENABLE, true, 1000);

  // The NIC gets every descriptor but the last: a tail equal to the head would mean none.
  ctx->rx_tail = slots - 1;
  ixgbe::rx_publish(ctx, ctx->rx_tail);
  ctx->rx_next = 0;
  return 0;
}

void __igb_set_rss_type(tarvex* ring, uint32_t mode) {
  uint8_t* regs = regs_of(dev::ctx_of(ring));
  const uint32_t n = tarvex_get_num_rx_channels(ring);
  if (n <= 1 || (mode & TARVEX_OPEN_KEEP_RSS_CONFIG)) return;
  if (mode & TARVEX_OPEN_KIRO_SYMMETRIC_RSS) {
    write_key(regs, kSymmetricKeyWord, nullptr);
    write_redirection(regs, [n](uint32_t k) { return (k * n) >> 7; });
  } else if (mode & TARVEX_OPEN_DISABLE_RSS) {
    write_redirection(regs, [](uint32_t) { return 0u; });
  } else {
    write_key(regs, 0, kDefaultKey);
    write_redirection(regs, [n](uint32_t k) { return k % n; });
  }
}

int igb_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  ctx->rx_drops += reg_read(regs, MPC);
  ctx->rx_drops += reg_read(regs, RNBC);
  ctx->rx_drops += reg_read(regs, RQDPC(queue_of(ctx))) & RQDPC_MASK;
  stats->recv = ctx->rx_pkts;
  stats->drop = ctx->rx_drops;
  return 0;
}

// The counters clear when read: reading them now makes the drops counted from here on.
void igb_reset_counters(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  (void)reg_read(regs, MPC);
  (void)reg_read(regs, RQDPC(queue_of(ctx)));
  (void)reg_read(regs, RNBC);
}

// The caller's 128 entries in the NIC's order, as the arming writes its own.
int igb_set_rxfh_indir(tarvex* ring, uint8_t* indir) {
  write_redirection(regs_of(dev::ctx_of(ring)), [indir](uint32_t k) { return indir[k]; });
  return 0;
}

int igb_send_ready(tarvex* ring) { return ixgbe_send_ready(ring); }

// The data descriptor asks for report status: the NIC then writes DD back, which is what tells the
// driver a slot is free again once the ring has gone round.
int igb_send(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) { return ixgbe_send(ring, slot, flush); }

void igb_sync_tx_ring(tarvex* ring) { ixgbe_sync_tx_ring(ring); }

int igb_cleanup_tx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t q = queue_of(ctx);
  ctx->tx_pending = 0;
  const uint32_t kept = reg_read(regs, TXDCTL(q));
  reg_write(regs, TXDCTL(q), 0);
  nic::sleep_us(10000);

  adv_tx_desc* tx = tx_ring_of(ctx);
  for (uint32_t i = 0; i < ctx->info.tx_slots; i++) {
    nic::desc_store(&tx[i].read.buffer_addr, dma_addrs[i]);
    nic::desc_store(&tx[i].read.olinfo_status, 0u);
  }
  reg_write(regs, TDH(q), 0);
  reg_write(regs, TDT(q), 0);
  reg_write(regs, TXDCTL(q), kept | TXDCTL_ENABLE);
  wait_for_bit(regs, TXDCTL(q), TXDCTL_ENABLE, true, 1000);

  ctx->tx_next = 0;
  ixgbe::tx_publish(ctx);
  return 0;
}

uint64_t read_igb_ts(tarvex* ring, uint8_t* data, uint32_t len, uint32_t out[2]) {
  if (!ring->hw_ts.enable_hw_timestamp) return 0;
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint64_t raw;
  if (ring->hw_ts.last_hw_timestamp_head_offset) {
    // The end of the timestamp header the NIC put in front of the frame.
    raw = tvx::load_le64(data - (kTimestampHeaderLen - kTimestampHeaderTimeAt));
  } else {
    // A time the registers still hold for an earlier frame is not this frame's.
    uint8_t* regs = regs_of(ctx);
    if (!ctx->igb.ts_in_registers || !(reg_read(regs, TSYNCRXCTL) & TSYNCRXCTL_VALID)) return 0;
    // Low first: reading the high word frees the registers for the next frame's time.
    const uint32_t low = reg_read(regs, RXSTMPL);
    raw = uint64_t(reg_read(regs, RXSTMPH)) << 32 | low;
  }
  raw &= kClockMask;
  if (raw == 0) return 0;

  struct timespec rt;
  if (real_time(&rt) != 0) return 0;
  const uint64_t now = uint64_t(rt.tv_sec) * kNsPerSec + uint64_t(rt.tv_nsec);
  auto& s = ctx->igb;
  // The 40-bit counter wraps, may be set back, and drifts from the real-time clock: the offset is
  // taken anew then, never placing a frame before the end of the one before it.
  if (s.ts_sync_ns == 0 || raw < s.ts_last_raw || now - s.ts_sync_ns > kClockMask) {
    s.ts_sync_ns = now;
    s.ts_offset = now - raw;
    const uint64_t earliest = s.ts_last_ns + kWireNsPerByte * s.ts_last_len + kWireFramingNs;
    if (now < earliest) s.ts_offset += earliest - now;
  }
  const uint64_t ts = raw + s.ts_offset;
  s.ts_last_len = len;
  s.ts_last_ns = ts;
  s.ts_last_raw = raw;
  out[0] = uint32_t(ts / kNsPerSec);
  out[1] = uint32_t(ts % kNsPerSec);
  return ts;
}

int igb_get_clock(tarvex* ring, struct timespec* ts) {
  if (!ts) return -2;
  uint8_t* regs = regs_of(dev::ctx_of(ring));
  (void)reg_read(regs, SYSTIMR);  // latches the clock for the two reads that follow
  const uint32_t low = reg_read(regs, SYSTIML);
  const uint64_t v = uint64_t(reg_read(regs, SYSTIMH) & SYSTIMH_MASK) << 32 | low;
  ts->tv_sec = time_t(v / kNsPerSec);
  ts->tv_nsec = long(v % kNsPerSec);
  return 0;
}

// The adjustment registers take 40 bits of nanoseconds: an offset beyond them (about 1099 s) is
// refused rather than cut to a different one.
int igb_adjust_clock(tarvex* ring, struct timespec* offset, int8_t sign) {
  if (!offset) return -2;
  if (offset->tv_sec < 0 || offset->tv_nsec < 0 || uint64_t(offset->tv_nsec) >= kNsPerSec ||
      uint64_t(offset->tv_sec) > kClockMask / kNsPerSec)
    return -1;
  const uint64_t ns = uint64_t(offset->tv_sec) * kNsPerSec + uint64_t(offset->tv_nsec);
  if (ns > kClockMask) return -1;
  uint8_t* regs = regs_of(dev::ctx_of(ring));
  reg_write(regs, TIMADJL, uint32_t(ns));
  reg_write(regs, TIMADJH, (uint32_t(ns >> 32) & SYSTIMH_MASK) | (sign < 0 ? TIMADJH_SUBTRACT : 0));
  return 0;
}

}  // extern "C"
