// The kernel ring through the scripted port: open and its failures, the slot walk shared by the
// producer and the reader, and prefix dispatch.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "param_name.h"
#include "ring_producer.h"
#include "scripted_port.h"
#include "tarvex.h"
#include "tarvex_mod.h"

using namespace tvx::testing;

namespace {

std::vector<uint8_t> frame_of(size_t len, uint8_t seed) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = uint8_t(seed + i * 7);
  return f;
}

struct RingFixture : ::testing::Test {
  ScopedScriptedPort port;
  tarvex* ring = nullptr;

  void open(uint32_t caplen, uint32_t flags = TARVEX_OPEN_LONG_HEADER, uint32_t slots = 64) {
    port->ring_slots = slots;
    ring = tarvex_open("none", caplen, flags);
    ASSERT_NE(ring, nullptr) << strerror(errno);
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
  }
  void TearDown() override { tarvex_close(ring); }

  // Receives one packet in copy mode; returns its bytes (empty when none).
  std::vector<uint8_t> recv_copy(struct tarvex_pkthdr* hdr) {
    std::vector<uint8_t> buf(65536);
    u_char* p = buf.data();
    if (tarvex_recv(ring, &p, u_int(buf.size()), hdr, 0) != 1) return {};
    buf.resize(hdr->caplen);
    return buf;
  }
};

TEST_F(RingFixture, DeliversFramesInOrderWithExactBytes) {
  open(1518);
  for (uint8_t i = 0; i < 10; i++) ASSERT_TRUE(port->push_frame(frame_of(60 + i, i)));
  for (uint8_t i = 0; i < 10; i++) {
    struct tarvex_pkthdr hdr;
    auto got = recv_copy(&hdr);
    EXPECT_EQ(got, frame_of(60 + i, i)) << "frame " << int(i);
    EXPECT_EQ(hdr.len, 60u + i);
  }
  struct tarvex_pkthdr hdr;
  EXPECT_TRUE(recv_copy(&hdr).empty()) << "the ring must be empty after ten receives";
}

TEST_F(RingFixture, SlotStrideAndWrapMatchOnBothSides) {
  open(300, TARVEX_OPEN_LONG_HEADER, 8);
  const FlowSlotInfo* info = ring->slots_info;
  const uint64_t stride = (100 + sizeof(struct tarvex_pkthdr) + 2 + 7) & ~7ull;
  ASSERT_TRUE(port->push_frame(frame_of(100, 1)));
  EXPECT_EQ(info->insert_off, stride) << "the second slot starts (caplen + header + 2) rounded up to 8 on";

  // Many frames of varying sizes through a ring of eight slots: the walk wraps many times.
  bool wrapped = false;
  struct tarvex_pkthdr hdr;
  ASSERT_EQ(recv_copy(&hdr), frame_of(100, 1));
  for (int i = 0; i < 200; i++) {
    auto f = frame_of(60 + (i * 37) % 240, uint8_t(i));
    ASSERT_TRUE(port->push_frame(f)) << "frame " << i;
    uint64_t before = info->remove_off;
    ASSERT_EQ(recv_copy(&hdr), f) << "frame " << i;
    if (info->remove_off < before) wrapped = true;
  }
  EXPECT_TRUE(wrapped) << "the reader never went back to offset 0";
  EXPECT_EQ(info->tot_read, 201u);
  EXPECT_EQ(info->tot_lost, 0u);
}

// A ring of 4096 bytes of slots, each slot at most 256 bytes: a 64-byte slot header and up to 190
// captured bytes, (190 + 64 + 2) rounded up to 8. A slot of c captured bytes takes (c + 66) rounded
// up to 8; the next slot goes back to offset 0 when slot_len bytes would not fit before 4096.
struct SmallRing : RingFixture {
  void SetUp() override {
    port->slot_header_len = 64;
    port->ring_caplen = 190;
    open(1518, TARVEX_OPEN_LONG_HEADER, 16);
  }
};

