// The ice driver on simulated NICs: arming where the kernel module left the rings, the receive
// cursor's resynchronisation, timestamps extended against the NIC clock, the clock's low-word
// rollover, the clock operations, split sends whose leading descriptors come back, the free slot
// behind every frame, sends with their transmit time (valid, stale and failing answers), drops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "drivers/ice.h"
#include "drivers/ice_hw.h"
#include "simnic_rings.h"

using namespace tvx::testing;
using namespace tvx::kiro::ice;
using tvx::simnic::Frame;
using tvx::simnic::PortConfig;

namespace {

// The model value PortConfig takes to build this driver's simulated NIC.
constexpr uint32_t kIce = 11;

// Fixture over SimNicRings with helpers for the simulated clock registers and transmit
// descriptors; each test calls start before it uses port, ring or spare.
class Ice : public SimNicRings {
 protected:
  void set_clock(uint64_t ns) {
    port->set_reg(GLTSYN_TIME_L, uint32_t(ns));
    port->set_reg(GLTSYN_TIME_H, uint32_t(ns >> 32));
  }
  // Joins the high and low register words as they stand, with no second read.
  uint64_t clock() const { return uint64_t(port->reg(GLTSYN_TIME_H)) << 32 | port->reg(GLTSYN_TIME_L); }
  // Tests compare the low 16 bits of this quadword with command values and read the buffer length
  // from bit 34 up.
  uint64_t tx_qw1(uint32_t slot) const { return tx_ring<tx_desc>()[slot].cmd_type_offset_bsz; }
  // Turns a timespec into nanoseconds so it can be compared with 64-bit clock values; {1, 5} gives
  // 1000000005.
  static uint64_t ns_of(const timespec& ts) { return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec); }
};

// Each case places a 32-bit timestamp near the clock's low word, and the result is the 64-bit time
// nearest the clock. Against 0x200000000, 0x7FFFFFFF past the low word keeps high word 2, while
// 0x80000001 counts as earlier and takes high word 1.
TEST(IceTimestamps, ExtendedAgainstTheClock) {
  struct {
    uint32_t ts;
    uint64_t clock, want;
  } cases[] = {
      {0xFFFFFFF0, 0x100000010, 0x0FFFFFFF0},  // taken before the low word wrapped
      {0x20, 0x100000010, 0x100000020},        // a little after the clock was read
      {0x10, 0x100000010, 0x100000010},
      {0x7FFFFFFF, 0x200000000, 0x27FFFFFFF},
      {0x80000001, 0x200000000, 0x180000001},
  };
  for (auto& c : cases) EXPECT_EQ(extend_timestamp(c.ts, c.clock), c.want) << std::hex << c.ts << " against " << c.clock;
}

// Every table of the model carries the clocks; only the transmit table sends with the time.
TEST_F(Ice, TablesByDirection) {
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 64, .tx_slots = 64}));
  // A third table, filled by tarvex_kiro_dev_sal_set_ptrs for direction 2 on the same ring, gets
  // the clock operations but no data-path functions.
  tarvex_kiro_dev_sal_ops other = {};
  other.ring = ring;
  other.direction = 2;
  tarvex_kiro_dev_sal_set_ptrs(&other);
  for (const tarvex_kiro_dev_sal_ops* t : {&ctx(ring)->rx_table, &ctx(ring)->tx_table, &other}) {
    EXPECT_EQ(t->init, ice_init);
    EXPECT_EQ(t->term, ice_term);
    EXPECT_EQ(t->get_clock, ice_get_clock);
    EXPECT_EQ(t->set_clock, ice_set_clock);
    EXPECT_EQ(t->adjust_clock, ice_adjust_clock);
    EXPECT_EQ(t->set_rxfh_indir, nullptr);
  }
  EXPECT_EQ(other.ready, nullptr);
  EXPECT_EQ(other.transfer, nullptr);
  EXPECT_EQ(other.send_get_time, nullptr);
  EXPECT_EQ(ctx(ring)->rx_table.send_get_time, nullptr);
  EXPECT_EQ(ctx(ring)->rx_table.transfer, ice_recv);
  EXPECT_EQ(ctx(ring)->tx_table.send_get_time, ice_send_get_time);
  EXPECT_EQ(ctx(ring)->tx_table.transfer, ice_send);
}

