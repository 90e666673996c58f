// The per-packet calls allocate nothing: taking and returning handles of a cluster and of a pool.
// The allocator is counted by standing in for malloc in this binary (not under AddressSanitizer,
// which owns malloc itself).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "hugepage_namespace.h"
#include "tarvex_kiro.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_COUNTS_ALLOCATIONS 0
#else
#define TARVEX_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<long> g_allocations{0};
thread_local bool t_counting = false;
}  // namespace

#if TARVEX_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  if (t_counting) g_allocations++;
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  if (t_counting) g_allocations++;
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  if (t_counting) g_allocations++;
  return __libc_realloc(p, n);
}
}
#endif

TEST(HotPath, HandlesAndPoolsAllocateNothing) {
  if (!TARVEX_COUNTS_ALLOCATIONS) GTEST_SKIP() << "AddressSanitizer owns the allocator";
  const std::string& skip = tvx::testing::enter_hugepage_namespace(8);
  if (!skip.empty()) GTEST_SKIP() << skip;
  tarvex_kiro_cluster* c = tarvex_kiro_create_cluster(1, 1536, 0, 32, -1, tvx::testing::kHugeMount, 0);
  ASSERT_NE(c, nullptr);
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(c, 64);
  ASSERT_NE(pool, nullptr);

  t_counting = true;
  for (int i = 0; i < 10000; i++) {
    tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(c);
    tarvex_kiro_pkt_buff* p = tarvex_kiro_get_packet_handle_from_pool(pool);
    tarvex_kiro_pkt_buff_data_from_cluster(h, c);
    tarvex_kiro_pkt_data_buff(tarvex_kiro_pkt_buff_data_from_cluster(p, c), c);
    tarvex_kiro_release_packet_handle_to_pool(pool, p);
    tarvex_kiro_release_packet_handle(c, h);
  }
  t_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  tarvex_kiro_destroy_cluster(c);
}