TEST_F(SmallRing, ReadOffsetAfterEachSlotIncludingTheWrap) {
  ASSERT_EQ(ring->slots_info->tot_mem, 8192u + 4096u);
  ASSERT_EQ(ring->slots_info->slot_len, 256u);
  struct Step {
    uint32_t caplen;
    uint64_t remove_off;  // after reading this slot
  };
  const Step steps[] = {
      {60, 128},   {6, 200},    {7, 280},    {100, 448},  {190, 704},  {190, 960},  {190, 1216},
      {190, 1472}, {190, 1728}, {190, 1984}, {190, 2240}, {190, 2496}, {190, 2752}, {190, 3008},
      {190, 3264}, {190, 3520}, {60, 3648},
      {120, 3840},  // 3840 + 256 = 4096: the last offset where a whole slot still fits
      {190, 0},     // 4096 + 256 > 4096: back to the first slot
      {60, 128},
  };
  uint8_t seed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("slot " + std::to_string(int(seed)) + " of " + std::to_string(step.caplen) + " bytes");
    const auto frame = frame_of(step.caplen, seed++);
    ASSERT_TRUE(port->push_frame(frame));
    struct tarvex_pkthdr hdr;
    EXPECT_EQ(recv_copy(&hdr), frame);
    EXPECT_EQ(ring->slots_info->remove_off, step.remove_off);
    EXPECT_EQ(ring->slots_info->tot_read, uint64_t(seed));
  }
}

TEST_F(SmallRing, CorruptCapturedLengthIsBoundedByTheSlot) {
  // The last slot before the end of the mapping, so that reading a corrupt length whole would
  // run past it.
  for (int i = 0; i < 15; i++) ASSERT_TRUE(port->push_frame(frame_of(190, uint8_t(i))));
  ASSERT_TRUE(port->push_frame(frame_of(120, 15)));
  struct tarvex_pkthdr hdr;
  for (int i = 0; i < 15; i++) ASSERT_FALSE(recv_copy(&hdr).empty());
  const uint64_t off = ring->slots_info->remove_off;
  ASSERT_EQ(off, 3840u);
  const uint32_t corrupt = 0x7fffff00;
  memcpy(port->ring()->slots + off + offsetof(struct tarvex_pkthdr, caplen), &corrupt, sizeof(corrupt));

  std::vector<uint8_t> buf(65536, 0xEE);
  u_char* p = buf.data();
  ASSERT_EQ(tarvex_recv(ring, &p, u_int(buf.size()), &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 256u - 64u) << "a slot holds no more than slot_len minus its header";
  EXPECT_EQ(buf[192], 0xEE) << "copied past the slot";
  EXPECT_EQ(ring->slots_info->remove_off, 0u) << "the walk goes on from the bounded length";
}

TEST_F(RingFixture, FullRingCountsLostAndKeepsTheSlotReadLast) {
  open(200, TARVEX_OPEN_LONG_HEADER, 8);
  int pushed = 0;
  while (port->push_frame(frame_of(200, uint8_t(pushed)))) pushed++;
  ASSERT_GT(pushed, 2);
  EXPECT_FALSE(port->push_frame(frame_of(200, 99)));
  EXPECT_EQ(ring->slots_info->tot_lost, 2u);

  // Zero copy: the pointer handed out stays valid until the next receive, even when the producer
  // refills the ring behind it.
  struct tarvex_pkthdr hdr;
  ASSERT_EQ(tarvex_disable_ring(ring), 0);
  tarvex_close(ring);
  ring = nullptr;
  open(200, TARVEX_OPEN_LONG_HEADER, 8);
  for (int i = 0; i < pushed; i++) ASSERT_TRUE(port->push_frame(frame_of(200, uint8_t(i))));
  u_char* p = nullptr;
  ASSERT_EQ(tarvex_recv(ring, &p, 0, &hdr, 0), 1);
  std::vector<uint8_t> first(p, p + hdr.caplen);
  EXPECT_EQ(first, frame_of(200, 0));
  for (int i = 0; i < 20; i++) port->push_frame(frame_of(200, uint8_t(100 + i)));
  EXPECT_EQ(std::vector<uint8_t>(p, p + hdr.caplen), first) << "the producer overwrote the slot read last";

  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, 1u);
  EXPECT_EQ(st.drop, ring->slots_info->tot_lost);
}