// ---- clock -------------------------------------------------------------------------------------

TEST_F(Ice, ClockOperations) {
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 64, .tx_slots = 64}));
  tarvex_kiro_dev_sal_ops& t = ctx(ring)->tx_table;
  timespec ts = {1, 5};
  EXPECT_EQ(t.set_clock(ring, &ts), 0);
  EXPECT_EQ(clock(), 1000000005u);
  set_clock(10000000000ull);
  ts = {3, 0};
  // 3 s is more than 0x7FFFFFFF ns, so adjust_clock answers 22 and the clock stays at 10000000000.
  EXPECT_EQ(t.adjust_clock(ring, &ts, 1), 22) << "beyond 0x7FFFFFFF ns";
  EXPECT_EQ(clock(), 10000000000ull) << "nothing sent";
  // Going 1.5 s back from 10 s gives 8500000000, and going 1.5 s forward returns to 10000000000,
  // which get_clock then reads.
  ts = {1, 500000000};
  EXPECT_EQ(t.adjust_clock(ring, &ts, -1), 0);
  EXPECT_EQ(clock(), 8500000000ull);
  EXPECT_EQ(t.adjust_clock(ring, &ts, 1), 0);
  EXPECT_EQ(clock(), 10000000000ull);
  EXPECT_EQ(t.get_clock(ring, &ts), 0);
  EXPECT_EQ(ns_of(ts), 10000000000ull);
}

TEST_F(Ice, RefusedClockOptions) {
  // With the device options refused, both setting and adjusting the clock return -1.
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 64, .tx_slots = 64, .refuse_device_options = true}));
  timespec ts = {1, 0};
  EXPECT_EQ(ctx(ring)->rx_table.set_clock(ring, &ts), -1);
  EXPECT_EQ(ctx(ring)->rx_table.adjust_clock(ring, &ts, 1), -1);
}

// The clock moves on between the reads of its two words: a low word about to wrap is read again
// with its high word, so the value never jumps a whole 2^32 ns ahead.
TEST_F(Ice, ClockLowWordRollover) {
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  struct {
    // The clock starts at start and moves on by step between reads, and the value read must lie in
    // [min, max]. From 0xFFFFFFF8 with step 0x10, pairing the old high word with a wrapped low
    // word would give less than 0x100000000; both would fail the bounds.
    uint64_t start, step, min, max;
  } cases[] = {
      {0xFFFFFFF8, 0x10, 0x100000000, 0x100000100},
      {0x1FFFFD8F0, 0x2000, 0x1FFFFD8F0, 0x200010000},
      {0x500000000, 0, 0x500000000, 0x500000000},
      {0x3FFFFD000, 0x10, 0x3FFFFD000, 0x3FFFFD100},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(start({.model = kIce, .rx_slots = 64, .tx_slots = 64, .clock_step = c.step}));
    set_clock(c.start);
    timespec ts;
    EXPECT_EQ(ctx(ring)->rx_table.get_clock(ring, &ts), 0);
    EXPECT_GE(ns_of(ts), c.min) << std::hex << c.start;
    EXPECT_LE(ns_of(ts), c.max) << std::hex << c.start;
    tarvex_close(ring);
    ring = nullptr;
  }
}

// Received frames carry their 32-bit timestamps extended against the clock read for them.
TEST_F(Ice, ReceiveTimestamps) {
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 64, .tx_slots = 64}));
  // Hardware timestamps are turned on before any frame arrives, and the clock stays fixed at
  // 0x100000010 for all cases.
  ring->hw_ts.enable_hw_timestamp = 1;
  set_clock(0x100000010);
  struct {
    uint32_t ts32;
    uint64_t want;
  } cases[] = {{0xFFFFFFF0, 0x0FFFFFFF0}, {0x20, 0x100000020}, {0x30, 0x100000030}};
  // 0xFFFFFFF0 lies before the low word wrapped to 0x10, so it takes high word 0; 0x20 and 0x30
  // keep high word 1.
  for (auto& c : cases) {
    ASSERT_TRUE(port->receive(0, numbered_frame(1, 60), {.hash = 7, .ts32 = c.ts32}));
    tarvex_kiro_dev_slot slot;
    uint8_t* data = nullptr;
    ASSERT_EQ(take(&slot, &data), 1);
    EXPECT_EQ(slot.hash, 7u);
    // The extended time is read from the ring's last_hw_timestamp, not from the slot.
    EXPECT_EQ(ns_of(ring->hw_ts.last_hw_timestamp), c.want) << std::hex << c.ts32;
  }
  ASSERT_TRUE(port->receive(0, numbered_frame(1, 60)));
  tarvex_kiro_dev_slot slot;
  uint8_t* data = nullptr;
  ASSERT_EQ(take(&slot, &data), 1);
  EXPECT_EQ(slot.hash, 0u) << "no valid hash, no hash";
}

