// The `kiro:` device back end's own packet path on simulated NICs: slot buffers from hugepages or
// from the kernel module, receive in place and by copy over several ring laps, sampling, sends and
// the sends that do not fit a slot buffer, and opens that fail after the attach.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "frames.h"
#include "hugemem.h"
#include "kiro_test_util.h"
#include "mod_kiro/dev_backend.h"
#include "mod_kiro/mod_kiro_test_api.h"
#include "operation_tables.h"
#include "recording_port.h"
#include "simnic_test_util.h"
#include "veth_namespace.h"

using namespace tvx::testing;
using tvx::simnic::Frame;
using tvx::simnic::Port;

namespace {

Frame numbered(uint32_t n, size_t size = 100) {
  frames::Bytes f = frames::udp(size);
  frames::put_be32(f, 42, n);
  return Frame(f.begin(), f.end());
}

class DeviceBackEnd : public SimNicTest {
 protected:
  void TearDown() override {
    for (tarvex* r : rings_) tarvex_close(r);
    if (filler_) hugetlb_destroy(filler_);
    for (Port* p : ports_) expect_by_the_rules(p);
    SimNicTest::TearDown();
  }
  Port* port(tvx::simnic::PortConfig c = {}) {
    Port* p = add_port(c);
    if (p) ports_.push_back(p);
    return p;
  }
  tarvex* enabled(Port* p, socket_mode mode = send_and_recv_mode) {
    tarvex* r = open(p, 0);
    if (!r) return nullptr;
    rings_.push_back(r);
    EXPECT_TRUE(set_mode_and_enable(r, mode)) << "socket mode " << mode;
    return r;
  }
  // Takes every hugepage the namespace's mount has left, so that slot buffers come from the kernel.
  void take_all_hugepages() {
    struct statvfs st;
    ASSERT_EQ(::statvfs(kHugeMount, &st), 0);
    if (st.f_bavail == 0) return;
    filler_ = hugetlb_init(kHugeMount, "dev_backend_filler", uint32_t(st.f_bavail), kHugePageSize);
    ASSERT_NE(filler_, nullptr);
  }

  std::vector<tarvex*> rings_;
  std::vector<Port*> ports_;
  hugetlb_handle* filler_ = nullptr;
};

class SlotBuffers : public DeviceBackEnd, public ::testing::WithParamInterface<bool> {};

// Frames arriving over four laps of the ring, received in place and by copy, and sent back out:
// the same bytes, numbers and lengths, with the slot buffers from hugepages or from the kernel.
TEST_P(SlotBuffers, ReceiveAndSendOverRingLaps) {
  const bool kernel_buffers = GetParam();
  if (kernel_buffers) take_all_hugepages();
  Port* p = port({.rx_slots = 64, .tx_slots = 64, .rx_buffer = 2048, .tx_buffer = 2048});
  ASSERT_NE(p, nullptr);
  tarvex* ring = enabled(p);
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  tarvex_kiro_dev_ctx* c = ctx(ring);
  EXPECT_EQ(c->buffer_size, 2048u) << "at least the frame a receive slot takes";
  EXPECT_EQ(c->hugetlb == nullptr, kernel_buffers);
  EXPECT_EQ(c->chunks != nullptr, kernel_buffers);
  if (kernel_buffers) {
    EXPECT_EQ(c->chunk_count, 2u) << "128 buffers of 2048 bytes, 64 to a chunk of 32 pages";
  }

  std::vector<u_char> buf(4096);
  for (uint32_t n = 0; n < 4 * 64; n++) {
    const Frame f = numbered(n, 60 + n % 1400);
    ASSERT_TRUE(p->receive(0, f)) << "frame " << n;
    u_char* data = n % 2 ? buf.data() : nullptr;
    struct tarvex_pkthdr hdr = {};
    ASSERT_EQ(tarvex_recv(ring, &data, n % 2 ? u_int(buf.size()) : 0, &hdr, 0), 1) << "frame " << n;
    ASSERT_EQ(hdr.len, f.size()) << "frame " << n;
    ASSERT_EQ(hdr.caplen, f.size()) << "frame " << n;
    ASSERT_EQ(std::memcmp(data, f.data(), f.size()), 0) << "frame " << n;
    if (n % 2) {
      EXPECT_EQ(hdr.extended_hdr.parsed_pkt.l4_dst_port, 5678) << "a copy is parsed";
      EXPECT_NE(hdr.ts.tv_sec, 0) << "and timed";
    }
    ASSERT_EQ(tarvex_send(ring, reinterpret_cast<char*>(data), hdr.caplen, 1), int(hdr.caplen)) << "frame " << n;
    const std::vector<Frame> out = p->transmit(0);
    ASSERT_EQ(out.size(), 1u) << "frame " << n;
    EXPECT_EQ(out[0], f) << "frame " << n;
  }
  u_char* data = nullptr;
  struct tarvex_pkthdr hdr;
  EXPECT_EQ(tarvex_recv(ring, &data, 0, &hdr, 0), 0);
  tarvex_stat st = {};
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, 4u * 64);
}

