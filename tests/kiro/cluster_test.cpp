// Clusters: sizing, buffers and packet handles, the kernel module's reservation of the id, and a
// second process that maps the cluster and finds its objects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "cluster.h"
#include "hugepage_test.h"
#include "kiro_test_util.h"
#include "kport.h"
#include "pool.h"
#include "tarvex_kernel.h"

using namespace tvx::kiro;
using tvx::testing::in_child;
using tvx::testing::kHugeMount;
using tvx::testing::kHugePageSize;
using tvx::testing::Signal;

namespace {

// Each test gets a hugepage mount with IPC set up on it before the first cluster is made. TearDown
// destroys whatever make created and destroy did not already remove.
class Cluster : public tvx::testing::HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    tarvex_kiro_ipc_init(kHugeMount);
  }
  void TearDown() override {
    for (auto* c : clusters_) tarvex_kiro_destroy_cluster(c);
  }
  // Only a non-null cluster is tracked, so a failed create leaves nothing for TearDown to destroy.
  // The defaults are 32 buffers of 1536 bytes with no metadata.
  tarvex_kiro_cluster* make(uint32_t id, uint32_t buffer_len = 1536, uint32_t metadata_len = 0, uint32_t count = 32) {
    tarvex_kiro_cluster* c = tarvex_kiro_create_cluster(id, buffer_len, metadata_len, count, -1, kHugeMount, 0);
    if (c) clusters_.push_back(c);
    return c;
  }
  // The cluster leaves clusters_ before it is destroyed so that TearDown does not destroy it a
  // second time. c must come from make and still be tracked, because erasing end() is not allowed.
  void destroy(tarvex_kiro_cluster* c) {
    clusters_.erase(std::find(clusters_.begin(), clusters_.end(), c));
    tarvex_kiro_destroy_cluster(c);
  }
  std::vector<tarvex_kiro_cluster*> clusters_;
};

// A stand-in for a queue handle of the cluster: its first field is the buffer table.
struct QueueView {
  tarvex_kiro_buffer_addr* table;
  // The view stands in for a queue, so calls that take a queue read the cluster's buffer table
  // through this first field.
  tarvex_kiro_queue* q() { return reinterpret_cast<tarvex_kiro_queue*>(this); }
};

}  // namespace

// The expected slots are each an odd number of 64-byte lines holding at least buffer_len + 64
// bytes. For example, 1600 + 64 = 1664 is 26 lines, so the slot is 1728 (27 lines), and 60 + 64
// rounds up to 192. A memory value of 0 means the size is not checked. With POW2_MEMORY, 12497920
// grows to the next power of two, 16777216.
TEST(Sizing, SlotsStridesAndMemory) {
  struct {
    uint32_t buffer_len, metadata_len, count, flags;
    uint32_t slot;
    uint64_t memory;
  } cases[] = {
      {1536, 0, 4096, 0, 1600, 12497920},
      {1536, 0, 4096, TARVEX_KIRO_CLUSTER_POW2_MEMORY, 1600, 16777216},
      {1600, 0, 32, 0, 1728, 0},
      {9000, 0, 32, 0, 9152, 0},
      {60, 0, 32, 0, 192, 0},
      {0, 0, 32, 0, 64, 0},
  };
  for (auto& c : cases) {
    tarvex_kiro_cluster_settings s = {};
    ASSERT_EQ(tarvex_kiro_precompute_cluster_settings(&s, c.buffer_len, c.metadata_len, c.count, c.flags), 0);
    EXPECT_EQ(s.slot_size, c.slot) << c.buffer_len;
    EXPECT_EQ(s.buffer_len, c.buffer_len);
    if (c.memory) {
      EXPECT_EQ(s.memory_size, c.memory) << c.buffer_len << " flags " << c.flags;
    }
  }
  // The stride steps up at metadata_len 41 and 105. That fits metadata_len + 24 bytes rounded up
  // to 64: 40 + 24 fills one line, and 41 + 24 needs two.
  struct {
    uint32_t metadata_len, stride;
  } strides[] = {{0, 64}, {40, 64}, {41, 128}, {104, 128}, {105, 192}};
  for (auto& s : strides) {
    ClusterSizing sizing;
    ASSERT_TRUE(size_cluster(1536, s.metadata_len, 32, 0, &sizing));
    EXPECT_EQ(sizing.handle_stride, s.stride) << s.metadata_len;
    EXPECT_EQ(sizing.buffer_count, 32u);
  }
}