// ---- arming and resynchronisation ----------------------------------------------------------------

TEST_F(Ice, ArmingGoesOnWhereTheKernelLeftTheRing) {
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 512, .tx_slots = 64}));
  EXPECT_EQ(ctx(ring)->rx_next, 1u) << "behind the kernel's tail 0";
  // Stages the ring as the kernel left it: a shadow word of 100 just past the 512 descriptors,
  // slots 101 and 102 done, and the head at 103.
  auto* rx = rx_ring<rx_flex_desc>();
  *reinterpret_cast<uint32_t*>(rx + 512) = 100;
  for (uint32_t s : {101u, 102u}) rx[s].wb.status_error0 = RX_FLEX_DESC_STATUS0_DD;
  port->set_rx_head(0, 103);
  ASSERT_TRUE(arm());
  // Arming publishes 102, the last done slot, to the tail register, the shadow word and the
  // context, and resumes the cursor at the head.
  EXPECT_EQ(port->rx_tail(0), 102u);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(rx + 512), 102u) << "the shadow word";
  EXPECT_EQ(ctx(ring)->rx_tail, 102u);
  EXPECT_EQ(ctx(ring)->rx_next, 103u);
  ASSERT_TRUE(port->receive(0, numbered_frame(3, 100)));
  tarvex_kiro_dev_slot slot;
  uint8_t* data = nullptr;
  ASSERT_EQ(take(&slot, &data), 1);
  EXPECT_EQ(slot.slot_idx, 103u);
  EXPECT_EQ(Frame(data, data + slot.len), numbered_frame(3, 100));
}

TEST_F(Ice, FirstReceiveResynchronisesTheCursor) {
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 64, .tx_slots = 64}));
  // With the head at 5 and nothing written back, ready reports 0; the first frame is then taken
  // from slot 5.
  port->set_rx_head(0, 5);
  EXPECT_EQ(ctx(ring)->rx_table.ready(ring), 0);
  ASSERT_TRUE(port->receive(0, numbered_frame(1, 80)));
  tarvex_kiro_dev_slot slot;
  uint8_t* data = nullptr;
  ASSERT_EQ(take(&slot, &data), 1);
  EXPECT_EQ(slot.slot_idx, 5u);
  EXPECT_EQ(Frame(data, data + slot.len), numbered_frame(1, 80));
  // Once a frame came, the cursor stays where it is.
  port->set_rx_head(0, 20);
  // Once a frame has been taken, moving the head no longer moves the cursor: take finds nothing
  // and rx_next stays 6.
  ASSERT_TRUE(port->receive(0, numbered_frame(2, 80)));
  EXPECT_EQ(take(&slot, &data), 0);
  EXPECT_EQ(ctx(ring)->rx_next, 6u);
}

// ---- transmit ----------------------------------------------------------------------------------

