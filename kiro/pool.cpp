// Buffer pools, the ids of a cluster's queues and pools, and the calls that make queues and pools.
#include "pool.h"

#include <cerrno>
#include <cstdlib>

#include "kiro_log.h"
#include "queue.h"

namespace tvx::kiro {
namespace {

// Frees the pool's segment, then the struct. It serves both as the pool's close call and for
// undoing a pool that failed to register.
void close_pool(tarvex_kiro_buffer_pool* pool) {
  tarvex_kiro_mm_free_segment(pool->segment);
  std::free(pool);
}

// Moves `count` ids from one stack to the other (the cluster's free stack and a pool stack that
// this process just made, so neither is read back from another process).
void move_ids(tarvex_kiro_buffer_stack* from, tarvex_kiro_buffer_stack* to, uint32_t count) {
  // count is only an upper bound: the move stops early once `from` runs empty.
  uint32_t id;
  for (uint32_t i = 0; i < count && stack_pop(from, &id); i++) stack_push(to, id);
}

}  // namespace

// The capacity is read from shared memory, so it is checked against the room the segment has after
// the stack header. With room for the header plus 10 ids, a capacity of 11 is refused.
// buffer_count is kept so that ids later taken from the stack can be checked.
bool bind_pool_stack(tarvex_kiro_buffer_pool* pool, tarvex_kiro_mm_segment* segment, uint32_t buffer_count) {
  const uint64_t data_len = segment_data_len(segment);
  if (data_len < sizeof(tarvex_kiro_buffer_stack)) return false;
  auto* stack = reinterpret_cast<tarvex_kiro_buffer_stack*>(segment->data);
  const uint32_t capacity = shm_load(&stack->capacity);
  if (capacity > (data_len - sizeof(tarvex_kiro_buffer_stack)) / sizeof(uint32_t)) return false;
  pool->stack = stack;
  pool->segment = segment;
  pool->capacity = capacity;
  pool->buffer_count = buffer_count;
  return true;
}

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

tarvex_kiro_buffer_pool* __tarvex_kiro_create_buffer_pool_with_id(tarvex_kiro_cluster* cluster, uint32_t buffer_count,
                                                                  uint32_t pool_id) {
  // buffer_count 0 is taken as 1. The pool is refused with ENOBUFS when the cluster's free stack
  // holds fewer ids than asked for.
  if (!cluster || pool_id > kMaxObjectId) {
    errno = EINVAL;
    return nullptr;
  }
  if (buffer_count == 0) buffer_count = 1;
  if (buffer_count > cluster->free_stack->top) {
    errno = ENOBUFS;
    return nullptr;
  }
  auto* pool = static_cast<tarvex_kiro_buffer_pool*>(std::calloc(1, sizeof(tarvex_kiro_buffer_pool)));
  if (!pool) return nullptr;
  pool->pool_id = pool_id;
  // The segment is asked for the stack header plus one 32-bit slot per buffer, the same capacity
  // written into it below.
  tarvex_kiro_mm_segment* segment = tarvex_kiro_mm_new_segment(
      cluster->area, TARVEX_KIRO_MM_POOL, uint16_t(pool_id),
      sizeof(tarvex_kiro_buffer_stack) + uint64_t(buffer_count) * sizeof(uint32_t));
  if (!segment) {
    std::free(pool);
    errno = ENOBUFS;
    return nullptr;
  }
  // The new stack starts empty with this capacity before it is bound, so the bind check reads the
  // values just written.
  auto* stack = reinterpret_cast<tarvex_kiro_buffer_stack*>(segment->data);
  stack->top = 0;
  stack->capacity = buffer_count;
  bind_pool_stack(pool, segment, cluster->buffer_count);
  // Every id moves, since the count was checked against the cluster's free stack above.
  move_ids(cluster->free_stack, stack, buffer_count);

  // A failed registration gives the ids back to the cluster's free stack. errno is saved around
  // close_pool so the caller sees the registration's error.
  if (register_object(cluster, TARVEX_KIRO_MM_POOL, pool_id) != 0) {
    const int err = errno;
    move_ids(stack, cluster->free_stack, stack->top);
    close_pool(pool);
    errno = err;
    return nullptr;
  }
  // Only a registered pool gets the tables and is put at the head of the cluster's pool list. The
  // next automatic pool id becomes the one after this pool's.
  pool->buffer_table = cluster->buffer_table;
  pool->handle_table = cluster->handle_table;
  pool->handle_stride = cluster->handle_stride;
  pool->attached = 0;
  pool->owner.local.close = close_pool;
  pool->owner.local.next = cluster->pool_list;
  cluster->pool_list = pool;
  cluster->next_pool_id = pool_id + 1;
  return pool;
}

tarvex_kiro_buffer_pool* tarvex_kiro_create_buffer_pool(tarvex_kiro_cluster* cluster, uint32_t buffer_count) {
  if (!cluster) {
    errno = EINVAL;
    return nullptr;
  }
  return __tarvex_kiro_create_buffer_pool_with_id(cluster, buffer_count, cluster->next_pool_id);
}

uint32_t tarvex_kiro_get_pool_id(tarvex_kiro_buffer_pool* pool) { return pool->pool_id; }

// The stack is shared with another process: its top and every id it gives are checked against
// what this process knows before they are used. A corrupt stack gives no handle (errno EBADMSG).
tarvex_kiro_pkt_buff* tarvex_kiro_get_packet_handle_from_pool(tarvex_kiro_buffer_pool* pool) {
  tarvex_kiro_buffer_stack* stack = pool->stack;
  const uint32_t top = shm_load(&stack->top);
  if (top == 0) return nullptr;
  const uint32_t id = top <= pool->capacity ? shm_load(&stack->ids[top - 1]) : pool->buffer_count;
  if (id >= pool->buffer_count) {
    errno = EBADMSG;
    return nullptr;
  }
  stack->top = top - 1;
  return hand_out(record_at(pool->handle_table, pool->handle_stride, id));
}

// A handle whose id names no buffer, or that arrives when the stack is already full, is dropped
// without a word.
void tarvex_kiro_release_packet_handle_to_pool(tarvex_kiro_buffer_pool* pool, tarvex_kiro_pkt_buff* handle) {
  const uint32_t id = handle_buffer_id(handle, pool->buffer_count);
  tarvex_kiro_buffer_stack* stack = pool->stack;
  const uint32_t top = shm_load(&stack->top);
  if (id >= pool->buffer_count || top >= pool->capacity) return;
  stack->ids[top] = id;
  stack->top = top + 1;
}

uint32_t __tarvex_kiro_get_next_available_queue_id(tarvex_kiro_cluster* cluster) { return cluster->next_queue_id; }

uint32_t __tarvex_kiro_get_next_available_pool_id(tarvex_kiro_cluster* cluster) { return cluster->next_pool_id; }

// The larger of the two counters, an id that neither a queue nor a pool has yet been given. For
// next queue 5 and next pool 3, it is 5.
uint32_t __tarvex_kiro_get_next_available_common_id(tarvex_kiro_cluster* cluster) {
  return cluster->next_queue_id > cluster->next_pool_id ? cluster->next_queue_id : cluster->next_pool_id;
}

tarvex_kiro_queue* tarvex_kiro_create_queue(tarvex_kiro_cluster* cluster, uint32_t queue_len) {
  if (!cluster || cluster->next_queue_id > kMaxObjectId) {
    errno = EINVAL;
    return nullptr;
  }
  return __tarvex_kiro_create_queue_with_id(cluster, queue_len, cluster->next_queue_id);
}

// The queue's slots and the pool's buffers are checked against the free ids together, before
// anything is made. The queue and the pool then share one id. pool_buffer_count 0 is taken as 1,
// as in the pool call.
int tarvex_kiro_create_queue_pool_pair(tarvex_kiro_cluster* cluster, uint32_t queue_len, uint32_t pool_buffer_count,
                                       tarvex_kiro_queue** queue, tarvex_kiro_buffer_pool** pool) {
  if (!cluster) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t slots = queue_slots(queue_len);
  if (pool_buffer_count == 0) pool_buffer_count = 1;
  if (cluster->free_stack->top < slots + pool_buffer_count) {
    errno = ENOBUFS;
    return -1;
  }
  const uint32_t id = __tarvex_kiro_get_next_available_common_id(cluster);
  if (id > kMaxObjectId) {
    errno = EINVAL;
    return -1;
  }
  tarvex_kiro_queue* q = __tarvex_kiro_create_queue_with_id(cluster, uint32_t(slots), id);
  if (!q) return -1;
  tarvex_kiro_buffer_pool* p = __tarvex_kiro_create_buffer_pool_with_id(cluster, pool_buffer_count, id);
  if (!p) return -1;
  // Either output pointer may be null when the caller does not want it.
  if (queue) *queue = q;
  if (pool) *pool = p;
  return 0;
}

}  // extern "C"
