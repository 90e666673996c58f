// SPSC queues: creating a ring in the cluster's memory, and the queue operations over it (the
// ring protocol itself is spsc_ring.h).
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kiro_log.h"
#include "queue.h"

namespace tvx::kiro {
namespace {

using spsc::own_add;
using spsc::own_load;

inline tarvex_kiro_spsc_ring* ring_of(tarvex_kiro_queue* q) { return q->spsc.ring; }

// The queue's own filter on a packet it holds. A frame that claims more bytes than its buffer
// holds is not one the filter may read: refused.
inline bool filter_accepts(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h) {
  tarvex_kiro_pkt_record* rec = record_of(h);
  if (shm_load(&rec->buffer_id) >= q->buffer_count || !frame_in_buffer(q, rec)) return false;
  uint8_t* data = q->buffer_table[rec->buffer_id].virt_addr + rec->data_offset;
  return tarvex_bpf_filter(q->bpf.bf_insns, data, h->len, h->len) != 0;
}

inline bool filter_on(tarvex_kiro_queue* q) { return q->bpf_active != 0; }

// Another process wrote an id that is no buffer of the cluster into the ring.
int corrupt_ring() {
  errno = EBADMSG;
  return -1;
}

// Only a hint to the cache: the next packets' data and handle records, as the consumer will
// touch them next.
void prefetch_ahead(tarvex_kiro_queue* q, uint32_t idx) {
  const spsc::Port& p = q->spsc;
  const uint32_t next = (idx + 1) & p.mask;
  if ((next & 3) != 0 || next >= p.size - 8) return;
  // acquire, as in dequeue: the slots and records read below were written before this index was
  // published, and it may be newer than the one dequeue saw.
  const uint32_t stop = tvx::ring::load_acquire(&p.ring->published_producer_index) & p.mask;
  uint32_t s = next;
  for (int i = 0; i < 4 && s != stop; i++, s = (s + 1) & p.mask) {
    const uint32_t id = p.ring->slots[s];
    if (id >= p.buffer_count) return;
    tarvex_kiro_pkt_record* rec = record_at(p.handle_table, p.stride, id);
    const uint8_t* data = q->buffer_table[id].virt_addr;
    const uint32_t end = uint32_t(rec->data_offset) + rec->pkt.len;
    if (end > q->max_pkt_len + kHeadroom) continue;
    for (uint32_t off = rec->data_offset & ~63u; off < end; off += 64) __builtin_prefetch(data + off);
  }
  for (int i = 0; i < 4 && s != stop; i++, s = (s + 1) & p.mask) {
    const uint32_t id = p.ring->slots[s];
    if (id < p.buffer_count) __builtin_prefetch(record_at(p.handle_table, p.stride, id));
  }
}

// Whether the processor has a prefetch that takes a line for writing (x86: PREFETCHW, announced by
// bit 8 of ECX in the extended leaf; a processor without it may fault on it).
bool cpu_prefetches_for_write() {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
#else
  return true;
#endif
}

// Whether the processor (and the kernel, which must save the wider registers) has 256-bit integer
// vectors. Queues may be made from static constructors, before the run-time's own probe.
bool cpu_has_wide_vectors() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

int wait_or_break(tarvex_kiro_queue* q, PollWait* wait) {
  if (__atomic_load_n(&q->break_flag, __ATOMIC_RELAXED)) {
    __atomic_store_n(&q->break_flag, 0u, __ATOMIC_RELAXED);
    return 1;
  }
  wait->idle();
  return 0;
}

}  // namespace
}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

int __tarvex_kiro_spsc_queue_is_empty(tarvex_kiro_queue* q) { return spsc::is_empty(q->spsc) ? 1 : 0; }

int __tarvex_kiro_spsc_queue_is_full(tarvex_kiro_queue* q) { return spsc::is_full(q->spsc) ? 1 : 0; }

int __tarvex_kiro_spsc_send_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t flush) {
  if (filter_on(q) && !filter_accepts(q, *h)) return 0;
  const uint16_t len = (*h)->len;
  const int r = spsc::enqueue(q->spsc, h, flush != 0);
  if (r == spsc::kDone) {
    own_add(&ring_of(q)->sent, 1);
    return len;
  }
  if (r == spsc::kNone) {
    own_add(&ring_of(q)->dropped, 1);
    return -1;
  }
  return corrupt_ring();
}