TEST_F(RingFixture, CapturedLengthAboveHandleCaplenIsLoweredButStrideKept) {
  port->ring_caplen = 1000;  // the module captures more than the handle asked for
  open(100);
  ASSERT_TRUE(port->push_frame(frame_of(400, 3)));
  ASSERT_TRUE(port->push_frame(frame_of(80, 4)));
  struct tarvex_pkthdr hdr;
  auto a = recv_copy(&hdr);
  EXPECT_EQ(hdr.caplen, 100u);
  EXPECT_EQ(hdr.len, 400u);
  const auto whole = frame_of(400, 3);
  EXPECT_EQ(a, std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
  EXPECT_EQ(recv_copy(&hdr), frame_of(80, 4)) << "the next slot is found with the captured length written";
}

TEST_F(RingFixture, ShortSlotHeaderLeavesNoStaleFieldsInTheCallersHeader) {
  port->slot_header_len = offsetof(struct tarvex_pkthdr, extended_hdr.parsed_pkt);
  open(1518, 0);
  ASSERT_TRUE(port->push_frame(frame_of(64, 1)));
  struct tarvex_pkthdr hdr;
  memset(&hdr, 0xAB, sizeof(hdr));
  ASSERT_FALSE(recv_copy(&hdr).empty());
  EXPECT_EQ(hdr.extended_hdr.parsed_pkt.offset.l3_offset, 0) << "bytes past the slot header must be cleared";
}

TEST_F(RingFixture, LongerSlotHeaderThanTheStructureIsCutToIt) {
  port->slot_header_len = sizeof(struct tarvex_pkthdr) + 40;
  open(1518);
  ASSERT_TRUE(port->push_frame(frame_of(64, 9)));
  struct {
    struct tarvex_pkthdr hdr;
    uint8_t guard[64];
  } out;
  memset(out.guard, 0x5A, sizeof(out.guard));
  EXPECT_EQ(recv_copy(&out.hdr), frame_of(64, 9));
  for (uint8_t b : out.guard) ASSERT_EQ(b, 0x5A) << "the header copy ran past tarvex_pkthdr";
}

TEST_F(RingFixture, BounceMarksTheSlotReadLast) {
  open(1518, TARVEX_OPEN_LONG_HEADER | TARVEX_OPEN_RX_PACKET_BOUNCE);
  EXPECT_EQ(tarvex_send_last_rx_packet(ring, 5), TARVEX_ERR_NO_PACKET) << "nothing received yet";
  ASSERT_TRUE(port->push_frame(frame_of(64, 1)));
  struct tarvex_pkthdr hdr;
  u_char* p = nullptr;
  ASSERT_EQ(tarvex_recv(ring, &p, 0, &hdr, 0), 1);
  EXPECT_EQ(tarvex_send_last_rx_packet(ring, 5), 0);
  const auto* slot = reinterpret_cast<const u_char*>(p) - ring->slot_header_len;
  int32_t bounce;
  memcpy(&bounce, slot + offsetof(struct tarvex_pkthdr, extended_hdr.tx.bounce_interface), 4);
  EXPECT_EQ(bounce, 5);
  // the slot stays the producer's to keep until the next receive, full ring or not
  for (int i = 0; i < 200; i++) port->push_frame(frame_of(64, uint8_t(i)));
  memcpy(&bounce, slot + offsetof(struct tarvex_pkthdr, extended_hdr.tx.bounce_interface), 4);
  EXPECT_EQ(bounce, 5);
}

TEST(Bounce, NotAvailableWithoutTheOpenFlag) {
  ScopedScriptedPort port;
  tarvex* ring = tarvex_open("none", 1518, TARVEX_OPEN_LONG_HEADER);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(tarvex_send_last_rx_packet(ring, 5), TARVEX_ERR_NOT_AVAILABLE);
  tarvex_close(ring);
}

TEST_F(RingFixture, WaitingReceiveEndsOnBreakloop) {
  open(1518);
  std::thread breaker([&] {
    usleep(50000);
    tarvex_breakloop(ring);
  });
  struct tarvex_pkthdr hdr;
  u_char* p = nullptr;
  errno = 0;
  EXPECT_EQ(tarvex_recv(ring, &p, 0, &hdr, 1), 0);
  EXPECT_EQ(errno, EINTR);
  breaker.join();
}

// Three waiting receivers share one reentrant handle while a fourth thread reads statistics,
// changes the poll duration, asks for the next packet's time and breaks the receives: every frame
// reaches exactly one receiver, and the statistics never run ahead of what was pushed. The
// ThreadSanitizer stage runs it to find any word of the handle or ring touched without care.
TEST_F(RingFixture, ReentrantReceiversAndAStatisticsThreadShareOneRing) {
  open(1518, TARVEX_OPEN_LONG_HEADER | TARVEX_OPEN_REENTRANT, 32);
  constexpr uint32_t kFrames = 3000;
  std::atomic<uint32_t> offered{0}, received{0};  // frames handed to the producer, and read
  std::atomic<int> receivers_left{3};

  std::thread feeder([&] {
    for (uint32_t seq = 0; seq < kFrames;) {
      std::vector<uint8_t> f = frame_of(64 + seq % 64, 0);
      memcpy(f.data(), &seq, sizeof(seq));
      offered.store(seq + 1);
      if (port->push_frame(f)) {
        seq++;
      } else {
        std::this_thread::yield();  // full: the receivers make room
      }
    }
  });
  std::vector<uint32_t> got[3];
  auto receiver = [&](std::vector<uint32_t>* mine) {
    std::vector<uint8_t> buf(2048);
    while (received.load() < kFrames) {
      u_char* p = buf.data();
      struct tarvex_pkthdr hdr;
      const int rc = tarvex_recv(ring, &p, u_int(buf.size()), &hdr, 1);
      if (rc < 0) {
        ADD_FAILURE() << "receive failed: " << rc << " " << strerror(errno);
        break;
      }
      if (rc == 0) continue;  // broken by the statistics thread
      uint32_t seq;
      memcpy(&seq, p, sizeof(seq));
      mine->push_back(seq);
      received++;
    }
    receivers_left--;
  };
  std::thread statistics([&] {
    uint64_t last_recv = 0;
    for (unsigned i = 0; receivers_left.load() > 0; i++) {
      tarvex_stat st = {};
      EXPECT_EQ(tarvex_stats(ring, &st), 0);
      EXPECT_GE(st.recv, last_recv) << "the received count went back";
      EXPECT_LE(st.recv, offered.load()) << "more received than offered";
      last_recv = st.recv;
      tarvex_set_poll_duration(ring, 1 + i % 4);
      struct timespec next;
      tarvex_next_pkt_time(ring, &next);
      tarvex_breakloop(ring);
      std::this_thread::yield();
    }
  });
  std::thread r0(receiver, &got[0]), r1(receiver, &got[1]), r2(receiver, &got[2]);
  r0.join();
  r1.join();
  r2.join();
  statistics.join();
  feeder.join();

  std::vector<uint32_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; i++) ASSERT_EQ(all[i], i) << "frame " << i << " lost or received twice";
  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, kFrames);
}

