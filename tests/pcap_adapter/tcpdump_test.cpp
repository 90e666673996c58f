// Debian's own tcpdump, unmodified, through the drop-in libpcap.so.0.8 (LD_LIBRARY_PATH), on a
// veth pair in a private network namespace (root; skips otherwise): capture, a filter and the
// statistics lines, and with PCAP_NO_TARVEX libpcap's own packet socket.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "frames.h"
#include "veth_namespace.h"

namespace {

using tvx::testing::ChildProcess;
using tvx::testing::eventually;

constexpr const char* kTcpdump = "/usr/bin/tcpdump";
constexpr const char* kAppName = "tcpdump-through-ring";

frames::Bytes frame(uint8_t proto, uint16_t dport) {
  using namespace frames;
  const Bytes l4 = proto == 17 ? udp(1234, dport, Bytes(18, 0x5a)) : tcp(1234, dport, 0, 0, 0x02);
  return eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), proto, l4);
}

// The information file that the user-space kernel module keeps for each socket a process binds
// (named after the process id) and that names the application: present only for a capture that
// runs on a ring.
std::string ring_info_of(pid_t pid) {
  DIR* d = opendir("/run/tarvex");
  if (!d) return "";
  std::string found;
  const std::string prefix = std::to_string(pid) + "-";
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name).rfind(prefix, 0) == 0) found = tvx::testing::read_file(std::string("/run/tarvex/") + e->d_name);
  }
  closedir(d);
  return found;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class TcpdumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTcpdump, X_OK) != 0) GTEST_SKIP() << "no " << kTcpdump << " (package tcpdump)";
    if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    peer_ = tvx::testing::open_peer_socket();
    ASSERT_GE(peer_, 0);
    setenv("LD_LIBRARY_PATH", TARVEX_DROPIN_DIR, 1);
    setenv("PCAP_TARVEX_APPNAME", kAppName, 1);
#ifdef TARVEX_SANITIZER_PRELOAD
    // The drop-in is built with the sanitizers; tcpdump is not, so their runtime comes first.
    setenv("LD_PRELOAD", TARVEX_SANITIZER_PRELOAD, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
#endif
  }
  void TearDown() override {
    for (const char* v : {"LD_LIBRARY_PATH", "LD_PRELOAD", "ASAN_OPTIONS", "PCAP_TARVEX_APPNAME", "PCAP_NO_TARVEX"})
      unsetenv(v);
    if (peer_ >= 0) close(peer_);
  }

  // Runs tcpdump for three udp packets on va and sends it two tcp and three udp frames once it
  // listens; its output and whether a ring served it.
  struct Run {
    std::string out, err, ring_info;
    int status = -1;
  };
  Run run_tcpdump() {
    ChildProcess tcpdump(kTcpdump, {"-Z", "root", "-n", "-l", "-i", "va", "-c", "3", "udp"});
    Run r;
    EXPECT_TRUE(eventually([&] { return tcpdump.err().find("listening on va") != std::string::npos; }, 10))
        << tcpdump.err();
    r.ring_info = ring_info_of(tcpdump.pid());
    for (int i = 0; i < 3; i++) {
      for (auto f : {frame(6, 80), frame(17, 5000 + i)})
        EXPECT_EQ(send(peer_, f.data(), f.size(), 0), ssize_t(f.size()));
      if (i < 2) {
        const int before = count(tcpdump.out(), "UDP");
        eventually([&] { return count(tcpdump.out(), "UDP") > before; }, 2);
      }
    }
    r.status = tcpdump.wait_exit(10);
    r.out = tcpdump.out();
    r.err = tcpdump.err();
    return r;
  }

  int peer_ = -1;
};

TEST_F(TcpdumpTest, CapturesThroughTheAdapter) {
  const Run r = run_tcpdump();
  EXPECT_NE(r.ring_info.find(kAppName), std::string::npos) << "tcpdump's capture runs on a ring: " << r.ring_info;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "10.0.0.1.1234 > 10.0.0.2.500"), 3) << r.out;
  EXPECT_EQ(count(r.out, "Flags [S]"), 0) << "the filter let a tcp frame through: " << r.out;
  EXPECT_NE(r.err.find("3 packets captured"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("packets received by filter"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0 packets dropped by kernel"), std::string::npos) << r.err;
}

TEST_F(TcpdumpTest, NoTarvexFallsBackToLibpcapsSocket) {
  setenv("PCAP_NO_TARVEX", "1", 1);
  const Run r = run_tcpdump();
  EXPECT_EQ(r.ring_info, "") << "no ring was opened";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "10.0.0.1.1234 > 10.0.0.2.500"), 3) << r.out;
  EXPECT_NE(r.err.find("3 packets captured"), std::string::npos) << r.err;
}

}  // namespace
