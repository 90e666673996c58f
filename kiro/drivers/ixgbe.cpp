// The ixgbe family driver: init and term, arming the rings (with the RSS set-up of the receive
// side), single receives and sends, tails, counters and the redirection table.
#include "ixgbe.h"

#include <cstdio>
#include <initializer_list>

#include "ixgbe_ring.h"
#include "tscard.h"

namespace tvx::kiro::ixgbe {
namespace {

using dev::ctx_of;
using nic::reg_read;
using nic::reg_write;

constexpr uint32_t kDefaultSeeds[kRssKeyWords] = {0xE291D73D, 0x1805EC6C, 0x2A94B30D, 0xA54F2BEC, 0xEA49AF7C,
                                                  0xE214AD3D, 0xB855AABE, 0x6A3E67EA, 0x14364D17, 0x3BED200D};

uint32_t queue_of(const tarvex_kiro_dev_ctx* ctx) { return ctx->info.channel; }

bool link_down_without_wait(const tarvex_kiro_dev_ctx* ctx) {
  return ctx->info.model == dev::kModelIxgbeLinkTest && !(reg_read(regs_of(ctx), LINKS) & LINKS_UP);
}

// Polls an enable bit until it reads `want`: a first sleep, then at most nine more. A queue that
// does not follow in time is left as it is; arming goes on.
void wait_for_bit(uint8_t* regs, uint32_t reg, uint32_t bit, bool want, long sleep_us) {
  nic::sleep_us(sleep_us);
  for (int i = 0; i < 9 && ((reg_read(regs, reg) & bit) != 0) != want; i++) nic::sleep_us(sleep_us);
}

uint32_t redirection_registers(const tarvex_kiro_dev_ctx* ctx) {
  return ctx->info.model == dev::kModelIxgbeWideReta ? kWideRetaRegs : kRetaRegs;
}

uint32_t reta_register(uint32_t i) { return i < kRetaRegs ? RETA(i) : ERETA(i - kRetaRegs); }

void write_key(uint8_t* regs, const uint32_t* words) {
  for (uint32_t i = 0; i < kRssKeyWords; i++) reg_write(regs, RSSRK(i), words[i]);
}

// One byte of the default table: the queue number in both nibbles while it fits them; a queue
// number of 16 or more has only the whole byte.
uint8_t default_entry(uint32_t queue) { return uint8_t(queue < 16 ? queue * 0x11 : queue); }

// Every redirection register holds four entries, entry 4i + j in byte j (byte 0 the least
// significant), as the NIC reads them.
void program_rss(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t n = tarvex_get_num_rx_channels(ring);
  const uint32_t mode = ring->rss_mode;
  if (n <= 1 || (mode & TARVEX_OPEN_KEEP_RSS_CONFIG)) return;
  const uint32_t count = redirection_registers(ctx);

  if (mode & TARVEX_OPEN_KIRO_SYMMETRIC_RSS) {
    const uint32_t key[kRssKeyWords] = {kSymmetricKeyWord, kSymmetricKeyWord, kSymmetricKeyWord, kSymmetricKeyWord,
                                        kSymmetricKeyWord, kSymmetricKeyWord, kSymmetricKeyWord, kSymmetricKeyWord,
                                        kSymmetricKeyWord, kSymmetricKeyWord};
    write_key(regs, key);
    for (uint32_t i = 0; i < count; i++) {
      uint32_t v = 0;
      for (uint32_t j = 0; j < 4; j++) v |= (((4 * (i % kRetaRegs) + j) * n) >> 7) << (8 * j);
      reg_write(regs, reta_register(i), v);
    }
  } else if (mode & TARVEX_OPEN_DISABLE_RSS) {
    for (uint32_t i = 0; i < count; i++) reg_write(regs, reta_register(i), 0);
  } else {
    write_key(regs, kDefaultSeeds);
    uint32_t queue = 0;
    for (uint32_t i = 0; i < count; i++) {
      uint32_t v = 0;
      for (uint32_t j = 0; j < 4; j++) {
        v |= uint32_t(default_entry(queue)) << (8 * j);
        if (++queue == n) queue = 0;
      }
      reg_write(regs, reta_register(i), v);
    }
  }

  const uint32_t mrqc = reg_read(regs, MRQC);
  if (mode & TARVEX_OPEN_RSS_IP_ONLY)
    reg_write(regs, MRQC, (mrqc & MRQC_RSS_FIELDS_MASK) | MRQC_RSS_FIELDS_IP);
  else
    reg_write(regs, MRQC, mrqc | MRQC_RSS_FIELDS_ALL);
}

// The register that counts this queue's receive drops besides the missed packets, or 0.
uint32_t queue_drop_register(const tarvex_kiro_dev_ctx* ctx) {
  const uint32_t q = queue_of(ctx);
  switch (ctx->info.model) {
    case dev::kModelIxgbeLinkTest:
      return RNBC(q % 8);
    case dev::kModelIxgbe:
    case dev::kModelIxgbeSilicom:
    case dev::kModelIxgbeWideReta:
      return QPRDC(q % 16);
    default:
      return 0;
  }
}

// Whether the mappings the kernel module gave hold everything the driver addresses.
bool mappings_fit(const tarvex_kiro_dev_ctx* ctx) {
  const tarvex_kiro_dev_ring_info& info = ctx->info;
  const uint32_t q = queue_of(ctx);
  uint32_t top = LINKS + 4;
  for (uint32_t reg : {RXDCTL(q) + 4, TXDCTL(q) + 4, QPRDC(15) + 4, reta_register(redirection_registers(ctx) - 1) + 4})
    if (reg > top) top = reg;
  return info.reg_addr != 0 && info.reg_len >= top && dev::rings_fit(info, sizeof(adv_rx_desc), sizeof(adv_tx_desc));
}

}  // namespace

const dev::Driver driver = {
    .init = ixgbe_init,
    .term = ixgbe_term,
    .rx = {.ready = ixgbe_recv_ready,
           .transfer = ixgbe_recv,
           .sync_ring = ixgbe_sync_rx_ring,
           .cleanup_ring = ixgbe_cleanup_rx_ring,
           .stats = ixgbe_stats,
           .reset_counters = ixgbe_reset_counters,
           .set_rxfh_indir = ixgbe_set_rxfh_indir,
           .queue_burst = tarvex_kiro_dev_ixgbe_recv_pkt_burst},
    .tx = {.ready = ixgbe_send_ready,
           .transfer = ixgbe_send,
           .sync_ring = ixgbe_sync_tx_ring,
           .cleanup_ring = ixgbe_cleanup_tx_ring,
           .send_get_time = nullptr,
           .queue_burst = tarvex_kiro_dev_ixgbe_send_pkt_burst},
    .get_clock = nullptr,
    .set_clock = nullptr,
    .adjust_clock = nullptr,
};

}  // namespace tvx::kiro::ixgbe

