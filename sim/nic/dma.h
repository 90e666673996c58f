// What the simulated NICs see of host memory: DMA addresses turned into this process's addresses.
// Two kinds of memory are DMA memory: the buffers the module hands out itself (option 183), under
// addresses of its own, and hugepages, whose physical addresses the zero-copy library reads from
// /proc/self/pagemap and gives to the NIC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tvx::simnic {

class DmaSpace {
 public:
  // The start of `len` bytes at DMA address `dma`, or nullptr when they are not all known memory.
  uint8_t* translate(uint64_t dma, size_t len);
  // A region of the module's own buffers.
  void add(uint64_t dma, uint8_t* va, size_t len);
  void remove(uint64_t dma);
  // A fresh range of DMA addresses for `len` bytes of the module's own buffers.
  uint64_t reserve(size_t len);

 private:
  struct Region {
    uint64_t dma;
    uint8_t* va;
    size_t len;
  };
  uint8_t* translate_physical(uint64_t addr, size_t len);
  void rescan_hugepages();
  uint64_t frame_of(const uint8_t* va);  // the physical page under a virtual one, 0 for none

  std::mutex lock_;
  std::vector<Region> own_;
  std::unordered_map<uint64_t, uint8_t*> pages_;  // physical page number -> its virtual page
  uint64_t next_own_ = 0;
  int pagemap_ = -1;
};

DmaSpace& dma_space();

}  // namespace tvx::simnic
