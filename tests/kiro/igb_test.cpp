// The igb driver on simulated NICs: thresholds and register banks by queue, RSS register images,
// receive and transmit over several ring laps, timestamp headers and registers, the rebasing of
// NIC times onto the real-time clock, the NIC clock, and the drop counters.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "driver_test_util.h"
#include "drivers/igb.h"
#include "drivers/igb_hw.h"

using namespace tvx::testing;
using namespace tvx::kiro::igb;
using tvx::simnic::Frame;
using tvx::simnic::PortConfig;
using tvx::simnic::RxMeta;

namespace {

// The real-time clock the driver reads, set by the test.
struct timespec g_now = {0, 0};
// When set, test_clock fails with -1 and leaves the caller's timespec as it was, so a test can
// make the driver's real-time clock read fail.
bool g_clock_fails = false;
[[maybe_unused]] int test_clock(struct timespec* ts) {  // used in builds with the register hook
  if (g_clock_fails) return -1;
  *ts = g_now;
  return 0;
}

// Opens simulated NICs only when their register hooks are built and hands the driver test_clock as
// its real-time clock, which TearDown takes away again before the base class tears down.
class Igb : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' test hooks";
#ifdef TARVEX_NIC_REGISTER_HOOK
    use_real_time_clock(test_clock);
#endif
    // g_clock_fails is global and InitStartsTheClockWithinTheMinute leaves it set, so each test
    // starts with a working clock at 1000 s.
    g_clock_fails = false;
    set_now(1000, 0);
  }
  void TearDown() override {
#ifdef TARVEX_NIC_REGISTER_HOOK
    use_real_time_clock(nullptr);
#endif
    DriverTest::TearDown();
  }
  static void set_now(time_t sec, long nsec) { g_now = {sec, nsec}; }
  static uint64_t now_ns() { return uint64_t(g_now.tv_sec) * 1000000000ull + uint64_t(g_now.tv_nsec); }
};

// Queues 0 to 3 have their tails at 0x02818 and 0x03818 plus 0x100 a queue, and queues from 4 in a
// second bank at 0x0C018 and 0x0E018 plus 0x40 a queue: queue 7 gives 0x0C018 + 0x1C0 = 0x0C1D8.
TEST_F(Igb, ThresholdsAndRegisterBanksByQueue) {
  EXPECT_EQ(RDT(2), 0x02A18u);
  EXPECT_EQ(RDT(4), 0x0C118u);
  struct {
    uint16_t queue;
    uint32_t rdt, tdt;
  } queues[] = {{0, 0x02818, 0x03818}, {2, 0x02A18, 0x03A18}, {3, 0x02B18, 0x03B18}, {4, 0x0C118, 0x0E118}, {7, 0x0C1D8, 0x0E1D8}};
  for (uint32_t slots : {256u, 4096u}) {
    for (auto& q : queues) {
      // A fresh port for each case, so each open sees registers no earlier case has touched.
      tvx::simnic::Port* p = add_port({.model = 1, .queues = 8, .rx_slots = slots, .tx_slots = slots});
      ASSERT_NE(p, nullptr);
      tarvex* r = open(p, q.queue);
      ASSERT_NE(r, nullptr) << "queue " << q.queue;
      // Offsets from the mapped register base compare directly with the NIC's register offsets.
      const uintptr_t regs = uintptr_t(ctx(r)->info.reg_addr);
      EXPECT_EQ(uintptr_t(ctx(r)->rx_tail_reg) - regs, q.rdt) << "queue " << q.queue;
      EXPECT_EQ(uintptr_t(ctx(r)->tx_tail_reg) - regs, q.tdt) << "queue " << q.queue;
      // Both thresholds stay at 128 whether the rings have 256 or 4096 slots.
      EXPECT_EQ(ctx(r)->rx_flush_thresh, 128) << slots << " slots";
      EXPECT_EQ(ctx(r)->tx_flush_thresh, 128) << slots << " slots";
      tarvex_close(r);
    }
  }
}

