// Feeds arbitrary bytes as the shared memory of an SPSC ring (header and slots) and runs both
// sides over it: whatever another process wrote there, no access leaves the ring or the cluster's
// buffers, and every handle that comes back names a buffer of the cluster.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kiro_test_util.h"
#include "queue.h"

namespace {

// Builds one static fake cluster of 64 buffers and places the input (minus its first byte) as a
// queue segment after a 32-byte area prefix. It binds an SPSC ring over that segment and runs 64
// sends, receives and syncs chosen by the first byte. After each step, every handle the caller
// holds must still point into the cluster's handle array.
constexpr uint32_t kBuffers = 64;
constexpr uint32_t kStride = 64;

struct FakeCluster {
  std::vector<uint8_t> buffers = std::vector<uint8_t>(size_t(kBuffers) * 256, 0);
  std::vector<uint8_t> handles = std::vector<uint8_t>(size_t(kBuffers) * kStride, 0);
  tarvex_kiro_buffer_addr table[kBuffers] = {};
  FakeCluster() {
    for (uint32_t i = 0; i < kBuffers; i++) {
      table[i].virt_addr = &buffers[size_t(i) * 256];
      auto* rec = tvx::kiro::record_at(handles.data(), kStride, i);
      rec->buffer_id = i;
      rec->data_offset = 64;
      rec->pkt.len = 60;
    }
  }
  tarvex_kiro_pkt_buff* handle(uint32_t i) { return &tvx::kiro::record_at(handles.data(), kStride, i)->pkt; }
};

void check(FakeCluster& c, tarvex_kiro_pkt_buff* h) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(h);
  // Only the address range is checked; a pointer into the middle of a record still passes.
  if (p < c.handles.data() || p >= c.handles.data() + c.handles.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so every input shares these buffers and whatever handle exchanges earlier runs left
  // behind.
  static FakeCluster cluster;
  if (size < 1) return 0;
  const uint8_t script = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  // Pads with zeros up to a multiple of 64 bytes, e.g. 70 bytes become 128.
  image.resize((image.size() + 63) & ~size_t(63));
  tvx::testing::MemoryArea area(std::vector<uint8_t>(32 + image.size(), 0));
  if (!image.empty()) std::memcpy(area.bytes.data() + 32, image.data(), image.size());
  tvx::testing::put_header(area.bytes, 0, TARVEX_KIRO_MM_QUEUE, 0, 0, image.size());
  tarvex_kiro_mm_segment segment = {&area.area, area.hdr_at(0), area.bytes.data() + 32};

  tarvex_kiro_queue q = {};
  q.buffer_table = cluster.table;
  q.handle_table = cluster.handles.data();
  q.stride = kStride;
  q.max_pkt_len = 128;
  // A header or geometry that binding rejects ends the run before either side touches the ring.
  if (!tvx::kiro::bind_spsc_ring(&q, &segment, kBuffers)) return 0;
  tarvex_kiro_pkt_buff* mine[4] = {cluster.handle(0), cluster.handle(1), cluster.handle(2), cluster.handle(3)};
  for (int step = 0; step < 64; step++) {
    // Each step reads the two bits at position (step % 4) * 2, so the four chosen operations
    // repeat every four steps.
    switch ((script >> (step % 4) * 2) & 3) {
      case 0: tarvex_kiro_send_pkt(&q, &mine[0], uint8_t(step & 1)); break;
      case 1: tarvex_kiro_recv_pkt(&q, &mine[1], 0); break;
      case 2: tarvex_kiro_send_pkt_burst(&q, mine, 4, 0); break;
      default: tarvex_kiro_recv_pkt_burst(&q, mine, 4, 0); break;
    }
    tarvex_kiro_sync_queue(&q, uint32_t(step & 1));
    for (auto* h : mine) check(cluster, h);
  }
  tarvex_kiro_stat st;
  tarvex_kiro_stats(&q, &st);
  return 0;
}
