// The user-space module's producer thread on a veth pair of the test's own, in a private network
// namespace (root only; skipped otherwise): the bound interface going down, coming back up and
// being deleted, and a reentrant handle read by several threads while another reads its
// statistics and changes its settings.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "kport.h"
#include "tarvex.h"
#include "tvx/bytes.h"
#include "veth_namespace.h"

using namespace tvx::testing;

namespace {

constexpr const char* kCapture = "la";  // the interface captured from
constexpr const char* kPeer = "lb";     // its peer, where the test sends
constexpr size_t kSeqAt = 14 + 20 + 8;  // the sequence number: the UDP payload's first word

frames::Bytes seq_frame(uint32_t seq) {
  frames::Bytes data(32);
  frames::put_be32(data, 0, seq);
  return frames::eth(0x0800) +
         frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 17, frames::udp(1000, 5000, data));
}

double process_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds the process spends while this thread sleeps for `ms`: the module's threads' share.
double cpu_while_sleeping(int ms) {
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return process_cpu_seconds() - before;
}

bool link_running(const char* ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr = {};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  const bool running = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
  if (fd >= 0) close(fd);
  return running;
}

template <typename F>
bool eventually(F condition, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ProducerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string& why = enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
    ASSERT_TRUE(add_veth_pair(kCapture, kPeer));
    ASSERT_TRUE(eventually([] { return link_running(kCapture); }));
    peer_fd = open_peer_socket(kPeer);
    ASSERT_GE(peer_fd, 0) << strerror(errno);
  }
  void TearDown() override {
    if (ring) tarvex_close(ring);
    if (peer_fd >= 0) close(peer_fd);
    ip_command(std::string("link del ") + kCapture);
  }

  void open_capture(uint32_t flags = 0) {
    ring = tarvex_open(kCapture, 1518, flags);
    ASSERT_NE(ring, nullptr) << strerror(errno);
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
  }

  void send_seqs(uint32_t first, uint32_t count) {
    for (uint32_t seq = first; seq < first + count; seq++) {
      const frames::Bytes f = seq_frame(seq);
      ASSERT_EQ(send(peer_fd, f.data(), f.size(), 0), ssize_t(f.size()));
    }
  }

  // Receives without waiting, polling in between, until `want` frames came, the receive failed
  // (its errno in *failure) or `ms` passed without a frame.
  std::vector<uint32_t> receive(size_t want, int ms, int* failure = nullptr) {
    std::vector<uint32_t> seqs;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (seqs.size() < want && std::chrono::steady_clock::now() < deadline) {
      struct tarvex_pkthdr hdr;
      u_char* p = nullptr;
      const int rc = tarvex_recv(ring, &p, 0, &hdr, 0);
      if (rc < 0) {
        if (failure) *failure = errno;
        break;
      }
      if (rc == 0) {
        tarvex_poll(ring, 20);
        continue;
      }
      seqs.push_back(hdr.caplen >= kSeqAt + 4 ? tvx::load_be32(p + kSeqAt) : UINT32_MAX);
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return seqs;
  }

  static std::vector<uint32_t> sequence(uint32_t first, uint32_t count) {
    std::vector<uint32_t> v(count);
    for (uint32_t i = 0; i < count; i++) v[i] = first + i;
    return v;
  }

  tarvex* ring = nullptr;
  int peer_fd = -1;
};

