// The device layer's choice of driver by model and direction.
#include <gtest/gtest.h>

#include "drivers/dev_sal.h"
#include "drivers/ixgbe.h"
#include "tarvex_backend.h"

namespace {

// The device layer reads the model through the handle's priv_data, so the handle is pointed at
// this object's own ctx. The destructor clears that pointer before the handle is freed, because
// ctx is a member here.
struct Handle {
  tarvex* ring = tarvex_handle_alloc();
  tarvex_kiro_dev_ctx ctx = {};
  explicit Handle(uint32_t model) {
    ctx.info.model = model;
    ring->priv_data = &ctx;
  }
  ~Handle() {
    ring->priv_data = nullptr;
    tarvex_handle_free(ring);
  }
  // Per the tests below, direction 0 gives the receive functions, 1 gives the send functions, and
  // any other value gives only init and term.
  tarvex_kiro_dev_sal_ops table(uint32_t direction) {
    tarvex_kiro_dev_sal_ops t = {};
    t.ring = ring;
    t.direction = direction;
    tarvex_kiro_dev_sal_set_ptrs(&t);
    return t;
  }
};

// This checks every function pointer in the table; ring and direction are not checked.
bool empty_table(const tarvex_kiro_dev_sal_ops& t) {
  return !t.ready && !t.transfer && !t.sync_ring && !t.cleanup_ring && !t.set_rxfh_indir && !t.reset_counters &&
         !t.stats && !t.get_clock && !t.set_clock && !t.adjust_clock && !t.send_get_time && !t.init && !t.term;
}

TEST(DeviceLayer, IxgbeModelsGetTheIxgbeFunctions) {
  // Model 3 gets the full ixgbe table here even though SupportedModels expects it to be refused.
  for (uint32_t model : {2u, 3u, 4u, 7u, 10u}) {
    Handle h(model);
    const tarvex_kiro_dev_sal_ops rx = h.table(0), tx = h.table(1), other = h.table(2);
    EXPECT_EQ(rx.init, ixgbe_init) << model;
    EXPECT_EQ(rx.term, ixgbe_term);
    EXPECT_EQ(rx.ready, ixgbe_recv_ready);
    EXPECT_EQ(rx.transfer, ixgbe_recv);
    EXPECT_EQ(rx.sync_ring, ixgbe_sync_rx_ring);
    EXPECT_EQ(rx.cleanup_ring, ixgbe_cleanup_rx_ring);
    EXPECT_EQ(rx.stats, ixgbe_stats);
    EXPECT_EQ(rx.reset_counters, ixgbe_reset_counters);
    EXPECT_EQ(rx.set_rxfh_indir, ixgbe_set_rxfh_indir);
    EXPECT_EQ(rx.send_get_time, nullptr);
    EXPECT_EQ(tx.ready, ixgbe_send_ready);
    EXPECT_EQ(tx.transfer, ixgbe_send);
    EXPECT_EQ(tx.sync_ring, ixgbe_sync_tx_ring);
    EXPECT_EQ(tx.cleanup_ring, ixgbe_cleanup_tx_ring);
    EXPECT_EQ(tx.stats, nullptr) << "statistics are the receive table's";
    EXPECT_EQ(tx.set_rxfh_indir, nullptr);
    EXPECT_EQ(other.init, ixgbe_init);
    EXPECT_EQ(other.term, ixgbe_term);
    EXPECT_EQ(other.ready, nullptr) << "a table of no direction has init and term only";
    EXPECT_EQ(other.get_clock, nullptr) << "no ixgbe model has clocks";
  }
}

TEST(DeviceLayer, SupportedModels) {
  // Model 3 is refused although its driver is there; models beyond 12 have none.
  struct {
    uint32_t model;
    int supported;
  } cases[] = {{2, 1}, {3, 0}, {4, 1}, {7, 1}, {10, 1}, {13, 0}, {0xFFFFFFFF, 0}};
  for (auto& c : cases) {
    Handle h(c.model);
    EXPECT_EQ(tarvex_kiro_dev_sal_is_supported(h.ring), c.supported) << "model " << c.model;
  }
  EXPECT_EQ(tarvex_kiro_dev_sal_is_supported(nullptr), 0);
}

TEST(DeviceLayer, ModelsWithoutADriverLeaveTheTableEmpty) {
  // Each model from 0 to 13 that has no driver must be unsupported and leave all three direction
  // tables empty.
  for (uint32_t model = 0; model <= 13; model++) {
    if (tvx::kiro::dev::driver_of(model)) continue;
    Handle h(model);
    EXPECT_EQ(tarvex_kiro_dev_sal_is_supported(h.ring), 0) << "model " << model;
    for (uint32_t d : {0u, 1u, 2u}) EXPECT_TRUE(empty_table(h.table(d))) << "model " << model << " direction " << d;
  }
}

TEST(DeviceLayer, StartTermsAFailedInitAndTermWithoutATableDoesNothing) {
  // The counters are static because init and term are captureless lambdas, which convert to plain
  // function pointers.
  static int inits, terms;
  inits = terms = 0;
  tarvex_kiro_dev_sal_ops t = {};
  t.init = [](tarvex*) { return ++inits, -1; };
  t.term = [](tarvex*) { ++terms; };
  // A failing init makes start call term once and return init's -1.
  EXPECT_EQ(tarvex_kiro_dev_sal_start(&t), -1);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(terms, 1);
  t.init = [](tarvex*) { return ++inits, 0; };
  // A succeeding init returns 0 and leaves term uncalled until an explicit term.
  EXPECT_EQ(tarvex_kiro_dev_sal_start(&t), 0);
  EXPECT_EQ(terms, 1);
  tarvex_kiro_dev_sal_term(&t);
  EXPECT_EQ(terms, 2);
  t.term = nullptr;
  // With a null term pointer or a null table, term does nothing, so the count stays at 2.
  tarvex_kiro_dev_sal_term(&t);
  tarvex_kiro_dev_sal_term(nullptr);
  EXPECT_EQ(terms, 2);
}

}  // namespace