using namespace tvx::kiro;
using namespace tvx::kiro::ixgbe;

extern "C" {

int ixgbe_init(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  if (!dev::channel_is_open(ring)) return -1;
  // A window or ring shorter than what the driver addresses would be written past its end.
  if (!mappings_fit(ctx)) return -1;

  ring->hw_ts.is_silicom_hw_timestamp_card = 0;
  ring->hw_ts.last_hw_timestamp.tv_sec = 0;
  if (ring->hw_ts.enable_hw_timestamp) {
    int ifindex = 0;
    if (tarvex_get_bound_device_ifindex(ring, &ifindex) == 0)
      ring->hw_ts.is_silicom_hw_timestamp_card = uint8_t(is_tscard(ring->device_name, uint32_t(ifindex)));
    else
      std::fputs(" * Error configuring hw timestamp: unknown if index\n", stderr);
  }

  ctx->rx_flush_thresh = rx_flush_threshold(ctx->info.rx_slots);
  ctx->tx_flush_thresh = tx_flush_threshold(ctx->info.tx_slots);
  uint8_t* regs = regs_of(ctx);
  ctx->rx_tail_reg = nic::reg_at(regs, RDT(ctx->info.channel));
  ctx->tx_tail_reg = nic::reg_at(regs, TDT(ctx->info.channel));
  return 0;
}

void ixgbe_term(tarvex* ring) { dev::publish_final_tails(ring); }

int ixgbe_recv_ready(tarvex* ring) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  return rx_done_status(rx_ring_of(ctx) + ctx->rx_next) ? 1 : 0;
}

int ixgbe_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  adv_rx_desc* rx = rx_ring_of(ctx);
  adv_rx_desc* d = rx + ctx->rx_next;
  const uint32_t status = rx_done_status(d);
  if (!status) return 0;

  slot->flags = checksum_flags(status);
  slot->slot_idx = ctx->rx_next;
  slot->len = slot->caplen = frame_length(nic::desc_load(&d->wb.length), keeps_fcs(ring));
  slot->hash = nic::desc_load(&d->wb.rss);
  rx_rearm(d, slot->dma_addr);

  ctx->rx_pkts++;
  if (ctx->rx_pending < ctx->rx_flush_thresh)
    ctx->rx_pending++;
  else
    rx_publish(ctx, ctx->rx_tail);  // before this slot becomes rx_tail: the NIC stays one behind
  ctx->rx_tail = ctx->rx_next;
  rx_advance(ctx, rx);
  return 1;
}

