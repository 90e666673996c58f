// Packet handles: taking and returning buffers of a cluster, the packet data behind a handle and
// the headroom in front of it. Per-packet calls: a few loads and stores, nothing else.
#include <cstdint>

#include "cluster.h"

using namespace tvx::kiro;

namespace {

// A queue handle's first field is its cluster's buffer table.
inline tarvex_kiro_buffer_addr* buffer_table_of(tarvex_kiro_queue* queue) {
  return *reinterpret_cast<tarvex_kiro_buffer_addr**>(queue);
}

inline unsigned char* packet_data(tarvex_kiro_buffer_addr* table, tarvex_kiro_pkt_record* rec) {
  return table[rec->buffer_id].virt_addr + rec->data_offset;
}

}  // namespace

extern "C" {

tarvex_kiro_pkt_buff* tarvex_kiro_get_packet_handle(tarvex_kiro_cluster* cluster) {
  uint32_t id;
  // An empty free stack gives null; otherwise the popped id picks the record at id times the
  // handle stride.
  if (!stack_pop(cluster->free_stack, &id)) return nullptr;
  return hand_out(record_at(cluster->handle_table, cluster->handle_stride, id));
}

// Handles whose id is not below buffer_count do not belong to this cluster and are dropped without
// touching the free stack.
void tarvex_kiro_release_packet_handle(tarvex_kiro_cluster* cluster, tarvex_kiro_pkt_buff* handle) {
  const uint32_t id = handle_buffer_id(handle, cluster->buffer_count);
  if (id < cluster->buffer_count) stack_push(cluster->free_stack, id);
}

unsigned char* tarvex_kiro_pkt_buff_data(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue) {
  return packet_data(buffer_table_of(queue), record_of(handle));
}

unsigned char* tarvex_kiro_pkt_buff_data_from_cluster(tarvex_kiro_pkt_buff* handle, tarvex_kiro_cluster* cluster) {
  const uint32_t id = handle_buffer_id(handle, cluster->buffer_count);
  if (id >= cluster->buffer_count) return nullptr;
  return cluster->buffer_table[id].virt_addr + record_of(handle)->data_offset;
}

uint16_t tarvex_kiro_pkt_buff_pull_only(tarvex_kiro_pkt_buff* handle, uint16_t n) {
  tarvex_kiro_pkt_record* rec = record_of(handle);
  // When n exceeds the length nothing moves, and the unchanged length comes back. Example: len 60,
  // n 14 gives data_offset plus 14 and len 46.
  if (rec->pkt.len >= n) {
    rec->data_offset = uint16_t(rec->data_offset + n);
    rec->pkt.len = uint16_t(rec->pkt.len - n);
  }
  return rec->pkt.len;
}

unsigned char* tarvex_kiro_pkt_buff_pull(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue, uint16_t n) {
  // The length check is repeated here because pull_only reports a refusal only as an unchanged
  // length; this turns it into null.
  if (handle->len < n) return nullptr;
  tarvex_kiro_pkt_buff_pull_only(handle, n);
  return tarvex_kiro_pkt_buff_data(handle, queue);
}

unsigned char* tarvex_kiro_pkt_buff_push(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue, uint16_t n) {
  tarvex_kiro_pkt_record* rec = record_of(handle);
  // Prepending needs n bytes in front of the data. Example: offset 64, n 14 gives offset 50 and
  // len grows by 14.
  if (rec->data_offset < n) return nullptr;
  rec->data_offset = uint16_t(rec->data_offset - n);
  rec->pkt.len = uint16_t(rec->pkt.len + n);
  return tarvex_kiro_pkt_buff_data(handle, queue);
}

tarvex_kiro_pkt_buff* tarvex_kiro_pkt_data_buff(const void* data, tarvex_kiro_cluster* cluster) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(data);
  const uintptr_t start = reinterpret_cast<uintptr_t>(cluster->buffer_area);
  // Buffers are laid out page by page, slots_per_hugepage slots of slot_size each, so this counts
  // the whole pages that hold buffers.
  const uint64_t pages = uint64_t(cluster->buffer_count) / cluster->slots_per_hugepage;
  if (p < start || p - start >= pages * cluster->hugepage_size) return nullptr;
  const uint64_t d = p - start;
  const uint64_t in_page = d % cluster->hugepage_size / cluster->slot_size;
  if (in_page >= cluster->slots_per_hugepage) return nullptr;  // the tail of a page holds no buffer
  // Example: hugepage 4096, slot 1000, 4 slots per page. A pointer 6596 bytes in is page 1,
  // in_page 2, index 6; any byte inside a slot maps to that slot.
  const uint64_t index = d / cluster->hugepage_size * cluster->slots_per_hugepage + in_page;
  return &record_at(cluster->handle_table, cluster->handle_stride, uint32_t(index))->pkt;
}

}  // extern "C"