INSTANTIATE_TEST_SUITE_P(FromHugepagesOrTheKernel, SlotBuffers, ::testing::Bool());

// A frame longer than a slot buffer is refused before it is copied, though the core lets frames of
// the MTU through: the buffers of the other slots keep their bytes.
TEST_F(DeviceBackEnd, SendsLongerThanASlotBufferAreRefused) {
  Port* p = port({.rx_slots = 64, .tx_slots = 64, .rx_buffer = 2048, .tx_buffer = 2048});
  ASSERT_NE(p, nullptr);
  tarvex* ring = enabled(p, send_only_mode);
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  tarvex_kiro_dev_ctx* c = ctx(ring);
  ASSERT_EQ(c->rx_slots, nullptr) << "a handle that only sends has no receive buffers";
  ASSERT_GE(ring->mtu + 18u, 4000u) << "the core would pass the frames below";
  for (uint32_t i = 0; i < c->info.tx_slots; i++) std::memset(c->tx_slots[i].va, 0xA5, c->buffer_size);
  std::vector<char> frame(4000, 0x3C);
  for (u_int len : {c->buffer_size + 1, 4000u}) {
    errno = 0;
    EXPECT_EQ(tarvex_send(ring, frame.data(), len, 1), -1) << len;
    EXPECT_EQ(errno, EMSGSIZE) << len;
  }
  for (uint32_t i = 0; i < c->info.tx_slots; i++)
    for (uint32_t j = 0; j < c->buffer_size; j++)
      ASSERT_EQ(c->tx_slots[i].va[j], 0xA5) << "slot " << i << " byte " << j;
  EXPECT_TRUE(p->transmit(0).empty());
  EXPECT_EQ(tarvex_send(ring, frame.data(), c->buffer_size, 1), int(c->buffer_size)) << "a full buffer goes";
  EXPECT_EQ(p->transmit(0).size(), 1u);
}

