// A capture handle with its own flow table: the table is created at open, fed by the receive path
// and destroyed at close; packets whose flow the rules discard never reach the caller. The traffic
// runs over a veth pair in a private network namespace (root only; skipped otherwise).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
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
#include "vela_internal.h"

namespace {

// A stand-in DPI library that names a flow by its UDP destination port: 5001 is "FakeProto" (10),
// anything else "Other" (11). Detection ends on the first packet.
struct PortDpi {
  static void* alloc_handle() { return malloc(1); }
  static void free_handle(void* h) { free(h); }
  static uint32_t protocols(void*) { return 16; }
  static uint32_t state_size() { return 8; }
  static void free_state(void* s) { free(s); }
  static tarvex_vela_l7_protocol process(void*, void*, const uint8_t* l3, uint16_t len, uint64_t) {
    tarvex_vela_l7_protocol p{};
    if (len < 20) return p;
    size_t ihl = size_t(l3[0] & 0x0F) * 4;
    if (len < ihl + 4) return p;
    uint16_t dport = uint16_t(l3[ihl + 2] << 8 | l3[ihl + 3]);
    p.app_protocol = dport == 5001 ? 10 : 11;
    return p;
  }
  static uint8_t extra(void*, void*) { return 0; }
  static tarvex_vela_l7_protocol none(void*, void*) { return {}; }
  static tarvex_vela_l7_protocol guess(void*, void*, uint8_t, uint32_t, uint16_t, uint32_t, uint16_t) { return {}; }
  static const char* name(void*, tarvex_vela_l7_protocol p, char* b, uint32_t n) {
    snprintf(b, n, "%s", p.app_protocol == 10 ? "FakeProto" : "Other");
    return b;
  }
  static const char* host(const void*) { return ""; }
  static const char* url(const void*) { return nullptr; }
  static uint16_t zero16(const void*) { return 0; }
  static uint8_t zero8(const void*) { return 0; }
  static const uint8_t* tls(const void*) {
    static const uint8_t z[20] = {};
    return z;
  }
  static uint16_t id(void*, const char* n) {
    if (strcmp(n, "FakeProto") == 0) return 10;
    if (strcmp(n, "Other") == 0) return 11;
    return 0;
  }
  static int load(void*, const char*) { return 0; }

  static const tarvex_vela_dpi_hooks* hooks() {
    static const tarvex_vela_dpi_hooks h = {alloc_handle, free_handle, protocols, state_size, free_state, process,
                                            extra,        none,        guess,     name,       host,       url,
                                            zero16,       zero16,      zero8,     tls,        id,         load,
                                            load};
    return &h;
  }
};

std::vector<uint8_t> udp_frame(uint16_t dport, uint8_t seq) {
  return frames::eth(0x0800, {}, {.dst = {0x02, 0, 0, 0, 0, 0xbb}, .src = {0x02, 0, 0, 0, 0, 0xaa}}) +
         frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 17,
                      frames::udp(12345, dport, frames::Bytes(4, seq)), {.id = 1});
}

class FlowTableHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvex_vela_set_dpi_hooks(nullptr);
    unsetenv("TARVEX_VELA_CONF");
    unsetenv("TARVEX_VELA_PROTOCOLS");
  }
  void TearDown() override {
    tarvex_vela_set_dpi_hooks(nullptr);
    unsetenv("TARVEX_VELA_CONF");
    unsetenv("TARVEX_VELA_PROTOCOLS");
    if (!rules_path.empty()) unlink(rules_path.c_str());
  }
  void write_rules(const std::string& text) {
    char path[] = "/tmp/tarvex-rules-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    rules_path = path;
  }
  std::string rules_path;
};

TEST_F(FlowTableHandle, OpenFailsCleanlyWhenTheTableCannotBeBuilt) {
  // Without a DPI library a table with L7 detection cannot be created.
  errno = 0;
  EXPECT_EQ(tarvex_open("lo", 128, TARVEX_OPEN_FLOW_TABLE), nullptr);
  EXPECT_EQ(errno, ENOMEM);

  tarvex_vela_set_dpi_hooks(PortDpi::hooks());
  setenv("TARVEX_VELA_CONF", "/nonexistent/tarvex-rules.conf", 1);
  errno = 0;
  EXPECT_EQ(tarvex_open("lo", 128, 0), nullptr) << "a rules file that cannot be read refuses the open";
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FlowTableHandle, DiscardedFlowsNeverReachTheCaller) {
  if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
  if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";

  tarvex_vela_set_dpi_hooks(PortDpi::hooks());
  write_rules("# drop one protocol\n[filter]\nFakeProto = discard\nOther = forward\n");
  setenv("TARVEX_VELA_CONF", rules_path.c_str(), 1);
  tarvex* filtered = tarvex_open("va", 1518, 0);
  ASSERT_NE(filtered, nullptr) << strerror(errno);
  ASSERT_NE(filtered->vela, nullptr);
  unsetenv("TARVEX_VELA_CONF");
  tarvex* plain = tarvex_open("va", 1518, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->vela, nullptr);
  ASSERT_EQ(tarvex_enable_ring(filtered), 0);
  ASSERT_EQ(tarvex_enable_ring(plain), 0);

  int tx = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  ASSERT_GE(tx, 0);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = int(if_nametoindex("vb"));
  ASSERT_EQ(bind(tx, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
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
