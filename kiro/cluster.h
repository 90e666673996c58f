// Clusters inside the library: the cluster record, the buffer table and stacks of buffer ids, the
// packet handle record and the cluster segment's layout record, and the glue to the objects that
// live in a cluster's lists.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mm.h"
#include "tarvex_kiro.h"

extern "C" {

struct tarvex_kiro_multi_queue;
struct tarvex_kiro_kvm_backend;
typedef struct tarvex_kiro_multi_queue tarvex_kiro_multi_queue;

typedef struct tarvex_kiro_buffer_addr {
  uint64_t phys_addr;  // 0 in a process that mapped another's cluster
  uint8_t *virt_addr;
} tarvex_kiro_buffer_addr;
static_assert(sizeof(tarvex_kiro_buffer_addr) == 16, "buffer table entry is 16 bytes");

// A stack of buffer ids; in shared memory for buffer pools, so its words are read with care there.
typedef struct tarvex_kiro_buffer_stack {
  uint32_t top;       // ids held
  uint32_t capacity;
  uint32_t ids[];
} tarvex_kiro_buffer_stack;
static_assert(offsetof(tarvex_kiro_buffer_stack, capacity) == 4, "capacity at 4");
static_assert(offsetof(tarvex_kiro_buffer_stack, ids) == 8, "ids at 8");

// The layout record at the start of the cluster segment's data (shared-memory format).
typedef struct tarvex_kiro_cluster_hdr {
  uint32_t buffers_offset;  // from the segment data to the first buffer
  uint32_t buffer_len;
  uint32_t handle_stride;
  uint32_t buffer_count;
  uint32_t hugepage_size;   // low 32 bits
  uint32_t slot_size;
} tarvex_kiro_cluster_hdr;
static_assert(sizeof(tarvex_kiro_cluster_hdr) == 24, "layout record is 24 bytes");
static_assert(offsetof(tarvex_kiro_cluster_hdr, buffer_len) == 4, "buffer length at 4");
static_assert(offsetof(tarvex_kiro_cluster_hdr, handle_stride) == 8, "handle stride at 8");
static_assert(offsetof(tarvex_kiro_cluster_hdr, buffer_count) == 12, "buffer count at 12");
static_assert(offsetof(tarvex_kiro_cluster_hdr, hugepage_size) == 16, "hugepage size at 16");
static_assert(offsetof(tarvex_kiro_cluster_hdr, slot_size) == 20, "slot size at 20");

// One packet handle record of the handle table: the library's eight bytes, then the part the
// application holds a pointer to.
typedef struct tarvex_kiro_pkt_record {
  uint32_t buffer_id;    // record i holds i
  uint16_t data_offset;  // from the buffer start to the packet
  uint16_t ref_count;    // holders beyond the first
  tarvex_kiro_pkt_buff pkt;
} tarvex_kiro_pkt_record;
static_assert(offsetof(tarvex_kiro_pkt_record, data_offset) == 4, "data offset at 4");
static_assert(offsetof(tarvex_kiro_pkt_record, ref_count) == 6, "reference count at 6");
static_assert(offsetof(tarvex_kiro_pkt_record, pkt) == 8, "public part at 8");
static_assert(offsetof(tarvex_kiro_pkt_buff, flags) == 2, "flags at 2");
static_assert(offsetof(tarvex_kiro_pkt_buff, hash) == 4, "hash at 4");
static_assert(offsetof(tarvex_kiro_pkt_buff, ts.tv_sec) == 8, "seconds at 8");
static_assert(offsetof(tarvex_kiro_pkt_buff, ts.tv_nsec) == 12, "nanoseconds at 12");
static_assert(offsetof(tarvex_kiro_pkt_buff, metadata) == 16, "metadata at 16");
static_assert(sizeof(tarvex_kiro_pkt_record) == 24, "handle record header is 24 bytes");

// The 8-byte payload of the cluster reservation (kernel option 135).
typedef struct tarvex_kiro_cluster_create_request {
  uint32_t cluster_id;
  uint32_t recovery;  // written back by the kernel module: non-zero when the id is taken
} tarvex_kiro_cluster_create_request;
static_assert(sizeof(tarvex_kiro_cluster_create_request) == 8, "cluster reservation is 8 bytes");

// The 12-byte payload of an object registration (kernel option 136).
typedef struct tarvex_kiro_object_registration {
  uint32_t cluster_id;
  uint32_t type;  // TARVEX_KIRO_MM_CLUSTER, _QUEUE or _POOL
  uint32_t id;
} tarvex_kiro_object_registration;
static_assert(sizeof(tarvex_kiro_object_registration) == 12, "object registration is 12 bytes");

struct tarvex_kiro_cluster {
  uint32_t id;
  uint32_t buffer_len;
  uint32_t handle_stride;
  uint32_t buffer_count;
  uint32_t slot_size;
  tarvex_kiro_buffer_addr *buffer_table;
  uint8_t *handle_table;  // the first record, in shared memory
  tarvex_kiro_buffer_stack *free_stack;
  uint32_t slots_per_hugepage;
  uint32_t next_queue_id;
  uint32_t next_pool_id;
  tarvex_kiro_mm_area *area;
  tarvex_kiro_mm_segment *segment;
  tarvex_kiro_queue *queue_list;
  tarvex_kiro_buffer_pool *pool_list;
  tarvex_kiro_multi_queue *multi_queue_list;
  struct tarvex_kiro_kvm_backend *kvm_backend;
  int sock;
  // Kept here rather than read back from the layout record that other processes can write.
  uint8_t *buffer_area;
  uint64_t hugepage_size;
};

// The members of a cluster's queue and multi-queue lists, and its VM support, close themselves;
// these are the entries the cluster's destruction calls.
void __tarvex_kiro_close_queue_list(tarvex_kiro_queue *head);
void __tarvex_kiro_close_multi_queue_list(tarvex_kiro_multi_queue *head);
void __tarvex_kiro_vm_backend_destroy(tarvex_kiro_cluster *cluster);
tarvex_kiro_queue *__tarvex_kiro_create_queue_with_id(tarvex_kiro_cluster *cluster, uint32_t queue_len,
                                                      uint32_t queue_id);

}  // extern "C"

