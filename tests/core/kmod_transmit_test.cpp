// Sends through the user-space kernel module on a veth pair in a private network namespace (root
// only; skipped otherwise): every frame a send accepted reaches the peer byte for byte and in
// order, from the last frames of a burst that no later send follows to frames sent right before
// close, past a full transmit ring and from several threads on several sockets at once; a sender
// that never pauses long nor fills a batch still gets its frames out while it sends.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kport.h"
#include "tarvex.h"
#include "tvx/bytes.h"
#include "veth_namespace.h"

namespace {

constexpr uint16_t kEtherType = 0x88b5;  // local experimental: nothing else sends it
constexpr size_t kTagAt = 14;            // sender (1 byte), then sequence (4 bytes)

std::vector<uint8_t> test_frame(uint8_t sender, uint32_t seq) {
  std::vector<uint8_t> f(60 + (seq * 37u + sender * 101u) % 1455u);
  const uint8_t macs[12] = {2, 0, 0, 0, 0, 0xbb, 2, 0, 0, 0, 0, 0xaa};
  std::memcpy(f.data(), macs, sizeof(macs));
  tvx::store_be16(f.data() + 12, kEtherType);
  f[kTagAt] = sender;
  tvx::store_be32(f.data() + kTagAt + 1, seq);
  for (size_t i = kTagAt + 5; i < f.size(); i++) f[i] = uint8_t(i * 7 + seq + sender);
  return f;
}

// Collects the test's frames that arrive on vb, until `want` came or none came for a second.
std::vector<std::vector<uint8_t>> collect(int fd, size_t want) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buf(2048);
  while (got.size() < want) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) break;  // the receive timeout: nothing more is coming
    if (n >= ssize_t(kTagAt + 5) && tvx::load_be16(buf.data() + 12) == kEtherType) got.emplace_back(buf.begin(), buf.begin() + n);
  }
  return got;
}

// Straight on the port: a socket of the family bound to va, -1 with errno when it cannot be had.
int socket_on_va(tvx::KernelPort& port) {
  const int fd = port.socket();
  if (fd < 0) return -1;
  struct tarvex_bind_addr a = {};
  a.family = AF_TARVEX;
  a.if_index = int32_t(if_nametoindex("va"));
  if (port.bind(fd, &a, sizeof(a)) != 0) {
    const int e = errno;
    port.close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

struct Case {
  const char* name;
  unsigned senders;  // one socket and one thread each
  uint32_t frames;   // per sender
  bool close_at_once;
};

class KmodTransmitPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
    peer = tvx::testing::open_peer_socket("vb");
    ASSERT_GE(peer, 0) << strerror(errno);
    int bytes = 64 << 20;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
    struct timeval tv = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }
  int peer = -1;
};

class KmodTransmit : public KmodTransmitPeer, public ::testing::WithParamInterface<Case> {};

// Straight on the port, with no other call between the sends and close: close itself sends them.
TEST_F(KmodTransmitPeer, CloseSendsWhatIsQueued) {
  tvx::KernelPort& port = tvx::kport();
  const int fd = socket_on_va(port);
  ASSERT_GE(fd, 0) << strerror(errno);
  for (uint32_t seq = 0; seq < 5; seq++) {
    std::vector<uint8_t> f = test_frame(9, seq);
    ASSERT_EQ(port.sendto(fd, f.data(), f.size(), 0, nullptr, 0), ssize_t(f.size())) << strerror(errno);
  }
  ASSERT_EQ(port.close(fd), 0);
  const auto got = collect(peer, 5);
  ASSERT_EQ(got.size(), 5u);
  for (uint32_t seq = 0; seq < 5; seq++) EXPECT_EQ(got[seq], test_frame(9, seq)) << seq;
}

