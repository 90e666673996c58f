// libpcap live captures through the adapter on the kernel ring (the user-space kernel module), on a
// veth pair in a private network namespace that the test makes for itself (root only; skipped
// otherwise).
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixed_path_namespace.h"
#include "frames.h"
#include "kport.h"
#include "pcap_tarvex.h"
#include "tarvex.h"
#include "veth_namespace.h"

namespace {

// The signal handler can reach the capture only through a global. It is set just before the
// handler is installed.
pcap_t* g_capture;  // the capture a signal handler breaks

// Compiles `text` on a dead Ethernet capture, as programs do that filter without a live one.
int compile_dead(bpf_program* prog, const char* text, int snaplen = 65535) {
  // Optimization is on and the netmask is 0. The result is pcap_compile's, 0 on success.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, snaplen);
  const int rc = pcap_compile(dead, prog, text, 1, 0);
  pcap_close(dead);
  return rc;
}

// Type 0x0800 is IPv4, carrying UDP from port 1234 to 5678 with 18 bytes of 0x5a.
frames::Bytes udp_frame() {
  using namespace frames;
  return eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp(1234, 5678, Bytes(18, 0x5a)));
}
frames::Bytes tcp_frame() {
  using namespace frames;
  // A TCP segment from port 1 to 2 with only the SYN flag (0x02) set.
  return eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1, 2, 0, 0, 0x02));
}

class AdapterNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // PCAP_NO_TARVEX is cleared so the adapter takes the ring unless a test sets it. TearDown
    // clears it again so a setting never carries over to the next test.
    unsetenv("PCAP_NO_TARVEX");
    if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    // The tests run only when the kernel port is the user-space one.
    if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
    peer_ = tvx::testing::open_peer_socket();
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    // Closes whatever open_va left in p_.
    if (p_) pcap_close(p_);
    if (peer_ >= 0) close(peer_);
    unsetenv("PCAP_NO_TARVEX");
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value. Callers assert on the result.
  pcap_t* open_va(int timeout_ms = 100) {
    char err[PCAP_ERRBUF_SIZE];
    p_ = pcap_open_live("va", 65535, 1, timeout_ms, err);
    EXPECT_NE(p_, nullptr) << err;
    return p_;
  }
  void send_on_peer(const frames::Bytes& f) { ASSERT_EQ(send(peer_, f.data(), f.size(), 0), ssize_t(f.size())); }

  // Frames seen within `ms`, until `want` arrived.
  std::vector<std::vector<uint8_t>> capture(size_t want, int ms = 3000) {
    std::vector<std::vector<uint8_t>> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Each dispatch takes up to 10 packets, and the callback copies caplen bytes into the vector
    // passed through the user pointer. A negative result fails the test and stops the loop.
    while (seen.size() < want && std::chrono::steady_clock::now() < deadline) {
      int rc = pcap_dispatch(
          p_, 10,
          [](u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
            reinterpret_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(bytes, bytes + h->caplen);
          },
          reinterpret_cast<u_char*>(&seen));
      if (rc < 0) {
        ADD_FAILURE() << "pcap_dispatch: " << pcap_geterr(p_);
        break;
      }
    }
    return seen;
  }

  pcap_t* p_ = nullptr;
  int peer_ = -1;
};

TEST_F(AdapterNetns, CapturesThroughTheKernelRingWithAFilter) {
  ASSERT_NE(open_va(), nullptr);
  ASSERT_NE(pcap_get_tarvex_handle(p_), nullptr) << "the capture runs on a ring";
  EXPECT_EQ(pcap_datalink(p_), DLT_EN10MB);
  bpf_program prog;
  ASSERT_EQ(pcap_compile(p_, &prog, "udp", 1, 0), 0) << pcap_geterr(p_);
  ASSERT_EQ(pcap_setfilter(p_, &prog), 0) << pcap_geterr(p_);
  pcap_freecode(&prog);
  pcap_dispatch(p_, 1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr);  // enables the ring
  // TCP and UDP frames alternate; only the two UDP frames may come through.
  for (auto f : {tcp_frame(), udp_frame(), tcp_frame(), udp_frame()}) send_on_peer(f);
  auto seen = capture(2);
  ASSERT_EQ(seen.size(), 2u);
  for (auto& f : seen) EXPECT_EQ(f, udp_frame());
  // A further 300 ms capture must find nothing.
  EXPECT_TRUE(capture(1, 300).empty()) << "no tcp frame passes";
  pcap_stat st{};
  ASSERT_EQ(pcap_stats(p_, &st), 0);
  EXPECT_GE(st.ps_recv, 2u);
}

