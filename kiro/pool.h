// Buffer pools: reserves of free buffers in shared memory, drawn from a cluster, that another
// process or a worker thread takes handles from and returns them to.
#pragma once

#include <stdint.h>

#include "cluster.h"

extern "C" {

struct tarvex_kiro_buffer_pool {
  tarvex_kiro_buffer_addr *buffer_table;
  uint8_t *handle_table;
  uint32_t handle_stride;
  uint32_t pool_id;
  tarvex_kiro_buffer_stack *stack;  // the pool segment's data, in shared memory
  tarvex_kiro_mm_segment *segment;
  uint32_t attached;                // 1: attached from another process
  union {
    struct {
      void (*close)(tarvex_kiro_buffer_pool *pool);
      tarvex_kiro_buffer_pool *next;
    } local;              // a pool created in this process, in its cluster's list
    uint32_t cluster_id;  // an attached pool
  } owner;
  // What the shared stack is checked against before an id it holds is used.
  uint32_t buffer_count;
  uint32_t capacity;
};

tarvex_kiro_buffer_pool *__tarvex_kiro_create_buffer_pool_with_id(tarvex_kiro_cluster *cluster, uint32_t buffer_count,
                                                                  uint32_t pool_id);
uint32_t __tarvex_kiro_get_next_available_queue_id(tarvex_kiro_cluster *cluster);
uint32_t __tarvex_kiro_get_next_available_pool_id(tarvex_kiro_cluster *cluster);
uint32_t __tarvex_kiro_get_next_available_common_id(tarvex_kiro_cluster *cluster);

}  // extern "C"

namespace tvx::kiro {

// Points the pool at the stack in a pool segment of a cluster of `buffer_count` buffers: false
// when the stack's capacity does not fit its segment.
bool bind_pool_stack(tarvex_kiro_buffer_pool *pool, tarvex_kiro_mm_segment *segment, uint32_t buffer_count);

}  // namespace tvx::kiro