// An igb NIC that stamps frames: each stamped frame is received behind its timestamp header with
// the NIC's time on the real-time clock (1000 ns apart stays 1000 ns apart); a frame the NIC did
// not stamp has no hardware time and does not end them for the frames after it.
TEST_F(DeviceBackEnd, IgbFramesCarryTheNicsTimes) {
  Port* p = port({.model = tvx::kiro::dev::kModelIgbTimestamp, .rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(p, nullptr);
  tarvex* ring = open(p, 0, TARVEX_OPEN_HW_TIMESTAMP);
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  rings_.push_back(ring);
  ASSERT_TRUE(set_mode_and_enable(ring, recv_only_mode));
  const uint64_t raw[] = {5000, 0, 6000};
  uint64_t stamped[3] = {};
  std::vector<u_char> buf(2048);
  for (uint32_t n = 0; n < 3; n++) {
    const Frame f = numbered(n, 90);
    ASSERT_TRUE(p->receive(0, f, {.timestamp = raw[n], .timestamp_in_packet = true})) << "frame " << n;
    u_char* data = n == 1 ? buf.data() : nullptr;
    struct tarvex_pkthdr hdr = {};
    ASSERT_EQ(tarvex_recv(ring, &data, n == 1 ? u_int(buf.size()) : 0, &hdr, 0), 1) << "frame " << n;
    ASSERT_EQ(hdr.caplen, f.size()) << "frame " << n;
    EXPECT_EQ(std::memcmp(data, f.data(), f.size()), 0) << "frame " << n;
    stamped[n] = hdr.extended_hdr.timestamp_ns;
  }
  EXPECT_NE(stamped[0], 0u);
  EXPECT_EQ(stamped[1], 0u) << "no hardware time for an unstamped frame";
  EXPECT_EQ(stamped[2] - stamped[0], 1000u);
}

TEST_F(DeviceBackEnd, SamplingDeliversAboutOneInRate) {
  Port* p = port({.rx_slots = 512, .tx_slots = 64});
  ASSERT_NE(p, nullptr);
  tarvex* ring = enabled(p);
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  auto deliver = [&](uint32_t frames) {
    uint32_t got = 0;
    for (uint32_t n = 0; n < frames; n++) {
      EXPECT_TRUE(p->receive(0, numbered(n)));
      u_char* data = nullptr;
      struct tarvex_pkthdr hdr;
      got += uint32_t(tarvex_recv(ring, &data, 0, &hdr, 0));
    }
    return got;
  };
  ASSERT_EQ(tarvex_set_sampling_rate(ring, 1), 0);
  EXPECT_EQ(deliver(300), 300u);
  ASSERT_EQ(tarvex_set_sampling_rate(ring, 10), 0);
  const uint32_t got = deliver(3000);
  EXPECT_GE(got, 200u);
  EXPECT_LE(got, 400u);
}

// The device has no filter engine: the core runs the filter in user space on what the ring gives.
TEST_F(DeviceBackEnd, FiltersRunInUserSpace) {
  Port* p = port({.rx_slots = 64, .tx_slots = 64});
  ASSERT_NE(p, nullptr);
  tarvex* ring = enabled(p);
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  EXPECT_EQ(tarvex_mod_kiro_set_bpf_filter(ring, const_cast<char*>("udp")), -1) << "the device refuses it";
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("udp port 5678")), 0);
  EXPECT_EQ(ring->userspace_bpf, 1);
  const frames::Bytes tcp =
      frames::eth(0x0800) + frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 6, frames::tcp(1, 2, 0, 0, 0x10));
  ASSERT_TRUE(p->receive(0, Frame(tcp.begin(), tcp.end())));
  ASSERT_TRUE(p->receive(0, numbered(9)));
  u_char* data = nullptr;
  struct tarvex_pkthdr hdr = {};
  ASSERT_EQ(tarvex_recv(ring, &data, 0, &hdr, 0), 1);
  EXPECT_EQ(tvx::load_be32(data + 42), 9u) << "the TCP frame was filtered out";
}

std::string device_table_of(const tarvex* ring) {
  return ops_table_of(ring, {{"zero-copy", &tvx::kiro::testing::device_zero_copy_ops()},
                             {"one-copy", &tvx::kiro::testing::device_one_copy_ops()}});
}

// A device with a receive ring from the kernel carries the zero-copy table from open on, in every
// socket mode (the one-copy handles below carry the other).
TEST_F(DeviceBackEnd, ZeroCopyHandlesCarryTheZeroCopyTable) {
  for (socket_mode mode : {send_and_recv_mode, recv_only_mode, send_only_mode}) {
    SCOPED_TRACE("socket mode " + std::to_string(mode));
    Port* p = port({.rx_slots = 64, .tx_slots = 64});
    ASSERT_NE(p, nullptr);
    tarvex* ring = open(p, 0);
    ASSERT_NE(ring, nullptr) << "errno " << errno;
    rings_.push_back(ring);
    EXPECT_EQ(device_table_of(ring), "zero-copy") << "after open";
    ASSERT_TRUE(set_mode_and_enable(ring, mode));
    EXPECT_EQ(device_table_of(ring), "zero-copy") << "after enable";
  }
}