// A ring too small for the fixed threshold would stop: the NIC fills at most slots - 1
// descriptors, and a receive publishes only after more than the threshold.
TEST_F(Igb, SmallRingsKeepMoving) {
  ASSERT_TRUE(start({.model = 1, .rx_slots = 64, .tx_slots = 64}));
  // At 64 slots the threshold is 32, below the 63 descriptors the NIC can fill.
  EXPECT_EQ(ctx(ring)->rx_flush_thresh, 32);
  uint32_t n = 0;
  // Each round fills every descriptor the NIC will take, then drains them all.
  for (int round = 0; round < 6; round++) {
    while (port->receive(0, numbered_frame(n, 60))) n++;
    tarvex_kiro_dev_slot slot = {};
    uint8_t* data;
    while (take(&slot, &data)) {
    }
  }
  // More than three laps of 64 shows descriptors went back to the NIC after each drain; a ring
  // that never published would stop at the first fill of at most 63.
  EXPECT_GT(n, 3 * 64u) << "the ring stalled after " << n << " frames";
}

TEST_F(Igb, ReceiveLaps) {
  ASSERT_TRUE(start({.model = 1, .rx_slots = 256, .tx_slots = 64}));
  // 785 frames: three full laps of 256 and 17 slots into the fourth.
  receive_laps(3 * 256 + 17, 0);
}

TEST_F(Igb, ReceiveLapsOnAQueueOfTheSecondBank) {
  // Model 5 with six queues, opened at queue 5 in the second register bank.
  ASSERT_TRUE(start({.model = 5, .queues = 6, .rx_slots = 256, .tx_slots = 64}, 5));
  const uint32_t slots = 256;
  uint32_t n = 0;
  for (int lap = 0; lap < 3; lap++) {
    for (uint32_t i = 0; i < 200; i++, n++) {
      // The hash carries the frame's number, so each slot shows which frame it came from.
      ASSERT_TRUE(port->receive(5, numbered_frame(n, 64), {.hash = n})) << n;
      tarvex_kiro_dev_slot slot = {};
      uint8_t* data;
      ASSERT_TRUE(take(&slot, &data));
      EXPECT_EQ(slot.hash, n);
      EXPECT_EQ(slot.len, 64u) << "the NIC strips the FCS";
      EXPECT_EQ(slot.flags, 0u);
    }
  }
  // After a sync the tail sits one slot behind rx_next; adding slots keeps the subtraction from
  // wrapping, so rx_next 0 gives 255.
  rx().sync_ring(ring);
  EXPECT_EQ(port->reg(0x0C018 + 0x40 * 5), (ctx(ring)->rx_next + slots - 1) % slots);
}

// Without report status the NIC never marks a descriptor done, and the ring stops after one lap.
TEST_F(Igb, TransmitLapsKeepOneSlotFree) {
  ASSERT_TRUE(start({.model = 1, .rx_slots = 64, .tx_slots = 16}));
  send_laps(5);
}

TEST_F(Igb, TransmitOnAQueueOfTheSecondBank) {
  // Queue 6 of 8, in the second bank, with a 16-slot transmit ring.
  ASSERT_TRUE(start({.model = 1, .queues = 8, .rx_slots = 64, .tx_slots = 16}, 6));
  for (uint32_t i = 0; i < 40; i++) {
    // One frame at a time, so each transmit must yield exactly the frame just given.
    ASSERT_EQ(give(numbered_frame(i, 100), 1), 1) << i;
    ASSERT_EQ(port->transmit(6), std::vector<Frame>{numbered_frame(i, 100)});
  }
  // 40 frames on 16 slots leave the tail at 40 mod 16 = 8.
  EXPECT_EQ(port->reg(TDT(6)), 40u % 16);
}

// ---- RSS ---------------------------------------------------------------------------------------

constexpr uint32_t kGarbage = 0xA5A5A5A5;
constexpr uint32_t kDefaultKey[10] = {0xDA565A6D, 0xC20E5B25, 0x3D256741, 0xB08FA343, 0xCB2BCAD0,
                                      0xB4307BAE, 0xA32DCB77, 0x0CF23080, 0x3BB7426A, 0xFA01ACBE};

// One expected image: channel count, open flags, registers checked word for word, and which key
// the RSSRK registers must hold.
struct RssCase {
  const char* name;
  uint16_t channels;
  uint32_t flags;
  std::map<uint32_t, uint32_t> registers;  // registers spelled out; the rest follow `entry`
  int key;                                 // 0 untouched, 1 symmetric, 2 default
};

