// The device layer: from the model the kernel module reports to the driver that serves it, and the
// driver's functions copied into a table per ring direction.
#include "dev_sal.h"

#include <cstdio>

#include "e1000.h"
#include "i40e.h"
#include "ice.h"
#include "igb.h"
#include "ixgbe.h"
#include "ixgbevf.h"
#include "nic_io.h"

namespace tvx::kiro::dev {
namespace {

// One row per model. A family joins with one line here, naming the table of its own file.
const Driver* const kDriverOfModel[kModelCount] = {
    /* 0  e1000e */ &e1000::e1000e_driver,
    /* 1  igb */ &igb::driver,
    /* 2  ixgbe, no per-queue drop counter */ &ixgbe::driver,
    /* 3  ixgbe, refused */ &ixgbe::driver,
    /* 4  ixgbe */ &ixgbe::driver,
    /* 5  igb with receive timestamps */ &igb::driver,
    /* 6  e1000 receive, e1000e transmit */ &e1000::e1000_driver,
    /* 7  ixgbe (Silicom timestamp cards) */ &ixgbe::driver,
    /* 8  i40e */ &i40e::driver,
    /* 9  ixgbevf */ &ixgbevf::driver,
    /* 10 ixgbe, 128 redirection registers */ &ixgbe::driver,
    /* 11 ice */ &ice::driver,
    /* 12 iavf */ &iavf::driver,
};

uint32_t model_of(tarvex* ring) { return ctx_of(ring)->info.model; }

}  // namespace

const Driver* driver_of(uint32_t model) { return model < kModelCount ? kDriverOfModel[model] : nullptr; }

bool channel_is_open(tarvex* ring) {
  const uint16_t queue = ctx_of(ring)->info.channel;
  const unsigned channels = tarvex_get_num_rx_channels(ring);
  if (queue < channels) return true;
  std::printf("You can't open RX channel %d (# channels: %d)\n", queue, channels);
  return false;
}

bool rings_fit(const tarvex_kiro_dev_ring_info& info, uint32_t rx_desc_size, uint32_t tx_desc_size) {
  if (info.rx_desc_len && (info.rx_desc_addr == 0 || uint64_t(info.rx_slots) * rx_desc_size > info.rx_desc_len))
    return false;
  if (info.tx_desc_len && (info.tx_desc_addr == 0 || uint64_t(info.tx_slots) * tx_desc_size > info.tx_desc_len))
    return false;
  return true;
}

void publish_final_tails(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  if (!ring->enabled || !ctx->rx_tail_reg) return;
  if (ring->mode != send_only_mode) nic::write_tail(ctx->rx_tail_reg, ctx->rx_tail);
  if (ring->mode != recv_only_mode) nic::write_tail(ctx->tx_tail_reg, ctx->tx_next);
}

}  // namespace tvx::kiro::dev

using namespace tvx::kiro::dev;

extern "C" {

int tarvex_kiro_dev_sal_is_supported(tarvex* ring) {
  if (!ring || !ring->priv_data) return 0;
  const uint32_t model = model_of(ring);
  return model != kModelIxgbeLinkTest && driver_of(model) != nullptr ? 1 : 0;
}

void tarvex_kiro_dev_sal_set_ptrs(tarvex_kiro_dev_sal_ops* ops) {
  if (!ops || !ops->ring || !ops->ring->priv_data) return;
  const Driver* d = driver_of(model_of(ops->ring));
  if (!d) return;
  ops->init = d->init;
  ops->term = d->term;
  ops->get_clock = d->get_clock;
  ops->set_clock = d->set_clock;
  ops->adjust_clock = d->adjust_clock;
  if (ops->direction == TARVEX_KIRO_DEV_RX) {
    ops->ready = d->rx.ready;
    ops->transfer = d->rx.transfer;
    ops->sync_ring = d->rx.sync_ring;
    ops->cleanup_ring = d->rx.cleanup_ring;
    ops->stats = d->rx.stats;
    ops->reset_counters = d->rx.reset_counters;
    ops->set_rxfh_indir = d->rx.set_rxfh_indir;
  } else if (ops->direction == TARVEX_KIRO_DEV_TX) {
    ops->ready = d->tx.ready;
    ops->transfer = d->tx.transfer;
    ops->sync_ring = d->tx.sync_ring;
    ops->cleanup_ring = d->tx.cleanup_ring;
    ops->send_get_time = d->tx.send_get_time;
  }
}

int tarvex_kiro_dev_sal_start(tarvex_kiro_dev_sal_ops* ops) {
  if (!ops || !ops->init) return -1;
  if (ops->init(ops->ring) < 0) {
    if (ops->term) ops->term(ops->ring);
    return -1;
  }
  return 0;
}

void tarvex_kiro_dev_sal_term(tarvex_kiro_dev_sal_ops* ops) {
  if (ops && ops->term) ops->term(ops->ring);
}

}  // extern "C"

#ifdef TARVEX_NIC_REGISTER_HOOK
// The register hook of test builds, which the simulated NICs (sim/nic) or a test fill.
namespace tvx::kiro::nic {
RegisterHook* g_register_hook = nullptr;
void install_register_hook(RegisterHook* hook) { __atomic_store_n(&g_register_hook, hook, __ATOMIC_RELEASE); }
}  // namespace tvx::kiro::nic
#endif