// ---- open ------------------------------------------------------------------------------------

struct OpenFailure {
  const char* name;
  uint16_t version;
  std::string op;
  int opt;
  int err;
  int expected_errno;
  void (*shape)(FlowSlotInfo&, size_t mapped) = nullptr;  // a ring whose header lies
  uint16_t slot_header_len = sizeof(struct tarvex_pkthdr);
};

class FailedOpen : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(FailedOpen, ReturnsNullAndLeavesNothingBehind) {
  const OpenFailure& c = GetParam();
  const int fds = count_open_fds(), maps = count_ring_mappings();
  {
    ScopedScriptedPort port;
    port->ring_version = c.version;
    port->slot_header_len = c.slot_header_len;
    if (c.shape) port->shape_ring = c.shape;
    if (!c.op.empty()) port->fail(c.op, c.opt, c.err);
    errno = 0;
    tarvex* ring = tarvex_open("lo", 1518, 0);
    EXPECT_EQ(ring, nullptr);
    EXPECT_EQ(errno, c.expected_errno);
    EXPECT_EQ(port->open_sockets(), 0) << "the socket was left open";
    EXPECT_EQ(count_ring_mappings(), maps) << "a ring mapping was left behind";
  }
  EXPECT_EQ(count_open_fds(), fds) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedOpen,
    ::testing::Values(OpenFailure{"version20", 20, "", -1, 0, EINVAL}, OpenFailure{"version22", 22, "", -1, 0, EINVAL},
                      OpenFailure{"socket", 21, "socket", -1, EAFNOSUPPORT, EAFNOSUPPORT},
                      OpenFailure{"caplen_option", 21, "set", TARVEX_OPT_CAPLEN, EPERM, EPERM},
                      OpenFailure{"short_header_option", 21, "set", TARVEX_OPT_SHORT_HEADER, EINVAL, EINVAL},
                      OpenFailure{"bind", 21, "bind", -1, ENODEV, ENODEV},
                      OpenFailure{"mmap", 21, "mmap", 0, ENOMEM, ENOMEM},
                      OpenFailure{"slot_header_len", 21, "get", TARVEX_OPT_GET_SLOT_HEADER_LEN, EIO, EINVAL},
                      // The sizes in the ring's header, checked once the whole ring is mapped.
                      OpenFailure{"ring_smaller_than_its_header", 21, "", -1, 0, EINVAL,
                                  [](FlowSlotInfo& i, size_t) { i.tot_mem = 4096; }},
                      OpenFailure{"ring_size_changed_after_the_first_page", 21, "", -1, 0, EINVAL,
                                  [](FlowSlotInfo& i, size_t mapped) {
                                    if (mapped > 4096) i.tot_mem -= 4096;
                                  }},
                      OpenFailure{"no_slot_length", 21, "", -1, 0, EINVAL, [](FlowSlotInfo& i, size_t) { i.slot_len = 0; }},
                      OpenFailure{"slot_shorter_than_its_header", 21, "", -1, 0, EINVAL,
                                  [](FlowSlotInfo& i, size_t) { i.slot_len = 100; }},
                      OpenFailure{"slot_longer_than_the_ring", 21, "", -1, 0, EINVAL,
                                  [](FlowSlotInfo& i, size_t) { i.slot_len = uint32_t(i.tot_mem - 8192 + 8); }},
                      OpenFailure{"read_offset_outside_the_ring", 21, "", -1, 0, EINVAL,
                                  [](FlowSlotInfo& i, size_t) { i.remove_off = i.tot_mem - 8192 - i.slot_len + 8; }},
                      OpenFailure{"slot_header_without_both_lengths", 21, "", -1, 0, EINVAL, nullptr, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Open, StoresCaplenMtuFdAndDefaults) {
  ScopedScriptedPort port;
  tarvex* ring = tarvex_open("lo", 100000, TARVEX_OPEN_PROMISC | TARVEX_OPEN_KEEP_RSS_CONFIG | TARVEX_OPEN_KIRO_SYMMETRIC_RSS);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->caplen, 65535u);
  EXPECT_EQ(ring->mtu, 65535) << "loopback's MTU of 65536 must not wrap to 0";
  EXPECT_GE(ring->fd, 0);
  EXPECT_EQ(ring->rss_mode, uint32_t(TARVEX_OPEN_KEEP_RSS_CONFIG));
  EXPECT_EQ(ring->filter_mode, software_only);
  EXPECT_EQ(ring->socket_default_accept_policy, 1);
  EXPECT_EQ(ring->rdi.device_id, -1);
  EXPECT_EQ(ring->poll_duration, 500);
  EXPECT_EQ(ring->device_id, 1);
  EXPECT_EQ(ring->initialized, 1);
  // the capture length sent to the module is clamped too
  auto sets = port->sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets[0].opt, TARVEX_OPT_CAPLEN);
  uint32_t sent;
  memcpy(&sent, sets[0].bytes.data(), 4);
  EXPECT_EQ(sent, 65535u);
  tarvex_close(ring);
  EXPECT_EQ(port->open_sockets(), 0);
}