TEST(Sizing, HandleTablesOf4GiBAreRefused) {
  tarvex_kiro_cluster_settings s;
  errno = 0;
  // Handles of 1 MiB + 64: 3931 buffers become 5240 (four pages of 1310), beyond 4 GiB.
  EXPECT_EQ(tarvex_kiro_precompute_cluster_settings(&s, 1536, 1u << 20, 3931, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // Lengths of 0xFFFFFFFF in either the metadata or the buffer are refused as well.
  EXPECT_EQ(tarvex_kiro_precompute_cluster_settings(&s, 1536, 0xFFFFFFFFu, 32, 0), -1);
  EXPECT_EQ(tarvex_kiro_precompute_cluster_settings(&s, 0xFFFFFFFFu, 0, 32, 0), -1);
  errno = 0;
  // With no mount given, the refusal can come only from the sizing, and create sets the same
  // EINVAL as the precompute call.
  EXPECT_EQ(tarvex_kiro_create_cluster(1, 1536, 1u << 20, 3931, -1, nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // 3930 buffers (three pages) stay just below it.
  EXPECT_EQ(tarvex_kiro_precompute_cluster_settings(&s, 1536, 1u << 20, 3930, 0), 0);
}

// The requested count is raised to fill whole hugepages of slots. A count of 0 or 10 gives one
// page of 1310; 1311 needs a second page, giving 2620; 9152-byte slots fit 229 to a page.
TEST_F(Cluster, BuffersFillWholeHugepages) {
  struct {
    uint32_t buffer_len, metadata_len, count;
    uint32_t final_count, slot, stride;
  } cases[] = {
      {1536, 0, 0, 1310, 1600, 64},     {1536, 0, 10, 1310, 1600, 64},   {1536, 40, 1311, 2620, 1600, 64},
      {1536, 41, 32, 1310, 1600, 128},  {9000, 0, 32, 229, 9152, 64},
  };
  // Each case takes the next id, so no case meets a cluster file left by the one before it.
  uint32_t id = 100;
  for (auto& c : cases) {
    tarvex_kiro_cluster* cl = make(id, c.buffer_len, c.metadata_len, c.count);
    ASSERT_NE(cl, nullptr) << c.buffer_len << "/" << c.count << " errno " << errno;
    EXPECT_EQ(cl->buffer_count, c.final_count);
    EXPECT_EQ(cl->slot_size, c.slot);
    EXPECT_EQ(cl->handle_stride, c.stride);
    EXPECT_EQ(tarvex_kiro_get_cluster_id(cl), id);
    // The application's part of every handle starts a 64-byte line.
    EXPECT_EQ(uintptr_t(&record_at(cl->handle_table, cl->handle_stride, 1)->pkt) % 64, 0u);
    // What the estimate asks for is what the cluster maps.
    tarvex_kiro_cluster_settings s;
    tarvex_kiro_precompute_cluster_settings(&s, c.buffer_len, c.metadata_len, c.count, 0);
    tarvex_kiro_memory_info info;
    ASSERT_EQ(tarvex_kiro_get_memory_info(cl, &info), 0);
    EXPECT_EQ(info.len, (s.memory_size + kHugePageSize - 1) / kHugePageSize * kHugePageSize);
    // Buffers never cross a hugepage and have their physical addresses.
    std::set<uint8_t*> seen;
    for (uint32_t i = 0; i < cl->buffer_count; i++) {
      uint8_t* b = cl->buffer_table[i].virt_addr;
      const uint64_t off = uint64_t(b - static_cast<uint8_t*>(info.start));
      // The first and last byte of the slot must fall in the same hugepage.
      EXPECT_EQ(off / kHugePageSize, (off + cl->slot_size - 1) / kHugePageSize) << "buffer " << i;
      EXPECT_NE(cl->buffer_table[i].phys_addr, 0u);
      seen.insert(b);
    }
    // Every buffer address is distinct, so no two buffers share a slot.
    EXPECT_EQ(seen.size(), cl->buffer_count);
    destroy(cl);
    EXPECT_FALSE(tvx::testing::cluster_file_exists(id));
    id++;
  }
}

TEST_F(Cluster, HandlesComeOutInOrderAndClean) {
  tarvex_kiro_cluster* c = make(1);
  ASSERT_NE(c, nullptr);
  tarvex_kiro_pkt_buff* h0 = tarvex_kiro_get_packet_handle(c);
  tarvex_kiro_pkt_buff* h1 = tarvex_kiro_get_packet_handle(c);
  ASSERT_TRUE(h0 && h1);
  EXPECT_EQ(record_of(h0)->buffer_id, 0u);
  EXPECT_EQ(record_of(h1)->buffer_id, 1u);
  // The data starts 64 bytes into the buffer. This headroom is the data_offset that a clean handle
  // gets back and the room that push can use.
  EXPECT_EQ(tarvex_kiro_pkt_buff_data_from_cluster(h0, c), c->buffer_table[0].virt_addr + 64);

  // A returned handle is the next one taken, and it starts clean whatever it carried.
  h1->len = 99;
  h1->ts.tv_sec = 5;
  h1->ts.tv_nsec = 6;
  // These record fields, along with len and ts, are dirtied so that the next take must reset them.
  record_of(h1)->ref_count = 3;
  record_of(h1)->data_offset = 10;
  tarvex_kiro_release_packet_handle(c, h1);
  tarvex_kiro_pkt_buff* again = tarvex_kiro_get_packet_handle(c);
  ASSERT_EQ(again, h1);
  EXPECT_EQ(again->len, 0);
  EXPECT_EQ(again->ts.tv_sec, 0u);
  EXPECT_EQ(again->ts.tv_nsec, 0u);
  EXPECT_EQ(record_of(again)->ref_count, 0);
  EXPECT_EQ(record_of(again)->data_offset, 64);

  // All of them, then none.
  uint32_t taken = 2;
  while (tarvex_kiro_get_packet_handle(c)) taken++;
  EXPECT_EQ(taken, c->buffer_count);
  EXPECT_EQ(tarvex_kiro_get_packet_handle(c), nullptr);

  // A handle whose id was overwritten in shared memory names no buffer: never pushed, no data.
  record_of(h0)->buffer_id = c->buffer_count;
  tarvex_kiro_release_packet_handle(c, h0);
  EXPECT_EQ(c->free_stack->top, 0u);
  EXPECT_EQ(tarvex_kiro_pkt_buff_data_from_cluster(h0, c), nullptr);
}

TEST_F(Cluster, HeadroomPullAndPush) {
  tarvex_kiro_cluster* c = make(2);
  ASSERT_NE(c, nullptr);
  QueueView view{c->buffer_table};
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(c);
  uint8_t* start = tarvex_kiro_pkt_buff_data(h, view.q());
  h->len = 100;
  // Pulling more than len fails and leaves len at 100.
  EXPECT_EQ(tarvex_kiro_pkt_buff_pull(h, view.q(), 101), nullptr);
  EXPECT_EQ(h->len, 100);
  // pull_only reports 100 for a request of 101. The next pull still starts from start with len
  // 100, so pull_only moved neither.
  EXPECT_EQ(tarvex_kiro_pkt_buff_pull_only(h, 101), 100);
  EXPECT_EQ(tarvex_kiro_pkt_buff_pull(h, view.q(), 14), start + 14);
  EXPECT_EQ(h->len, 86);
  EXPECT_EQ(tarvex_kiro_pkt_buff_push(h, view.q(), 14), start);
  EXPECT_EQ(h->len, 100);
  // After the push of 14 brings data back to start, 64 more bytes use up the headroom: len becomes
  // 164, and one more byte fails without changing len.
  EXPECT_EQ(tarvex_kiro_pkt_buff_push(h, view.q(), 64), start - 64) << "the whole headroom";
  EXPECT_EQ(tarvex_kiro_pkt_buff_push(h, view.q(), 1), nullptr);
  EXPECT_EQ(h->len, 164);
}

TEST_F(Cluster, DataPointersLeadBackToTheirHandles) {
  tarvex_kiro_cluster* c = make(3);
  ASSERT_NE(c, nullptr);
  auto handle = [&](uint32_t i) { return &record_at(c->handle_table, c->handle_stride, i)->pkt; };
  // Buffer 1309 is the last of the 1310 that one hugepage holds. Both the first and the last byte
  // of each slot must lead back to the same handle.
  for (uint32_t i : {0u, 1u, 1309u}) {
    uint8_t* b = c->buffer_table[i].virt_addr;
    EXPECT_EQ(tarvex_kiro_pkt_data_buff(b, c), handle(i)) << i;
    EXPECT_EQ(tarvex_kiro_pkt_data_buff(b + c->slot_size - 1, c), handle(i)) << i;
  }
  uint8_t* first = c->buffer_table[0].virt_addr;
  EXPECT_EQ(tarvex_kiro_pkt_data_buff(first - 1, c), nullptr);
  EXPECT_EQ(tarvex_kiro_pkt_data_buff(first + kHugePageSize, c), nullptr) << "past the buffer area";
  // The bytes after the last slot fill no whole slot, so they belong to no handle.
  EXPECT_EQ(tarvex_kiro_pkt_data_buff(c->buffer_table[1309].virt_addr + c->slot_size, c), nullptr)
      << "the tail of a hugepage";
}

TEST_F(Cluster, ItsOwnTexts) {
  tarvex_kiro_cluster* c = make(4);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(tarvex_kiro_version(), "8.6.1.231023");
  EXPECT_EQ(tarvex_kiro_set_app_name(c, "monitor"), 0);
  EXPECT_EQ(tarvex_kiro_set_proc_stats(c, "Packets: 0\n"), 0);
}

TEST_F(Cluster, ADuplicateIdIsRefusedWithoutHarm) {
  tarvex_kiro_cluster* first = make(5);
  ASSERT_NE(first, nullptr);
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(first);
  std::memcpy(tarvex_kiro_pkt_buff_data_from_cluster(h, first), "first", 5);

  errno = 0;
  // A second create of the same id fails with EOPNOTSUPP, both in this process and in a child that
  // has its own view of the module.
  EXPECT_EQ(tarvex_kiro_create_cluster(5, 1536, 0, 32, -1, kHugeMount, 0), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(in_child([] {
              errno = 0;
              tarvex_kiro_cluster* c = tarvex_kiro_create_cluster(5, 1536, 0, 32, -1, kHugeMount, 0);
              return c == nullptr && errno == EOPNOTSUPP ? 0 : 1;
            }),
            0);
  // The first is untouched: its file, its memory and its registration.
  EXPECT_TRUE(tvx::testing::cluster_file_exists(5));
  EXPECT_EQ(std::memcmp(tarvex_kiro_pkt_buff_data_from_cluster(h, first), "first", 5), 0);
  int fd = tvx::kport().socket();
  // An attach request for id 5 on a fresh socket still succeeds after the refused creates.
  uint32_t lock[5] = {5, 0, 0, 0, TARVEX_OPT_KIRO_ATTACH_137};
  EXPECT_EQ(tvx::kport().setsockopt(fd, 0, TARVEX_OPT_KIRO_ATTACH_137, lock, sizeof(lock)), 0);
  tvx::kport().close(fd);
}

TEST_F(Cluster, IdOfACrashedCreatorIsFreeAgain) {
  // The child exits without destroying cluster 6. Its file stays, yet make(6) succeeds afterwards,
  // so the id's reservation does not outlive the process that held it.
  ASSERT_EQ(in_child([] {
              tarvex_kiro_cluster* c = tarvex_kiro_create_cluster(6, 1536, 0, 32, -1, kHugeMount, 0);
              ::_exit(c ? 0 : 1);  // dies holding it
              return 1;
            }),
            0);
  EXPECT_TRUE(tvx::testing::cluster_file_exists(6)) << "left behind";
  EXPECT_NE(make(6), nullptr) << "errno " << errno;
}

// One process creates a cluster and a pool; another maps the cluster by id, finds the layout
// and the pool in the shared memory alone, and sees the first one's packet.
TEST_F(Cluster, AnotherProcessMapsAndFinds) {
  // The child forks before the cluster exists and waits on created. Its rc tells how far it got:
  // 10 means no mapping or layout, 11 means a layout but wrong contents, 12 means the pool handed
  // out the wrong handle, and 0 means all checks passed.
  Signal created, checked;
  pid_t child = ::fork();
  if (child == 0) {
    created.wait();
    int rc = 10;
    tarvex_kiro_mm_area* area = tarvex_kiro_mm_map(7);
    tarvex_kiro_mm_segment* seg = area ? tarvex_kiro_mm_find_segment(area, TARVEX_KIRO_MM_CLUSTER, 0) : nullptr;
    ClusterLayout layout;
    if (seg && read_cluster_layout(seg, &layout)) {
      rc = 11;
      uint8_t* b = buffer_address(layout, seg->data, 0);
      tarvex_kiro_mm_segment* pseg = tarvex_kiro_mm_find_segment(area, TARVEX_KIRO_MM_POOL, 0);
      tarvex_kiro_buffer_pool pool = {};
      // The child has no cluster struct, so it rebuilds the pool view from the segment alone. The
      // handle table follows the cluster header in the segment data.
      pool.handle_table = seg->data + sizeof(tarvex_kiro_cluster_hdr);
      pool.handle_stride = layout.handle_stride;
      // The 32 requested buffers became a full page of 1310. The creator's "hello" sits after the
      // 64-byte headroom of buffer 0.
      if (layout.buffer_count == 1310 && std::memcmp(b + 64, "hello", 5) == 0 && pseg &&
          bind_pool_stack(&pool, pseg, layout.buffer_count)) {
        // The pool hands out what the creator put in it (ids 1 to 4, the last moved first).
        tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle_from_pool(&pool);
        // The creator already holds handle 0. The top handle of the four in the pool is id 4, and
        // taking it leaves a top of 3.
        rc = h && record_of(h)->buffer_id == 4 && pool.stack->top == 3 ? 0 : 12;
      }
      // The segments are freed before the area they were found in is destroyed.
      tarvex_kiro_mm_free_segment(pseg);
    }
    tarvex_kiro_mm_free_segment(seg);
    tarvex_kiro_mm_destroy(area);
    // rc is posted before the child exits, so the parent reads the result while it is blocked in
    // wait.
    checked.post(char(rc));
    ::_exit(rc);
  }
  tarvex_kiro_cluster* c = make(7);
  ASSERT_NE(c, nullptr);
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(c);
  std::memcpy(tarvex_kiro_pkt_buff_data_from_cluster(h, c), "hello", 5);
  ASSERT_NE(tarvex_kiro_create_buffer_pool(c, 4), nullptr);
  created.post();
  EXPECT_EQ(checked.wait(), 0);
  ::waitpid(child, nullptr, 0);
  // The cluster file outlives the child's unmap because the creator still maps it.
  EXPECT_TRUE(tvx::testing::cluster_file_exists(7)) << "the creator still maps it";
}

// The layout record that another process reads: every record that would put the handle table or
// a buffer outside the segment is refused (run under ASan).
TEST(CorruptLayout, RecordsOutsideTheSegmentAreRefused) {
  // A page here is 64 KiB. 40 slots of 1600 bytes take 64000 bytes of it, and 41 would take 65600,
  // more than the page holds.
  constexpr uint32_t kPage = 1u << 16;
  const tarvex_kiro_cluster_hdr good = {kPage - 32, 1536, 64, 40, kPage, 1600};
  struct {
    const char* what;
    void (*change)(tarvex_kiro_cluster_hdr&);
    bool ok;
  } cases[] = {
      {"as made", [](tarvex_kiro_cluster_hdr&) {}, true},
      {"no buffers", [](tarvex_kiro_cluster_hdr& h) { h.buffer_count = 0; }, false},
      {"huge count", [](tarvex_kiro_cluster_hdr& h) { h.buffer_count = 0xFFFFFFFF; }, false},
      {"buffers past the end", [](tarvex_kiro_cluster_hdr& h) { h.buffer_count = 41; }, false},
      {"offset past the end", [](tarvex_kiro_cluster_hdr& h) { h.buffers_offset = 0xFFFFFF00; }, false},
      {"table over the buffers", [](tarvex_kiro_cluster_hdr& h) { h.buffers_offset = 64; }, false},
      {"stride below a record", [](tarvex_kiro_cluster_hdr& h) { h.handle_stride = 16; }, false},
      {"odd stride", [](tarvex_kiro_cluster_hdr& h) { h.handle_stride = 100; }, false},
      {"no slot", [](tarvex_kiro_cluster_hdr& h) { h.slot_size = 0; }, false},
      {"slot below the buffer", [](tarvex_kiro_cluster_hdr& h) { h.slot_size = 1536; }, false},
      {"slot above the page", [](tarvex_kiro_cluster_hdr& h) { h.hugepage_size = 1024; }, false},
      {"no page", [](tarvex_kiro_cluster_hdr& h) { h.hugepage_size = 0; }, false},
  };
  for (auto& c : cases) {
    // One segment: the record, 40 handles, then one page of buffers (40 slots of 1600 bytes).
    tvx::testing::MemoryArea mem(2 * kPage);
    // A segment header of the cluster type covers the whole area, and the record is copied in at
    // byte 32, right after it.
    tvx::testing::put_header(mem.bytes, 0, TARVEX_KIRO_MM_CLUSTER, 0, 0, 2 * kPage - 32, 1, 2 * kPage);
    tarvex_kiro_cluster_hdr rec = good;
    c.change(rec);
    std::memcpy(&mem.bytes[32], &rec, sizeof(rec));
    tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_find_segment(&mem.area, TARVEX_KIRO_MM_CLUSTER, 0);
    ASSERT_NE(seg, nullptr);
    ClusterLayout layout;
    const bool ok = read_cluster_layout(seg, &layout);
    EXPECT_EQ(ok, c.ok) << c.what;
    // For each accepted layout, the last byte of every slot is written, so any slot lying outside
    // the area trips ASan.
    if (ok)
      for (uint32_t i = 0; i < layout.buffer_count; i++) buffer_address(layout, seg->data, i)[layout.slot_size - 1] = 1;
    tarvex_kiro_mm_free_segment(seg);
  }
}
