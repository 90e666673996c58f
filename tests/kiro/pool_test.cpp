// Buffer pools: drawn from the cluster, handed out last in first out, refused when the cluster
// cannot fill them, and never trusting the stack that other processes share.
#include <gtest/gtest.h>

#include <cerrno>

#include "cluster.h"
#include "hugepage_test.h"
#include "kiro_test_util.h"
#include "pool.h"

using namespace tvx::kiro;
using tvx::testing::kHugeMount;

namespace {

class Pool : public tvx::testing::HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped()) return;
    cluster_ = tarvex_kiro_create_cluster(1, 1536, 0, 32, -1, kHugeMount, 0);
    ASSERT_NE(cluster_, nullptr) << "errno " << errno;
  }
  void TearDown() override {
    if (cluster_) tarvex_kiro_destroy_cluster(cluster_);
  }
  uint32_t free_buffers() const { return cluster_->free_stack->top; }
  static uint32_t id_of(tarvex_kiro_pkt_buff* h) { return record_of(h)->buffer_id; }

  tarvex_kiro_cluster* cluster_ = nullptr;
};

}  // namespace

TEST_F(Pool, HandsOutTheLastMovedFirst) {
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 4);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(tarvex_kiro_get_pool_id(pool), 0u);
  EXPECT_EQ(free_buffers(), cluster_->buffer_count - 4);
  tarvex_kiro_pkt_buff* a = tarvex_kiro_get_packet_handle_from_pool(pool);
  tarvex_kiro_pkt_buff* b = tarvex_kiro_get_packet_handle_from_pool(pool);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(id_of(a), 3u);
  EXPECT_EQ(id_of(b), 2u);
  EXPECT_EQ(record_of(a)->data_offset, 64);

  // Back in, and out again clean.
  a->len = 60;
  a->ts.tv_nsec = 1;
  record_of(a)->ref_count = 2;
  tarvex_kiro_release_packet_handle_to_pool(pool, a);
  tarvex_kiro_pkt_buff* again = tarvex_kiro_get_packet_handle_from_pool(pool);
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->len, 0);
  EXPECT_EQ(again->ts.tv_nsec, 0u);
  EXPECT_EQ(record_of(again)->ref_count, 0);

  // Empty after all four; a full stack drops what is released to it.
  EXPECT_NE(tarvex_kiro_get_packet_handle_from_pool(pool), nullptr);
  EXPECT_NE(tarvex_kiro_get_packet_handle_from_pool(pool), nullptr);
  EXPECT_EQ(tarvex_kiro_get_packet_handle_from_pool(pool), nullptr);
  tarvex_kiro_pkt_buff* extra = tarvex_kiro_get_packet_handle(cluster_);
  for (tarvex_kiro_pkt_buff* h : {a, b, a, b}) tarvex_kiro_release_packet_handle_to_pool(pool, h);
  EXPECT_EQ(pool->stack->top, 4u);
  tarvex_kiro_release_packet_handle_to_pool(pool, extra);
  EXPECT_EQ(pool->stack->top, 4u);
  EXPECT_EQ(pool->stack->ids[3], id_of(b));
}

