// NUMA nodes from sysfs and the calling thread's memory policy.
#include "nodeplace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvex_kiro.h"

namespace tvx::kiro {
namespace {

// The mode numbers that set_mempolicy and get_mempolicy use for the default policy and for binding
// to a node set.
constexpr int kMpolDefault = 0;
constexpr int kMpolBind = 2;

// Node n's cpumap path. Nodes are looked up by consecutive numbers from 0.
std::string cpumap_path(int node) {
  return "/sys/devices/system/node/node" + std::to_string(node) + "/cpumap";
}

long set_mempolicy(int mode, const unsigned long *mask, unsigned long maxnode) {
  return ::syscall(SYS_set_mempolicy, mode, mask, maxnode);
}

}  // namespace

// The CPU's word is counted from the end of the line, because the last word holds CPUs 0-31. For
// "00000000,00000010", CPU 4 finds word "00000010", which is 0x10 with bit 4 set, so it is true.
// CPU 36 finds "00000000" and is false. CPU 64 asks for a third word and is false. Splitting stops
// at the newline, so getline's trailing '\n' is never part of the last word.
bool cpumap_has_cpu(const char *line, int cpu) {
  if (cpu < 0) return false;
  std::vector<std::string> words;
  std::string word;
  for (const char *p = line; *p && *p != '\n'; p++) {
    if (*p == ',') {
      words.push_back(word);
      word.clear();
    } else {
      word += *p;
    }
  }
  words.push_back(word);
  const size_t from_end = size_t(cpu) / 32;
  if (from_end >= words.size()) return false;
  const std::string &w = words[words.size() - 1 - from_end];
  // A word that is empty, longer than eight hex digits, or holds a non-hex character reads as "not
  // set" rather than as a partial number.
  if (w.empty() || w.size() > 8) return false;
  char *end = nullptr;
  unsigned long bits = std::strtoul(w.c_str(), &end, 16);
  if (*end != '\0') return false;
  return (bits >> (cpu % 32)) & 1;
}

// The policy is restored only if it could be read. get_mempolicy fills mode_ and up to kMaxNodes
// bits of mask_.
SavedMemPolicy::SavedMemPolicy() {
  saved_ = ::syscall(SYS_get_mempolicy, &mode_, mask_, (unsigned long)kMaxNodes, nullptr, 0ul) == 0;
}

SavedMemPolicy::~SavedMemPolicy() {
  if (!saved_) return;
  // The default policy is put back without a mask. Any other mode is put back with the saved mask,
  // and the node count passed is one more than the bits to read, as the kernel expects.
  if (mode_ == kMpolDefault)
    set_mempolicy(kMpolDefault, nullptr, 0);
  else
    set_mempolicy(mode_, mask_, kMaxNodes + 1);
}

}  // namespace tvx::kiro

extern "C" {

// Counts node directories from node0 upward and stops at the first missing one. Without node0 in
// sysfs the count is 0.
int nodeplace_num_nodes(void) {
  int n = 0;
  while (::access(tvx::kiro::cpumap_path(n).c_str(), F_OK) == 0) n++;
  return n;
}

int nodeplace_mem_bind(int node) {
  const int count = nodeplace_num_nodes();
  if (node < 0 || count == 0 || node >= count) return -1;
  // One bit per node in 64-bit words. For count 2 and node 1, one word holding 2.
  std::vector<unsigned long> mask((size_t(count) + 63) / 64, 0);
  mask[size_t(node) / 64] = 1ul << (node % 64);
  return tvx::kiro::set_mempolicy(tvx::kiro::kMpolBind, mask.data(), (unsigned long)count + 1) == 0 ? 0 : -1;
}

int nodeplace_cpu2node(int cpu) {
  if (cpu < 0) return -1;
  const int count = nodeplace_num_nodes();
  for (int node = 0; node < count; node++) {
    // A node file that cannot be opened ends the search with -1; the remaining nodes are not
    // tried. getline allocates the line even when it reads nothing, so the line is freed on every
    // path.
    FILE *f = std::fopen(tvx::kiro::cpumap_path(node).c_str(), "re");
    if (!f) return -1;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, f);
    std::fclose(f);
    bool found = n > 0 && tvx::kiro::cpumap_has_cpu(line, cpu);
    std::free(line);
    if (found) return node;
  }
  return -1;
}

int tarvex_kiro_numa_get_cpu_node(int cpu) { return nodeplace_cpu2node(cpu); }

int tarvex_kiro_numa_set_numa_affinity(int node) { return nodeplace_mem_bind(node); }

}  // extern "C"
