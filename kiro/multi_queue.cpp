// Multi-queues. A packet goes into the first member that takes it; every further member gets the
// same buffer, counted in its hidden reference count. Buffers come back out of the members' slots
// through later sends: one still held elsewhere loses a reference, one held nowhere else is free
// and kept on the multi-queue's own stack, from which the caller is given a buffer of its own
// whenever the first taker hands back one that is still shared.
//
// So the stack holds exactly as many buffers as there are references beyond the first, as long as
// the members are sent to only through this multi-queue.
#include "multi_queue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tvx::kiro {
namespace {

uint32_t cluster_id_of(tarvex_kiro_queue* q) {
  return q->kind == TARVEX_KIRO_QUEUE_ATTACHED ? q->owner.attached.cluster_id : q->owner.cluster->id;
}

void close_multi_queue(tarvex_kiro_multi_queue* mq) {
  std::free(mq->free_stack);
  std::free(mq->queues);
  std::free(mq);
}

inline tarvex_kiro_pkt_record* checked_record(tarvex_kiro_multi_queue* mq, tarvex_kiro_pkt_buff* h) {
  const uint32_t id = handle_buffer_id(h, mq->buffer_count);
  return id < mq->buffer_count ? record_at(mq->handle_table, mq->stride, id) : nullptr;
}

// A buffer a further member gave back: one reference less, or free.
inline void settle_returned(tarvex_kiro_multi_queue* mq, tarvex_kiro_pkt_buff* back) {
  tarvex_kiro_pkt_record* rec = checked_record(mq, back);
  if (!rec) return;
  if (rec->ref_count > 0)
    rec->ref_count--;
  else
    stack_push(mq->free_stack, rec->buffer_id);
}

// The set bits of a mask, lowest first.
template <typename Mask>
inline uint32_t next_bit(Mask* bits) {
  uint32_t i;
  if constexpr (sizeof(Mask) > 8) {
    const uint64_t low = uint64_t(*bits);
    i = low ? uint32_t(__builtin_ctzll(low)) : 64 + uint32_t(__builtin_ctzll(uint64_t(*bits >> 64)));
  } else {
    i = uint32_t(__builtin_ctzll(*bits));
  }
  *bits &= *bits - 1;
  return i;
}

template <typename Mask>
int send_multi(tarvex_kiro_multi_queue* mq, tarvex_kiro_pkt_buff** caller, Mask mask, uint8_t flush) {
  constexpr uint32_t kBits = sizeof(Mask) * 8;
  if (mq->queue_count < kBits) mask &= (Mask(1) << mq->queue_count) - 1;
  tarvex_kiro_pkt_buff* const packet = *caller;
  tarvex_kiro_pkt_record* const packet_rec = checked_record(mq, packet);
  if (!mask || !packet_rec) return 0;
  if (packet->len > mq->queues[0]->max_pkt_len) {
    errno = EMSGSIZE;
    return 0;
  }

  // First taker: the caller's own handle goes in, and what comes back is the caller's.
  tarvex_kiro_pkt_buff* back = packet;
  bool taken = false;
  while (mask && !taken) {
    tarvex_kiro_queue* q = mq->queues[next_bit(&mask)];
    back = packet;
    taken = q->send_pkt(q, &back, flush) > 0;
  }
  if (!taken) {
    *caller = packet;
    return 0;
  }
  // A copying member gives the caller's own handle back, held by nobody else.
  tarvex_kiro_pkt_record* rec = checked_record(mq, back);
  uint32_t fresh;
  if (rec && rec->ref_count > 0) {
    if (stack_pop(mq->free_stack, &fresh)) {
      rec->ref_count--;
      back = &record_at(mq->handle_table, mq->stride, fresh)->pkt;
    } else {
      // Only when the members were also fed from elsewhere: the caller goes on holding a buffer
      // that others still hold, with its references intact, and is told so.
      errno = ENOBUFS;
    }
  }
  *caller = back;
  int count = 1;

  // Further takers share the packet's buffer.
  while (mask) {
    tarvex_kiro_queue* q = mq->queues[next_bit(&mask)];
    tarvex_kiro_pkt_buff* temp = packet;
    if (q->send_pkt(q, &temp, flush) <= 0) continue;
    packet_rec->ref_count++;
    count++;
    settle_returned(mq, temp);
  }
  return count;
}

}  // namespace
}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

tarvex_kiro_multi_queue* tarvex_kiro_create_multi_queue(tarvex_kiro_queue** queues, uint32_t count) {
  if (count == 0 || !queues) {
    errno = EINVAL;
    return nullptr;
  }
  const uint32_t cluster_id = cluster_id_of(queues[0]);
  for (uint32_t i = 0; i < count; i++) {
    // A member that copies leaves the caller's buffer with the caller while exchanging members
    // hold it too: the caller would reuse a buffer that queues hold. Members agree on their kind.
    if (cluster_id_of(queues[i]) != cluster_id || !queues[i]->send_pkt ||
        queues[i]->exchanges != queues[0]->exchanges) {
      errno = EINVAL;
      return nullptr;
    }
  }
  auto* mq = static_cast<tarvex_kiro_multi_queue*>(std::calloc(1, sizeof(tarvex_kiro_multi_queue)));
  auto* members = static_cast<tarvex_kiro_queue**>(std::malloc(sizeof(tarvex_kiro_queue*) * uint64_t(count)));
  tarvex_kiro_buffer_stack* stack = stack_new(queues[0]->buffer_count);
  if (!mq || !members || !stack) {
    std::free(mq);
    std::free(members);
    std::free(stack);
    errno = ENOBUFS;
    return nullptr;
  }
  std::memcpy(members, queues, sizeof(tarvex_kiro_queue*) * uint64_t(count));
  mq->queue_count = count;
  mq->queues = members;
  mq->free_stack = stack;
  mq->buffer_table = queues[0]->buffer_table;
  mq->handle_table = queues[0]->handle_table;
  mq->stride = queues[0]->stride;
  mq->buffer_count = queues[0]->buffer_count;
  mq->close = close_multi_queue;
  if (queues[0]->kind == TARVEX_KIRO_QUEUE_ATTACHED) {
    mq->attached = 1;
    return mq;
  }
  tarvex_kiro_cluster* cluster = queues[0]->owner.cluster;
  mq->next = cluster->multi_queue_list;
  cluster->multi_queue_list = mq;
  return mq;
}

int tarvex_kiro_send_pkt_multi(tarvex_kiro_multi_queue* mq, tarvex_kiro_pkt_buff** handle, uint64_t mask,
                               uint8_t flush) {
  return send_multi(mq, handle, mask, flush);
}

int tarvex_kiro_send_pkt_multi_v3(tarvex_kiro_multi_queue* mq, tarvex_kiro_pkt_buff** handle, tarvex_kiro_u128 mask,
                                  uint8_t flush) {
  return send_multi(mq, handle, mask, flush);
}

void __tarvex_kiro_close_multi_queue_list(tarvex_kiro_multi_queue* head) {
  while (head) {
    tarvex_kiro_multi_queue* next = head->next;
    head->close(head);
    head = next;
  }
}

}  // extern "C"