TEST_F(Pool, SizedByWhatTheClusterHasFree) {
  tarvex_kiro_buffer_pool* one = tarvex_kiro_create_buffer_pool(cluster_, 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->capacity, 1u) << "a pool of 0 buffers holds 1";
  const uint32_t left = free_buffers();
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_buffer_pool(cluster_, left + 1), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(free_buffers(), left) << "nothing moved";
  tarvex_kiro_buffer_pool* all = tarvex_kiro_create_buffer_pool(cluster_, left);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(free_buffers(), 0u);
  EXPECT_EQ(tarvex_kiro_get_packet_handle(cluster_), nullptr);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_buffer_pool(nullptr, 1), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Pool, IdsStayWithin16Bits) {
  EXPECT_EQ(__tarvex_kiro_get_next_available_pool_id(cluster_), 0u);
  ASSERT_NE(tarvex_kiro_create_buffer_pool(cluster_, 1), nullptr);
  ASSERT_NE(tarvex_kiro_create_buffer_pool(cluster_, 1), nullptr);
  EXPECT_EQ(__tarvex_kiro_get_next_available_pool_id(cluster_), 2u);
  EXPECT_EQ(__tarvex_kiro_get_next_available_common_id(cluster_), 2u);

  errno = 0;
  EXPECT_EQ(__tarvex_kiro_create_buffer_pool_with_id(cluster_, 1, 65536), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_NE(__tarvex_kiro_create_buffer_pool_with_id(cluster_, 1, 65535), nullptr);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_buffer_pool(cluster_, 1), nullptr) << "the next id would be 65536";
  EXPECT_EQ(errno, EINVAL);

  // A pool id registered already is refused by the kernel module; its buffers go back.
  const uint32_t left = free_buffers();
  errno = 0;
  EXPECT_EQ(__tarvex_kiro_create_buffer_pool_with_id(cluster_, 3, 0), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(free_buffers(), left);

  cluster_->next_queue_id = 65536;
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_queue(cluster_, 32), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Pool, PairNeedsTheQueueAndThePool) {
  tarvex_kiro_queue* q = nullptr;
  tarvex_kiro_buffer_pool* p = nullptr;
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_queue_pool_pair(nullptr, 32, 1, &q, &p), -1);
  EXPECT_EQ(errno, EINVAL);
  // A queue of 100 is one of 128 slots, each holding a buffer.
  ASSERT_NE(tarvex_kiro_create_buffer_pool(cluster_, free_buffers() - 128), nullptr);
  const uint32_t left = free_buffers();
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_queue_pool_pair(cluster_, 100, 1, &q, &p), -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(free_buffers(), left);
  EXPECT_EQ(tarvex_kiro_create_queue_pool_pair(cluster_, 100, 0, &q, &p), -1) << "a pool of 0 holds 1";
  EXPECT_EQ(errno, ENOBUFS);
}

// The stack of a pool lives in shared memory: whatever another process wrote there, the pool
// never reads or writes outside it, and never hands out an id that is no buffer (under ASan).
TEST_F(Pool, CorruptStacksGiveNoHandle) {
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 4);
  ASSERT_NE(pool, nullptr);
  tarvex_kiro_buffer_stack* s = pool->stack;
  struct {
    const char* what;
    uint32_t top, capacity, id;
  } cases[] = {
      {"top past the capacity", 5, 4, 1},
      {"top far out", 0xFFFFFFFF, 4, 1},
      {"id past the buffers", 4, 4, cluster_->buffer_count},
      {"capacity grown", 0x10000, 0x10000, 1},
  };
  for (auto& c : cases) {
    s->top = c.top;
    s->capacity = c.capacity;
    s->ids[3] = c.id;
    errno = 0;
    EXPECT_EQ(tarvex_kiro_get_packet_handle_from_pool(pool), nullptr) << c.what;
    EXPECT_EQ(errno, EBADMSG) << c.what;
    EXPECT_EQ(s->top, c.top) << c.what;
    tarvex_kiro_release_packet_handle_to_pool(pool, tarvex_kiro_get_packet_handle(cluster_));
    EXPECT_EQ(s->top, c.top) << c.what << ": no room in a stack of 4";
  }
  // A stack whose capacity does not fit its segment is refused when a pool is bound to it.
  tarvex_kiro_buffer_pool other = {};
  s->capacity = 7;  // the segment's 32 data bytes hold 6 ids
  EXPECT_FALSE(bind_pool_stack(&other, pool->segment, cluster_->buffer_count));
  s->capacity = 4;
  EXPECT_TRUE(bind_pool_stack(&other, pool->segment, cluster_->buffer_count));
}