TEST(Open, DeviceNoneMapsWithoutBinding) {
  ScopedScriptedPort port;
  tarvex* ring = tarvex_open("none", 1518, 0);
  ASSERT_NE(ring, nullptr);
  for (auto& c : port->calls()) EXPECT_NE(c.op, "bind");
  EXPECT_NE(ring->slots_info, nullptr);
  EXPECT_EQ(ring->mtu, 9000) << "a device without an MTU gets 9000";
  tarvex_close(ring);
}

TEST(Open, NewHandleFdIsMinusOneWithoutASocket) {
  // a back end that fails before its socket: the failure path never touches descriptor 0
  ScopedScriptedPort port;
  port->fail("socket", -1, EAFNOSUPPORT);
  EXPECT_EQ(tarvex_open("eth0", 1518, 0), nullptr);
  for (auto& c : port->calls()) EXPECT_NE(c.op, "close") << "closed a descriptor it never opened";
}

// Rows whose back ends this test does not link fail with ENODEV and never reach the kernel ring; a
// pcap path that names no file fails with ENOENT.
struct Dispatch {
  const char* device;
  bool kernel_ring;     // the kernel ring takes it
  const char* bound;    // what it binds, for the kernel ring
  int error = ENODEV;   // the open's errno when another back end takes it
};

