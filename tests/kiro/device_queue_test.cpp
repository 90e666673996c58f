// Device queues of a cluster on simulated NICs: the capture handle's flags, taking the ring over
// with cluster buffers, forwarding between two ports with every buffer accounted for, the family's
// bursts against the generic ones, filters, lengths, ids, statistics and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "cluster.h"
#include "device_queue.h"
#include "drivers/ixgbe_hw.h"
#include "frames.h"
#include "queue.h"
#include "simnic_test_util.h"
#include "tarvex_kiro.h"

using namespace tvx::testing;
using tvx::simnic::Frame;
using tvx::simnic::Port;

namespace {

// Matches a 2048-byte ring buffer. The port with 4096-byte ring buffers in
// RefusedOpensKeepTheClustersBuffers is refused against this length.
constexpr uint32_t kBufferLen = 2048;
constexpr uint32_t kNoPromisc = TARVEX_KIRO_OPEN_NO_PROMISC;

Frame udp_frame(uint32_t n, size_t payload = 40) {
  frames::Bytes data(payload);
  for (size_t i = 0; i < payload; i++) data[i] = uint8_t(n + i);
  frames::put_be32(data, 0, n);
  const frames::Bytes f =
      frames::eth(0x0800) + frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 17, frames::udp(1000, 2000, data));
  return Frame(f.begin(), f.end());
}

// A TCP frame numbered by n with no payload, which the "udp" filter in the tests below rejects.
Frame tcp_frame(uint32_t n) {
  const frames::Bytes f =
      frames::eth(0x0800) + frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 6, frames::tcp(1000, 80, n, 0, 0x10));
  return Frame(f.begin(), f.end());
}