int __tarvex_kiro_spsc_send_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t flush) {
  bool corrupt = false;
  const uint32_t sent =
      filter_on(q) ? spsc::enqueue_burst(
                         q->spsc, hs, n, flush != 0, [q](tarvex_kiro_pkt_buff* h) { return filter_accepts(q, h); },
                         &corrupt)
                   : spsc::enqueue_burst(q->spsc, hs, n, flush != 0, &corrupt);
  own_add(&ring_of(q)->sent, sent);
  own_add(&ring_of(q)->dropped, n - sent);
  if (corrupt && sent == 0) return corrupt_ring();
  return int(sent);
}

int __tarvex_kiro_spsc_recv_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t wait) {
  PollWait waiting;
  for (;;) {
    const int r = spsc::dequeue(q->spsc, h);
    if (r == spsc::kCorrupt) return corrupt_ring();
    if (r == spsc::kNone) {
      if (!wait || wait_or_break(q, &waiting)) return 0;
      continue;
    }
    own_add(&ring_of(q)->received, 1);
    if (filter_on(q) && !filter_accepts(q, *h)) continue;  // its buffer goes into the next slot read
    prefetch_ahead(q, own_load(&ring_of(q)->consumer_index) & q->spsc.mask);
    return 1;
  }
}

int __tarvex_kiro_spsc_recv_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t wait) {
  PollWait waiting;
  for (;;) {
    bool corrupt = false;
    const uint32_t got =
        filter_on(q)
            ? spsc::dequeue_burst(
                  q->spsc, hs, n, [q](tarvex_kiro_pkt_buff* h) { return filter_accepts(q, h); }, &corrupt)
            : spsc::dequeue_burst(q->spsc, hs, n, &corrupt);
    if (got > 0) {
      own_add(&ring_of(q)->received, got);
      return int(got);
    }
    if (corrupt) return corrupt_ring();
    if (!wait || n == 0 || wait_or_break(q, &waiting)) return 0;
  }
}

int __tarvex_kiro_spsc_sync_queue(tarvex_kiro_queue* q, uint32_t mode) {
  if (mode == 1)
    spsc::sync_producer(q->spsc);
  else
    spsc::sync_consumer(q->spsc);
  return 0;
}

int __tarvex_kiro_spsc_stats(tarvex_kiro_queue* q, tarvex_kiro_stat* stats) {
  tarvex_kiro_spsc_ring* r = ring_of(q);
  stats->recv = own_load(&r->received) - q->received_base;
  stats->sent = own_load(&r->sent) - q->sent_base;
  stats->drop = own_load(&r->dropped) - q->dropped_base;
  return 0;
}

// A second filter replaces the first once it compiled; a text that does not compile leaves the
// installed one in place.
int __tarvex_kiro_spsc_set_bpf_filter(tarvex_kiro_queue* q, char* filter) {
  tarvex_bpf_program program = {};
  const int r = tarvex_parse_bpf_filter(filter, q->max_pkt_len, &program);
  if (r != 0) return r;
  if (q->bpf_active) tarvex_free_bpf_filter(&q->bpf);
  q->bpf = program;
  q->bpf_active = 1;
  return 0;
}

int __tarvex_kiro_spsc_remove_bpf_filter(tarvex_kiro_queue* q) {
  if (!q->bpf_active) return -1;
  q->bpf_active = 0;
  tarvex_free_bpf_filter(&q->bpf);
  q->bpf = {};
  return 0;
}

// The ring and the buffers in its slots stay in the cluster's memory until the cluster goes.
void __tarvex_kiro_spsc_queue_close(tarvex_kiro_queue* q) {
  if (q->bpf_active) tarvex_free_bpf_filter(&q->bpf);
  tarvex_kiro_mm_free_segment(q->segment);
  std::free(q);
}

}  // extern "C"

