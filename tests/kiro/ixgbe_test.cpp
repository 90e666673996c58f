// The ixgbe driver on simulated NICs, through `kiro:` handles as a program opens them: flush
// thresholds, the channel check, RSS register images, receive and transmit over several ring laps,
// drop counters and the redirection table.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "drivers/ixgbe.h"
#include "drivers/ixgbe_hw.h"
#include "frames.h"
#include "simnic_test_util.h"

using namespace tvx::testing;
using namespace tvx::kiro::ixgbe;
using tvx::simnic::Check;
using tvx::simnic::Frame;
using tvx::simnic::PortConfig;
using tvx::simnic::RxMeta;

namespace {

constexpr uint32_t kBuffer = 2048;

// A frame of `len` bytes whose bytes tell which frame it is.
Frame numbered_frame(uint32_t n, size_t len) {
  Frame f(len);
  for (size_t i = 0; i < len; i++) f[i] = uint8_t(n * 7 + i);
  return f;
}

class Ixgbe : public SimNicTest {
 protected:
  // A port with one handle on queue `queue`, its rings armed with buffers of the kernel module.
  bool start(const PortConfig& config, uint16_t queue = 0, uint32_t flags = 0, bool arm_tx = true) {
    port = add_port(config);
    if (!port) return false;
    ring = open(port, queue, flags);
    if (!ring) return false;
    const uint32_t rx = config.rx_slots, tx = arm_tx ? config.tx_slots : 0;
    if (!bufs.get(ring, rx + tx + kSpare, kBuffer)) return false;
    rx_slot_buf.assign(bufs.dma.begin(), bufs.dma.begin() + rx);
    tx_slot_buf.assign(bufs.dma.begin() + rx, bufs.dma.begin() + rx + tx);
    spare.assign(bufs.dma.begin() + rx + tx, bufs.dma.end());
    ctx(ring)->rx_table.cleanup_ring(ring, rx_slot_buf.data());
    if (arm_tx) ctx(ring)->tx_table.cleanup_ring(ring, tx_slot_buf.data());
    return true;
  }

  void TearDown() override {
    if (ring) tarvex_close(ring);
    if (port) expect_by_the_rules(port);
    SimNicTest::TearDown();
  }

  // One receive as a caller makes it: a spare buffer in, the received one out.
  bool take(tarvex_kiro_dev_slot* slot, uint8_t** data) {
    slot->dma_addr = spare.front();
    if (ixgbe_recv(ring, slot, 0) != 1) return false;
    spare.pop_front();
    const uint64_t got = rx_slot_buf[slot->slot_idx];
    rx_slot_buf[slot->slot_idx] = slot->dma_addr;
    spare.push_back(got);
    *data = bufs.at(got);
    return true;
  }

  // One send of `frame` from a spare buffer; the slot's previous buffer comes back.
  int give(const Frame& frame, uint8_t flush = 0) {
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = spare.front();
    if (!frame.empty()) std::memcpy(bufs.at(slot.dma_addr), frame.data(), frame.size());
    slot.len = uint32_t(frame.size());
    const int rc = ixgbe_send(ring, &slot, flush);
    if (rc == 1) {
      spare.pop_front();
      spare.push_back(tx_slot_buf[slot.slot_idx]);
      tx_slot_buf[slot.slot_idx] = slot.dma_addr;
    }
    return rc;
  }