TEST_F(Ice, SplitSendsByAlignment) {
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 64, .tx_slots = 64, .tx_buffer = 32768}, 32768));
  // As the cases work out, a piece that cannot hold the rest ends at the last 4096-byte boundary
  // within 16383 bytes of its start, and the last piece holds the rest: 20000 bytes at offset
  // 0x100 split into 16128 (up to 16384) and 3872.
  struct {
    uint32_t offset;
    std::vector<uint32_t> pieces;
  } cases[] = {{0, {12288, 7712}}, {0x100, {16128, 3872}}, {0, {16383}}, {0, {12288, 12288, 5000}}, {0x800, {14336, 16288}}};
  for (auto& c : cases) {
    const uint32_t len = std::accumulate(c.pieces.begin(), c.pieces.end(), 0u);
    const Frame frame = numbered_frame(len, len);
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = spare.front() + c.offset;
    ASSERT_EQ(slot.dma_addr % 4096, c.offset);
    std::memcpy(buffers->at(spare.front()) + c.offset, frame.data(), len);
    slot.len = len;
    const uint32_t first = ctx(ring)->tx_next;
    ASSERT_EQ(ctx(ring)->tx_table.transfer(ring, &slot, 1), 1);
    for (size_t i = 0; i < c.pieces.size(); i++) {
      const uint64_t qw1 = tx_qw1(first + uint32_t(i));
      EXPECT_EQ(qw1 >> 34, c.pieces[i]) << len << " bytes, piece " << i;
      // Only the last piece carries the command bits 0x30.
      EXPECT_EQ(qw1 & 0xFFFF, i + 1 == c.pieces.size() ? 0x30u : 0u) << len << " bytes, piece " << i;
    }
    EXPECT_EQ(slot.slot_idx, first + c.pieces.size());
    EXPECT_EQ(port->transmit(0), std::vector<Frame>{frame});
    // Takes the offset off again, so swap_sent gets the buffer's own address.
    slot.dma_addr -= c.offset;
    swap_sent(slot);
  }
}

// Lap after lap of three-descriptor frames: the leading descriptors, which the NIC never reports,
// are free again once their frame's last descriptor is done.
TEST_F(Ice, LeadingDescriptorsOfSplitFramesComeBack) {
  // Each 30000-byte frame takes three descriptors (12288, 12288, 5424), so 20 frames go round the
  // 16-slot ring 3.75 times.
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 16, .tx_slots = 16, .tx_buffer = 32768}, 32768));
  for (uint32_t n = 0; n < 20; n++) {
    const Frame big = numbered_frame(n, 30000);
    ASSERT_EQ(give(big, 1), 1) << "frame " << n;
    ASSERT_EQ(port->transmit(0), std::vector<Frame>{big}) << "frame " << n;
  }
}

// A 16-slot ring takes 15 frames, the tail never reaching the head; a frame that needs three
// descriptors with only three slots free is refused, the ring unchanged, and goes once there is room.
TEST_F(Ice, FullRingsAndTheFreeSlot) {
  ASSERT_TRUE(start({.model = kIce, .rx_slots = 16, .tx_slots = 16, .tx_buffer = 32768}, 32768));
  std::vector<Frame> sent;
  for (uint32_t i = 0; i < 15; i++) {
    sent.push_back(numbered_frame(i, 60));
    ASSERT_EQ(give(sent.back()), 1) << i;
  }
  EXPECT_EQ(ctx(ring)->tx_table.ready(ring), 0);
  EXPECT_EQ(give(numbered_frame(15, 60)), 0);
  {
    // A send with its transmit time that finds no room leaves no context descriptor behind.
    timespec ts;
    // Refused for lack of room, the timed send leaves tx_next at 15, and slot 15 keeps the done
    // type in its low four bits.
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = spare.front();
    slot.len = 60;
    EXPECT_EQ(ctx(ring)->tx_table.send_get_time(ring, &slot, 0, &ts), 0);
    EXPECT_EQ(ctx(ring)->tx_next, 15u);
    EXPECT_EQ(tx_qw1(15) & 0xF, TX_DESC_DTYPE_DESC_DONE);
  }
  ctx(ring)->tx_table.sync_ring(ring);
  EXPECT_NE(port->tx_tail(0), port->tx_head(0));
  // Two frames leave, which frees slots 15, 0 and 1; the three-descriptor frame still does not
  // fit, because one of those slots must stay free.
  EXPECT_EQ(port->transmit(0, 2), std::vector<Frame>(sent.begin(), sent.begin() + 2));
  const Frame big = numbered_frame(50, 30000);
  const uint32_t next = ctx(ring)->tx_next;
  EXPECT_EQ(give(big, 1), 0) << "three slots free, one of which stays free";
  EXPECT_EQ(ctx(ring)->tx_next, next);
  EXPECT_EQ(port->tx_tail(0), next) << "nothing published";
  timespec ts;
  tarvex_kiro_dev_slot slot = {};
  slot.dma_addr = spare.front();
  slot.len = 60;
  EXPECT_EQ(ctx(ring)->tx_table.send_get_time(ring, &slot, 0, &ts), 1) << "a context and a frame fit";
  swap_sent(slot);
  // The 13 frames left from the first batch, plus the timed one.
  EXPECT_EQ(port->transmit(0).size(), 14u);
  ASSERT_EQ(give(big, 1), 1);
  EXPECT_EQ(port->transmit(0), std::vector<Frame>{big});
}

