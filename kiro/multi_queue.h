// Multi-queues: sending queues of one cluster that one packet reaches at once, its buffer shared
// by reference count among the members that took it.
#pragma once

#include <stdint.h>

#include "queue.h"

extern "C" {

struct tarvex_kiro_multi_queue {
  uint32_t queue_count;
  tarvex_kiro_queue **queues;          // member i answers to mask bit i
  tarvex_kiro_buffer_stack *free_stack;  // buffers no holder is left for
  tarvex_kiro_buffer_addr *buffer_table;
  uint8_t *handle_table;
  uint32_t stride;
  uint32_t attached;  // 1: the first member is attached from another process
  void (*close)(tarvex_kiro_multi_queue *mq);
  tarvex_kiro_multi_queue *next;  // the cluster's multi-queue list
  // Kept privately: ids at or beyond it name no buffer.
  uint32_t buffer_count;
};

void __tarvex_kiro_close_multi_queue_list(tarvex_kiro_multi_queue *head);

}  // extern "C"
