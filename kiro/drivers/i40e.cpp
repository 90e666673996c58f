// The i40e driver: the physical function's registers, the receive-queue enable handshake, and
// drop counts from the VSI's and the port's discard counters. The ring paths are i40e_ring.cpp's.
#include "i40e.h"

#include <cstdio>
#include <initializer_list>

#include "i40e_ring.h"

namespace tvx::kiro::i40e {
namespace {

using dev::ctx_of;
using nic::reg_read;
using nic::reg_write;

// A change of the receive queue's state already under way gets 50 sleeps of 1000 µs to end; the
// NIC then gets 10 looks, 10 µs apart, to follow a request.
constexpr int kChangeInProgressSleeps = 50;
constexpr int kEnableLooks = 10;

bool enabled_status(uint32_t v) { return (v & QRX_ENA_QENA_STAT) != 0; }
bool in_progress(uint32_t v) { return ((v & QRX_ENA_QENA_REQ) != 0) != enabled_status(v); }

// The VSI's and the port's receive discards, summed in 32 bits, for queue 0; the other queues of
// the function report none, so that the function's drops are counted once.
uint64_t discards(const tarvex_kiro_dev_ctx* ctx) {
  if (ctx->info.channel != 0) return 0;
  uint8_t* regs = regs_of(ctx);
  const uint32_t port = reg_read(regs, PFGEN_PORTNUM) & PFGEN_PORTNUM_MASK;
  return uint32_t(reg_read(regs, GLV_RDPC(ctx->info.vsi_index)) + reg_read(regs, GLPRT_RDPC(port)));
}

uint32_t register_top(const tarvex_kiro_dev_ctx* ctx) {
  uint32_t top = GLPRT_RDPC(PFGEN_PORTNUM_MASK) + 4;
  for (uint32_t reg : {QRX_ENA(ctx->info.rx_queue_abs), QRX_TAIL(ctx->info.rx_queue_abs),
                       QTX_TAIL(ctx->info.tx_queue_abs), GLLAN_TXPRE_QDIS(ctx->info.tx_queue_abs / 128),
                       GLV_RDPC(ctx->info.vsi_index)})
    if (reg + 4 > top) top = reg + 4;
  return top;
}

}  // namespace

const dev::Driver driver = {
    .init = i40e_init,
    .term = i40e_term,
    .rx = {.ready = i40e_recv_ready,
           .transfer = i40e_recv,
           .sync_ring = i40e_sync_rx_ring,
           .cleanup_ring = i40e_cleanup_rx_ring,
           .stats = i40e_stats,
           .reset_counters = i40e_reset_counters,
           .set_rxfh_indir = nullptr,
           .queue_burst = nullptr},
    .tx = {.ready = i40e_send_ready,
           .transfer = i40e_send,
           .sync_ring = i40e_sync_tx_ring,
           .cleanup_ring = i40e_cleanup_tx_ring,
           .send_get_time = nullptr,
           .queue_burst = nullptr},
    .get_clock = nullptr,
    .set_clock = nullptr,
    .adjust_clock = nullptr,
};

}  // namespace tvx::kiro::i40e

using namespace tvx::kiro;
using namespace tvx::kiro::i40e;

extern "C" {

int i40e_init(tarvex* ring) {
  if (init(ring) != 0) return -1;
  // A window or ring shorter than what the driver addresses would be written past its end.
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  return mappings_fit(ctx, register_top(ctx)) ? 0 : -1;
}

void i40e_term(tarvex* ring) { term(ring); }

int i40e_recv_ready(tarvex* ring) { return recv_ready(ring); }

int i40e_recv(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t) { return recv(ring, slot, __i40e_poll); }

void i40e_sync_rx_ring(tarvex* ring) { sync_rx(ring); }

void __i40e_control_rx_queue(tarvex* ring, uint32_t enable) {
  uint8_t* regs = regs_of(dev::ctx_of(ring));
  const uint32_t reg = QRX_ENA(dev::ctx_of(ring)->info.rx_queue_abs);
  const bool on = enable != 0;
  uint32_t v = reg_read(regs, reg);
  for (int i = 0; i < kChangeInProgressSleeps && in_progress(v); i++) {
    nic::sleep_us(1000);
    v = reg_read(regs, reg);
  }
  if (enabled_status(v) == on) return;
  reg_write(regs, reg, on ? (v | QRX_ENA_QENA_REQ) : (v & ~QRX_ENA_QENA_REQ));
  for (int i = 0; i < kEnableLooks; i++) {
    if (enabled_status(reg_read(regs, reg)) == on) return;
    nic::sleep_us(10);
  }
  std::fprintf(stderr, "rx ring %sable timeout\n", on ? "en" : "dis");
}

int i40e_cleanup_rx_ring(tarvex* ring, uint64_t* dma_addrs) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  const uint32_t slots = ctx->info.rx_slots;
  ctx->rx_tail_reg = nic::reg_at(regs_of(ctx), QRX_TAIL(ctx->info.rx_queue_abs));
  ctx->rx_pending = 0;
  __i40e_control_rx_queue(ring, 0);
  write_rx_descriptors(ctx, dma_addrs);
  nic::write_tail(ctx->rx_tail_reg, 0);
  __i40e_control_rx_queue(ring, 1);
  // The NIC gets every descriptor but the last: a tail equal to the head would mean none.
  ctx->rx_tail = slots - 1;
  nic::write_tail(ctx->rx_tail_reg, ctx->rx_tail);
  ctx->rx_next = 0;
  return 0;
}

int i40e_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  ctx->rx_drops = drops_since_base(ctx, discards(ctx));
  stats->recv = ctx->rx_pkts;
  stats->drop = ctx->rx_drops;
  return 0;
}

void i40e_reset_counters(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  ctx->drop_base = discards(ctx);
}

int i40e_send_ready(tarvex* ring) { return send_ready(ring); }

int i40e_send(tarvex* ring, tarvex_kiro_dev_slot* slot, uint8_t flush) { return send(ring, slot, flush, kI40eTxSplit); }

void i40e_sync_tx_ring(tarvex* ring) { sync_tx(ring); }

int i40e_cleanup_tx_ring(tarvex* ring, uint64_t* dma_addrs) {
  arm_tx(ring, dma_addrs, QTX_TAIL(dev::ctx_of(ring)->info.tx_queue_abs));
  return 0;
}

int __i40e_poll(tarvex* ring, int timeout_ms) { return poll_ring(ring, timeout_ms); }

void __i40e_pre_tx_queue_cfg(tarvex* ring, uint32_t enable) {
  const tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  uint8_t* regs = regs_of(ctx);
  const uint32_t txq = ctx->info.tx_queue_abs;
  const uint32_t reg = GLLAN_TXPRE_QDIS(txq / 128);
  const uint32_t v = (reg_read(regs, reg) & ~GLLAN_TXPRE_QDIS_QINDX_MASK) | (txq % 128);
  reg_write(regs, reg, v | (enable ? GLLAN_TXPRE_QDIS_CLEAR_QDIS : GLLAN_TXPRE_QDIS_SET_QDIS));
}

}  // extern "C"