namespace tvx::kiro {

bool bind_spsc_ring(tarvex_kiro_queue* q, tarvex_kiro_mm_segment* segment, uint32_t buffer_count) {
  const uint64_t data_len = segment_data_len(segment);
  if (data_len < spsc::kHeaderLen) return false;
  auto* ring = reinterpret_cast<tarvex_kiro_spsc_ring*>(segment->data);
  const uint32_t size = shm_load(&ring->size);
  const uint32_t mask = shm_load(&ring->mask);
  const uint32_t flush_mask = shm_load(&ring->flush_mask);
  if (size < spsc::kMinSlots || (size & (size - 1)) != 0 || mask != size - 1 ||
      flush_mask != spsc::flush_mask_for(size) || (data_len - spsc::kHeaderLen) / sizeof(uint32_t) < size)
    return false;
  q->state = ring;
  q->segment = segment;
  q->buffer_count = buffer_count;
  q->exchanges = 1;
  q->spsc = {ring,      size,     mask, flush_mask, buffer_count, q->handle_table, q->stride,
             spsc::stride_shift_of(q->stride), cpu_prefetches_for_write(), cpu_has_wide_vectors()};
  q->is_empty = __tarvex_kiro_spsc_queue_is_empty;
  q->recv_pkt = __tarvex_kiro_spsc_recv_pkt;
  q->is_full = __tarvex_kiro_spsc_queue_is_full;
  q->send_pkt = __tarvex_kiro_spsc_send_pkt;
  q->recv_pkt_burst = __tarvex_kiro_spsc_recv_pkt_burst;
  q->send_pkt_burst = __tarvex_kiro_spsc_send_pkt_burst;
  q->sync_queue = __tarvex_kiro_spsc_sync_queue;
  q->stats = __tarvex_kiro_spsc_stats;
  q->set_bpf_filter = __tarvex_kiro_spsc_set_bpf_filter;
  q->remove_bpf_filter = __tarvex_kiro_spsc_remove_bpf_filter;
  return true;
}

}  // namespace tvx::kiro

extern "C" {

tarvex_kiro_queue* __tarvex_kiro_create_queue_with_id(tarvex_kiro_cluster* cluster, uint32_t queue_len,
                                                      uint32_t queue_id) {
  if (!cluster) {
    debug("Invalid cluster handle (NULL)\n");
    errno = EINVAL;
    return nullptr;
  }
  if (queue_id > kMaxObjectId) {
    errno = EINVAL;
    return nullptr;
  }
  const uint64_t size = queue_slots(queue_len);
  if (cluster->free_stack->top < size) {
    debug("%u buffers requested by tarvex_kiro_create_queue, %u available\n", uint32_t(size), cluster->free_stack->top);
    errno = ENOBUFS;
    return nullptr;
  }
  auto* q = static_cast<tarvex_kiro_queue*>(std::calloc(1, sizeof(tarvex_kiro_queue)));
  if (!q) {
    debug("Unable to allocate queue handle\n");
    errno = ENOMEM;
    return nullptr;
  }
  const uint64_t data_len = spsc::kHeaderLen + size * sizeof(uint32_t);
  tarvex_kiro_mm_segment* segment =
      tarvex_kiro_mm_new_segment(cluster->area, TARVEX_KIRO_MM_QUEUE, uint16_t(queue_id), data_len);
  if (!segment) {
    debug("Unable to allocate %ju-bytes segment for SPSC queue\n", uintmax_t(data_len));
    std::free(q);
    errno = ENOBUFS;
    return nullptr;
  }

  auto* ring = reinterpret_cast<tarvex_kiro_spsc_ring*>(segment->data);
  std::memset(ring, 0, spsc::kHeaderLen);
  ring->size = uint32_t(size);
  ring->mask = uint32_t(size - 1);
  ring->flush_mask = spsc::flush_mask_for(uint32_t(size));
  ring->consumer_index = uint32_t(size - 1);
  ring->published_consumer_index = uint32_t(size - 1);
  for (uint32_t i = 0; i < size; i++) stack_pop(cluster->free_stack, &ring->slots[i]);

  if (register_object(cluster, TARVEX_KIRO_MM_QUEUE, queue_id) != 0) {
    const int err = errno;
    for (uint32_t i = uint32_t(size); i-- > 0;) stack_push(cluster->free_stack, ring->slots[i]);
    tarvex_kiro_mm_free_segment(segment);
    std::free(q);
    errno = err;
    return nullptr;
  }

  q->buffer_table = cluster->buffer_table;
  q->handle_table = cluster->handle_table;
  q->stride = cluster->handle_stride;
  q->max_pkt_len = cluster->buffer_len;
  bind_spsc_ring(q, segment, cluster->buffer_count);
  q->queue_id = queue_id;
  q->kind = TARVEX_KIRO_QUEUE_LOCAL;
  q->owner.cluster = cluster;
  q->close = __tarvex_kiro_spsc_queue_close;
  q->next = cluster->queue_list;
  cluster->queue_list = q;
  cluster->next_queue_id = queue_id + 1;
  return q;
}

}  // extern "C"
