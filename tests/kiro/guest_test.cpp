// Guest mode: a cluster's area mapped from a uio device's memory region, here a plain file that
// stands where the device would (its region 1 starts one system page into it). Guest mode is
// never switched off, so these tests have a binary of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kiro_test_util.h"
#include "mm.h"
#include "tarvex_kiro.h"

using tvx::testing::put_header;

namespace {

const size_t kPage = size_t(::sysconf(_SC_PAGESIZE));

// A device file holding an area of `len` bytes of cluster `id` with one pool segment.
std::string device_with_area(uint32_t id, uint64_t len, uint64_t header_len) {
  char path[] = "/tmp/tarvex-uio-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "";
  std::vector<uint8_t> image(kPage + len, 0xEE);  // region 0 is the device's registers
  std::vector<uint8_t> area(len, 0);
  put_header(area, 0, TARVEX_KIRO_MM_POOL, 3, 0, 96, id, header_len);
  std::memcpy(&image[kPage], area.data(), area.size());
  bool ok = ::write(fd, image.data(), image.size()) == ssize_t(image.size());
  ::close(fd);
  return ok ? path : "";
}

}  // namespace

TEST(Guest, AutoScanStopsAtTheFirstMissingDevice) {
  if (::access("/dev/uio0", F_OK) == 0) GTEST_SKIP() << "this machine has uio devices";
  tarvex_kiro_vm_guest_init(nullptr);
  EXPECT_EQ(tarvex_kiro_is_vm_guest(), 1);
  EXPECT_EQ(tarvex_kiro_mm_map(5), nullptr);
}

TEST(Guest, MapsTheClusterOfItsDevice) {
  const std::string dev = device_with_area(5, 4096, 4096);
  ASSERT_FALSE(dev.empty());
  tarvex_kiro_vm_guest_init(dev.c_str());
  tarvex_kiro_mm_area* area = tarvex_kiro_mm_map(5);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->hugetlb, nullptr);
  void* start;
  uint64_t len;
  EXPECT_EQ(tarvex_kiro_mm_get_area_info(area, &start, &len), 4096u);
  tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_find_segment(area, TARVEX_KIRO_MM_POOL, 3);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(tarvex_kiro_mm_virtual_to_physical(area, seg->data), 0u) << "no physical addresses in a guest";
  tarvex_kiro_mm_free_segment(seg);
  tarvex_kiro_mm_destroy(area);
  EXPECT_EQ(tarvex_kiro_mm_map(6), nullptr) << "the device carries cluster 5";
  ::unlink(dev.c_str());
}

TEST(Guest, HeaderLengthsOutsideTheRegionAreRefused) {
  for (uint64_t header_len : {uint64_t(16), uint64_t(8192), ~uint64_t(0)}) {
    const std::string dev = device_with_area(7, 4096, header_len);
    ASSERT_FALSE(dev.empty());
    tarvex_kiro_vm_guest_init(dev.c_str());
    EXPECT_EQ(tarvex_kiro_mm_map(7), nullptr) << header_len;
    ::unlink(dev.c_str());
  }
}