// The port remembers a thread's last send lookup: a closed socket, and a new one that got its
// number, must not be taken for the one that was sent on.
TEST_F(KmodTransmitPeer, SendAfterCloseAndOnAReusedNumber) {
  tvx::KernelPort& port = tvx::kport();
  const int fd = socket_on_va(port);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::vector<uint8_t> f = test_frame(5, 0);
  ASSERT_EQ(port.sendto(fd, f.data(), f.size(), 0, nullptr, 0), ssize_t(f.size())) << strerror(errno);
  ASSERT_EQ(port.close(fd), 0);
  EXPECT_EQ(port.sendto(fd, f.data(), f.size(), 0, nullptr, 0), -1);
  EXPECT_EQ(errno, EBADF);
  const int again = port.socket();
  ASSERT_GE(again, 0) << strerror(errno);
  if (again == fd) {  // unbound: nothing to send on
    EXPECT_EQ(port.sendto(again, f.data(), f.size(), 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ENXIO);
  }
  port.close(again);
  EXPECT_EQ(collect(peer, 2).size(), 1u);
}

// One frame every 15 microseconds: never a pause long enough for the flusher to see the sender
// idle, and 250 frames stay short of a batch. The first frame must reach the peer before the
// sender stops, rather than wait for its last send.
TEST_F(KmodTransmitPeer, SteadySenderShortOfABatchIsNotHeldBack) {
  // A loaded machine may keep the receiver from running for the whole burst: a few tries.
  uint32_t sent = 0;
  bool while_sending = false;
  for (int attempt = 0; attempt < 3 && !while_sending; attempt++) {
    tarvex* r = tarvex_open("va", 1518, 0);
    ASSERT_NE(r, nullptr) << strerror(errno);
    ASSERT_EQ(tarvex_set_socket_mode(r, send_only_mode), 0);
    ASSERT_EQ(tarvex_enable_ring(r), 0);
    std::atomic<bool> arrived{false};
    std::thread receiver([&] {
      if (!collect(peer, 1).empty()) arrived = true;
    });
    sent = 0;
    auto next = std::chrono::steady_clock::now();
    while (sent < 250 && !arrived) {
      while (std::chrono::steady_clock::now() < next) {
      }
      next += std::chrono::microseconds(15);
      std::vector<uint8_t> f = test_frame(7, sent);
      const int rc = tarvex_send(r, reinterpret_cast<char*>(f.data()), u_int(f.size()), 0);
      EXPECT_EQ(rc, int(f.size())) << strerror(errno);
      if (rc != int(f.size())) break;
      sent++;
    }
    while_sending = arrived;
    tarvex_close(r);
    receiver.join();
    collect(peer, sent - 1);  // the rest of the burst, out of the next try's way
  }
  EXPECT_TRUE(while_sending) << "the first frame came only after the sender's last send (" << sent << ")";
}

TEST_P(KmodTransmit, EveryAcceptedFrameArrivesExactAndInOrder) {
  const Case& c = GetParam();
  std::vector<tarvex*> rings;
  for (unsigned i = 0; i < c.senders; i++) {
    tarvex* r = tarvex_open("va", 1518, 0);
    ASSERT_NE(r, nullptr) << strerror(errno);
    ASSERT_EQ(tarvex_set_socket_mode(r, send_only_mode), 0);
    ASSERT_EQ(tarvex_enable_ring(r), 0);
    rings.push_back(r);
  }
  std::vector<std::vector<uint8_t>> got;
  std::thread receiver([&] { got = collect(peer, size_t(c.senders) * c.frames); });

  std::vector<std::string> refused(c.senders);
  std::vector<std::thread> senders;
  for (unsigned k = 0; k < c.senders; k++)
    senders.emplace_back([&, k] {
      for (uint32_t seq = 0; seq < c.frames;) {
        std::vector<uint8_t> f = test_frame(uint8_t(k), seq);
        const int rc = tarvex_send(rings[k], reinterpret_cast<char*>(f.data()), u_int(f.size()), 0);
        if (rc == int(f.size())) {
          seq++;
        } else if (rc >= 0 || (errno != ENOBUFS && errno != EAGAIN)) {
          refused[k] = "send " + std::to_string(seq) + ": " + std::to_string(rc) + " " + strerror(errno);
          break;
        } else {
          usleep(10);  // the ring stayed full: the same frame again
        }
      }
      if (c.close_at_once) tarvex_close(rings[k]);
    });
  for (auto& t : senders) t.join();
  receiver.join();
  if (!c.close_at_once)
    for (tarvex* r : rings) tarvex_close(r);
  for (const std::string& why : refused) EXPECT_EQ(why, "");

  std::map<uint8_t, uint32_t> next;
  size_t wrong = 0;
  for (const auto& f : got) {
    const uint8_t k = f[kTagAt];
    const uint32_t seq = tvx::load_be32(f.data() + kTagAt + 1);
    if (seq != next[k] || f != test_frame(k, seq)) {
      if (wrong++ < 5) ADD_FAILURE() << "sender " << int(k) << ": frame " << seq << " where " << next[k] << " was due";
      next[k] = seq;
    }
    next[k]++;
  }
  EXPECT_EQ(got.size(), size_t(c.senders) * c.frames);
  for (unsigned k = 0; k < c.senders; k++) EXPECT_EQ(next[uint8_t(k)], c.frames) << "sender " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Sends, KmodTransmit,
    ::testing::Values(Case{"BurstTailWithNoLaterSend", 1, 1013, false},  // not a whole number of batches
                      Case{"FramesRightBeforeClose", 1, 5, true},
                      Case{"MoreFramesThanTheRingHolds", 1, 6000, false},
                      Case{"FourThreadsOnFourSockets", 4, 3000, false},
                      Case{"FourThreadsClosingAtOnce", 4, 300, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