// While the interface is down the kernel keeps an error flagged on the packet socket; left unread,
// every poll of the producer returned at once and it spun, even after the link came back.
TEST_F(ProducerLink, WaitsWhileTheLinkIsDownAndResumesWhenItIsUp) {
  open_capture();
  send_seqs(0, 10);
  EXPECT_EQ(receive(10, 2000), sequence(0, 10));

  ASSERT_TRUE(ip_command(std::string("link set ") + kCapture + " down"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(cpu_while_sleeping(1000), 0.2) << "the producer spins while the link is down";
  struct tarvex_pkthdr hdr;
  u_char* p = nullptr;
  EXPECT_EQ(tarvex_recv(ring, &p, 0, &hdr, 0), 0) << "a link that is only down is no receive error";
  EXPECT_EQ(tarvex_poll(ring, 50), 0) << strerror(errno);

  ASSERT_TRUE(ip_command(std::string("link set ") + kCapture + " up"));
  ASSERT_TRUE(eventually([] { return link_running(kCapture); }));
  const uint64_t arrived_before = interface_rx_packets(kCapture);
  send_seqs(100, 200);
  const std::vector<uint32_t> got = receive(200, 2000);
  EXPECT_EQ(got.size(), interface_rx_packets(kCapture) - arrived_before) << "a frame that reached the interface is lost";
  EXPECT_EQ(got, sequence(100, 200));
  EXPECT_LT(cpu_while_sleeping(1000), 0.2) << "the producer spins after the link came back";
}

// A deleted interface ends the capture as libpcap's does (ENETDOWN from receive and poll), but only
// once every frame that reached it before has been read.
TEST_F(ProducerLink, DeletedInterfaceFailsReceiveAndPollAfterWhatArrived) {
  open_capture();
  send_seqs(0, 5);
  ASSERT_TRUE(eventually([&] { return tarvex_get_num_queued_pkts(ring) == 5; }));
  ASSERT_TRUE(ip_command(std::string("link del ") + kCapture));

  int failure = 0;
  EXPECT_EQ(receive(6, 5000, &failure), sequence(0, 5)) << "frames that arrived before were lost";
  EXPECT_EQ(failure, ENETDOWN) << strerror(failure);
  struct tarvex_pkthdr hdr;
  u_char* p = nullptr;
  errno = 0;
  EXPECT_EQ(tarvex_recv(ring, &p, 0, &hdr, 0), -1) << "the failure must stay";
  EXPECT_EQ(errno, ENETDOWN);
  errno = 0;
  EXPECT_EQ(tarvex_recv(ring, &p, 0, &hdr, 1), -1) << "a waiting receive must fail too";
  EXPECT_EQ(errno, ENETDOWN);
  errno = 0;
  EXPECT_EQ(tarvex_poll(ring, 100), -1);
  EXPECT_EQ(errno, ENETDOWN);
  EXPECT_LT(cpu_while_sleeping(500), 0.1) << "the producer spins once its interface is gone";
  tarvex_stat st;
  EXPECT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, 5u);
}

// A receive already waiting (here with a poll duration of a minute) is woken to hear of it.
TEST_F(ProducerLink, DeletedInterfaceWakesAWaitingReceive) {
  open_capture();
  ASSERT_EQ(tarvex_set_poll_duration(ring, 60000), 0);
  std::atomic<int> rc{1}, err{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    struct tarvex_pkthdr hdr;
    u_char buf[2048];
    u_char* p = buf;
    rc = tarvex_recv(ring, &p, sizeof(buf), &hdr, 1);
    err = errno;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ip_command(std::string("link del ") + kCapture));
  const bool woken = eventually([&] { return returned.load(); });
  if (!woken) tarvex_breakloop(ring);  // bounded by the poll duration
  waiter.join();
  EXPECT_TRUE(woken) << "the waiting receive did not hear of the deleted interface";
  EXPECT_EQ(rc.load(), -1);
  EXPECT_EQ(err.load(), ENETDOWN);
}

// The port that talks to the kernel module reads and clears the socket's error when poll flags it,
// so that a reader is told instead of polling again at once. A packet socket stands in for the
// module's.
TEST_F(ProducerLink, SystemPortReportsTheSocketErrorOnce) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  ASSERT_GE(fd, 0);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = int(if_nametoindex(kCapture));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
  auto port = tvx::make_system_kernel_port();
  EXPECT_EQ(port->poll(fd, 0), 0);
  ASSERT_TRUE(ip_command(std::string("link del ") + kCapture));
  errno = 0;
  EXPECT_EQ(port->poll(fd, 100), -1);
  EXPECT_EQ(errno, ENETDOWN);
  EXPECT_EQ(port->poll(fd, 0), 0) << "the error was not cleared";
  close(fd);
}

// Three waiting receivers share a reentrant handle on live traffic while another thread reads the
// statistics, publishes a statistics text, changes the poll duration and breaks the receives:
// every frame is received once or counted as dropped. The ThreadSanitizer stage runs it with the
// producer thread, the port and the reader all at work.
TEST_F(ProducerLink, ReentrantReceiversAndAStatisticsThread) {
  open_capture(TARVEX_OPEN_REENTRANT);
  constexpr uint32_t kFrames = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> receivers_left{3};
  std::vector<uint32_t> got[3];
  auto receiver = [&](std::vector<uint32_t>* mine) {
    std::vector<u_char> buf(2048);
    while (!done.load()) {
      u_char* p = buf.data();
      struct tarvex_pkthdr hdr;
      const int rc = tarvex_recv(ring, &p, u_int(buf.size()), &hdr, 1);
      if (rc < 0) {
        ADD_FAILURE() << "receive failed: " << strerror(errno);
        break;
      }
      if (rc > 0) mine->push_back(hdr.caplen >= kSeqAt + 4 ? tvx::load_be32(p + kSeqAt) : UINT32_MAX);
    }
    receivers_left--;
  };
  std::thread statistics([&] {
    char text[] = "Packets: many";
    for (unsigned i = 0; receivers_left.load() > 0; i++) {
      tarvex_stat st;
      EXPECT_EQ(tarvex_stats(ring, &st), 0);
      tarvex_set_poll_duration(ring, 1 + i % 8);
      if (i % 16 == 0) tarvex_set_application_stats(ring, text);
      tarvex_breakloop(ring);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread r0(receiver, &got[0]), r1(receiver, &got[1]), r2(receiver, &got[2]);

  const uint64_t arrived_before = interface_rx_packets(kCapture);
  send_seqs(0, kFrames);
  tarvex_stat st = {};
  EXPECT_TRUE(eventually([&] {
    return tarvex_stats(ring, &st) == 0 && st.recv + st.drop == interface_rx_packets(kCapture) - arrived_before;
  })) << "received " << st.recv << " dropped " << st.drop;
  done = true;
  r0.join();
  r1.join();
  r2.join();
  statistics.join();

  std::vector<uint32_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a frame was received twice";
  EXPECT_EQ(all.size(), st.recv);
  EXPECT_GT(all.size(), kFrames / 2);
}

}  // namespace