// Symmetric takes precedence over disabled; it gives contiguous blocks, (k * 4) >> 7 putting
// entries 32 to 63 on channel 1, while the default deals channels round robin, entries 0 to 3 of
// default_3 being 0, 1, 2, 0.
uint8_t expected_entry(const RssCase& c, uint32_t k) {
  if (c.flags & TARVEX_OPEN_KIRO_SYMMETRIC_RSS) return uint8_t((k * c.channels) >> 7);
  if (c.flags & TARVEX_OPEN_DISABLE_RSS) return 0;
  return uint8_t(k % c.channels);
}

const RssCase kRssCases[] = {
    {"default_3", 3, 0, {{RETA(0), 0x00020100}, {RETA(1), 0x01000201}}, 2},
    {"symmetric_4", 4, TARVEX_OPEN_KIRO_SYMMETRIC_RSS, {{RETA(0), 0}, {RETA(8), 0x01010101}, {RETA(31), 0x03030303}}, 1},
    {"disabled_4", 4, TARVEX_OPEN_DISABLE_RSS, {{RETA(0), 0}, {RETA(31), 0}}, 0},
    {"kept_4", 4, TARVEX_OPEN_KEEP_RSS_CONFIG, {}, 0},
    {"one_channel", 1, 0, {}, 0},
};

class IgbRss : public Igb, public ::testing::WithParamInterface<RssCase> {};

