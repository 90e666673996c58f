// The iavf driver: the i40e rings (i40e_ring.cpp) on a virtual function, which reaches only its
// two tail registers. The ring is armed without switching the queue, frames split at 16383 bytes,
// and the drop count comes from the kernel module.
#include <cerrno>

#include "i40e.h"
#include "i40e_ring.h"
#include "kport.h"

namespace tvx::kiro::iavf {
namespace {

using namespace tvx::kiro::i40e;

// The device's cumulative receive drops for queue 0, as the kernel module counts them (a refused
// call reads as 0); the other queues report none, so that the device's drops are counted once.
uint64_t device_drops(tarvex* ring) {
  if (dev::ctx_of(ring)->info.channel != 0) return 0;
  uint64_t drops = 0;
  socklen_t len = sizeof(drops);
  if (kport().getsockopt(ring->fd, 0, TARVEX_SO_GET_DEVICE_RX_DROPS, &drops, &len) != 0) return 0;
  return drops;
}

uint32_t register_top(const tarvex_kiro_dev_ctx* ctx) {
  const uint32_t rx = QRX_TAIL1(ctx->info.rx_queue_abs) + 4, tx = QTX_TAIL1(ctx->info.tx_queue_abs) + 4;
  return rx > tx ? rx : tx;
}

}  // namespace

const dev::Driver driver = {
    .init = iavf_init,
    .term = iavf_term,
    .rx = {.ready = iavf_recv_ready,
           .transfer = iavf_recv,
           .sync_ring = iavf_sync_rx_ring,
           .cleanup_ring = iavf_cleanup_rx_ring,
           .stats = iavf_stats,
           .reset_counters = iavf_reset_counters,
           .set_rxfh_indir = nullptr,
           .queue_burst = nullptr},
    .tx = {.ready = iavf_send_ready,
           .transfer = iavf_send,
           .sync_ring = iavf_sync_tx_ring,
           .cleanup_ring = iavf_cleanup_tx_ring,
           .send_get_time = nullptr,
           .queue_burst = nullptr},
    .get_clock = nullptr,
    .set_clock = nullptr,
    .adjust_clock = nullptr,
};

}  // namespace tvx::kiro::iavf

using namespace tvx::kiro;
using namespace tvx::kiro::iavf;

extern "C" {

int iavf_init(tarvex* ring) {
  if (i40e::init(ring) != 0) return -1;
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  return i40e::mappings_fit(ctx, register_top(ctx)) ? 0 : -1;
}

void iavf_term(tarvex* ring) { i40e::term(ring); }

int iavf_recv_ready(tarvex* ring) { return i40e::recv_ready(ring); }

int iavf_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t) { return i40e::recv(ring, slot, __iavf_poll); }

void iavf_sync_rx_ring(tarvex* ring) { i40e::sync_rx(ring); }

// A virtual function has no access to the queue enable: the ring is armed as it runs.
int iavf_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_tail_reg = nic::reg_at(i40e::regs_of(ctx), i40e::QRX_TAIL1(ctx->info.rx_queue_abs));
  ctx->rx_pending = 0;
  i40e::write_rx_descriptors(ctx, dma_addrs);
  ctx->rx_tail = slots - 1;
  nic::write_tail(ctx->rx_tail_reg, ctx->rx_tail);
  ctx->rx_next = 0;
  return 0;
}

int iavf_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  ctx->rx_drops = i40e::drops_since_base(ctx, device_drops(ring));
  stats->recv = ctx->rx_pkts;
  stats->drop = ctx->rx_drops;
  return 0;
}

void iavf_reset_counters(tarvex* ring) { dev::ctx_of(ring)->drop_base = device_drops(ring); }

int iavf_send_ready(tarvex* ring) { return i40e::send_ready(ring); }

int iavf_send(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) {
  return i40e::send(ring, slot, flush, i40e::kIavfTxSplit);
}

void iavf_sync_tx_ring(tarvex* ring) { i40e::sync_tx(ring); }

int iavf_cleanup_tx_ring(tarvex* ring, uint64_t* dma_addrs) {
  i40e::arm_tx(ring, dma_addrs, i40e::QTX_TAIL1(dev::ctx_of(ring)->info.tx_queue_abs));
  return 0;
}

int __iavf_poll(tarvex* ring, int timeout_ms) { return i40e::poll_ring(ring, timeout_ms); }

}  // extern "C"
