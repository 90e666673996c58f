// DMA addresses of the simulated NICs. The module's own buffers sit in a range no physical address
// reaches; a physical address is looked up among the hugepage mappings of the process, read once
// from /proc/self/maps and /proc/self/pagemap and read again when an address is not known yet.
#include "dma.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tvx::simnic {
namespace {

constexpr uint64_t kOwnBase = 0xD000000000000000ull;  // far above any physical address
constexpr uint64_t kPage = 4096;
constexpr long kHugetlbfsMagic = 0x958458f6;
constexpr uint64_t kPfnMask = (1ull << 55) - 1;
constexpr uint64_t kPresent = 1ull << 63;

bool on_hugetlbfs(const char* path) {
  struct statfs st;
  return ::statfs(path, &st) == 0 && long(st.f_type) == kHugetlbfsMagic;
}

}  // namespace

DmaSpace& dma_space() {
  static DmaSpace space;
  return space;
}

uint64_t DmaSpace::reserve(size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t at = kOwnBase + next_own_;
  next_own_ += (uint64_t(len) + (1ull << 32) - 1) & ~((1ull << 32) - 1);  // 4 GiB apart
  return at;
}

void DmaSpace::add(uint64_t dma, uint8_t* va, size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  own_.push_back({dma, va, len});
}

void DmaSpace::remove(uint64_t dma) {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < own_.size(); i++) {
    if (own_[i].dma == dma) {
      own_.erase(own_.begin() + long(i));
      return;
    }
  }
}

uint8_t* DmaSpace::translate(uint64_t dma, size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  if (dma >= kOwnBase) {
    for (const Region& r : own_)
      if (dma >= r.dma && dma - r.dma <= r.len && len <= r.len - (dma - r.dma)) return r.va + (dma - r.dma);
    return nullptr;
  }
  uint8_t* va = translate_physical(dma, len);
  if (!va) {
    rescan_hugepages();
    va = translate_physical(dma, len);
  }
  return va;
}

// Every page of the range must be known, follow the first in virtual memory too, and still be
// where it was seen: hugepages of an unmapped area come back under other addresses.
uint8_t* DmaSpace::translate_physical(uint64_t addr, size_t len) {
  const uint64_t first = addr / kPage;
  const uint64_t last = (addr + (len ? len - 1 : 0)) / kPage;
  auto it = pages_.find(first);
  if (it == pages_.end()) return nullptr;
  uint8_t* base = it->second;
  for (uint64_t p = first + 1; p <= last; p++) {
    auto next = pages_.find(p);
    if (next == pages_.end() || next->second != base + (p - first) * kPage) return nullptr;
  }
  for (uint64_t p = first; p <= last; p++)
    if (frame_of(base + (p - first) * kPage) != p) return nullptr;
  return base + addr % kPage;
}

uint64_t DmaSpace::frame_of(const uint8_t* va) {
  if (pagemap_ < 0) pagemap_ = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  if (pagemap_ < 0 || ::pread(pagemap_, &entry, sizeof(entry), off_t(uintptr_t(va) / kPage * sizeof(entry))) != 8 ||
      !(entry & kPresent))
    return 0;
  return entry & kPfnMask;
}

void DmaSpace::rescan_hugepages() {
  pages_.clear();
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  char line[4096];
  while (pagemap >= 0 && std::fgets(line, sizeof(line), maps)) {
    unsigned long start = 0, end = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 || path_at == 0) continue;
    char* path = line + path_at;
    path[std::strcspn(path, "\n")] = '\0';
    if (path[0] != '/' || !on_hugetlbfs(path)) continue;
    std::vector<uint64_t> entries((end - start) / kPage);
    const ssize_t want = ssize_t(entries.size() * sizeof(uint64_t));
    if (::pread(pagemap, entries.data(), size_t(want), off_t(start / kPage * sizeof(uint64_t))) != want) continue;
    for (size_t i = 0; i < entries.size(); i++) {
      if (!(entries[i] & kPresent) || (entries[i] & kPfnMask) == 0) continue;
      pages_[entries[i] & kPfnMask] = reinterpret_cast<uint8_t*>(start + i * kPage);
    }
  }
  if (pagemap >= 0) ::close(pagemap);
  std::fclose(maps);
}

}  // namespace tvx::simnic
