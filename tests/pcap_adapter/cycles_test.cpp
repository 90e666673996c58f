// A hundred libpcap captures opened and closed on the kernel ring leave the process with the
// descriptors it had: the ring's socket, libpcap's own descriptors and the module's, once each.
// (bench/pcap_adapter_cycles_bench runs as many as it likes.) On a veth pair in a private network
// namespace (root; skipped otherwise).
#include <gtest/gtest.h>

#include <string>

#include "adapter_cycle.h"
#include "kport.h"
#include "veth_namespace.h"

namespace {

using tvx::testing::adapter_cycle;
using tvx::testing::open_descriptors;

TEST(AdapterCycles, HundredOpenCloseCyclesKeepTheDescriptorCount) {
  if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
  if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
  ASSERT_TRUE(adapter_cycle());
  const int before = open_descriptors();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(adapter_cycle()) << "cycle " << i;
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