// Appends b to a copy of a; the trailer test uses it to put a trailer after a frame.
Frame cat(Frame a, const Frame& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DeviceQueue : public SimNicTest {
 protected:
  void SetUp() override {
    SimNicTest::SetUp();
    if (IsSkipped()) return;
    // The static counter gives each test a new cluster id (100, 101, ...), and it never repeats
    // within one run.
    cluster = tarvex_kiro_create_cluster(next_cluster_id++, kBufferLen, 0, 4096, -1, kHugeMount, 0);
    ASSERT_NE(cluster, nullptr) << std::strerror(errno);
    // Snapshot of the sorted free ids. Tests compare against it at the end to show that every
    // buffer came back.
    initial_free = free_ids();
  }
  void TearDown() override {
    // Each port the test added is checked before the cluster and its buffers are destroyed.
    for (Port* p : ports) expect_by_the_rules(p);
    if (cluster) tarvex_kiro_destroy_cluster(cluster);
    SimNicTest::TearDown();
  }

  // Records the port so that TearDown checks it; returns null if the port could not be added.
  Port* port(tvx::simnic::PortConfig c) {
    Port* p = add_port(c);
    if (p) ports.push_back(p);
    return p;
  }

  tarvex_kiro_queue* open_queue(Port* p, uint16_t channel, tarvex_kiro_queue_mode mode, uint32_t flags = kNoPromisc) {
    // Device names take the form "kiro:" + interface name + "@" + channel.
    const std::string name = "kiro:" + p->config().ifname + "@" + std::to_string(channel);
    return tarvex_kiro_open_device(cluster, name.c_str(), mode, flags);
  }

  std::vector<uint32_t> free_ids() const {
    // Reads the cluster's free stack directly, taking its first `top` entries. Sorting makes the
    // comparisons ignore the order in which buffers were returned.
    const tarvex_kiro_buffer_stack* s = cluster->free_stack;
    std::vector<uint32_t> ids(s->ids, s->ids + s->top);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::vector<tarvex_kiro_pkt_buff*> take_handles(size_t n) {
    std::vector<tarvex_kiro_pkt_buff*> hs;
    for (size_t i = 0; i < n; i++) hs.push_back(tarvex_kiro_get_packet_handle(cluster));
    return hs;
  }
  void give_back(const std::vector<tarvex_kiro_pkt_buff*>& hs) {
    for (auto* h : hs) tarvex_kiro_release_packet_handle(cluster, h);
  }

  // A handle holding `frame`, taken from the cluster.
  tarvex_kiro_pkt_buff* handle_with(const Frame& frame) {
    tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(cluster);
    // An empty frame copies nothing and leaves a handle of length 0, which the send tests expect
    // to be refused.
    if (!frame.empty()) std::memcpy(tarvex_kiro_pkt_buff_data_from_cluster(h, cluster), frame.data(), frame.size());
    h->len = uint16_t(frame.size());
    return h;
  }

  // The handle's current frame: h->len bytes from its data start.
  Frame frame_of(tarvex_kiro_pkt_buff* h) const {
    const uint8_t* d = tarvex_kiro_pkt_buff_data_from_cluster(h, cluster);
    return Frame(d, d + h->len);
  }

  static uint32_t next_cluster_id;
  tarvex_kiro_cluster* cluster = nullptr;
  std::vector<uint32_t> initial_free;
  std::vector<Port*> ports;
};
uint32_t DeviceQueue::next_cluster_id = 100;

TEST_F(DeviceQueue, CaptureHandleFlags) {
  Port* p = port({.rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(p, nullptr);
  // The three RSS choices; each case below says which of them a given flag word leaves set or
  // clear.
  constexpr uint32_t kRss = TARVEX_OPEN_KIRO_SYMMETRIC_RSS | TARVEX_OPEN_DISABLE_RSS | TARVEX_OPEN_KEEP_RSS_CONFIG;
  struct {
    uint32_t flags;
    uint32_t has;
    uint32_t lacks;
  } cases[] = {
      {0, TARVEX_OPEN_KIRO_RING | TARVEX_OPEN_PROMISC | TARVEX_OPEN_KIRO_SYMMETRIC_RSS, 0},
      {0x1201, 0, TARVEX_OPEN_KIRO_RING | TARVEX_OPEN_PROMISC | kRss},
      {0x242, TARVEX_OPEN_KEEP_RSS_CONFIG, TARVEX_OPEN_KIRO_SYMMETRIC_RSS | TARVEX_OPEN_DISABLE_RSS},
      {0x203, TARVEX_OPEN_DISABLE_RSS, TARVEX_OPEN_KIRO_SYMMETRIC_RSS | TARVEX_OPEN_KEEP_RSS_CONFIG},
      {0x201, TARVEX_OPEN_KIRO_RING, kRss},
      {0x3FC, TARVEX_OPEN_TIMESTAMP | TARVEX_OPEN_HW_TIMESTAMP | TARVEX_OPEN_STRIP_HW_TIMESTAMP |
                  TARVEX_OPEN_IXIA_TIMESTAMP | TARVEX_OPEN_KEEP_RSS_CONFIG | TARVEX_OPEN_RSS_IP_ONLY,
       TARVEX_OPEN_PROMISC | TARVEX_OPEN_KEEP_FCS},
      {0xE00, TARVEX_OPEN_KEEP_FCS | TARVEX_OPEN_ARISTA_TIMESTAMP | TARVEX_OPEN_METAWATCH_TIMESTAMP, 0},
  };
  // Each case opens and closes a receive queue on channel 0 and reads the capture handle's flags.
  // Every bit in `has` must be set and every bit in `lacks` clear; bits named in neither are not
  // checked. Flags 0 gives ring, promiscuous mode and symmetric RSS.
  for (auto& c : cases) {
    tarvex_kiro_queue* q = open_queue(p, 0, TARVEX_KIRO_QUEUE_MODE_RECV, c.flags);
    ASSERT_NE(q, nullptr) << std::hex << c.flags << ": " << std::strerror(errno);
    const uint32_t got = tvx::kiro::device_queue_ring(q)->flags;
    EXPECT_EQ(got & c.has, c.has) << std::hex << "flags 0x" << c.flags << " gave 0x" << got;
    EXPECT_EQ(got & c.lacks, 0u) << std::hex << "flags 0x" << c.flags << " gave 0x" << got;
    tarvex_kiro_close_device(q);
  }
  // Opening and closing receive queues with any of these flags returns every buffer.
  EXPECT_EQ(free_ids(), initial_free);
}

// Every channel and direction of an interface has its own id, the interface index in the upper half.
TEST_F(DeviceQueue, IdsAreDistinctPerChannelAndDirection) {
  Port* p = port({.queues = 2, .rx_slots = 64, .tx_slots = 64, .ifindex = 5});
  ASSERT_NE(p, nullptr);
  // Worked: interface index 5 in the upper 16 bits is 5 << 16 = 327680. On channel 0 the receive,
  // send and management modes add 0, 1 and 2, and channel 1 starts at +4, giving 327684 and
  // 327685.
  struct {
    uint16_t channel;
    tarvex_kiro_queue_mode mode;
    uint32_t id;
  } cases[] = {{0, TARVEX_KIRO_QUEUE_MODE_RECV, 327680},
               {0, TARVEX_KIRO_QUEUE_MODE_SEND, 327681},
               {0, TARVEX_KIRO_QUEUE_MODE_MANAGEMENT, 327682},
               {1, TARVEX_KIRO_QUEUE_MODE_RECV, 327684},
               {1, TARVEX_KIRO_QUEUE_MODE_SEND, 327685}};
  std::vector<tarvex_kiro_queue*> qs;
  for (auto& c : cases) {
    qs.push_back(open_queue(p, c.channel, c.mode));
    ASSERT_NE(qs.back(), nullptr) << std::strerror(errno);
    EXPECT_EQ(tarvex_kiro_get_queue_id(qs.back()), c.id) << "channel " << c.channel << " mode " << c.mode;
    EXPECT_EQ(qs.back(), cluster->queue_list) << "new queues go to the head of the cluster's list";
  }
  // Two receive queues and two send queues on 64-slot rings hold 64 buffers each, 256 in all. The
  // management queue adds none, so the difference is exactly 256.
  EXPECT_EQ(initial_free.size() - free_ids().size(), 64u * 4) << "a management queue takes no buffers";
  for (auto* q : qs) tarvex_kiro_close_device(q);
  // Closing every queue leaves the cluster's list empty.
  EXPECT_EQ(cluster->queue_list, nullptr);
  EXPECT_EQ(free_ids(), initial_free);
}

TEST_F(DeviceQueue, RefusedOpensKeepTheClustersBuffers) {
  Port* p = port({.rx_slots = 512, .tx_slots = 512});
  Port* big = port({.rx_buffer = 4096, .tx_buffer = 4096});
  ASSERT_TRUE(p && big);
  // A null cluster is refused with EINVAL.
  EXPECT_EQ(tarvex_kiro_open_device(nullptr, "kiro:x", TARVEX_KIRO_QUEUE_MODE_RECV, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // An interface the simulated NICs do not have is refused with ENOTSOCK.
  EXPECT_EQ(tarvex_kiro_open_device(cluster, "kiro:nosuchnic", TARVEX_KIRO_QUEUE_MODE_RECV, kNoPromisc), nullptr);
  EXPECT_EQ(errno, ENOTSOCK);
  // The port with 4096-byte ring buffers is refused in both directions, because the cluster's
  // buffers are 2048 bytes.
  for (auto mode : {TARVEX_KIRO_QUEUE_MODE_RECV, TARVEX_KIRO_QUEUE_MODE_SEND}) {
    EXPECT_EQ(open_queue(big, 0, mode), nullptr);
    EXPECT_EQ(errno, ESOCKTNOSUPPORT) << "ring buffers larger than the cluster's";
  }
  // Leaves exactly 511 free buffers, one fewer than the 512 receive slots the port's ring needs,
  // so the open below runs out.
  auto held = take_handles(initial_free.size() - 511);
  const auto before = free_ids();
  EXPECT_EQ(open_queue(p, 0, TARVEX_KIRO_QUEUE_MODE_RECV), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  // The refused open gives back every buffer it had taken before running out.
  EXPECT_EQ(free_ids(), before) << "511 free buffers stay";
  EXPECT_FALSE(p->attached(0)) << "the refused queue let go of the ring";
  give_back(held);
  EXPECT_EQ(free_ids(), initial_free);
}

// Port A's frames forwarded to port B through a receive and a send queue, over several laps of
// both rings: B sends exactly what A received, in order, and at the end the cluster holds the
// same buffers as before.
class Forwarding : public DeviceQueue, public ::testing::WithParamInterface<int> {};
// How frames are moved: one call per frame, the bursts of the NIC family's driver, or the generic
// bursts that use_generic_bursts switches a queue to.
enum { kSingle, kFamilyBursts, kGenericBursts };

TEST_P(Forwarding, EveryBufferComesBack) {
  // 256 slots on both rings, so the 805 frames of the loop take more than three laps of each ring
  // and its indexes wrap.
  Port* a = port({.rx_slots = 256, .tx_slots = 256});
  Port* b = port({.rx_slots = 256, .tx_slots = 256});
  ASSERT_TRUE(a && b);
  tarvex_kiro_queue* in = open_queue(a, 0, TARVEX_KIRO_QUEUE_MODE_RECV);
  tarvex_kiro_queue* out = open_queue(b, 0, TARVEX_KIRO_QUEUE_MODE_SEND);
  ASSERT_TRUE(in && out) << std::strerror(errno);
  if (GetParam() == kGenericBursts) {
    tvx::kiro::use_generic_bursts(in);
    tvx::kiro::use_generic_bursts(out);
  }
  // The same 32 handles are passed to every receive and send and are returned once at the end.
  std::vector<tarvex_kiro_pkt_buff*> hs = take_handles(32);

  std::vector<Frame> sent, forwarded;
  uint32_t n = 0;
  // 3 * 256 + 37 = 805 frames: three full laps of each ring and 37 more.
  while (n < 3 * 256 + 37) {
    // As many as A has descriptors for, so that none is dropped.
    const uint32_t room = (a->rx_tail(0) + 256 - a->rx_head(0)) % 256;
    for (uint32_t i = 0; i < std::min(room, 50u); i++, n++) {
      // Payloads of 20 + n % 900 bytes, from 20 to 919, vary the frame lengths across laps.
      sent.push_back(udp_frame(n, 20 + n % 900));
      ASSERT_TRUE(a->receive(0, sent.back()));
    }
    // Drains A until a receive yields nothing, forwarding each batch to B and collecting what B
    // transmitted before the next batch.
    for (;;) {
      int got;
      // The single way receives one frame per call into successive handles, until 32 are filled or
      // one call returns something other than 1.
      if (GetParam() == kSingle) {
        got = 0;
        while (got < 32 && tarvex_kiro_recv_pkt(in, &hs[size_t(got)], 0) == 1) got++;
      } else {
        got = tarvex_kiro_recv_pkt_burst(in, hs.data(), 32, 0);
      }
      ASSERT_GE(got, 0);
      // A receive of 0 ends the drain; the outer loop then hands A more frames.
      if (got == 0) break;
      int queued;
      if (GetParam() == kSingle) {
        // Single sends stop at the first call that does not return a positive byte count.
        queued = 0;
        while (queued < got && tarvex_kiro_send_pkt(out, &hs[size_t(queued)], 1) > 0) queued++;
      } else {
        queued = tarvex_kiro_send_pkt_burst(out, hs.data(), uint32_t(got), 1);
      }
      // B's ring is emptied by transmit after every batch, so it always has room and every
      // received frame must be queued.
      ASSERT_EQ(queued, got);
      for (Frame& f : b->transmit(0)) forwarded.push_back(std::move(f));
    }
  }
  // B sent the same frames, byte for byte and in the same order, as A received.
  EXPECT_EQ(forwarded, sent);
  tarvex_kiro_stat st;
  ASSERT_EQ(tarvex_kiro_stats(in, &st), 0);
  EXPECT_EQ(st.recv, n);
  EXPECT_EQ(st.drop, 0u);
  ASSERT_EQ(tarvex_kiro_stats(out, &st), 0);
  EXPECT_EQ(st.sent, n);
  EXPECT_EQ(st.drop, 0u);

  tarvex_kiro_close_device(in);
  tarvex_kiro_close_device(out);
  give_back(hs);
  EXPECT_EQ(free_ids(), initial_free) << "the buffers the queues held came back, and no other";
}

// Names the three instantiations in test output; the enum values 0 to 2 index the names.
std::string way_name(const ::testing::TestParamInfo<int>& info) {
  const char* names[] = {"single", "family_bursts", "generic_bursts"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Ways, Forwarding, ::testing::Values(kSingle, kFamilyBursts, kGenericBursts), way_name);

// Frames the filter rejects never reach the caller; their buffers go back to the ring.
TEST_F(DeviceQueue, ReceiveFilterKeepsRejectedFramesInTheRing) {
  // Runs once with the family's receive burst and once with the generic one, each time on a new
  // port.
  for (bool generic : {false, true}) {
    Port* a = port({.rx_slots = 64, .tx_slots = 64});
    tarvex_kiro_queue* in = open_queue(a, 0, TARVEX_KIRO_QUEUE_MODE_RECV);
    ASSERT_NE(in, nullptr);
    if (generic) tvx::kiro::use_generic_bursts(in);
    // The expression is compiled on the queue; the const_cast is there because the call takes a
    // char*.
    ASSERT_EQ(tarvex_kiro_set_bpf_filter(in, const_cast<char*>("udp")), 0);
    // Three laps of 40 frames make 120 frames on a 64-slot ring. The later laps only have
    // descriptors if the rejected frames' buffers went back to the ring.
    for (uint32_t lap = 0; lap < 3; lap++) {
      // Odd i gives a TCP frame and even i a UDP one, so 20 of each 40 pass the filter.
      for (uint32_t i = 0; i < 40; i++) ASSERT_TRUE(a->receive(0, i % 2 ? tcp_frame(i) : udp_frame(i)));
      auto hs = take_handles(40);
      uint32_t got = 0;
      // Three bursts, each asking only for what is still missing, must together yield exactly the
      // 20 UDP frames.
      for (int tries = 0; tries < 3; tries++) {
        const int r = tarvex_kiro_recv_pkt_burst(in, hs.data() + got, 40 - got, 0);
        ASSERT_GE(r, 0);
        got += uint32_t(r);
      }
      EXPECT_EQ(got, 20u) << (generic ? "generic" : "family") << " burst, lap " << lap;
      // The i-th frame kept is the i-th even one: hs[3], for example, holds udp_frame(6).
      for (uint32_t i = 0; i < got; i++) EXPECT_EQ(frame_of(hs[i]), udp_frame(2 * i));
      tarvex_kiro_sync_queue(in, 0);
      give_back(hs);
    }
    tarvex_kiro_close_device(in);
    EXPECT_EQ(free_ids(), initial_free);
  }
}

// A burst ends at the first frame the filter rejects: the count names exactly the handles the
// caller still holds.
TEST_F(DeviceQueue, SendBurstStopsAtTheFirstRejectedFrame) {
  // Once with the family's send burst and once with the generic one, each on a new port.
  for (bool generic : {false, true}) {
    Port* b = port({.rx_slots = 64, .tx_slots = 64});
    tarvex_kiro_queue* out = open_queue(b, 0, TARVEX_KIRO_QUEUE_MODE_SEND);
    ASSERT_NE(out, nullptr);
    if (generic) tvx::kiro::use_generic_bursts(out);
    ASSERT_EQ(tarvex_kiro_set_bpf_filter(out, const_cast<char*>("udp")), 0);
    std::vector<tarvex_kiro_pkt_buff*> hs = {handle_with(udp_frame(1)), handle_with(tcp_frame(2)),
                                             handle_with(udp_frame(3))};
    const auto mine = hs;
    // Only udp_frame(1) is queued. The TCP frame is rejected and ends the burst, so udp_frame(3)
    // is never tried.
    EXPECT_EQ(tarvex_kiro_send_pkt_burst(out, hs.data(), 3, 1), 1) << (generic ? "generic" : "family") << " burst";
    EXPECT_NE(hs[0], mine[0]) << "the queued frame's handle was exchanged";
    EXPECT_EQ(hs[1], mine[1]);
    EXPECT_EQ(hs[2], mine[2]) << "the frame after the rejected one stays with the caller";
    EXPECT_EQ(b->transmit(0), std::vector<Frame>{udp_frame(1)});
    // A single send of a rejected frame returns 0, not -1.
    EXPECT_EQ(tarvex_kiro_send_pkt(out, &hs[1], 1), 0) << "a single send of a rejected frame";
    tarvex_kiro_close_device(out);
    // hs[0] now holds the buffer it was exchanged for, so giving back hs after closing still
    // returns every buffer.
    give_back(hs);
    EXPECT_EQ(free_ids(), initial_free);
  }
}

// A frame that does not lie inside its buffer is never handed to the NIC, whichever way it is sent.
TEST_F(DeviceQueue, SendsOutsideTheBufferAreRefused) {
  Port* b = port({.rx_slots = 64, .tx_slots = 64});
  tarvex_kiro_queue* out = open_queue(b, 0, TARVEX_KIRO_QUEUE_MODE_SEND);
  ASSERT_NE(out, nullptr);
  // Way 0 sends singly, way 1 uses the family's burst and way 2 the generic burst; once
  // use_generic_bursts is set it stays set.
  for (int way = 0; way < 3; way++) {
    if (way == 2) tvx::kiro::use_generic_bursts(out);
    tarvex_kiro_pkt_buff* h = handle_with(udp_frame(0));
    // The length is raised first so that the pull of 100 bytes stays inside the frame.
    h->len = 1000;
    tarvex_kiro_pkt_buff_pull_only(h, 100);  // the frame starts 100 bytes further into its buffer
    // Worked: the frame starts at 100 and is 2048 - 50 = 1998 bytes long, so it would end at 2098,
    // 50 bytes past the 2048-byte buffer.
    h->len = uint16_t(kBufferLen - 50);      // within the cluster's length, past the buffer's end
    // A zero-length frame is refused as well.
    tarvex_kiro_pkt_buff* empty = handle_with(Frame{});
    tarvex_kiro_pkt_buff* const mine = h;
    // Cleared so that the EMSGSIZE check sees the value this send sets.
    errno = 0;
    if (way == 0) {
      EXPECT_EQ(tarvex_kiro_send_pkt(out, &h, 1), -1);
      EXPECT_EQ(errno, EMSGSIZE);
      EXPECT_EQ(tarvex_kiro_send_pkt(out, &empty, 1), -1);
    } else {
      // A burst reports the refused frame by queuing 0 frames.
      EXPECT_EQ(tarvex_kiro_send_pkt_burst(out, &h, 1, 1), 0);
      EXPECT_EQ(errno, EMSGSIZE);
      EXPECT_EQ(tarvex_kiro_send_pkt_burst(out, &empty, 1, 1), 0);
    }
    // A refused frame keeps the caller's handle; nothing is exchanged.
    EXPECT_EQ(h, mine);
    EXPECT_TRUE(b->transmit(0).empty());
    tarvex_kiro_release_packet_handle(cluster, h);
    tarvex_kiro_release_packet_handle(cluster, empty);
  }
  tarvex_kiro_stat st;
  ASSERT_EQ(tarvex_kiro_stats(out, &st), 0);
  // Nothing refused in any of the three ways is counted as sent.
  EXPECT_EQ(st.sent, 0u);
  tarvex_kiro_close_device(out);
  EXPECT_EQ(free_ids(), initial_free);
}

// A burst of 8 on a ring with room for 5 queues 5; the last three stay with the caller.
TEST_F(DeviceQueue, BurstIntoANearlyFullRing) {
  for (bool generic : {false, true}) {
    // 8 transmit slots, of which 7 are usable because one always stays free.
    Port* b = port({.rx_slots = 64, .tx_slots = 8});
    tarvex_kiro_queue* out = open_queue(b, 0, TARVEX_KIRO_QUEUE_MODE_SEND);
    ASSERT_NE(out, nullptr);
    if (generic) tvx::kiro::use_generic_bursts(out);
    // With the link down the NIC sends nothing, so queued frames keep their slots until the link
    // comes back.
    b->set_link(false);
    std::vector<tarvex_kiro_pkt_buff*> first = {handle_with(udp_frame(100)), handle_with(udp_frame(101))};
    ASSERT_EQ(tarvex_kiro_send_pkt_burst(out, first.data(), 2, 1), 2);  // 5 of the 7 usable slots left
    give_back(first);
    std::vector<tarvex_kiro_pkt_buff*> hs;
    for (uint32_t i = 0; i < 8; i++) hs.push_back(handle_with(udp_frame(i)));
    const auto mine = hs;
    // Worked: 7 usable slots minus the 2 already queued leave 5, so 5 of the 8 are queued.
    EXPECT_EQ(tarvex_kiro_send_pkt_burst(out, hs.data(), 8, 1), 5);
    for (int i = 5; i < 8; i++) EXPECT_EQ(hs[size_t(i)], mine[size_t(i)]);
    EXPECT_EQ(tarvex_kiro_queue_is_full(out), 1);
    // The single send on the full ring returns -1.
    EXPECT_EQ(tarvex_kiro_send_pkt(out, &hs[5], 1), -1) << "full";
    tarvex_kiro_stat st;
    ASSERT_EQ(tarvex_kiro_stats(out, &st), 0);
    // 2 from the first burst plus 5 from the second.
    EXPECT_EQ(st.sent, 7u);
    EXPECT_EQ(st.drop, 4u) << "3 of the burst and the single send";
    // Bringing the link up lets the NIC send all 7 queued frames and free their slots.
    b->set_link(true);
    EXPECT_EQ(b->transmit(0).size(), 7u);
    EXPECT_EQ(tarvex_kiro_queue_is_full(out), 0);
    tarvex_kiro_close_device(out);
    give_back(hs);
    EXPECT_EQ(free_ids(), initial_free);
  }
}

// Frames queued without a flush go out when the queue closes.
TEST_F(DeviceQueue, CloseSendsWhatWasQueued) {
  Port* b = port({.rx_slots = 64, .tx_slots = 256});
  tarvex_kiro_queue* out = open_queue(b, 0, TARVEX_KIRO_QUEUE_MODE_SEND);
  ASSERT_NE(out, nullptr);
  std::vector<tarvex_kiro_pkt_buff*> hs;
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < 3; i++) {
    frames.push_back(udp_frame(i));
    hs.push_back(handle_with(frames.back()));
  }
  // Flush 0: three frames on a 256-slot ring stay queued without reaching the NIC.
  ASSERT_EQ(tarvex_kiro_send_pkt_burst(out, hs.data(), 3, 0), 3);
  EXPECT_TRUE(b->transmit(0).empty()) << "below the threshold, without a flush";
  // Closing hands the queued frames to the NIC, so transmit now returns all three.
  tarvex_kiro_close_device(out);
  EXPECT_EQ(b->transmit(0), frames);
  give_back(hs);
}

TEST_F(DeviceQueue, StatisticsRedirectionTableAndNames) {
  // The checks below read NIC registers through the hook, so the test skips without it.
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  Port* a = port({.queues = 2, .rx_slots = 64, .tx_slots = 64});
  tarvex_kiro_queue* in = open_queue(a, 0, TARVEX_KIRO_QUEUE_MODE_RECV, kNoPromisc | TARVEX_KIRO_OPEN_KEEP_RSS_CONFIG);
  tarvex_kiro_queue* out = open_queue(a, 0, TARVEX_KIRO_QUEUE_MODE_SEND);
  ASSERT_TRUE(in && out);
  // A 64-slot ring has 63 descriptors for the NIC, so of 65 frames the last two find none and are
  // dropped.
  for (uint32_t i = 0; i < 63 + 2; i++) a->receive(0, udp_frame(i));
  tarvex_kiro_stat st;
  ASSERT_EQ(tarvex_kiro_stats(in, &st), 0);
  EXPECT_EQ(st.drop, 2u) << "no descriptor for the last two";
  EXPECT_EQ(st.sent, 0u);

  uint8_t indir[128];
  // 128 table entries alternating between queues 0 and 1.
  for (uint32_t k = 0; k < 128; k++) indir[k] = uint8_t(k % 2);
  EXPECT_EQ(tarvex_kiro_set_rxfh_indir(in, indir), 0);
  // RETA(0) holds entries 0 to 3, one byte each with the lowest first: 0, 1, 0, 1 reads as
  // 0x01000100.
  EXPECT_EQ(a->reg(tvx::kiro::ixgbe::RETA(0)), 0x01000100u);
  EXPECT_EQ(tarvex_kiro_set_rxfh_indir(out, indir), -1) << "only a receive queue programs the table";
  timespec ts;
  EXPECT_EQ(tarvex_kiro_get_device_clock(in, &ts), -1) << "no clock on this family";

  EXPECT_EQ(tarvex_kiro_set_device_app_name(in, "forwarder"), 0);
  EXPECT_EQ(tarvex_kiro_set_device_proc_stats(in, "Packets: 1\n"), 0);
  // A queue made by create_queue is not a device queue, so setting a device name on it fails with
  // ENODEV.
  tarvex_kiro_queue* spsc = tarvex_kiro_create_queue(cluster, 32);
  ASSERT_NE(spsc, nullptr);
  EXPECT_EQ(tarvex_kiro_set_device_app_name(spsc, "x"), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(tarvex_kiro_get_queue_speed(in), 10000u) << "at least 10 Gbit/s for this family";
  tarvex_kiro_close_device(in);
  tarvex_kiro_close_device(out);
}

// Received frames take their time from the first source the handle asks for, and a stripped
// trailer leaves the frame: the card's tagged trailers, carried from one frame to the next, and
// an Ixia trailer.
TEST_F(DeviceQueue, ReceivedFramesCarryTheirTrailerTimestamps) {
  // The trailers a stripped frame sheds. The assertions below expect 5 s and 7 ns from the first
  // and 3 ns from the second.
  const Frame full = {0, 0, 0, 5, 0, 0, 0, 7, 0xC3};
  const Frame compact = {0, 0, 0, 3, 0xC2};
  Frame ixia(19, 0);
  // The test expects the nanoseconds 0x12345678 set in bytes 6 to 9 of this 19-byte trailer.
  ixia[6] = 0x12, ixia[7] = 0x34, ixia[8] = 0x56, ixia[9] = 0x78, ixia[11] = 0xAF, ixia[12] = 0x12;
  for (bool generic : {false, true}) {
    Port* a = port({.rx_slots = 64, .tx_slots = 64});
    tarvex_kiro_queue* silicom = open_queue(a, 0, TARVEX_KIRO_QUEUE_MODE_RECV, kNoPromisc | TARVEX_KIRO_OPEN_STRIP_HW_TIMESTAMP);
    ASSERT_NE(silicom, nullptr);
    if (generic) tvx::kiro::use_generic_bursts(silicom);
    // Set by hand, as card detection at init would set it.
    tvx::kiro::device_queue_ring(silicom)->hw_ts.is_silicom_hw_timestamp_card = 1;  // as init finds a card
    auto hs = take_handles(2);
    const Frame frame = udp_frame(1);
    ASSERT_TRUE(a->receive(0, cat(frame, full)));
    ASSERT_TRUE(a->receive(0, cat(frame, compact)));
    ASSERT_EQ(tarvex_kiro_recv_pkt_burst(silicom, hs.data(), 2, 0), 2);
    EXPECT_EQ(frame_of(hs[0]), frame) << "the trailer is stripped";
    EXPECT_EQ(hs[0]->ts.tv_sec, 5u);
    EXPECT_EQ(hs[0]->ts.tv_nsec, 7u);
    EXPECT_EQ(frame_of(hs[1]), frame);
    // Worked: the compact trailer carries only 3 ns. That is fewer than the previous frame's 7 ns,
    // so the second carried over from that frame goes from 5 to 6.
    EXPECT_EQ(hs[1]->ts.tv_sec, 6u) << "fewer nanoseconds than before: a new second";
    EXPECT_EQ(hs[1]->ts.tv_nsec, 3u);
    tarvex_kiro_close_device(silicom);

    Port* b = port({.rx_slots = 64, .tx_slots = 64});
    tarvex_kiro_queue* stamped = open_queue(b, 0, TARVEX_KIRO_QUEUE_MODE_RECV,
                                            kNoPromisc | TARVEX_KIRO_OPEN_IXIA_TIMESTAMP | TARVEX_KIRO_OPEN_STRIP_HW_TIMESTAMP);
    ASSERT_NE(stamped, nullptr);
    if (generic) tvx::kiro::use_generic_bursts(stamped);
    ASSERT_TRUE(b->receive(0, cat(frame, ixia)));
    ASSERT_EQ(tarvex_kiro_recv_pkt_burst(stamped, hs.data(), 1, 0), 1);
    EXPECT_EQ(frame_of(hs[0]), frame);
    EXPECT_EQ(hs[0]->ts.tv_nsec, 0x12345678u);
    tarvex_kiro_close_device(stamped);
    give_back(hs);
    EXPECT_EQ(free_ids(), initial_free);
  }
}

TEST_F(DeviceQueue, WaitingReceiveObeysTheBreakFlag) {
  Port* a = port({.rx_slots = 64, .tx_slots = 64});
  tarvex_kiro_queue* in = open_queue(a, 0, TARVEX_KIRO_QUEUE_MODE_RECV);
  ASSERT_NE(in, nullptr);
  auto hs = take_handles(4);
  for (bool burst : {false, true}) {
    // A break set before a waiting receive (last argument 1) makes both the single and the burst
    // receive return 0 at once.
    tarvex_kiro_queue_breakloop(in);
    EXPECT_EQ(burst ? tarvex_kiro_recv_pkt_burst(in, hs.data(), 4, 1) : tarvex_kiro_recv_pkt(in, &hs[0], 1), 0);
    EXPECT_EQ(in->break_flag, 0u) << "cleared by the receive that obeyed it";
  }
  // An empty ring reports empty; one frame arriving at the NIC changes that.
  EXPECT_EQ(tarvex_kiro_queue_is_empty(in), 1);
  ASSERT_TRUE(a->receive(0, udp_frame(7)));
  EXPECT_EQ(tarvex_kiro_queue_is_empty(in), 0);
  EXPECT_EQ(tarvex_kiro_recv_pkt(in, &hs[0], 1), 1);
  EXPECT_EQ(frame_of(hs[0]), udp_frame(7));
  tarvex_kiro_close_device(in);
  give_back(hs);
  EXPECT_EQ(free_ids(), initial_free);
}

}  // namespace
