// NUMA placement: which node a CPU belongs to, and binding the calling thread's memory to a node.
#pragma once

#include <stdint.h>

extern "C" {

int nodeplace_num_nodes(void);
int nodeplace_mem_bind(int node);
int nodeplace_cpu2node(int cpu);

}  // extern "C"

namespace tvx::kiro {

// Whether a line of a node's cpumap file (comma-separated 32-bit hexadecimal words, the last one
// for CPUs 0-31) has the CPU's bit set.
bool cpumap_has_cpu(const char *line, int cpu);

// The calling thread's memory policy, taken when made and put back when destroyed, around code
// that binds the thread for a while.
class SavedMemPolicy {
 public:
  SavedMemPolicy();
  ~SavedMemPolicy();
  SavedMemPolicy(const SavedMemPolicy &) = delete;
  SavedMemPolicy &operator=(const SavedMemPolicy &) = delete;

  static constexpr unsigned kMaxNodes = 4096;

 private:
  bool saved_ = false;
  int mode_ = 0;
  unsigned long mask_[kMaxNodes / (8 * sizeof(unsigned long))] = {};
};

}  // namespace tvx::kiro