// The transmit time: the NIC's, extended against the clock; none when the kernel cannot give it,
// and none, after a bounded wait, when it never reports a new one.
TEST_F(Ice, SendWithTheTransmitTime) {
  enum Answer { kValid, kStale, kFailing };
  for (Answer answer : {kValid, kStale, kFailing}) {
    SCOPED_TRACE(answer == kValid ? "valid" : answer == kStale ? "stale" : "failing");
    ASSERT_TRUE(start({.model = kIce, .rx_slots = 16, .tx_slots = 16, .refuse_device_options = answer == kFailing}));
    // The NIC's transmit time is expected to come back equal to this clock value.
    set_clock(0x2FFFFFF00);
    std::atomic<bool> done{false};
    std::vector<Frame> out;
    std::thread nic;
    // Only in the valid case does a thread drain the ring while send_get_time waits; in the stale
    // case nothing drains it, so the wait has to run out.
    if (answer == kValid) {
      nic = std::thread([&] {
        while (!done && out.empty()) out = port->transmit(0);
      });
    }
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = spare.front();
    const Frame frame = numbered_frame(5, 100);
    std::memcpy(buffers->at(slot.dma_addr), frame.data(), frame.size());
    slot.len = 100;
    // Preset to {9, 9}, so the stale and failing cases show the time cleared to 0.
    timespec ts = {9, 9};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ctx(ring)->tx_table.send_get_time(ring, &slot, 0, &ts), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    done = true;
    if (nic.joinable()) nic.join();
    swap_sent(slot);
    EXPECT_EQ(ns_of(ts), answer == kValid ? 0x2FFFFFF00u : 0u);
    // In every case two descriptors are published: the context one and the frame.
    EXPECT_EQ(port->tx_tail(0), 2u) << "the context descriptor and the frame, published";
    if (answer != kValid) out = port->transmit(0);
    EXPECT_EQ(out, std::vector<Frame>{frame});
    tarvex_close(ring);
    ring = nullptr;
  }
}

// ---- drops and the queue handshake -----------------------------------------------------------------

TEST_F(Ice, DropsSinceTheBaseline) {
  ASSERT_TRUE(start({.model = kIce, .queues = 2, .rx_slots = 16, .tx_slots = 16}));
  // The baseline is 40; 18 frames into 16 slots leave 3 without a descriptor, reported as 3.
  port->set_reg(GLV_RDPC(0), 40);
  ctx(ring)->rx_table.reset_counters(ring);
  for (int i = 0; i < 15 + 3; i++) port->receive(0, numbered_frame(i, 60));
  tarvex_stat st = {};
  EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 3u);
  port->set_reg(GLV_RDPC(0), 2);
  EXPECT_EQ(ctx(ring)->rx_table.stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 0u) << "a counter below the baseline restarts the count";
  // Queue 1 reports no drops, even though the counter has moved.
  tarvex* other = open(port, 1);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ctx(other)->rx_table.stats(other, &st), 0);
  EXPECT_EQ(st.drop, 0u) << "only queue 0 reports drops";
  tarvex_close(other);
}

TEST_F(Ice, QueueHandshakeIsBoundedAndSilent) {
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  // The status comes after 0 reads, after 7 reads, or never; each start ends within a second and
  // prints nothing.
  for (uint32_t reads : {0u, 7u, UINT32_MAX}) {
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start({.model = kIce, .rx_slots = 16, .tx_slots = 16, .queue_enable_reads = reads}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << reads;
    if (reads != UINT32_MAX) {
      EXPECT_EQ(port->reg(QRX_CTRL(0)), QRX_CTRL_QENA_REQ | QRX_CTRL_QENA_STAT);
    }
    // ice_term is called directly on a ring marked enabled, and it clears the queue control
    // register; enabled is reset to 0 before tarvex_close.
    ring->enabled = 1;
    ice_term(ring);
    if (reads != UINT32_MAX) {
      EXPECT_EQ(port->reg(QRX_CTRL(0)), 0u) << "switched off at term";
    }
    ring->enabled = 0;
    tarvex_close(ring);
    ring = nullptr;
  }
}

}  // namespace
