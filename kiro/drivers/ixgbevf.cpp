// The ixgbevf driver: what differs from the ixgbe driver is the register window, the arming of the
// receive queue and the frame length; receives, sends, ready tests, syncs and term are the ixgbe
// driver's own, which work only through the context's ring state and tail registers.
#include "ixgbevf.h"

#include "ixgbe.h"
#include "ixgbe_ring.h"
#include "ixgbevf_hw.h"

namespace tvx::kiro::ixgbevf {
namespace {

using ixgbe::regs_of;
using nic::reg_read;
using nic::reg_write;

uint32_t queue_of(const tarvex_kiro_dev_ctx* ctx) { return ctx->info.channel; }

// Polls an enable bit until it reads `want`: a first sleep, then at most nine more.
void wait_for_bit(uint8_t* regs, uint32_t reg, uint32_t bit, bool want, long sleep_us) {
  nic::sleep_us(sleep_us);
  for (int i = 0; i < 9 && ((reg_read(regs, reg) & bit) != 0) != want; i++) nic::sleep_us(sleep_us);
}

// Whether the mappings the kernel module gave hold everything the driver addresses.
bool mappings_fit(const tarvex_kiro_dev_ctx* ctx) {
  const tarvex_kiro_dev_ring_info& info = ctx->info;
  const uint32_t q = queue_of(ctx);
  return q < 64 && info.reg_addr != 0 && info.reg_len >= VFTXDCTL(q) + 4 &&
         dev::rings_fit(info, sizeof(ixgbe::adv_rx_desc), sizeof(ixgbe::adv_tx_desc));
}

}  // namespace

const dev::Driver driver = {
    .init = ixgbevf_init,
    .term = ixgbevf_term,
    .rx = {.ready = ixgbevf_recv_ready,
           .transfer = ixgbevf_recv,
           .sync_ring = ixgbevf_sync_rx_ring,
           .cleanup_ring = ixgbevf_cleanup_rx_ring,
           .stats = ixgbevf_stats,
           .reset_counters = ixgbevf_reset_counters,
           .set_rxfh_indir = nullptr,
           .queue_burst = nullptr},
    .tx = {.ready = ixgbevf_send_ready,
           .transfer = ixgbevf_send,
           .sync_ring = ixgbevf_sync_tx_ring,
           .cleanup_ring = ixgbevf_cleanup_tx_ring,
           .send_get_time = nullptr,
           .queue_burst = nullptr},
    .get_clock = nullptr,
    .set_clock = nullptr,
    .adjust_clock = nullptr,
};

}  // namespace tvx::kiro::ixgbevf

using namespace tvx::kiro;
using namespace tvx::kiro::ixgbevf;

extern "C" {

int ixgbevf_init(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  if (!dev::channel_is_open(ring)) return -1;
  // A window or ring shorter than what the driver addresses would be written past its end.
  if (!mappings_fit(ctx)) return -1;
  ctx->rx_flush_thresh = flush_threshold(ctx->info.rx_slots);
  ctx->tx_flush_thresh = flush_threshold(ctx->info.tx_slots);
  uint8_t* regs = ixgbe::regs_of(ctx);
  ctx->rx_tail_reg = nic::reg_at(regs, VFRDT(queue_of(ctx)));
  ctx->tx_tail_reg = nic::reg_at(regs, VFTDT(queue_of(ctx)));
  return 0;
}

void ixgbevf_term(tarvex* ring) { ixgbe_term(ring); }

int ixgbevf_recv_ready(tarvex* ring) { return ixgbe_recv_ready(ring); }

// The virtual function's NIC strips the frame check sequence itself: the length is reported as
// the descriptor gives it, whatever the handle's flags say about the FCS.
int ixgbevf_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  const ixgbe::adv_rx_desc* d = ixgbe::rx_ring_of(ctx) + ctx->rx_next;
  if (!ixgbe::rx_done_status(d)) return 0;
  const uint16_t wire_len = nic::desc_load(&d->wb.length);
  if (ixgbe_recv(ring, slot, flush) != 1) return 0;
  slot->len = slot->caplen = wire_len;
  return 1;
}

void ixgbevf_sync_rx_ring(tarvex* ring) { ixgbe_sync_rx_ring(ring); }

int ixgbevf_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t q = queue_of(ctx);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_pending = 0;

  const uint32_t kept = reg_read(regs, VFRXDCTL(q)) & ~VFRXDCTL_ENABLE;
  reg_write(regs, VFRXDCTL(q), kept);
  wait_for_bit(regs, VFRXDCTL(q), VFRXDCTL_ENABLE, false, 10);

  ixgbe::adv_rx_desc* rx = ixgbe::rx_ring_of(ctx);
  for (uint32_t i = 0; i < slots; i++) {
    nic::desc_store(&rx[i].read.pkt_addr, dma_addrs[i]);
    nic::desc_store(&rx[i].read.hdr_addr, uint64_t(0));
  }
  reg_write(regs, VFRDH(q), 0);
  reg_write(regs, VFRDT(q), 0);

  reg_write(regs, VFRXDCTL(q), kept | VFRXDCTL_ARM);
  wait_for_bit(regs, VFRXDCTL(q), VFRXDCTL_ENABLE, true, 1000);

  // The NIC gets every descriptor but the last: a tail equal to the head would mean none.
  ctx->rx_tail = slots - 1;
  ixgbe::rx_publish(ctx, ctx->rx_tail);
  ctx->rx_next = 0;
  return 0;
}

// A virtual function has no drop counter of its own: drops stay 0.
int ixgbevf_stats(tarvex* ring, tarvex_stat* stats) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  stats->recv = ctx->rx_pkts;
  stats->drop = ctx->rx_drops;
  return 0;
}

void ixgbevf_reset_counters(tarvex*) {}

int ixgbevf_send_ready(tarvex* ring) { return ixgbe_send_ready(ring); }

int ixgbevf_send(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) { return ixgbe_send(ring, slot, flush); }

void ixgbevf_sync_tx_ring(tarvex* ring) { ixgbe_sync_tx_ring(ring); }

int ixgbevf_cleanup_tx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t q = queue_of(ctx);
  ctx->tx_pending = 0;
  const uint32_t kept = reg_read(regs, VFTXDCTL(q));
  reg_write(regs, VFTXDCTL(q), VFTXDCTL_STOP);

  ixgbe::adv_tx_desc* tx = ixgbe::tx_ring_of(ctx);
  for (uint32_t i = 0; i < ctx->info.tx_slots; i++) {
    nic::desc_store(&tx[i].read.buffer_addr, dma_addrs[i]);
    nic::desc_store(&tx[i].read.olinfo_status, 0u);
  }
  reg_write(regs, VFTDH(q), 0);
  reg_write(regs, VFTDT(q), 0);
  reg_write(regs, VFTXDCTL(q), kept | VFTXDCTL_ENABLE);
  wait_for_bit(regs, VFTXDCTL(q), VFTXDCTL_ENABLE, true, 1000);

  ctx->tx_next = 0;
  ixgbe::tx_publish(ctx);
  return 0;
}

}  // extern "C"
