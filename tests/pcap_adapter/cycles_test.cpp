// A thousand libpcap captures opened and closed on the kernel ring leave the process with the
// descriptors it had: the ring's socket, libpcap's own descriptors and the module's, once each.
// On a veth pair in a private network namespace (root; skipped otherwise).
#include <gtest/gtest.h>
#include <dirent.h>
#include <pcap/pcap.h>

#include <string>

#include "kport.h"
#include "pcap_tarvex.h"
#include "veth_namespace.h"

namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// One capture on va with a filter, opened and closed; whether it ran on a ring.
bool cycle() {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_live("va", 65535, 1, 100, err);
  if (!p) return false;
  const bool ring = pcap_get_tarvex_handle(p) != nullptr;
  bpf_program prog;
  if (pcap_compile(p, &prog, "udp", 1, 0) == 0) {
    pcap_setfilter(p, &prog);
    pcap_freecode(&prog);
  }
  pcap_close(p);
  return ring;
}

TEST(AdapterCycles, ThousandOpenCloseCyclesKeepTheDescriptorCount) {
  if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
  if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
  ASSERT_TRUE(cycle());
  const int before = open_descriptors();
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(cycle()) << "cycle " << i;
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