TEST_P(IgbRss, RegisterImage) {
  const RssCase& c = GetParam();
  // RETA and the key are filled with kGarbage and MRQC set before the open, so any register the
  // driver leaves still reads as it was.
  port = add_port({.model = 1, .queues = c.channels, .rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(port, nullptr);
  for (uint32_t i = 0; i < 32; i++) port->set_reg(RETA(i), kGarbage);
  for (uint32_t i = 0; i < 10; i++) port->set_reg(RSSRK(i), kGarbage);
  constexpr uint32_t MRQC = 0x05818;
  port->set_reg(MRQC, 0x00000002);
  ring = open(port, 0, c.flags);
  ASSERT_NE(ring, nullptr);
  ASSERT_TRUE(bufs.get(ring, 64, kBuffer));
  rx().cleanup_ring(ring, bufs.dma.data());

  // A single channel or TARVEX_OPEN_KEEP_RSS_CONFIG leaves the table untouched; disabled_4 is
  // still programmed, with zeros.
  const bool programmed = c.channels > 1 && !(c.flags & TARVEX_OPEN_KEEP_RSS_CONFIG);
  for (uint32_t k = 0; k < 128; k++) {
    // Each RETA register holds four 8-bit entries, entry k at byte k % 4 of RETA(k / 4): entry 33
    // is byte 1 of RETA(8).
    const uint32_t reg = port->reg(RETA(k / 4));
    if (!programmed)
      ASSERT_EQ(reg, kGarbage) << "register " << k / 4 << " was not to be touched";
    else
      EXPECT_EQ(uint8_t(reg >> (8 * (k % 4))), expected_entry(c, k)) << "entry " << k;
  }
  for (auto& [offset, value] : c.registers) EXPECT_EQ(port->reg(offset), value) << std::hex << "register 0x" << offset;
  for (uint32_t i = 0; i < 10; i++)
    EXPECT_EQ(port->reg(RSSRK(i)), c.key == 1 ? 0xB14CB14C : c.key == 2 ? kDefaultKey[i] : kGarbage) << "key word " << i;
  if (c.key == 2) {
    const uint32_t first = port->reg(RSSRK(0)), last = port->reg(RSSRK(9));
    // Byte 0 is the word's lowest byte, so the key's first byte reads from the low end of
    // RSSRK(0).
    const uint8_t bytes[] = {uint8_t(first), uint8_t(first >> 8), uint8_t(first >> 16), uint8_t(first >> 24)};
    EXPECT_EQ(bytes[0], 0x6D);
    EXPECT_EQ(bytes[1], 0x5A);
    EXPECT_EQ(bytes[2], 0x56);
    EXPECT_EQ(bytes[3], 0xDA);
    EXPECT_EQ(last >> 8, 0xFA01ACu) << "the key ends AC 01 FA";
  }
  // The open must not change MRQC's value set before it.
  EXPECT_EQ(port->reg(MRQC), 0x00000002u) << "the hash field selection is the kernel driver's";
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Images, IgbRss, ::testing::ValuesIn(kRssCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's table goes into the registers in the NIC's order, as the arming writes its own.
TEST_F(Igb, CallersRedirectionTableInTheNicsOrder) {
  // Keeping the RSS configuration stops the open from writing a table, so only the caller's table
  // reaches RETA.
  ASSERT_TRUE(start({.model = 1, .queues = 5, .rx_slots = 64, .tx_slots = 64}, 0, TARVEX_OPEN_KEEP_RSS_CONFIG));
  uint8_t table[128];
  // Entries 0 to 3 are 0, 2, 4, 1 (7k mod 5), packed low byte first into 0x01040200.
  for (uint32_t k = 0; k < 128; k++) table[k] = uint8_t(k * 7 % 5);
  EXPECT_EQ(rx().set_rxfh_indir(ring, table), 0);
  EXPECT_EQ(port->reg(RETA(0)), 0x01040200u);
  for (uint32_t k = 0; k < 128; k++) EXPECT_EQ(uint8_t(port->reg(RETA(k / 4)) >> (8 * (k % 4))), table[k]) << k;
}

// ---- timestamps --------------------------------------------------------------------------------

TEST_F(Igb, InitStartsTheClockWithinTheMinute) {
  // 125 s lies 5 s into its minute, so the NIC clock starts at 5 000 000 005 ns, 0x12A05F205:
  // SYSTIMH 1 and SYSTIML 0x2A05F205.
  set_now(125, 5);
  port = add_port({.model = 5, .rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(port, nullptr);
  // A non-zero TSAUXC before the open shows that init clears it.
  port->set_reg(TSAUXC, 0x12345678);
  ring = open(port, 0, TARVEX_OPEN_HW_TIMESTAMP);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(port->reg(SYSTIMH), 0x1u);
  EXPECT_EQ(port->reg(SYSTIML), 0x2A05F205u) << "5 000 000 005 ns";
  EXPECT_EQ(port->reg(SYSTIMR), 0u);
  EXPECT_EQ(port->reg(TSAUXC), 0u) << "the clock runs again";

  // A failing real-time clock leaves the NIC clock alone, and init still succeeds.
  g_clock_fails = true;
  tvx::simnic::Port* p = add_port({.model = 5, .rx_slots = 64, .tx_slots = 64});
  // A preset SYSTIML shows whether init wrote the clock.
  p->set_reg(SYSTIML, 77);
  tarvex* r = open(p, 0, TARVEX_OPEN_HW_TIMESTAMP);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(p->reg(SYSTIML), 77u);
  tarvex_close(r);
}

// A stamped frame starts behind its 16-byte header; an unstamped one neither has a time (not even
// the one the registers still hold for another frame) nor ends the handle's timestamps.
TEST_F(Igb, TimestampHeaderAndRegisters) {
  ASSERT_TRUE(start({.model = 5, .rx_slots = 64, .tx_slots = 64}, 0, TARVEX_OPEN_HW_TIMESTAMP));
  // raw is the NIC time, in_packet whether it comes as a header, head_offset where the frame then
  // starts, and timed whether read_igb_ts must give a time.
  struct {
    const char* what;
    uint64_t raw;
    bool in_packet;
    uint32_t head_offset;
    bool timed;
  } frames[] = {
      {"header", 5000, true, 16, true},   {"none", 0, false, 0, false},      {"header again", 6000, true, 16, true},
      {"registers", 7000, false, 0, true}, {"none again", 0, false, 0, false}, {"header, wide", 0xFF00000000ull + 9000, true, 16, true},
  };
  uint32_t n = 0;
  for (auto& f : frames) {
    // An unstamped frame finds the registers still holding an earlier frame's time.
    if (!f.timed) {
      // A stale time in RXSTMPL with TSYNCRXCTL marking it valid must still not be taken for this
      // unstamped frame.
      port->set_reg(RXSTMPL, 4242);
      port->set_reg(TSYNCRXCTL, 1);
    }
    const Frame frame = numbered_frame(n, 80);
    ASSERT_TRUE(port->receive(0, frame, {.timestamp = f.raw, .timestamp_in_packet = f.in_packet}));
    tarvex_kiro_dev_slot slot = {};
    uint8_t* data;
    ASSERT_TRUE(take(&slot, &data)) << f.what;
    // Length and capture length are the frame's 80 bytes, without the 16-byte header.
    EXPECT_EQ(slot.len, 80u) << f.what;
    EXPECT_EQ(slot.caplen, 80u) << f.what;
    EXPECT_EQ(ring->hw_ts.last_hw_timestamp_head_offset, f.head_offset) << f.what;
    EXPECT_EQ(ring->hw_ts.enable_hw_timestamp, 1) << f.what << ": timestamps stay on";
    uint8_t* at = data + ring->hw_ts.last_hw_timestamp_head_offset;
    EXPECT_EQ(Frame(at, at + slot.len), frame) << f.what;
    uint32_t out[2] = {0, 0};
    // The same real time before each read, so the times depend on the raw values.
    set_now(2000, 0);
    const uint64_t ts = read_igb_ts(ring, at, slot.len, out);
    EXPECT_EQ(ts != 0, f.timed) << f.what;
    if (ts) {
      // out holds the seconds and nanoseconds of the returned time.
      EXPECT_EQ(uint64_t(out[0]) * 1000000000ull + out[1], ts) << f.what;
    }
    n++;
  }
  // 96 bytes in the descriptor: a stamped frame of 80.
  ASSERT_TRUE(port->receive(0, numbered_frame(99, 80), {.timestamp = 1, .timestamp_in_packet = true}));
  // This frame is not taken, so rx_next still points at its descriptor.
  auto* d = reinterpret_cast<adv_rx_desc*>(uintptr_t(ctx(ring)->info.rx_desc_addr)) + ctx(ring)->rx_next;
  EXPECT_EQ(d->wb.length, 96);
}

// The rebasing of 40-bit NIC times: the offset is kept while the NIC time moves forward within
// 2^40 ns of the last resynchronisation, and taken anew otherwise, never placing a frame before
// the end of the previous one on a gigabit wire.
TEST_F(Igb, RebasingOntoTheRealTimeClock) {
  ASSERT_TRUE(start({.model = 5, .rx_slots = 64, .tx_slots = 64}, 0, TARVEX_OPEN_HW_TIMESTAMP));
  constexpr uint64_t kS = 1000000000ull;
  // raw is the NIC time, now the real time when the frame is read, len the frame's length, ts the
  // time expected, resync whether ts_sync_ns changes.
  struct Step {
    const char* what;
    uint64_t raw, now, len, ts;
    bool resync;
  } steps[] = {
      {"first frame: synchronised", 1000, 500 * kS, 100, 500 * kS, true},
      {"1000 ns later on the NIC", 2000, 500 * kS + 7, 100, 500 * kS + 1000, false},
      {"a second later", 2000 + kS, 501 * kS + 50, 64, 501 * kS + 1000, false},
      {"the NIC time goes back", 500, 502 * kS, 64, 502 * kS, true},
      {"back again, real time behind the last frame", 100, 502 * kS + 10, 1500, 502 * kS + 64 * 8 + 192, true},
      {"forward", 200, 503 * kS, 60, 502 * kS + 64 * 8 + 192 + 100, false},
      {"2^40 ns since the resynchronisation", 300, 502 * kS + 10 + (uint64_t(1) << 40) + 1, 60,
       502 * kS + 10 + (uint64_t(1) << 40) + 1, true},
      {"wide raw values keep 40 bits", (uint64_t(0xAB) << 40) + 400, 502 * kS + 10 + (uint64_t(1) << 40) + 5, 60,
       502 * kS + 10 + (uint64_t(1) << 40) + 1 + 100, false},
  };
  for (const Step& s : steps) {
    set_now(time_t(s.now / kS), long(s.now % kS));
    // Read before the frame, so a changed ts_sync_ns afterwards marks a resynchronisation.
    const uint64_t synced = ctx(ring)->igb.ts_sync_ns;
    ASSERT_TRUE(port->receive(0, numbered_frame(0, s.len), {.timestamp = s.raw, .timestamp_in_packet = true}));
    tarvex_kiro_dev_slot slot = {};
    uint8_t* data;
    ASSERT_TRUE(take(&slot, &data));
    uint32_t out[2];
    // The frame starts behind its 16-byte header.
    const uint64_t ts = read_igb_ts(ring, data + 16, slot.len, out);
    EXPECT_EQ(ts, s.ts) << s.what;
    EXPECT_EQ(out[0], s.ts / kS) << s.what;
    EXPECT_EQ(out[1], s.ts % kS) << s.what;
    EXPECT_EQ(ctx(ring)->igb.ts_sync_ns != synced, s.resync) << s.what;
  }
}

TEST_F(Igb, TimestampsOffOrAbsent) {
  // Opened without TARVEX_OPEN_HW_TIMESTAMP.
  ASSERT_TRUE(start({.model = 5, .rx_slots = 64, .tx_slots = 64}));
  ASSERT_TRUE(port->receive(0, numbered_frame(0, 60), {.timestamp = 123, .timestamp_in_packet = true}));
  tarvex_kiro_dev_slot slot = {};
  uint8_t* data;
  ASSERT_TRUE(take(&slot, &data));
  // A read that fails must leave out as it was, checked below.
  uint32_t out[2] = {7, 7};
  EXPECT_EQ(read_igb_ts(ring, data + 16, slot.len, out), 0u) << "timestamps were not asked for";
  // Puts the handle by hand on the register path: timestamps on, no header, times in the
  // registers, TSYNCRXCTL marking them valid.
  ring->hw_ts.enable_hw_timestamp = 1;
  ring->hw_ts.last_hw_timestamp_head_offset = 0;
  ctx(ring)->igb.ts_in_registers = 1;
  port->set_reg(TSYNCRXCTL, 1);
  port->set_reg(RXSTMPL, 0);
  port->set_reg(RXSTMPH, 0x100);  // bits above the 40 only: no time
  EXPECT_EQ(read_igb_ts(ring, data, slot.len, out), 0u);
  EXPECT_EQ(out[0], 7u);
}

TEST_F(Igb, NicClock) {
  ASSERT_TRUE(start({.model = 1, .rx_slots = 64, .tx_slots = 64}));
  // Only the low 8 bits of SYSTIMH count: 0x01 with SYSTIML makes 0x12A05F205 ns, 5 s and 5 ns.
  port->set_reg(SYSTIML, 0x2A05F205);
  port->set_reg(SYSTIMH, 0xFFFFFF01);
  struct timespec ts = {0, 0};
  EXPECT_EQ(igb_get_clock(ring, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 5);
  EXPECT_EQ(ts.tv_nsec, 5);
  // A null timespec gives -2.
  EXPECT_EQ(igb_get_clock(ring, nullptr), -2);

  // The whole offset, not its seconds within the minute: 90 s moves the clock by 90 s.
  struct {
    struct timespec offset;
    int8_t sign;
    int rc;
    uint32_t low, high;
  } adjusts[] = {
      {{5, 5}, 1, 0, 0x2A05F205, 0x1},
      {{5, 5}, -1, 0, 0x2A05F205, 0x80000001},
      {{125, 5}, 1, 0, 0x1A94A205, 0x1D},
      {{90, 0}, -1, 0, uint32_t(90000000000ull), 0x80000000 | uint32_t(90000000000ull >> 32)},
      {{1099, 511627775}, 1, 0, 0xFFFFFFFF, 0xFF},
      {{1099, 511627776}, 1, -1, 0, 0},
      {{5000, 0}, 1, -1, 0, 0},
      {{1, 1000000000}, 1, -1, 0, 0},
      {{-1, 0}, 1, -1, 0, 0},
  };
  for (auto& a : adjusts) {
    // Cleared before each case, so a failed adjust shows as zero.
    port->set_reg(TIMADJL, 0);
    port->set_reg(TIMADJH, 0);
    EXPECT_EQ(igb_adjust_clock(ring, &a.offset, a.sign), a.rc) << a.offset.tv_sec << " s";
    EXPECT_EQ(port->reg(TIMADJL), a.low) << a.offset.tv_sec << " s";
    EXPECT_EQ(port->reg(TIMADJH), a.high) << a.offset.tv_sec << " s";
  }
  EXPECT_EQ(igb_adjust_clock(ring, nullptr, 1), -2);
  // The ring's operations carry no clock functions; they are called directly.
  EXPECT_EQ(rx().get_clock, nullptr) << "the clock functions are not installed";
  EXPECT_EQ(rx().adjust_clock, nullptr);
}

// A device queue of a cluster on model 5: the frame behind its timestamp header, with the time
// read_igb_ts gives; a frame without a time in between does not end the times of those after it.
TEST_F(Igb, DeviceQueueFramesCarryTheirTimes) {
  tarvex_kiro_cluster* cluster = tarvex_kiro_create_cluster(527, kBuffer, 0, 1024, -1, kHugeMount, 0);
  ASSERT_NE(cluster, nullptr) << std::strerror(errno);
  port = add_port({.model = 5, .rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(port, nullptr);
  // The device name selects queue 0 of the port.
  const std::string name = "kiro:" + port->config().ifname + "@0";
  tarvex_kiro_queue* q = tarvex_kiro_open_device(cluster, name.c_str(), TARVEX_KIRO_QUEUE_MODE_RECV,
                                                 TARVEX_KIRO_OPEN_NO_PROMISC | TARVEX_KIRO_OPEN_HW_TIMESTAMP);
  ASSERT_NE(q, nullptr);
  struct {
    uint64_t raw;
    uint32_t sec, nsec;
  } frames[] = {{5000, 1000, 0}, {0, 0, 0}, {6000, 1000, 1000}};
  for (uint32_t i = 0; i < 3; i++) {
    const Frame frame = numbered_frame(i, 70);
    ASSERT_TRUE(port->receive(0, frame, {.timestamp = frames[i].raw, .timestamp_in_packet = true}));
    tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(cluster);
    ASSERT_EQ(tarvex_kiro_recv_pkt_burst(q, &h, 1, 0), 1) << "frame " << i;
    const uint8_t* data = tarvex_kiro_pkt_buff_data_from_cluster(h, cluster);
    EXPECT_EQ(Frame(data, data + h->len), frame) << "frame " << i;
    EXPECT_EQ(h->ts.tv_sec, frames[i].sec) << "frame " << i;
    EXPECT_EQ(h->ts.tv_nsec, frames[i].nsec) << "frame " << i;
    tarvex_kiro_release_packet_handle(cluster, h);
  }
  tarvex_kiro_close_device(q);
  tarvex_kiro_destroy_cluster(cluster);
}

// ---- counters ----------------------------------------------------------------------------------

TEST_F(Igb, DropsAreCountedOnceFromTheReset) {
  // Opened on queue 1 of two.
  ASSERT_TRUE(start({.model = 1, .queues = 2, .rx_slots = 64, .tx_slots = 64}, 1));
  // A 64-slot ring holds 63 filled descriptors; the 3 frames past them find none and are dropped.
  for (int i = 0; i < 63 + 3; i++) port->receive(1, numbered_frame(i, 60));  // 3 find no descriptor
  EXPECT_EQ(port->rx_dropped(1), 3u);
  // The reset comes after those 3 drops, so the count afterwards holds only the 2 new drops and
  // the MPC and RNBC values set here, 4 and 5.
  rx().reset_counters(ring);
  port->set_reg(MPC, 4);
  port->set_reg(RNBC, 5);
  for (int i = 0; i < 2; i++) port->receive(1, numbered_frame(i, 60));
  // Bits above RQDPC's 12-bit counter must not add to the drops.
  port->set_reg(RQDPC(1), port->reg(RQDPC(1)) | 0xF000);  // above the counter's 12 bits
  tarvex_stat st = {};
  EXPECT_EQ(rx().stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 2u + 4 + 5);
  // No frame was taken, so nothing counts as received.
  EXPECT_EQ(st.recv, 0u);
  EXPECT_EQ(rx().stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 2u + 4 + 5) << "read twice, counted once";
}

TEST_F(Igb, TermPublishesTheTailsOfItsModeOnly) {
  ASSERT_TRUE(start({.model = 1, .rx_slots = 64, .tx_slots = 64}));
  ASSERT_EQ(give(numbered_frame(0, 60)), 1);
  // The ring is not enabled yet, so term leaves the transmit tail at 0.
  igb_term(ring);
  EXPECT_EQ(port->tx_tail(0), 0u) << "not enabled: nothing published";
  // Enabled in a mode that sends, term publishes the one frame given: tail 1.
  ring->enabled = 1;
  ring->mode = send_and_recv_mode;
  igb_term(ring);
  EXPECT_EQ(port->tx_tail(0), 1u);
  // Clears the flag set above before teardown.
  ring->enabled = 0;
}

}  // namespace
