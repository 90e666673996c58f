// The i40e and iavf drivers on simulated NICs: frames over several receive descriptors, split
// sends and their report pattern, the head write-back, a split frame meeting a full ring, the
// empty-ring poll, the receive-queue handshake, arming where the ring stands, and drop baselines.
#include <gtest/gtest.h>

#include <chrono>

#include "drivers/i40e.h"
#include "drivers/i40e_hw.h"
#include "simnic_rings.h"

using namespace tvx::testing;
using namespace tvx::kiro::i40e;
using tvx::simnic::Frame;
using tvx::simnic::PortConfig;

namespace {

constexpr uint32_t kI40e = 8, kIavf = 12;

class I40e : public SimNicRings {
 protected:
  uint32_t tail_register(uint32_t model) const { return model == kIavf ? QRX_TAIL1(0) : QRX_TAIL(0); }
  uint64_t tx_qw1(uint32_t slot) const { return tx_ring<tx_desc>()[slot].cmd_type_offset_bsz; }
};

TEST_F(I40e, FlushThresholdsFollowTheRingSizes) {
  for (uint32_t model : {kI40e, kIavf}) {
    for (auto [slots, thresh] : {std::pair<uint32_t, uint16_t>{512, 256}, {1024, 256}, {256, 128}}) {
      tvx::simnic::Port* p = add_port({.model = model, .rx_slots = slots, .tx_slots = slots});
      ASSERT_NE(p, nullptr);
      tarvex* r = open(p, 0);
      ASSERT_NE(r, nullptr) << "model " << model;
      EXPECT_EQ(ctx(r)->rx_flush_thresh, thresh) << "model " << model << ", " << slots << " slots";
      EXPECT_EQ(ctx(r)->tx_flush_thresh, thresh) << "model " << model << ", " << slots << " slots";
      tarvex_close(r);
    }
  }
}

// The driver's functions by model and direction; no clocks, no redirection table.
TEST_F(I40e, TablesByModel) {
  struct {
    uint32_t model;
    int (*recv)(tarvex*, tarvex_kiro_dev_slot*, uint8_t);
    int (*send)(tarvex*, tarvex_kiro_dev_slot*, uint8_t);
    int (*init)(tarvex*);
  } cases[] = {{kI40e, i40e_recv, i40e_send, i40e_init}, {kIavf, iavf_recv, iavf_send, iavf_init}};
  for (auto& c : cases) {
    ASSERT_TRUE(start({.model = c.model, .rx_slots = 16, .tx_slots = 16}));
    const tarvex_kiro_dev_sal_ops &rx = ctx(ring)->rx_table, &tx = ctx(ring)->tx_table;
    EXPECT_EQ(rx.transfer, c.recv);
    EXPECT_EQ(tx.transfer, c.send);
    EXPECT_EQ(rx.init, c.init);
    for (const tarvex_kiro_dev_sal_ops* t : {&rx, &tx}) {
      EXPECT_EQ(t->get_clock, nullptr);
      EXPECT_EQ(t->set_rxfh_indir, nullptr);
      EXPECT_EQ(t->send_get_time, nullptr);
    }
    EXPECT_NE(rx.stats, nullptr);
    EXPECT_NE(rx.reset_counters, nullptr);
    tarvex_close(ring);
    ring = nullptr;
  }
}

// ---- receive -----------------------------------------------------------------------------------

struct SpreadCase {
  uint32_t model;
  uint32_t nic_buffer;     // what one descriptor's buffer takes
  uint32_t usable;         // the context's buffer size
  uint32_t frame;          // bytes on the wire
  uint32_t descriptors;    // the frame spreads over
};

// Frames over one, two and three descriptors, lap after lap of a 16-slot ring: every descriptor
// moves the cursor once, the first slot's buffer holds the frame as far as it fits, and the frames
// after it come whole.
TEST_F(I40e, FramesOverSeveralDescriptors) {
  const SpreadCase cases[] = {
      {kI40e, 2048, 2048, 5000, 3}, {kI40e, 2048, 9024, 5000, 3}, {kI40e, 2048, 3000, 5000, 3},
      {kI40e, 2048, 9024, 2048, 1}, {kI40e, 2048, 9024, 2049, 2}, {kI40e, 1024, 4096, 3000, 3},
      {kIavf, 2048, 9024, 4096, 2}, {kIavf, 2048, 2048, 100, 1},
  };
  for (const SpreadCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << ", NIC buffer " << c.nic_buffer << ", usable "
                                      << c.usable << ", frame " << c.frame);
    ASSERT_TRUE(start({.model = c.model, .rx_slots = 16, .tx_slots = 16, .rx_buffer = c.nic_buffer}, c.usable));
    const uint32_t caplen = std::min(c.frame, c.usable);
    uint32_t expected_next = 0;
    for (uint32_t n = 0; n < 24; n++) {
      const Frame frame = numbered_frame(n, c.frame), small = numbered_frame(n + 100, 60);
      ASSERT_TRUE(port->receive(0, frame)) << "frame " << n;
      ASSERT_TRUE(port->receive(0, small)) << "frame " << n;
      EXPECT_EQ(ctx(ring)->rx_table.ready(ring), c.descriptors > 1 ? 2 : 1);
      tarvex_kiro_dev_slot slot;
      uint8_t* data = nullptr;
      ASSERT_EQ(take(&slot, &data), 1) << "frame " << n;
      EXPECT_EQ(slot.len, c.frame);
      ASSERT_EQ(slot.caplen, caplen);
      EXPECT_EQ(Frame(data, data + caplen), Frame(frame.begin(), frame.begin() + caplen)) << "frame " << n;
      expected_next = (expected_next + c.descriptors) % 16;
      ASSERT_EQ(ctx(ring)->rx_next, expected_next) << "one step per descriptor";
      ASSERT_EQ(take(&slot, &data), 1);
      EXPECT_EQ(Frame(data, data + slot.caplen), small) << "the frame after it, frame " << n;
      expected_next = (expected_next + 1) % 16;
      ctx(ring)->rx_table.sync_ring(ring);
    }
    tarvex_close(ring);
    ring = nullptr;
    expect_by_the_rules(port);
    port = nullptr;
  }
}