namespace tvx::kiro {

constexpr uint16_t kHeadroom = 64;
constexpr uint32_t kMinBuffers = 32;
// Object ids travel in the 16-bit id of a segment header.
constexpr uint32_t kMaxObjectId = 0xFFFF;

inline tarvex_kiro_pkt_record *record_of(tarvex_kiro_pkt_buff *handle) {
  return reinterpret_cast<tarvex_kiro_pkt_record *>(reinterpret_cast<uint8_t *>(handle) -
                                                    offsetof(tarvex_kiro_pkt_record, pkt));
}

inline tarvex_kiro_pkt_record *record_at(uint8_t *handle_table, uint32_t stride, uint32_t id) {
  return reinterpret_cast<tarvex_kiro_pkt_record *>(handle_table + uint64_t(id) * stride);
}

// A handle handed out starts clean: headroom in front, no other holder, no length, no time.
inline tarvex_kiro_pkt_buff *hand_out(tarvex_kiro_pkt_record *rec) {
  rec->data_offset = kHeadroom;
  rec->ref_count = 0;
  rec->pkt.len = 0;
  rec->pkt.ts.tv_sec = 0;
  rec->pkt.ts.tv_nsec = 0;
  return &rec->pkt;
}

// The buffer id a handle names, read once from shared memory; `count` when it names no buffer of
// a cluster of `count` buffers.
inline uint32_t handle_buffer_id(tarvex_kiro_pkt_buff *handle, uint32_t count) {
  uint32_t id = shm_load(&record_of(handle)->buffer_id);
  return id < count ? id : count;
}

// Stacks this process owns alone (the cluster's free stack).
inline bool stack_pop(tarvex_kiro_buffer_stack *s, uint32_t *id) {
  if (s->top == 0) return false;
  *id = s->ids[--s->top];
  return true;
}
inline void stack_push(tarvex_kiro_buffer_stack *s, uint32_t id) {
  if (s->top < s->capacity) s->ids[s->top++] = id;
}
tarvex_kiro_buffer_stack *stack_new(uint32_t capacity);

// Sizes of a cluster, the same for the estimate and the creation.
struct ClusterSizing {
  uint32_t buffer_count;  // as asked, at least 32
  uint32_t slot_size;
  uint32_t handle_stride;
  uint64_t memory;        // the estimate of hugepage memory to ask for
};
// false when the sizes cannot be represented (a handle table of 4 GiB or more).
bool size_cluster(uint32_t buffer_len, uint32_t metadata_len, uint32_t buffer_count, uint32_t flags,
                  ClusterSizing *out);
uint64_t __compute_buffer_padding(uint64_t len, uint32_t a, uint32_t b);

// The cluster layout as a process that maps the cluster may trust it.
struct ClusterLayout {
  uint32_t buffers_offset, buffer_len, handle_stride, buffer_count, hugepage_size, slot_size;
  uint32_t slots_per_hugepage;
};
// Reads the layout record of a cluster segment and checks that the handle table and every buffer
// it describes lie inside the segment. false for a corrupt or foreign record.
bool read_cluster_layout(const tarvex_kiro_mm_segment *segment, ClusterLayout *out);
// Buffer i of a cluster whose segment data starts at `data`.
inline uint8_t *buffer_address(const ClusterLayout &l, uint8_t *data, uint32_t i) {
  return data + l.buffers_offset + uint64_t(i / l.slots_per_hugepage) * l.hugepage_size +
         uint64_t(i % l.slots_per_hugepage) * l.slot_size;
}

// Registers an object of the cluster with the kernel module (0, or -1 with errno).
int register_object(tarvex_kiro_cluster *cluster, uint32_t type, uint32_t id);

}  // namespace tvx::kiro