// Every open that fails once the queue pair is attached detaches it again before the socket goes.
TEST_F(DeviceBackEnd, FailedOpensDetach) {
  Port* refused = port({.model = tvx::kiro::dev::kModelIxgbeLinkTest});
  Port* no_interface = port({.rx_ring = false});  // one-copy mode on an interface that is not there
  ASSERT_TRUE(refused && no_interface);
  for (Port* p : {refused, no_interface}) {
    RecordingPort* rec = RecordingPort::install();
    errno = 0;
    EXPECT_EQ(open(p, 0), nullptr) << p->config().ifname;
    const std::vector<uint32_t> ops = rec->device_requests();
    rec->uninstall();
    EXPECT_EQ(ops, (std::vector<uint32_t>{TARVEX_KIRO_DEV_ATTACH, TARVEX_KIRO_DEV_DETACH})) << p->config().ifname;
    EXPECT_FALSE(p->attached(0)) << p->config().ifname;
  }
}

// Without a receive ring from the kernel the handle receives through an inner kernel-ring handle
// on the interface (here one end of a veth pair) and still sends through the driver.
TEST_F(DeviceBackEnd, OneCopyReceivesThroughTheKernelRingAndSendsThroughTheDriver) {
  if (const std::string& why = enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
  Port* p = port({.ifname = "va", .rx_slots = 64, .tx_slots = 64, .rx_ring = false});
  ASSERT_NE(p, nullptr);
  tarvex* ring = open(p, 0);
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  rings_.push_back(ring);
  EXPECT_EQ(device_table_of(ring), "one-copy") << "after open";
  ASSERT_TRUE(set_mode_and_enable(ring, send_and_recv_mode));
  EXPECT_EQ(device_table_of(ring), "one-copy") << "after enable";
  ASSERT_NE(ring->one_copy_rx_tarvex, nullptr);
  EXPECT_EQ(ring->kiro_device, 0);
  EXPECT_EQ(ring->sync_indexes_with_kernel, nullptr);
  EXPECT_EQ(ctx(ring)->rx_slots, nullptr) << "no receive buffers of its own";
  EXPECT_EQ(ring->one_copy_rx_tarvex->mode, recv_only_mode);

  const int peer = open_peer_socket();
  ASSERT_GE(peer, 0);
  const Frame f = numbered(0xC0FFEE, 120);
  std::vector<u_char> buf(2048);
  bool got = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!got && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::send(peer, f.data(), f.size(), 0), ssize_t(f.size()));
    u_char* data = buf.data();
    struct tarvex_pkthdr hdr = {};
    for (int i = 0; i < 100 && !got; i++) {
      if (tarvex_recv(ring, &data, u_int(buf.size()), &hdr, 0) == 1)
        got = hdr.caplen == f.size() && std::memcmp(data, f.data(), f.size()) == 0;
      else
        ::usleep(1000);
    }
  }
  ::close(peer);
  EXPECT_TRUE(got) << "the peer's frame came through the inner handle";
  tarvex_stat st = {};
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_GE(st.recv, 1u) << "the inner handle's count";

  ASSERT_EQ(tarvex_send(ring, reinterpret_cast<char*>(const_cast<uint8_t*>(f.data())), u_int(f.size()), 1),
            int(f.size()));
  const std::vector<Frame> out = p->transmit(0);
  ASSERT_EQ(out.size(), 1u) << "the frame left through the driver's ring";
  EXPECT_EQ(out[0], f);
}

}  // namespace
