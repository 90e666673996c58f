// One-copy device queues: a device name another back end serves (here the kernel ring on one end
// of a veth pair in a private network namespace) is copied to and from the cluster's buffers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "frames.h"
#include "hugepage_test.h"
#include "queue.h"
#include "tarvex_kiro.h"
#include "veth_namespace.h"

using namespace tvx::testing;

namespace {

// Shorter than the 400-byte frame the receive test sends, so the receive copy is cut to this
// length; it also bounds what a send may take from a buffer.
constexpr uint32_t kBufferLen = 256;

std::vector<uint8_t> udp_frame(uint32_t marker, size_t payload) {
  frames::Bytes data(payload, 0x5A);
  frames::put_be32(data, 0, marker);
  const frames::Bytes f = frames::eth(0x0800) +
                          frames::ipv4(frames::ip4(10, 9, 0, 1), frames::ip4(10, 9, 0, 2), 17, frames::udp(4000, 4001, data));
  return std::vector<uint8_t>(f.begin(), f.end());
}

bool has_marker(const uint8_t* p, size_t len, uint32_t marker) {
  // The UDP payload starts at byte 42 (14 Ethernet, 20 IPv4 and 8 UDP header bytes), so the marker
  // fills bytes 42 to 45 and a frame under 46 bytes cannot carry it.
  return len >= 46 && tvx::load_be32(p + 42) == marker;
}

class CopyQueue : public HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped()) return;
    // A non-empty string gives the reason the namespace could not be entered, and the test is
    // skipped rather than failed.
    if (const std::string& why = enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    cluster = tarvex_kiro_create_cluster(7, kBufferLen, 0, 256, -1, kHugeMount, 0);
    ASSERT_NE(cluster, nullptr) << std::strerror(errno);
    peer = open_peer_socket();
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    if (cluster) tarvex_kiro_destroy_cluster(cluster);
  }

  tarvex_kiro_cluster* cluster = nullptr;
  int peer = -1;
};

TEST_F(CopyQueue, ReceivesCopiesCutToTheBufferLength) {
  tarvex_kiro_queue* in = tarvex_kiro_open_device(cluster, "va", TARVEX_KIRO_QUEUE_MODE_RECV, 0);
  ASSERT_NE(in, nullptr) << std::strerror(errno);
  EXPECT_EQ(in->kind, uint32_t(TARVEX_KIRO_QUEUE_DEVICE));
  EXPECT_EQ(in->exchanges, 0u) << "a one-copy queue copies";
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(cluster);
  // Kept to show that a copy queue writes into the caller's own buffer instead of handing back
  // another one.
  tarvex_kiro_pkt_buff* const mine = h;

  const auto frame = udp_frame(0xC0FFEE01, 400);  // longer than the cluster's buffers
  bool got = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Each outer lap sends the frame again, then tries up to 200 receives with 500 µs pauses between
  // empty ones. Frames without the marker are received and passed over.
  while (!got && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    for (int i = 0; i < 200 && !got; i++) {
      if (tarvex_kiro_recv_pkt(in, &h, 0) == 1)
        got = has_marker(tarvex_kiro_pkt_buff_data_from_cluster(h, cluster), h->len, 0xC0FFEE01);
      else
        usleep(500);
    }
  }
  ASSERT_TRUE(got) << "the peer's frame arrived";
  EXPECT_EQ(h, mine) << "the caller keeps its handle";
  // The 400-byte frame is cut to the 256 bytes of the cluster's buffer, and the memcmp below
  // checks that those are the frame's first 256 bytes.
  EXPECT_EQ(h->len, kBufferLen);
  EXPECT_EQ(std::memcmp(tarvex_kiro_pkt_buff_data_from_cluster(h, cluster), frame.data(), kBufferLen), 0);
  EXPECT_NE(h->ts.tv_sec, 0u);
  tarvex_kiro_stat st;
  EXPECT_EQ(tarvex_kiro_stats(in, &st), 0);
  EXPECT_GE(st.recv, 1u);
  tarvex_kiro_queue_breakloop(in);
  // The break set just above makes a waiting receive (last argument 1) return 0 instead of
  // blocking.
  EXPECT_EQ(tarvex_kiro_recv_pkt(in, &h, 1), 0) << "a break ends a waiting receive";
  tarvex_kiro_release_packet_handle(cluster, h);
  tarvex_kiro_close_device(in);
}

TEST_F(CopyQueue, SendsCopiesAndCountsThem) {
  tarvex_kiro_queue* out = tarvex_kiro_open_device(cluster, "va", TARVEX_KIRO_QUEUE_MODE_SEND, 0);
  ASSERT_NE(out, nullptr) << std::strerror(errno);
  EXPECT_EQ(tarvex_kiro_queue_is_full(out), 0);
  const auto frame = udp_frame(0xC0FFEE02, 100);
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(cluster);
  std::memcpy(tarvex_kiro_pkt_buff_data_from_cluster(h, cluster), frame.data(), frame.size());
  h->len = uint16_t(frame.size());
  tarvex_kiro_pkt_buff* const mine = h;
  EXPECT_EQ(tarvex_kiro_send_pkt(out, &h, 1), int(frame.size()));
  EXPECT_EQ(h, mine);

  bool seen = false;
  uint8_t buf[2048];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    struct pollfd pfd = {peer, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
    seen = n > 0 && has_marker(buf, size_t(n), 0xC0FFEE02);
  }
  EXPECT_TRUE(seen) << "the frame left through the capture handle";

  tarvex_kiro_pkt_buff_pull_only(h, 10);
  // After the pull the frame starts 10 bytes into its buffer, so 256 bytes from there would end at
  // 266.
  h->len = uint16_t(kBufferLen);  // ten bytes past its buffer's end
  EXPECT_EQ(tarvex_kiro_send_pkt(out, &h, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  tarvex_kiro_stat st;
  ASSERT_EQ(tarvex_kiro_stats(out, &st), 0);
  // Only the first send is counted; the refused one adds neither to sent nor to drop.
  EXPECT_EQ(st.sent, 1u);
  EXPECT_EQ(st.drop, 0u) << "a frame that cannot be sent from its buffer is not a drop";
  tarvex_kiro_release_packet_handle(cluster, h);
  tarvex_kiro_close_device(out);
}

}  // namespace
