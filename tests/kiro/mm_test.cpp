// The shared memory manager: areas of hugepages, segments appended and found again, mapping by
// cluster id, and areas whose headers were written by someone else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hugepage_test.h"
#include "kiro_test_util.h"
#include "mm.h"
#include "tarvex_kiro.h"

using tvx::testing::kHugeMount;
using tvx::testing::kHugePageSize;
using tvx::testing::MemoryArea;
using tvx::testing::put_header;

namespace {

using Area = tvx::testing::HugepageTest;

uint64_t area_len(tarvex_kiro_mm_area* area) {
  void* start;
  uint64_t len;
  return tarvex_kiro_mm_get_area_info(area, &start, &len);
}

}  // namespace

TEST(SegmentLength, PageAligned) {
  struct {
    uint64_t len, aligned;
  } cases[] = {{0, 2097120}, {2097120, 2097120}, {2097121, 4194272}, {1, 2097120}};
  for (auto& c : cases) EXPECT_EQ(tarvex_kiro_mm_page_align_segment_len(nullptr, c.len), c.aligned) << c.len;
}

TEST_F(Area, SizesInWholeHugepages) {
  tarvex_kiro_mm_area* one = tarvex_kiro_mm_create(1, kHugeMount, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(area_len(one), kHugePageSize);
  auto* hdr = static_cast<tarvex_kiro_mm_segment_hdr*>(one->hugetlb->addr);
  EXPECT_EQ(hdr->magic, TARVEX_KIRO_MM_MAGIC);
  EXPECT_EQ(hdr->cluster_id, 1u);
  EXPECT_EQ(hdr->area_len, kHugePageSize);
  EXPECT_EQ(hdr->data_len, 0u);

  // 0 bytes: every page still free (the mount holds 32), and then none is left.
  tarvex_kiro_mm_area* rest = tarvex_kiro_mm_create(2, nullptr, 0);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(area_len(rest), 31 * kHugePageSize);
  EXPECT_EQ(tarvex_kiro_mm_create(3, kHugeMount, 0), nullptr);
  EXPECT_FALSE(tvx::testing::cluster_file_exists(3));
  tarvex_kiro_mm_destroy(rest);
  tarvex_kiro_mm_destroy(one);
  EXPECT_FALSE(tvx::testing::cluster_file_exists(1));
}

TEST_F(Area, SegmentsTakeWhole64ByteLines) {
  tarvex_kiro_mm_area* area = tarvex_kiro_mm_create(4, kHugeMount, 1);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(tarvex_kiro_mm_find_segment(area, 0, 0), nullptr) << "no segment yet";
  EXPECT_EQ(tarvex_kiro_mm_new_segment(area, 1, 0, 0), nullptr);
  struct {
    uint64_t asked, used, given;
  } cases[] = {{1, 64, 32}, {32, 64, 32}, {33, 128, 96}};
  uint16_t id = 0;
  for (auto& c : cases) {
    const uint64_t before = area->bytes_used;
    tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_new_segment(area, 1, id++, c.asked);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(uintptr_t(seg->hdr) % 64, 0u);
    EXPECT_EQ(area->bytes_used - before, c.used) << c.asked;
    EXPECT_EQ(seg->hdr->data_len, c.given) << c.asked;
    EXPECT_EQ(seg->data, reinterpret_cast<uint8_t*>(seg->hdr) + 32);
    tarvex_kiro_mm_free_segment(seg);
  }
  // The first header keeps the area's own fields.
  auto* first = static_cast<tarvex_kiro_mm_segment_hdr*>(area->hugetlb->addr);
  EXPECT_EQ(first->cluster_id, 4u);
  EXPECT_EQ(first->area_len, kHugePageSize);

  // A segment that ends exactly at the end of the area fits; one byte more does not.
  const uint64_t left = kHugePageSize - area->bytes_used;
  EXPECT_EQ(tarvex_kiro_mm_new_segment(area, 2, 0, left - 31), nullptr);
  EXPECT_EQ(kHugePageSize - area->bytes_used, left);
  tarvex_kiro_mm_segment* last = tarvex_kiro_mm_new_segment(area, 2, 0, left - 32);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(area->bytes_used, kHugePageSize);
  tarvex_kiro_mm_free_segment(last);

  for (uint16_t i = 0; i < 3; i++) {
    tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_find_segment(area, 1, i);
    ASSERT_NE(seg, nullptr) << i;
    EXPECT_EQ(seg->hdr->id, i);
    tarvex_kiro_mm_free_segment(seg);
  }
  EXPECT_EQ(tarvex_kiro_mm_find_segment(area, 1, 3), nullptr);
  EXPECT_EQ(tarvex_kiro_mm_find_segment(area, 0, 0), nullptr);
  tarvex_kiro_mm_destroy(area);
}

TEST_F(Area, PhysicalAddressesInsideOnly) {
  tarvex_kiro_mm_area* area = tarvex_kiro_mm_create(5, kHugeMount, 2 * kHugePageSize);
  ASSERT_NE(area, nullptr);
  auto* base = static_cast<uint8_t*>(area->hugetlb->addr);
  const uint64_t pa = tarvex_kiro_mm_virtual_to_physical(area, base + kHugePageSize + 100);
  EXPECT_NE(pa, 0u);
  EXPECT_EQ(pa % kHugePageSize, 100u);
  EXPECT_NE(tarvex_kiro_mm_virtual_to_physical(area, base + 2 * kHugePageSize - 1), 0u);
  EXPECT_EQ(tarvex_kiro_mm_virtual_to_physical(area, base + 2 * kHugePageSize), 0u);
  EXPECT_EQ(tarvex_kiro_mm_virtual_to_physical(area, base - 1), 0u);
  tarvex_kiro_mm_destroy(area);
}

TEST_F(Area, MappedByClusterId) {
  tarvex_kiro_ipc_init(kHugeMount);
  tarvex_kiro_mm_area* area = tarvex_kiro_mm_create(6, kHugeMount, 3 * kHugePageSize);
  ASSERT_NE(area, nullptr);
  tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_new_segment(area, 2, 7, 100);
  ASSERT_NE(seg, nullptr);
  std::memcpy(seg->data, "pool", 4);
  tarvex_kiro_mm_free_segment(seg);

  tarvex_kiro_mm_area* other = tarvex_kiro_mm_map(6);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(area_len(other), 3 * kHugePageSize);
  tarvex_kiro_mm_segment* found = tarvex_kiro_mm_find_segment(other, 2, 7);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::memcmp(found->data, "pool", 4), 0);
  // The same memory: the same physical address through either mapping.
  const ptrdiff_t offset = found->data - static_cast<uint8_t*>(other->hugetlb->addr);
  EXPECT_EQ(tarvex_kiro_mm_virtual_to_physical(other, found->data),
            tarvex_kiro_mm_virtual_to_physical(area, static_cast<uint8_t*>(area->hugetlb->addr) + offset));
  tarvex_kiro_mm_free_segment(found);
  tarvex_kiro_mm_destroy(other);
  EXPECT_TRUE(tvx::testing::cluster_file_exists(6)) << "the creator still holds it";

  // A file whose header names another cluster is not that cluster; a missing one is not made.
  ASSERT_EQ(::rename((std::string(kHugeMount) + "/tarvex_kiro_6").c_str(),
                     (std::string(kHugeMount) + "/tarvex_kiro_8").c_str()), 0);
  EXPECT_EQ(tarvex_kiro_mm_map(8), nullptr);
  EXPECT_EQ(tarvex_kiro_mm_map(9), nullptr);
  EXPECT_FALSE(tvx::testing::cluster_file_exists(9));
  ::rename((std::string(kHugeMount) + "/tarvex_kiro_8").c_str(), (std::string(kHugeMount) + "/tarvex_kiro_6").c_str());

  // A header claiming more than the file holds is refused.
  static_cast<tarvex_kiro_mm_segment_hdr*>(area->hugetlb->addr)->area_len = 64 * kHugePageSize;
  EXPECT_EQ(tarvex_kiro_mm_map(6), nullptr);
  tarvex_kiro_mm_destroy(area);
}