// A frame whose first descriptor is done but whose end is not written back yet stays in the ring,
// after a bounded wait, and is taken whole once its end arrives.
TEST_F(I40e, RestOfAFrameIsAwaitedABoundedTime) {
  ASSERT_TRUE(start({.model = kI40e, .rx_slots = 16, .tx_slots = 16}, 4096));
  ASSERT_TRUE(port->receive(0, numbered_frame(1, 3000)));  // slots 0 and 1
  auto* rx = rx_ring<rx_desc>();
  const uint64_t end = rx[1].wb.status_error_len;
  rx[1].wb.status_error_len = 0;  // as if the NIC had not written it yet
  tarvex_kiro_dev_slot slot;
  uint8_t* data = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(take(&slot, &data), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(ctx(ring)->rx_next, 0u) << "nothing consumed";
  EXPECT_EQ(ctx(ring)->rx_table.ready(ring), 2);
  __atomic_store_n(&rx[1].wb.status_error_len, end, __ATOMIC_RELEASE);
  ASSERT_EQ(take(&slot, &data), 1);
  EXPECT_EQ(slot.len, 3000u);
  EXPECT_EQ(Frame(data, data + slot.caplen), numbered_frame(1, 3000));
}

TEST_F(I40e, EmptyRingPublishesTheTailAndPollsOnce) {
  for (uint32_t model : {kI40e, kIavf}) {
    ASSERT_TRUE(start({.model = model, .rx_slots = 64, .tx_slots = 64}));
    ASSERT_TRUE(port->receive(0, numbered_frame(0, 60)));
    tarvex_kiro_dev_slot slot;
    uint8_t* data = nullptr;
    ASSERT_EQ(take(&slot, &data), 1);
    EXPECT_EQ(port->rx_tail(0), 63u) << "below the threshold";
    const uint32_t polls = ring->num_poll_calls;
    EXPECT_EQ(take(&slot, &data), 0);
    EXPECT_EQ(port->rx_tail(0), 0u) << "model " << model << ": the tail published";
    EXPECT_EQ(ring->num_poll_calls, polls + 1);
    tarvex_close(ring);
    ring = nullptr;
  }
}

// ---- transmit ----------------------------------------------------------------------------------

// Single frames ask for a report in every fourth slot; split frames at 8192 (i40e) or 16383 (iavf)
// bytes ask for one where they end a group of four or cross one; every frame leaves whole.
TEST_F(I40e, SplitSendsAndTheirReportPattern) {
  struct Piece {
    uint32_t slot, len;
    uint64_t cmd;
  };
  struct Case {
    uint32_t model;
    std::vector<Piece> pieces;
    uint32_t next;
  } cases[] = {
      {kI40e, {{10, 8192, 0x40}, {11, 8192, 0x40}, {12, 3616, 0x70}}, 13},
      {kIavf, {{10, 16383, 0x40}, {11, 3617, 0x70}}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model);
    ASSERT_TRUE(start({.model = c.model, .rx_slots = 64, .tx_slots = 64, .tx_buffer = 32768}, 32768));
    for (uint32_t i = 0; i < 10; i++) {
      ASSERT_EQ(give(numbered_frame(i, 60)), 1);
      EXPECT_EQ(tx_qw1(i) & 0xFFFF, i % 4 == 3 ? 0x70u : 0x50u) << "slot " << i;
      EXPECT_EQ(tx_qw1(i) >> 34, 60u);
    }
    ctx(ring)->tx_table.sync_ring(ring);
    EXPECT_EQ(port->transmit(0).size(), 10u);
    const Frame big = numbered_frame(99, 20000);
    tarvex_kiro_dev_slot slot;
    ASSERT_EQ(give(big, 1, &slot), 1);
    for (const Piece& p : c.pieces) {
      EXPECT_EQ(tx_qw1(p.slot) & 0xFFFF, p.cmd) << "slot " << p.slot;
      EXPECT_EQ(tx_qw1(p.slot) >> 34, p.len) << "slot " << p.slot;
    }
    EXPECT_EQ(slot.slot_idx, c.next);
    EXPECT_EQ(ctx(ring)->tx_next, c.next);
    EXPECT_EQ(port->transmit(0), std::vector<Frame>{big});
    tarvex_close(ring);
    ring = nullptr;
    expect_by_the_rules(port);
    port = nullptr;
  }
}

// A wrapping frame asks for a report in its last descriptor wherever that lies.
TEST_F(I40e, AFrameThatWrapsAsksForAReport) {
  ASSERT_TRUE(start({.model = kI40e, .rx_slots = 16, .tx_slots = 16, .tx_buffer = 32768}, 32768));
  for (uint32_t i = 0; i < 15; i++) {
    ASSERT_EQ(give(numbered_frame(i, 60), 1), 1);
    port->transmit(0);
  }
  const Frame big = numbered_frame(7, 9000);  // slots 15 and 0
  ASSERT_EQ(give(big, 1), 1);
  EXPECT_EQ(tx_qw1(0) & 0xFFFF, 0x70u);
  EXPECT_EQ(port->transmit(0), std::vector<Frame>{big});
  EXPECT_EQ(ctx(ring)->tx_table.ready(ring), 1) << "the head written back after the wrap";
}

// A 16-slot ring takes 15 frames; a split frame that finds too little room is refused without
// publishing anything, and goes once the NIC has made room.
TEST_F(I40e, ASplitFrameMeetsAFullRing) {
  ASSERT_TRUE(start({.model = kI40e, .rx_slots = 16, .tx_slots = 16, .tx_buffer = 32768}, 32768));
  std::vector<Frame> sent;
  for (uint32_t i = 0; i < 15; i++) {
    sent.push_back(numbered_frame(i, 60));
    ASSERT_EQ(give(sent.back()), 1) << i;
  }
  EXPECT_EQ(ctx(ring)->tx_table.ready(ring), 0);
  EXPECT_EQ(give(numbered_frame(15, 60)), 0) << "the tail never reaches the head";
  ctx(ring)->tx_table.sync_ring(ring);
  EXPECT_EQ(port->transmit(0, 4), std::vector<Frame>(sent.begin(), sent.begin() + 4));
  // The NIC reported its head after slot 3; two more frames take slots 15 and 0. Behind the tail,
  // slots 1 to 3 are free: room for two descriptors, not three.
  for (uint32_t i = 15; i < 17; i++) {
    sent.push_back(numbered_frame(i, 60));
    ASSERT_EQ(give(sent.back(), 1), 1) << i;
  }
  const Frame big = numbered_frame(50, 20000);
  const uint32_t tail = port->tx_tail(0), next = ctx(ring)->tx_next;
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(give(big, 1), 0);
  EXPECT_EQ(port->tx_tail(0), tail) << "nothing published";
  EXPECT_EQ(ctx(ring)->tx_next, next);
  EXPECT_EQ(port->transmit(0), std::vector<Frame>(sent.begin() + 4, sent.end()));
  ASSERT_EQ(give(big, 1), 1);
  EXPECT_EQ(port->transmit(0), std::vector<Frame>{big});
}

// Arming again: the receive queue starts over from slot 0, the transmit ring goes on where it stands.
TEST_F(I40e, ArmingAgain) {
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  ASSERT_TRUE(start({.model = kI40e, .rx_slots = 16, .tx_slots = 16}));
  for (uint32_t i = 0; i < 5; i++) {
    ASSERT_EQ(give(numbered_frame(i, 60), 1), 1);
    ASSERT_TRUE(port->receive(0, numbered_frame(i, 70)));
    tarvex_kiro_dev_slot slot;
    uint8_t* data = nullptr;
    ASSERT_EQ(take(&slot, &data), 1);
  }
  EXPECT_EQ(port->transmit(0).size(), 5u);
  ASSERT_TRUE(arm());
  EXPECT_EQ(ctx(ring)->tx_next, 5u);
  EXPECT_EQ(ctx(ring)->rx_next, 0u);
  ASSERT_TRUE(port->receive(0, numbered_frame(8, 70)));
  tarvex_kiro_dev_slot slot;
  uint8_t* data = nullptr;
  ASSERT_EQ(take(&slot, &data), 1);
  EXPECT_EQ(slot.slot_idx, 0u);
  EXPECT_EQ(Frame(data, data + slot.len), numbered_frame(8, 70));
  ASSERT_EQ(give(numbered_frame(9, 60), 1), 1);
  EXPECT_EQ(port->transmit(0), std::vector<Frame>{numbered_frame(9, 60)});
}

// ---- the receive queue's handshake ---------------------------------------------------------------

TEST_F(I40e, QueueHandshakeIsBounded) {
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  struct {
    uint32_t reads;
    const char* message;
  } cases[] = {{0, ""}, {5, ""}, {UINT32_MAX, "rx ring disable timeout\n"}};
  for (auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    const bool armed = start({.model = kI40e, .rx_slots = 16, .tx_slots = 16, .queue_enable_reads = c.reads});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(armed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << c.reads << " reads";
    EXPECT_EQ(err, c.message) << c.reads << " reads";
    if (c.reads != UINT32_MAX) {
      EXPECT_EQ(port->reg(QRX_ENA(0)), QRX_ENA_QENA_REQ | QRX_ENA_QENA_STAT);
      ASSERT_TRUE(port->receive(0, numbered_frame(0, 60)));
      tarvex_kiro_dev_slot slot;
      uint8_t* data = nullptr;
      EXPECT_EQ(take(&slot, &data), 1);
    }
    tarvex_close(ring);
    ring = nullptr;
  }
}

TEST_F(I40e, PreQueueDisable) {
  ASSERT_TRUE(start({.model = kI40e, .queues = 1, .rx_slots = 16, .tx_slots = 16}));
  port->set_reg(GLLAN_TXPRE_QDIS(0), 0x123);
  __i40e_pre_tx_queue_cfg(ring, 0);
  EXPECT_EQ(port->reg(GLLAN_TXPRE_QDIS(0)), GLLAN_TXPRE_QDIS_SET_QDIS);
  __i40e_pre_tx_queue_cfg(ring, 1);
  EXPECT_EQ(port->reg(GLLAN_TXPRE_QDIS(0)), GLLAN_TXPRE_QDIS_SET_QDIS | GLLAN_TXPRE_QDIS_CLEAR_QDIS);
}

// A virtual function arms its rings writing nothing but its two tails.
TEST_F(I40e, VirtualFunctionArmingTouchesOnlyTheTails) {
  ASSERT_TRUE(start({.model = kIavf, .rx_slots = 16, .tx_slots = 16}));
  const uint32_t len = ctx(ring)->info.reg_len;
  std::vector<uint32_t> before;
  for (uint32_t off = 0; off < len; off += 4) before.push_back(port->reg(off) ^ 0x5A5A5A5A);
  for (uint32_t off = 0; off < len; off += 4) port->set_reg(off, before[off / 4]);
  ASSERT_TRUE(arm());
  for (uint32_t off = 0; off < len; off += 4) {
    if (off == QRX_TAIL1(0) || off == QTX_TAIL1(0)) continue;
    ASSERT_EQ(port->reg(off), before[off / 4]) << std::hex << off;
  }
  EXPECT_EQ(port->reg(QRX_TAIL1(0)), 15u);
}

// ---- drops ---------------------------------------------------------------------------------------

TEST_F(I40e, DropsSinceTheBaseline) {
  ASSERT_TRUE(start({.model = kI40e, .queues = 2, .rx_slots = 16, .tx_slots = 16}));
  port->set_reg(PFGEN_PORTNUM, 2);
  port->set_reg(GLV_RDPC(0), 100);
  port->set_reg(GLPRT_RDPC(2), 20);
  ctx(ring)->rx_table.reset_counters(ring);
  EXPECT_EQ(ctx(ring)->drop_base, 120u);
  for (int i = 0; i < 15 + 3; i++) port->receive(0, numbered_frame(i, 60));  // 3 find no descriptor
  port->set_reg(GLPRT_RDPC(2), 25);
  tarvex_stat st = {};
  EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 8u) << "the VSI's and the port's discards since the reset";
  EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 8u) << "read twice, counted once";
  port->set_reg(GLV_RDPC(0), 1);
  EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 0u) << "a counter below the baseline restarts the count";
  port->set_reg(GLV_RDPC(0), 4);
  EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 3u);

  tarvex* other = open(port, 1);
  ASSERT_NE(other, nullptr);
  ctx(other)->rx_table.reset_counters(other);
  port->set_reg(GLV_RDPC(0), 1000);
  EXPECT_EQ(ctx(other)->rx_table.stats(other, &st), 0);
  EXPECT_EQ(st.drop, 0u) << "only queue 0 reports the function's drops";
  tarvex_close(other);
}

TEST_F(I40e, VirtualFunctionDropsComeFromTheKernel) {
  for (bool refuse : {false, true}) {
    ASSERT_TRUE(start({.model = kIavf, .queues = 3, .rx_slots = 16, .tx_slots = 16, .refuse_device_options = refuse}));
    for (int i = 0; i < 15 + 2; i++) port->receive(0, numbered_frame(i, 60));
    ctx(ring)->rx_table.reset_counters(ring);
    for (int i = 0; i < 4; i++) port->receive(0, numbered_frame(i, 60));
    tarvex_stat st = {};
    EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
    EXPECT_EQ(st.drop, refuse ? 0u : 4u) << (refuse ? "refused: 0" : "since the reset");
    tarvex* other = open(port, 2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ctx(other)->rx_table.stats(other, &st), 0);
    EXPECT_EQ(st.drop, 0u) << "queue 2 reports none";
    tarvex_close(other);
    tarvex_close(ring);
    ring = nullptr;
  }
}

}  // namespace
