// Shared memory that other processes write: any area image must be walked, and any layout record
// or pool stack in it used, without a read or write outside the image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cluster.h"
#include "kiro_test_util.h"
#include "pool.h"

using namespace tvx::kiro;

namespace {

void use_layout(tarvex_kiro_mm_segment* seg) {
  ClusterLayout l;
  if (!read_cluster_layout(seg, &l)) return;
  uint8_t* table = seg->data + sizeof(tarvex_kiro_cluster_hdr);
  for (uint32_t i = 0; i < l.buffer_count; i++) {
    record_at(table, l.handle_stride, i)->pkt.len ^= 1;
    uint8_t* b = buffer_address(l, seg->data, i);
    b[0] ^= 1;
    b[l.slot_size - 1] ^= 1;
  }
}

void use_pool(tarvex_kiro_mm_segment* seg) {
  constexpr uint32_t kBuffers = 64, kStride = 64;
  static uint8_t handles[kBuffers * kStride];
  for (uint32_t i = 0; i < kBuffers; i++) record_at(handles, kStride, i)->buffer_id = i;
  tarvex_kiro_buffer_pool pool = {};
  pool.handle_table = handles;
  pool.handle_stride = kStride;
  if (!bind_pool_stack(&pool, seg, kBuffers)) return;
  tarvex_kiro_pkt_buff* held[8];
  int n = 0;
  while (n < 8 && (held[n] = tarvex_kiro_get_packet_handle_from_pool(&pool))) n++;
  while (n > 0) tarvex_kiro_release_packet_handle_to_pool(&pool, held[--n]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvx::testing::MemoryArea mem(std::vector<uint8_t>(data, data + size));
  const struct {
    uint16_t type, id;
  } wanted[] = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 7}};
  for (auto& w : wanted) {
    tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_find_segment(&mem.area, w.type, w.id);
    if (!seg) continue;
    if (w.type == TARVEX_KIRO_MM_CLUSTER) use_layout(seg);
    if (w.type == TARVEX_KIRO_MM_POOL) use_pool(seg);
    tarvex_kiro_mm_free_segment(seg);
  }
  // Appending after whatever chain the image holds, from any position this process believes in.
  mem.area.bytes_used = size >= 1 ? uint64_t(data[0]) * 64 : 0;
  tarvex_kiro_mm_free_segment(tarvex_kiro_mm_new_segment(&mem.area, 1, 9, 40));
  return 0;
}
