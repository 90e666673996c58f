// A capture handle with its own flow table: the table is created at open, fed by the receive path
// and destroyed at close; packets whose flow the rules discard never reach the caller. The traffic
// runs over a veth pair in a private network namespace (root only; skipped otherwise).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frames.h"
#include "kport.h"
#include "tarvex.h"
#include "veth_namespace.h"
#include "tarvex_vela.h"

namespace {

// Every process of this test loads the DPI library stand-in; its custom protocols name two UDP
// ports.
const bool standin_named = [] {
  setenv("LEMRA_LIB_PATH", LEMRA_STANDIN_PATH, 1);
  return true;
}();
const char kProtocols[] = "FakeProto udp:5001\nOther udp:5002\n";

std::vector<uint8_t> udp_frame(uint16_t dport, uint8_t seq) {
  return frames::eth(0x0800, {}, {.dst = {0x02, 0, 0, 0, 0, 0xbb}, .src = {0x02, 0, 0, 0, 0, 0xaa}}) +
         frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 17,
                      frames::udp(12345, dport, frames::Bytes(4, seq)), {.id = 1});
}

class FlowTableHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TARVEX_VELA_CONF");
    unsetenv("TARVEX_VELA_PROTOCOLS");
  }
  void TearDown() override {
    unsetenv("TARVEX_VELA_CONF");
    unsetenv("TARVEX_VELA_PROTOCOLS");
    for (const std::string& path : files) unlink(path.c_str());
  }
  std::string write_file(const std::string& text) {
    char path[] = "/tmp/tarvex-rules-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    files.push_back(path);
    return path;
  }
  std::vector<std::string> files;
};

TEST_F(FlowTableHandle, OpenFailsCleanlyWhenTheTableCannotBeBuilt) {
  // Without a DPI library a table with L7 detection cannot be created. The library is loaded once
  // per process: this runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("LEMRA_LIB_PATH", "/nonexistent/liblemra.so.4.8.0", 1);
        errno = 0;
        tarvex* ring = tarvex_open("lo", 128, TARVEX_OPEN_FLOW_TABLE);
        _exit(ring == nullptr && errno == ENOMEM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "not found or missing symbols");

  errno = 0;
  tarvex* ring = tarvex_open("lo", 128, TARVEX_OPEN_FLOW_TABLE);
  ASSERT_NE(ring, nullptr) << "with the library the handle opens with its table: " << strerror(errno);
  EXPECT_NE(ring->vela, nullptr);
  tarvex_close(ring);

  setenv("TARVEX_VELA_PROTOCOLS", "/nonexistent/tarvex.protos", 1);
  errno = 0;
  EXPECT_EQ(tarvex_open("lo", 128, TARVEX_OPEN_FLOW_TABLE), nullptr) << "a protocols file that cannot be read";
  EXPECT_EQ(errno, EINVAL);
  unsetenv("TARVEX_VELA_PROTOCOLS");

  setenv("TARVEX_VELA_CONF", "/nonexistent/tarvex-rules.conf", 1);
  errno = 0;
  EXPECT_EQ(tarvex_open("lo", 128, 0), nullptr) << "a rules file that cannot be read refuses the open";
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FlowTableHandle, DiscardedFlowsNeverReachTheCaller) {
  if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
  if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";

  setenv("TARVEX_VELA_PROTOCOLS", write_file(kProtocols).c_str(), 1);
  setenv("TARVEX_VELA_CONF", write_file("# drop one protocol\n[filter]\nFakeProto = discard\nOther = forward\n").c_str(), 1);
  tarvex* filtered = tarvex_open("va", 1518, 0);
  ASSERT_NE(filtered, nullptr) << strerror(errno);
  ASSERT_NE(filtered->vela, nullptr);
  unsetenv("TARVEX_VELA_CONF");
  unsetenv("TARVEX_VELA_PROTOCOLS");
  tarvex* plain = tarvex_open("va", 1518, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->vela, nullptr);
  ASSERT_EQ(tarvex_enable_ring(filtered), 0);
  ASSERT_EQ(tarvex_enable_ring(plain), 0);

  int tx = tvx::testing::open_peer_socket();
  ASSERT_GE(tx, 0) << strerror(errno);
  for (uint8_t i = 0; i < 10; i++) {
    auto f = udp_frame(i % 2 ? 5001 : 5002, i);
    ASSERT_EQ(send(tx, f.data(), f.size(), 0), ssize_t(f.size()));
  }
  close(tx);

  auto drain = [](tarvex* ring, bool zero_copy) {
    std::vector<uint16_t> ports;
    auto idle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < idle_until) {
      u_char buf[256];
      u_char* p = buf;
      struct tarvex_pkthdr h;
      int rc = tarvex_recv(ring, &p, zero_copy ? 0 : sizeof(buf), &h, 0);
      if (rc < 0) break;
      if (rc == 0) {
        tarvex_poll(ring, 20);
        continue;
      }
      if (h.caplen >= 38) ports.push_back(uint16_t(p[36] << 8 | p[37]));
      idle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
    return ports;
  };
  std::vector<uint16_t> got = drain(filtered, false);
  EXPECT_EQ(got, std::vector<uint16_t>(5, 5002)) << "only the forwarded flow's packets arrive";
  EXPECT_EQ(drain(plain, true).size(), 10u) << "a handle without a table sees everything";

  const tarvex_vela_stats* st = tarvex_vela_get_stats(filtered->vela);
  EXPECT_EQ(st->packets, 10u);
  EXPECT_EQ(st->flows_created, 2u);
  tarvex_close(plain);
  tarvex_close(filtered);  // destroys the table: the leak checker of the sanitizer build watches it
}

}  // namespace
