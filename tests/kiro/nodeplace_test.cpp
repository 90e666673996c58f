// NUMA helpers: cpumap lines, node binding and putting the thread's policy back.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "nodeplace.h"
#include "tarvex_kiro.h"

using tvx::kiro::cpumap_has_cpu;

namespace {

// Reads the calling thread's memory policy mode through the raw get_mempolicy call with no flags,
// or -1 if the call fails; the mask of 64 longs gives room for the 4096 nodes the call is told
// about on a 64-bit build, since the kernel refuses a node count it cannot fill.
int thread_policy() {
  int mode = -1;
  unsigned long mask[64] = {};
  if (::syscall(SYS_get_mempolicy, &mode, mask, 4096ul, nullptr, 0ul) != 0) return -1;
  return mode;
}

}  // namespace

// Words are comma separated and the last one holds CPUs 0 to 31, so "00000001,00000000" sets CPU
// 32, "1,,0" has three words and sets CPU 64, and the wide line's first of 19 words starts at 18 *
// 32 = 576; empty, non-hex and negative inputs answer false.
TEST(Cpumap, WordsCountFromTheEnd) {
  std::string wide = "00000001";
  for (int i = 0; i < 18; i++) wide += ",00000000";  // CPU 576 in the first of 19 words
  struct {
    const char* line;
    int cpu;
    bool set;
  } cases[] = {
      {"00000000,00000100\n", 8, true},  {"00000000,00000100\n", 40, false}, {"00000001,00000000\n", 32, true},
      {"00000001,00000000\n", 0, false}, {"00000001,00000000\n", 64, false}, {"ff\n", 7, true},
      {"ff\n", 8, false},                {"", 0, false},                     {"zz\n", 0, false},
      {"1,,0\n", 64, true},              {"00000100\n", -1, false},          {wide.c_str(), 576, true},
      {wide.c_str(), 575, false},
  };
  for (auto& c : cases) EXPECT_EQ(cpumap_has_cpu(c.line, c.cpu), c.set) << c.line << " cpu " << c.cpu;
}

TEST(Nodes, BindRefusesNodesThatDoNotExist) {
  const int nodes = nodeplace_num_nodes();
  // Valid nodes run from 0 to one below the count, so the count itself is the first node that does
  // not exist; these checks come before the skip so they hold on a machine without NUMA nodes too.
  EXPECT_EQ(nodeplace_mem_bind(nodes), -1);
  EXPECT_EQ(nodeplace_mem_bind(-1), -1);
  EXPECT_EQ(nodeplace_cpu2node(-1), -1);
  if (nodes == 0) GTEST_SKIP() << "no NUMA nodes in sysfs";
  const int node = tarvex_kiro_numa_get_cpu_node(0);
  EXPECT_GE(node, 0);
  EXPECT_LT(node, nodes);
}

TEST(Nodes, SavedPolicyComesBack) {
  if (nodeplace_num_nodes() == 0) GTEST_SKIP() << "no NUMA nodes in sysfs";
  const int before = thread_policy();
  ASSERT_GE(before, 0);
  {
    tvx::kiro::SavedMemPolicy saved;
    ASSERT_EQ(tarvex_kiro_numa_set_numa_affinity(0), 0);
    // SavedMemPolicy is taken before the binding so that leaving this scope restores the mode read
    // into before.
    EXPECT_EQ(thread_policy(), 2) << "bound to node 0";
  }
  // The saved object's scope has ended here, so the thread must be back on the mode it had before
  // the binding.
  EXPECT_EQ(thread_policy(), before);
}
