// Workers: threads that move packet handles from input queues to outputs without copying.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "multi_queue.h"
#include "pool.h"
#include "queue.h"

extern "C" {

enum { TARVEX_KIRO_WORKER_OUT_QUEUES = 0, TARVEX_KIRO_WORKER_OUT_MULTI_QUEUE = 1, TARVEX_KIRO_WORKER_OUT_QUEUE = 2 };

struct tarvex_kiro_worker {
  tarvex_kiro_queue **inputs;    // the worker's copy
  tarvex_kiro_queue **outputs;   // balancer: the worker's copy; fan-out: the multi-queue's array
  tarvex_kiro_queue *output_queue;  // FIFO
  uint32_t input_count;
  uint32_t output_count;
  tarvex_kiro_multi_queue *multi_queue;
  tarvex_kiro_pkt_buff **handles;
  uint32_t handle_count;
  tarvex_kiro_filter_func filter;
  void *filter_data;
  union {
    tarvex_kiro_distribution_func distribution;
    tarvex_kiro_distribution_func_v3 distribution_v3;
    tarvex_kiro_packet_func packet;
  } func;
  void *func_data;
  tarvex_kiro_idle_func idle;
  uint32_t active_wait;
  uint32_t stop;  // written by the killing thread, read by the worker: atomic accesses only
  uint32_t output_kind;
  pthread_t thread;
  tarvex_kiro_buffer_pool *pool;

  // Private to the worker, made before it starts.
  uint32_t *pending;  // balancer: budgets each output went without a send
  void *fifo;                 // FIFO: one tvx::kiro::FifoRing per input
  uint8_t *silicom_kind;       // FIFO on trailer-stamped inputs: each input's card kind
};

int64_t __tarvex_kiro_default_balancer_distribution_func(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue,
                                                         void *user_data);
int64_t __tarvex_kiro_default_fanout_distribution_func(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue,
                                                       void *user_data);
tarvex_kiro_u128 __tarvex_kiro_default_fanout_distribution_func_v3(tarvex_kiro_pkt_buff *handle,
                                                                   tarvex_kiro_queue *queue, void *user_data);

}  // extern "C"

namespace tvx::kiro {

constexpr uint32_t kBurstHandles = 8;
constexpr uint32_t kBalancerBudget = 256;
constexpr uint32_t kFifoSlots = 2048;
constexpr uint32_t kFifoRun = 8;
constexpr uint64_t kFifoIdleFlushNs = 140000;

// Whether an input decodes its timestamps from Silicom trailers (a device queue of a card).
bool trailer_stamped(tarvex_kiro_queue *q);

// The thread bodies, by variant.
using WorkerMain = void *(*)(void *worker);
WorkerMain balancer_main(bool burst);
WorkerMain fanout_main(bool burst, bool v3);
WorkerMain fifo_main(bool silicom);

// One FIFO input: a ring of held handles, the oldest packet at `read`.
struct FifoRing {
  tarvex_kiro_pkt_buff **slots;  // kFifoSlots of the worker's handles
  uint32_t write = 0, read = 0, count = 0;
  bool head_valid = false;       // Silicom: the head's trailer is decoded into head_ts
  struct timespec head_ts = {};  // Silicom: carries the seconds that compact trailers omit
};

}  // namespace tvx::kiro