class PrefixDispatch : public ::testing::TestWithParam<Dispatch> {};

TEST_P(PrefixDispatch, GoesToTheRightBackEnd) {
  const Dispatch& d = GetParam();
  ScopedScriptedPort port;
  errno = 0;
  tarvex* ring = tarvex_open(d.device, 1518, 0);
  if (!d.kernel_ring) {
    EXPECT_EQ(ring, nullptr);
    EXPECT_EQ(errno, d.error);
    for (auto& c : port->calls()) EXPECT_NE(c.op, "socket") << d.device << " reached the kernel ring";
    return;
  }
  ASSERT_NE(ring, nullptr) << d.device;
  EXPECT_STREQ(ring->device_name, d.bound);
  bool asked = false;
  for (auto& c : port->calls())
    if (c.op == "get" && c.opt == TARVEX_OPT_GET_DEVICE_IFINDEX)
      asked |= std::string(reinterpret_cast<const char*>(c.bytes.data())) == std::string(d.bound).substr(0, std::string(d.bound).find('@'));
  EXPECT_TRUE(asked) << "the kernel ring did not look up " << d.bound;
  tarvex_close(ring);
}

INSTANTIATE_TEST_SUITE_P(Names, PrefixDispatch,
                         ::testing::Values(Dispatch{"eth0", true, "eth0"}, Dispatch{"default:eth0", true, "eth0"},
                                           Dispatch{"pcapx:eth0", true, "pcapx:eth0"},
                                           Dispatch{"kiro:eth0@1", false, ""}, Dispatch{"timeline:/x", false, ""},
                                           Dispatch{"nt:0", false, ""}, Dispatch{"stack:eth0", true, "eth0"},
                                           Dispatch{"sysdig:", false, ""}, Dispatch{"pcap:/x.pcap", false, "", ENOENT},
                                           Dispatch{"fbcard:0:a", false, ""}, Dispatch{"mlx:mlx5_0", false, ""}),
                         [](const auto& info) { return tvx::testing::param_name(info.param.device); });

TEST(Multichannel, ProbeSlotIsNotLeftDangling) {
  ScopedScriptedPort port;
  port->answer(TARVEX_OPT_GET_NUM_RX_CHANNELS, {0, 0, 0, 0});
  tarvex* rings[64];
  for (auto& r : rings) r = reinterpret_cast<tarvex*>(0x1);
  EXPECT_EQ(tarvex_open_multichannel("eth0@3", 1518, 0, rings), 0);
  EXPECT_EQ(rings[0], nullptr) << "slot 0 still points at the closed probe";
}

TEST(Multichannel, OpensOneHandlePerChannelUpTo64) {
  ScopedScriptedPort port;
  port->answer(TARVEX_OPT_GET_NUM_RX_CHANNELS, {80, 0, 0, 0});
  tarvex* rings[64] = {};
  uint8_t n = tarvex_open_multichannel("eth0", 1518, 0, rings);
  EXPECT_EQ(n, 64);
  EXPECT_STREQ(rings[5]->device_name, "eth0@5");
  for (uint8_t i = 0; i < n; i++) tarvex_close(rings[i]);
}

TEST(CloseAndShutdown, NullHandlesAreIgnored) {
  tarvex_close(nullptr);
  tarvex_shutdown(nullptr);
}

TEST(Config, SecondCallReturnsOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to real-time scheduling (root)";
  // the first call needs the right to real-time scheduling; run it in a child
  pid_t pid = fork();
  if (pid == 0) {
    int first = tarvex_config(1);
    _exit(first == 0 && tarvex_config(1) == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
