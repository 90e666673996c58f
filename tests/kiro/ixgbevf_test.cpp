// The ixgbevf driver on simulated NICs: its thresholds, the arming handshake on the virtual
// function's registers, lengths as the NIC gives them, and no drops of its own.
#include <gtest/gtest.h>

#include "drivers/ixgbe_hw.h"
#include "drivers/ixgbevf.h"
#include "drivers/ixgbevf_hw.h"
#include "simnic_rings.h"

using namespace tvx::testing;
using namespace tvx::kiro::ixgbevf;
using tvx::simnic::Frame;

namespace {

constexpr uint32_t kIxgbevf = 9;

class Ixgbevf : public SimNicRings {};

TEST_F(Ixgbevf, FlushThresholdsFollowTheRingSizes) {
  for (auto [slots, thresh] : {std::pair<uint32_t, uint16_t>{1024, 256}, {512, 256}, {256, 128}, {4096, 256}}) {
    tvx::simnic::Port* p = add_port({.model = kIxgbevf, .rx_slots = slots, .tx_slots = slots});
    ASSERT_NE(p, nullptr);
    tarvex* r = open(p, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ctx(r)->rx_flush_thresh, thresh) << slots << " receive slots";
    EXPECT_EQ(ctx(r)->tx_flush_thresh, thresh) << slots << " transmit slots";
    EXPECT_EQ(ctx(r)->rx_tail_reg, reinterpret_cast<uint32_t*>(uintptr_t(ctx(r)->info.reg_addr) + VFRDT(0)));
    tarvex_close(r);
  }
}

// Frames come with the length the NIC gives, FCS flag or not; laps of a small ring go round with
// both directions; drops the NIC counts are none of the driver's.
TEST_F(Ixgbevf, ReceiveAndSendOverSeveralLaps) {
  ASSERT_TRUE(start({.model = kIxgbevf, .rx_slots = 16, .tx_slots = 16}, 2048, 0, TARVEX_OPEN_KEEP_FCS));
  EXPECT_EQ(port->reg(VFRXDCTL(0)) & VFRXDCTL_ARM, VFRXDCTL_ARM);
  EXPECT_EQ(port->rx_tail(0), 15u);
  for (uint32_t n = 0; n < 40; n++) {
    const Frame f = numbered_frame(n, 60 + n);
    ASSERT_TRUE(port->receive(0, f, {.hash = n, .ip = tvx::simnic::Check::kGood}));
    tarvex_kiro_dev_slot slot;
    uint8_t* data = nullptr;
    ASSERT_EQ(take(&slot, &data), 1);
    EXPECT_EQ(slot.len, f.size()) << "frame " << n << ": no FCS to strip";
    EXPECT_EQ(Frame(data, data + slot.caplen), f);
    EXPECT_EQ(slot.flags, TARVEX_KIRO_PKT_IP_CSUM_OK);
    EXPECT_EQ(slot.hash, n);
    ASSERT_EQ(give(f, 1), 1);
    EXPECT_EQ(port->transmit(0), std::vector<Frame>{f});
  }
  ctx(ring)->rx_table.sync_ring(ring);
  for (int i = 0; i < 17; i++) port->receive(0, numbered_frame(i, 60));
  EXPECT_EQ(port->rx_dropped(0), 2u);
  tarvex_stat st = {};
  ctx(ring)->rx_table.reset_counters(ring);
  EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
  EXPECT_EQ(st.recv, 40u);
  EXPECT_EQ(st.drop, 0u);
}

}  // namespace