void ixgbe_sync_rx_ring(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  rx_publish(ctx, ctx->rx_tail);
}

int ixgbe_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t q = queue_of(ctx);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_pending = 0;

  reg_write(regs, RXDCTL(q), reg_read(regs, RXDCTL(q)) & ~RXDCTL_ENABLE);
  if (!link_down_without_wait(ctx)) wait_for_bit(regs, RXDCTL(q), RXDCTL_ENABLE, false, 10);

  program_rss(ring);

  adv_rx_desc* rx = rx_ring_of(ctx);
  for (uint32_t i = 0; i < slots; i++) {
    nic::desc_store(&rx[i].read.pkt_addr, dma_addrs[i]);
    nic::desc_store(&rx[i].read.hdr_addr, uint64_t(0));
  }
  reg_write(regs, RDH(q), 0);
  reg_write(regs, RDT(q), 0);

  reg_write(regs, RXDCTL(q), reg_read(regs, RXDCTL(q)) | RXDCTL_ENABLE);
  if (!link_down_without_wait(ctx)) wait_for_bit(regs, RXDCTL(q), RXDCTL_ENABLE, true, 1000);

  // The NIC gets every descriptor but the last: a tail equal to the head would mean none.
  ctx->rx_tail = slots - 1;
  rx_publish(ctx, ctx->rx_tail);
  ctx->rx_next = 0;
  return 0;
}

int ixgbe_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  ctx->rx_drops += reg_read(regs, MPC(queue_of(ctx) % 8));
  if (const uint32_t reg = queue_drop_register(ctx)) ctx->rx_drops += reg_read(regs, reg);
  stats->recv = ctx->rx_pkts;
  stats->drop = ctx->rx_drops;
  return 0;
}

// The counters clear when read: reading them now makes the drops counted from here on.
void ixgbe_reset_counters(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t channels = tarvex_get_num_rx_channels(ring);
  for (uint32_t i = 0; i < channels; i++)
    reg_write(regs, RQSMR(i / 4), reg_read(regs, RQSMR(i / 4)) | (i << (8 * (i % 4))));
  (void)reg_read(regs, MPC(queue_of(ctx) % 8));
  if (const uint32_t reg = queue_drop_register(ctx)) (void)reg_read(regs, reg);
}

// The caller's 128 entries, entry 4m + j in byte j of register m, as the NIC reads them; the
// wide table of model 10 repeats them.
int ixgbe_set_rxfh_indir(tarvex* ring, uint8_t* indir) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t count = redirection_registers(ctx);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* t = indir + 4 * (i % kRetaRegs);
    reg_write(regs, reta_register(i), uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24);
  }
  return 0;
}

int ixgbe_send_ready(tarvex* ring) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  return tx_room(ctx, tx_ring_of(ctx)) ? 1 : 0;
}

int ixgbe_send(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  adv_tx_desc* tx = tx_ring_of(ctx);
  // A frame of no bytes would leave a descriptor that reads as free while the NIC holds it.
  if (slot->len == 0 || slot->len > ADVTXD_DTALEN_MASK || !tx_room(ctx, tx)) return 0;

  slot->slot_idx = ctx->tx_next;
  tx_write(tx + ctx->tx_next, slot->dma_addr, slot->len);
  ctx->tx_next = tx_after(ctx, ctx->tx_next);
  if (flush || ctx->tx_pending >= ctx->tx_flush_thresh)
    tx_publish(ctx);
  else
    ctx->tx_pending++;
  if ((ctx->tx_next & 3) == 0) nic::prefetch_for_write(tx + ctx->tx_next);
  return 1;
}

void ixgbe_sync_tx_ring(tarvex* ring) { tx_publish(dev::ctx_of(ring)); }

int ixgbe_cleanup_tx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t q = queue_of(ctx);
  ctx->tx_pending = 0;
  const uint32_t kept = reg_read(regs, TXDCTL(q));
  reg_write(regs, TXDCTL(q), TXDCTL_STOP);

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
  tx_publish(ctx);
  return 0;
}

}  // extern "C"