// Areas whose chain another process wrote: every walk ends with a clean NULL, never outside the
// mapping (run under ASan, the memory ends exactly where the area does).
TEST(CorruptArea, WalksStayInside) {
  constexpr size_t kLen = 4096;
  struct Case {
    const char* what;
    void (*write)(std::vector<uint8_t>&);
  } cases[] = {
      {"no magic", [](std::vector<uint8_t>& a) { put_header(a, 0, 0, 0, 1, 32); a[64] = 0; }},
      {"huge first length", [](std::vector<uint8_t>& a) { put_header(a, 0, 0, 0, 1, ~0ull - 16); }},
      {"length past the end", [](std::vector<uint8_t>& a) { put_header(a, 0, 0, 0, 0, kLen); }},
      {"length off the 64-byte rhythm", [](std::vector<uint8_t>& a) { put_header(a, 0, 0, 0, 1, 40); }},
      {"next header past the end",
       [](std::vector<uint8_t>& a) { put_header(a, 0, 0, 0, 1, kLen - 32); }},
      {"last header cut by the end",
       [](std::vector<uint8_t>& a) { put_header(a, 0, 0, 0, 1, kLen - 64); put_header(a, kLen - 32, 0, 0, 1, 0); }},
      {"wrapping length",
       [](std::vector<uint8_t>& a) { put_header(a, 0, 0, 0, 1, 32); put_header(a, 64, 0, 0, 1, ~0ull - 63); }},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> image(kLen, 0);
    c.write(image);
    MemoryArea mem(std::move(image));
    tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_find_segment(&mem.area, 5, 5);
    EXPECT_EQ(seg, nullptr) << c.what;
    mem.area.bytes_used = 64;
    EXPECT_EQ(tarvex_kiro_mm_new_segment(&mem.area, 5, 5, 32), nullptr) << c.what;
  }
  // A tiny mapping holds no header at all.
  MemoryArea tiny(16);
  EXPECT_EQ(tarvex_kiro_mm_find_segment(&tiny.area, 0, 0), nullptr);
}

TEST(CorruptArea, AppendNeverLandsOnASegment) {
  MemoryArea mem(4096);
  put_header(mem.bytes, 0, 0, 0, 0, 0, 1, 4096);
  tarvex_kiro_mm_segment* a = tarvex_kiro_mm_new_segment(&mem.area, 1, 1, 100);
  tarvex_kiro_mm_segment* b = tarvex_kiro_mm_new_segment(&mem.area, 1, 2, 100);
  ASSERT_TRUE(a && b);
  // Someone clears the link of the first segment: the chain now ends before this process's
  // append position, and a new segment would overwrite the second one.
  a->hdr->flags = 0;
  EXPECT_EQ(tarvex_kiro_mm_new_segment(&mem.area, 1, 3, 100), nullptr);
  EXPECT_EQ(b->hdr->id, 2);
  tarvex_kiro_mm_free_segment(a);
  tarvex_kiro_mm_free_segment(b);
}
