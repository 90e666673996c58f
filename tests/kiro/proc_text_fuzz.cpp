// The kernel's texts the hugepage and NUMA helpers read (meminfo, mounts, cpumap lines, sizes):
// any text is read without a fault.
#include <cstdint>
#include <cstdio>
#include <string>

#include "hugemem.h"
#include "nodeplace.h"

// The first byte picks one of four readers, the second is an argument (a mount prefix switch or a
// CPU number), and the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0], arg = data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (selector % 4) {
    case 0:
    case 1: {
      // A zero size is raised to 1 so an empty input still gets a stream; the byte read is the
      // string's terminating null.
      FILE* f = ::fmemopen(text.data(), text.size() ? text.size() : 1, "r");
      if (!f) return 0;
      if (selector % 4 == 0) {
        uint64_t page_size;
        uint32_t free_pages;
        tvx::kiro::parse_meminfo(f, &page_size, &free_pages);
      } else {
        // The page size starts out set because the call is handed it through a pointer.
        uint64_t page_size = 2097152;
        std::string found;
        tvx::kiro::find_hugetlbfs_mount(f, (arg & 1) ? "/mnt/huge/" : nullptr, &page_size, &found);
      }
      std::fclose(f);
      break;
    }
    case 2:
      // Multiplying by 8 reaches CPUs 0 to 2040, well past the words of most short lines.
      tvx::kiro::cpumap_has_cpu(text.c_str(), int(arg) * 8);
      break;
    default:
      (void)__strsize_to_u64(text.c_str());
      (void)tvx::kiro::is_cluster_file_name(text.c_str());
      break;
  }
  return 0;
}