TEST_F(AdapterNetns, ProgramFromElsewhereFiltersOnTheRing) {
  ASSERT_NE(open_va(), nullptr);
  bpf_program prog;
  // The program is compiled on a dead capture, not this handle, yet setting it must still filter
  // on the ring.
  ASSERT_EQ(compile_dead(&prog, "tcp"), 0);
  ASSERT_EQ(pcap_setfilter(p_, &prog), 0) << pcap_geterr(p_);
  pcap_freecode(&prog);
  pcap_dispatch(p_, 1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr);
  for (auto f : {udp_frame(), tcp_frame(), udp_frame()}) send_on_peer(f);
  auto seen = capture(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], tcp_frame());
  EXPECT_TRUE(capture(1, 300).empty());
}

TEST_F(AdapterNetns, InjectLeavesThroughTheRing) {
  ASSERT_NE(open_va(), nullptr);
  const frames::Bytes f = udp_frame();
  EXPECT_EQ(pcap_inject(p_, f.data(), f.size()), int(f.size())) << pcap_geterr(p_);
  std::vector<uint8_t> got(2048);
  timeval tv{3, 0};
  // A 3 s receive timeout keeps recv from blocking for ever. Up to 20 frames are read, and other
  // traffic is skipped.
  setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; i++) {
    ssize_t n = recv(peer_, got.data(), got.size(), 0);
    if (n <= 0) break;
    arrived = size_t(n) == f.size() && std::equal(f.begin(), f.end(), got.begin());
  }
  EXPECT_TRUE(arrived);
  const std::vector<uint8_t> too_long(20000, 0);
  // The 20000-byte frame is refused with PCAP_ERROR.
  EXPECT_EQ(pcap_sendpacket(p_, too_long.data(), int(too_long.size())), PCAP_ERROR) << "longer than MTU + 18";
}

TEST_F(AdapterNetns, ReadTimeoutZeroWaitsForAPacketOrABreak) {
  // With a read timeout of 0, the dispatch waits until the sender's frame arrives after 300 ms, so
  // it returns 1.
  ASSERT_NE(open_va(0), nullptr);
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_on_peer(udp_frame());
  });
  int n = 0;
  auto counted = [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int*>(user); };
  int rc = pcap_dispatch(p_, 10, counted, reinterpret_cast<u_char*>(&n));
  sender.join();
  EXPECT_EQ(rc, 1);
  // A break from a signal handler, as tcpdump's: the wait ends (interrupted, or at the next slice)
  // and the read reports the break, at the latest on the next call. libpcap's break flag is a
  // plain word meant for signal handlers; a break from another thread races with it in libpcap itself.
  g_capture = p_;
  struct sigaction sa {};
  sa.sa_handler = [](int) { pcap_breakloop(g_capture); };
  sigaction(SIGUSR1, &sa, nullptr);
  // pthread_kill sends the signal to this reading thread rather than to any thread of the process.
  const pthread_t reader = pthread_self();
  std::thread breaker([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(reader, SIGUSR1);
  });
  const auto started = std::chrono::steady_clock::now();
  rc = pcap_dispatch(p_, 10, counted, reinterpret_cast<u_char*>(&n));
  if (rc == 0) rc = pcap_dispatch(p_, 10, counted, reinterpret_cast<u_char*>(&n));
  breaker.join();
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(rc, PCAP_ERROR_BREAK);
  // Under 2 s shows the zero-timeout wait did end on the break.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(AdapterNetns, NoTarvexUsesLibpcapsSocket) {
  // Set before the open, so the adapter leaves va to libpcap's own socket, which still captures
  // all three frames.
  setenv("PCAP_NO_TARVEX", "1", 1);
  ASSERT_NE(open_va(), nullptr);
  EXPECT_EQ(pcap_get_tarvex_handle(p_), nullptr);
  for (int i = 0; i < 3; i++) send_on_peer(udp_frame());
  EXPECT_EQ(capture(3).size(), 3u);
}

TEST_F(AdapterNetns, UnopenableRedirectFallsBackToTheDevice) {
  // Private mounts let /var/tmp be replaced without touching the host's.
  if (const std::string& why = tvx::testing::enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(tvx::testing::fresh_directory("/var/tmp"), "");
  // A redirect for va names nosuch0, which cannot be opened, so the capture falls back to
  // libpcap's socket on va.
  ASSERT_EQ(tvx::testing::place_text("interface=nosuch0\n", "/var/tmp/tarvex/dummy/va"), "");
  ASSERT_NE(open_va(), nullptr);
  EXPECT_EQ(pcap_get_tarvex_handle(p_), nullptr) << "libpcap's own socket on va";
  for (int i = 0; i < 3; i++) send_on_peer(udp_frame());
  EXPECT_EQ(capture(3).size(), 3u);
  // /var/tmp is emptied again so the redirect does not outlive the test.
  ASSERT_EQ(tvx::testing::fresh_directory("/var/tmp"), "");
}

}  // namespace