  static constexpr uint32_t kSpare = 32;
  tvx::simnic::Port* port = nullptr;
  tarvex* ring = nullptr;
  DmaBuffers bufs;
  std::vector<uint64_t> rx_slot_buf, tx_slot_buf;
  std::deque<uint64_t> spare;
};

TEST_F(Ixgbe, FlushThresholdsFollowTheRingSizes) {
  struct {
    uint32_t rx_slots, tx_slots;
    uint16_t rx_thresh, tx_thresh;
  } cases[] = {{4096, 4096, 512, 256}, {1024, 512, 512, 256}, {512, 256, 256, 128}, {1026, 514, 512, 256}};
  for (auto& c : cases) {
    tvx::simnic::Port* p = add_port({.rx_slots = c.rx_slots, .tx_slots = c.tx_slots});
    ASSERT_NE(p, nullptr);
    tarvex* r = open(p, 0);
    ASSERT_NE(r, nullptr) << c.rx_slots;
    EXPECT_EQ(ctx(r)->rx_flush_thresh, c.rx_thresh) << c.rx_slots << " receive slots";
    EXPECT_EQ(ctx(r)->tx_flush_thresh, c.tx_thresh) << c.tx_slots << " transmit slots";
    EXPECT_EQ(ctx(r)->rx_tail_reg, reinterpret_cast<uint32_t*>(uintptr_t(ctx(r)->info.reg_addr) + RDT(0)));
    tarvex_close(r);
  }
}

TEST_F(Ixgbe, InitRefusesAQueueBeyondTheChannels) {
  tvx::simnic::Port* p = add_port({.queues = 5, .channels = 4});
  ASSERT_NE(p, nullptr);
  ::testing::internal::CaptureStdout();
  tarvex* r = open(p, 4);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(out, "You can't open RX channel 4 (# channels: 4)\n");
  EXPECT_FALSE(p->attached(4)) << "a failed open leaves no attachment";
  tarvex* ok = open(p, 3);
  EXPECT_NE(ok, nullptr);
  tarvex_close(ok);
}

// Mappings shorter than what the driver addresses (a register window without the queue's or the
// redirection registers, rings shorter than their slots) make init refuse instead of writing past them.
TEST_F(Ixgbe, InitRefusesMappingsTooShortForTheRing) {
  tvx::simnic::Port* p = add_port({.model = 10, .rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(p, nullptr);
  tarvex* r = open(p, 0);
  ASSERT_NE(r, nullptr);
  tarvex_kiro_dev_ring_info& info = ctx(r)->info;
  const tarvex_kiro_dev_ring_info whole = info;
  EXPECT_EQ(ixgbe_init(r), 0);
  info.reg_len = ERETA(95);  // the last extended redirection register lies beyond
  EXPECT_EQ(ixgbe_init(r), -1);
  info = whole;
  info.rx_desc_len = 63 * sizeof(tvx::kiro::ixgbe::adv_rx_desc);
  EXPECT_EQ(ixgbe_init(r), -1);
  info = whole;
  info.tx_desc_len = 63 * sizeof(tvx::kiro::ixgbe::adv_tx_desc);
  EXPECT_EQ(ixgbe_init(r), -1);
  info = whole;
  EXPECT_EQ(ixgbe_init(r), 0);
  tarvex_close(r);
}

// ---- RSS ---------------------------------------------------------------------------------------

constexpr uint32_t kGarbage = 0xA5A5A5A5;
constexpr uint32_t kDefaultSeeds[10] = {0xE291D73D, 0x1805EC6C, 0x2A94B30D, 0xA54F2BEC, 0xEA49AF7C,
                                        0xE214AD3D, 0xB855AABE, 0x6A3E67EA, 0x14364D17, 0x3BED200D};

uint32_t reta_offset(uint32_t i) { return i < 32 ? RETA(i) : ERETA(i - 32); }

// Entry k of the redirection table as the NIC reads it: byte k mod 4 of register k / 4, byte 0
// the least significant.
uint8_t entry(tvx::simnic::Port* p, uint32_t k) { return uint8_t(p->reg(reta_offset(k / 4)) >> (8 * (k % 4))); }

enum class Rss { kSymmetric, kDefault, kDisabled, kKept };

struct RssCase {
  const char* name;
  uint32_t model;
  uint16_t channels;
  Rss rss;
  bool ip_only;
  std::map<uint32_t, uint32_t> registers;  // some registers spelled out
};

uint32_t open_flags(const RssCase& c) {
  uint32_t f = c.ip_only ? TARVEX_OPEN_RSS_IP_ONLY : 0;
  switch (c.rss) {
    case Rss::kSymmetric:
      return f | TARVEX_OPEN_KIRO_SYMMETRIC_RSS;
    case Rss::kDisabled:
      return f | TARVEX_OPEN_DISABLE_RSS;
    case Rss::kKept:
      return f | TARVEX_OPEN_KEEP_RSS_CONFIG;
    case Rss::kDefault:
      return f;
  }
  return f;
}

// What entry k must hold.
uint8_t expected_entry(const RssCase& c, uint32_t k) {
  switch (c.rss) {
    case Rss::kSymmetric:
      return uint8_t(((k % 128) * c.channels) >> 7);
    case Rss::kDefault: {
      const uint32_t q = k % c.channels;
      return uint8_t(q < 16 ? q * 0x11 : q);
    }
    default:
      return 0;
  }
}

const RssCase kRssCases[] = {
    {"symmetric_4", 4, 4, Rss::kSymmetric, false, {{RETA(0), 0}, {RETA(8), 0x01010101}, {RETA(31), 0x03030303}}},
    {"symmetric_3", 4, 3, Rss::kSymmetric, false, {{RETA(0), 0}, {RETA(11), 0x01010101}}},
    {"default_4", 4, 4, Rss::kDefault, false, {{RETA(0), 0x33221100}, {RETA(1), 0x33221100}}},
    {"default_3", 2, 3, Rss::kDefault, false, {{RETA(0), 0x00221100}, {RETA(1), 0x11002211}}},
    {"default_20", 7, 20, Rss::kDefault, false, {{RETA(3), 0xFFEEDDCC}, {RETA(4), 0x13121110}, {RETA(5), 0x33221100}}},
    {"disabled_4", 4, 4, Rss::kDisabled, false, {{RETA(0), 0}, {RETA(31), 0}}},
    {"ip_only_4", 4, 4, Rss::kSymmetric, true, {}},
    {"wide_symmetric_4", 10, 4, Rss::kSymmetric, false, {{ERETA(0), 0}, {ERETA(8), 0x01010101}, {ERETA(95), 0x03030303}}},
    {"wide_default_3", 10, 3, Rss::kDefault, false, {{ERETA(0), 0x22110022}}},
    {"kept_4", 4, 4, Rss::kKept, false, {}},
    {"one_channel", 4, 1, Rss::kDefault, false, {}},
};

class IxgbeRss : public Ixgbe, public ::testing::WithParamInterface<RssCase> {};

TEST_P(IxgbeRss, RegisterImage) {
  const RssCase& c = GetParam();
  port = add_port({.model = c.model, .queues = c.channels, .rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(port, nullptr);
  const uint32_t regs = c.model == 10 ? 128 : 32;
  for (uint32_t i = 0; i < 128; i++) port->set_reg(reta_offset(i), kGarbage);
  for (uint32_t i = 0; i < 10; i++) port->set_reg(RSSRK(i), kGarbage);
  port->set_reg(MRQC, 0x00000001);
  ring = open(port, 0, open_flags(c));
  ASSERT_NE(ring, nullptr);
  ASSERT_TRUE(bufs.get(ring, 64, kBuffer));
  ctx(ring)->rx_table.cleanup_ring(ring, bufs.dma.data());

  const bool programmed = c.channels > 1 && c.rss != Rss::kKept;
  for (uint32_t i = 0; i < 128; i++) {
    if (!programmed || i >= regs) {
      EXPECT_EQ(port->reg(reta_offset(i)), kGarbage) << "register " << i << " was not to be touched";
      continue;
    }
    for (uint32_t j = 0; j < 4; j++)
      EXPECT_EQ(entry(port, 4 * i + j), expected_entry(c, 4 * i + j)) << "entry " << 4 * i + j;
  }
  for (auto& [offset, value] : c.registers) EXPECT_EQ(port->reg(offset), value) << std::hex << "register 0x" << offset;
  for (uint32_t i = 0; i < 10; i++) {
    const uint32_t want = !programmed || c.rss == Rss::kDisabled ? kGarbage
                          : c.rss == Rss::kSymmetric             ? kSymmetricKeyWord
                                                                 : kDefaultSeeds[i];
    EXPECT_EQ(port->reg(RSSRK(i)), want) << "key word " << i;
  }
  const uint32_t mrqc = !programmed ? 0x00000001 : c.ip_only ? 0x00120001 : 0x00F30001;
  EXPECT_EQ(port->reg(MRQC), mrqc);
}

INSTANTIATE_TEST_SUITE_P(Images, IxgbeRss, ::testing::ValuesIn(kRssCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's table goes into the registers in the NIC's order; the wide table repeats it and the
// key stays as it was.
TEST_F(Ixgbe, CallersRedirectionTableInTheNicsOrder) {
  for (uint32_t model : {4u, 10u}) {
    tvx::simnic::Port* p = add_port({.model = model, .queues = 5, .rx_slots = 64, .tx_slots = 64});
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < 10; i++) p->set_reg(RSSRK(i), kGarbage);
    tarvex* r = open(p, 0, TARVEX_OPEN_KEEP_RSS_CONFIG);
    ASSERT_NE(r, nullptr);
    uint8_t table[128];
    for (uint32_t k = 0; k < 128; k++) table[k] = uint8_t(k * 7 % 5);
    EXPECT_EQ(ctx(r)->rx_table.set_rxfh_indir(r, table), 0);
    EXPECT_EQ(p->reg(RETA(0)), 0x01040200u);
    const uint32_t entries = model == 10 ? 512 : 128;
    for (uint32_t k = 0; k < entries; k++) EXPECT_EQ(entry(p, k), table[k % 128]) << "model " << model << " entry " << k;
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(p->reg(RSSRK(i)), kGarbage);
    tarvex_close(r);
  }
}

// ---- receive -----------------------------------------------------------------------------------

// Three laps of a 64-slot ring in batches of different sizes: every frame arrives whole, with its
// length without the FCS, its hash and checksum verdicts, and the tail the NIC sees never reaches
// the newest descriptor the driver re-armed.
TEST_F(Ixgbe, ReceiveOverSeveralLaps) {
  ASSERT_TRUE(start({.rx_slots = 64, .tx_slots = 64}));
  const uint32_t slots = 64, thresh = ctx(ring)->rx_flush_thresh;
  uint32_t published = slots - 1, pending = 0, newest = slots - 1, n = 0;
  const Check checks[] = {Check::kNotChecked, Check::kGood, Check::kBad};
  for (uint32_t batch : {1u, 7u, 30u, 63u, 5u, 63u, 23u, 40u, 63u}) {
    // As many as the NIC has descriptors for: the tail it sees may lag behind the driver.
    const uint32_t room = (port->rx_tail(0) + slots - port->rx_head(0)) % slots;
    batch = std::min(batch, room);
    for (uint32_t i = 0; i < batch; i++) {
      const RxMeta meta{.hash = 0x1000 + n + i, .ip = checks[(n + i) % 3], .l4 = checks[(n + i) / 3 % 3]};
      ASSERT_TRUE(port->receive(0, numbered_frame(n + i, 60 + (n + i) % 1400), meta)) << "frame " << n + i;
    }
    for (uint32_t i = 0; i < batch; i++, n++) {
      tarvex_kiro_dev_slot slot = {};
      uint8_t* data = nullptr;
      ASSERT_TRUE(take(&slot, &data)) << "frame " << n;
      const Frame want = numbered_frame(n, 60 + n % 1400);
      ASSERT_EQ(slot.len, want.size());
      EXPECT_EQ(slot.caplen, want.size());
      EXPECT_EQ(Frame(data, data + slot.len), want) << "frame " << n;
      EXPECT_EQ(slot.hash, 0x1000 + n);
      uint32_t flags = 0;
      if (checks[n % 3] != Check::kNotChecked) flags |= checks[n % 3] == Check::kGood ? 0x1 : 0x2;
      if (checks[n / 3 % 3] != Check::kNotChecked) flags |= checks[n / 3 % 3] == Check::kGood ? 0x4 : 0x8;
      EXPECT_EQ(slot.flags, flags) << "frame " << n;
      // The tail moves only every `thresh` frames, to the slot re-armed before this one.
      if (pending < thresh) {
        pending++;
      } else {
        published = newest;
        pending = 0;
      }
      newest = slot.slot_idx;
      EXPECT_EQ(port->rx_tail(0), published) << "frame " << n;
      EXPECT_NE(port->rx_tail(0), newest);
    }
    EXPECT_EQ(ixgbe_recv_ready(ring), 0);
  }
  EXPECT_GT(n, 3 * slots);

  // Published in full, the NIC still gets one descriptor less than the ring has.
  ctx(ring)->rx_table.sync_ring(ring);
  EXPECT_EQ(port->rx_tail(0), (ctx(ring)->rx_next + slots - 1) % slots);
  for (uint32_t i = 0; i < slots - 1; i++) ASSERT_TRUE(port->receive(0, numbered_frame(i, 64)));
  EXPECT_FALSE(port->receive(0, numbered_frame(99, 64)));
  EXPECT_EQ(port->rx_dropped(0), 1u);
}

TEST_F(Ixgbe, FrameLengthWithAndWithoutTheFcs) {
  for (bool keep : {false, true}) {
    tvx::simnic::Port* p = add_port({.rx_slots = 64, .tx_slots = 64});
    tarvex* r = open(p, 0, keep ? TARVEX_OPEN_KEEP_FCS : 0);
    ASSERT_NE(r, nullptr);
    DmaBuffers b;
    ASSERT_TRUE(b.get(r, 64 + 1, kBuffer));
    ctx(r)->rx_table.cleanup_ring(r, b.dma.data());
    const Frame frame = numbered_frame(1, 60);
    ASSERT_TRUE(p->receive(0, frame));
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = b.dma[64];
    ASSERT_EQ(ixgbe_recv(r, &slot, 0), 1);
    EXPECT_EQ(slot.len, keep ? 64u : 60u) << "a 64-byte frame with its FCS";
    if (keep) {
      const uint32_t fcs = tvx::simnic::frame_check_sequence(frame.data(), frame.size());
      EXPECT_EQ(std::memcmp(b.va[0] + 60, &fcs, 4), 0) << "the FCS is the frame's own";
    }
    tarvex_close(r);
    expect_by_the_rules(p);
  }
}

// A descriptor whose length is below the FCS size reports 0 bytes, never a wrapped length.
TEST_F(Ixgbe, RuntLengthsNeverWrap) {
  ASSERT_TRUE(start({.rx_slots = 64, .tx_slots = 64}));
  auto* rx = reinterpret_cast<adv_rx_desc*>(uintptr_t(ctx(ring)->info.rx_desc_addr));
  struct {
    uint16_t wire;
    uint32_t without_fcs;
  } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 0}, {5, 1}, {64, 60}};
  for (auto& c : cases) {
    adv_rx_desc& d = rx[ctx(ring)->rx_next];
    d.wb.length = c.wire;
    __atomic_store_n(&d.wb.status_error, RXD_STAT_DD, __ATOMIC_RELEASE);
    tarvex_kiro_dev_slot slot = {};
    uint8_t* data;
    ASSERT_TRUE(take(&slot, &data));
    EXPECT_EQ(slot.len, c.without_fcs) << "wire length " << c.wire;
  }
}

// ---- transmit ----------------------------------------------------------------------------------

// A 16-slot ring takes 15 frames: with the 16th the tail would reach the head and the NIC would
// see an empty ring. Laps go on across a link-down phase in which the ring fills up and the NIC
// sends nothing.
TEST_F(Ixgbe, TransmitLapsKeepOneSlotFree) {
  ASSERT_TRUE(start({.rx_slots = 64, .tx_slots = 16}));
  const uint32_t slots = 16;
  uint32_t n = 0;
  for (int lap = 0; lap < 5; lap++) {
    const bool link_down = lap == 2;
    if (link_down) port->set_link(false);
    std::vector<Frame> sent;
    for (uint32_t i = 0; i < slots - 1; i++, n++) {
      sent.push_back(numbered_frame(n, 60 + n % 200));
      ASSERT_EQ(give(sent.back()), 1) << "lap " << lap << " frame " << i;
    }
    EXPECT_EQ(ixgbe_send_ready(ring), 0);
    EXPECT_EQ(give(numbered_frame(n, 60)), 0) << "a full ring refuses";
    ctx(ring)->tx_table.sync_ring(ring);
    EXPECT_NE(port->tx_tail(0), port->tx_head(0)) << "the tail never catches up with the head";
    if (link_down) {
      EXPECT_TRUE(port->transmit(0).empty()) << "nothing leaves while the link is down";
      port->set_link(true);
    }
    EXPECT_EQ(port->transmit(0), sent) << "lap " << lap;
    EXPECT_EQ(ixgbe_send_ready(ring), 1);
  }
}

TEST_F(Ixgbe, TransmitTailIsPublishedLazily) {
  ASSERT_TRUE(start({.rx_slots = 64, .tx_slots = 64}));
  const uint32_t thresh = ctx(ring)->tx_flush_thresh;
  for (uint32_t i = 0; i < thresh; i++) ASSERT_EQ(give(numbered_frame(i, 60)), 1);
  EXPECT_EQ(port->tx_tail(0), 0u) << "nothing published below the threshold";
  EXPECT_TRUE(port->transmit(0).empty());
  ASSERT_EQ(give(numbered_frame(thresh, 60)), 1);
  EXPECT_EQ(port->tx_tail(0), thresh + 1);
  ASSERT_EQ(give(numbered_frame(thresh + 1, 60), 1), 1);
  EXPECT_EQ(port->tx_tail(0), thresh + 2) << "a flush publishes at once";
  EXPECT_EQ(port->transmit(0).size(), thresh + 2);
}

// A frame of no bytes would leave a descriptor that reads as free while the NIC holds it.
TEST_F(Ixgbe, EmptyFramesAreRefused) {
  ASSERT_TRUE(start({.rx_slots = 64, .tx_slots = 64}));
  EXPECT_EQ(give(Frame{}), 0);
  EXPECT_EQ(ctx(ring)->tx_next, 0u);
}

// ---- counters ----------------------------------------------------------------------------------

TEST_F(Ixgbe, DropsAreCountedOnceFromTheReset) {
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  for (uint32_t model : {2u, 4u, 7u, 10u}) {
    tvx::simnic::Port* p = add_port({.model = model, .rx_slots = 64, .tx_slots = 64});
    tarvex* r = open(p, 0);
    ASSERT_NE(r, nullptr);
    DmaBuffers b;
    ASSERT_TRUE(b.get(r, 64, kBuffer));
    ctx(r)->rx_table.cleanup_ring(r, b.dma.data());
    for (int i = 0; i < 63 + 3; i++) p->receive(0, numbered_frame(i, 60));  // 3 find no descriptor
    EXPECT_EQ(p->rx_dropped(0), 3u);
    ctx(r)->rx_table.reset_counters(r);
    for (int i = 0; i < 2; i++) p->receive(0, numbered_frame(i, 60));
    tarvex_stat st = {};
    EXPECT_EQ(ctx(r)->rx_table.stats(r, &st), 0);
    EXPECT_EQ(st.drop, 2u) << "model " << model << ": drops since the reset";
    EXPECT_EQ(ctx(r)->rx_table.stats(r, &st), 0);
    EXPECT_EQ(st.drop, 2u) << "model " << model << ": read twice, counted once";
    tarvex_close(r);
  }
}

// The final tails go out at term while the handle is enabled, by its socket mode.
TEST_F(Ixgbe, TermPublishesTheTailsOfItsModeOnly) {
  ASSERT_TRUE(start({.rx_slots = 64, .tx_slots = 64}));
  ASSERT_EQ(give(numbered_frame(0, 60)), 1);
  ASSERT_TRUE(port->receive(0, numbered_frame(1, 60)));
  tarvex_kiro_dev_slot slot = {};
  uint8_t* data;
  ASSERT_TRUE(take(&slot, &data));
  ixgbe_term(ring);
  EXPECT_EQ(port->tx_tail(0), 0u) << "not enabled: nothing published";
  ring->enabled = 1;
  ring->mode = recv_only_mode;
  ixgbe_term(ring);
  EXPECT_EQ(port->rx_tail(0), 0u) << "the receive tail, one behind the cursor";
  EXPECT_EQ(port->tx_tail(0), 0u) << "a receive-only handle leaves the transmit tail";
  ring->mode = send_and_recv_mode;
  ixgbe_term(ring);
  EXPECT_EQ(port->tx_tail(0), 1u);
  ring->enabled = 0;
}

}  // namespace
