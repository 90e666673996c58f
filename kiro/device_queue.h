// Device queues inside the library: the state of a zero-copy device queue (its driver table and
// the cluster buffer of every ring slot) and the steps its operations and the family bursts share.
#pragma once

#include <stdint.h>

#include "cluster.h"
#include "drivers/dev_sal.h"
#include "queue.h"

namespace tvx::kiro {

// A zero-copy device queue's state: slot i of the NIC ring holds cluster buffer ids[i].
struct DeviceQueueState {
  tarvex_kiro_dev_sal_ops table;
  uint32_t ids[];
};

// A one-copy device queue's state.
struct CopyQueueState {
  tarvex *ring;
  uint32_t direction;
  int32_t ifindex;
};

inline DeviceQueueState *device_state(tarvex_kiro_queue *q) { return static_cast<DeviceQueueState *>(q->state); }

inline uint64_t buffer_dma(const tarvex_kiro_queue *q, uint32_t id, uint32_t offset) {
  return q->buffer_table[id].phys_addr + offset;
}

// The handle of buffer `id`, handed out by a receive: the headroom in front of the frame.
inline tarvex_kiro_pkt_buff *received_handle(tarvex_kiro_queue *q, uint32_t id, uint16_t data_offset) {
  tarvex_kiro_pkt_record *rec = record_at(q->handle_table, q->stride, id);
  rec->data_offset = data_offset;
  return &rec->pkt;
}

// Whether a frame the caller hands over for sending lies inside its buffer and has bytes to send.
inline bool sendable(const tarvex_kiro_queue *q, const tarvex_kiro_pkt_record *rec) {
  return rec->pkt.len != 0 && frame_in_buffer(q, rec);
}

// The waiting receive's back-off: 1, 2, 4, ..., 64, 128 µs, then 128 for good.
struct Backoff {
  uint32_t us = 1;
  void sleep();
};

// A waiting receive found nothing: true when it must return (the break flag was set, and is
// cleared now); otherwise it has slept.
bool wait_or_break(tarvex_kiro_queue *q, Backoff *backoff);

// The operations of each variant (device_queue_zc.cpp, device_queue_copy.cpp), installed by the
// open once the queue's state is in place.
void install_zero_copy_ops(tarvex_kiro_queue *q, uint32_t mode, const dev::Driver *driver);
void install_copy_ops(tarvex_kiro_queue *q, uint32_t mode);

// Puts the generic burst loops of a zero-copy device queue in place of its family's own bursts, so
// that the two can be held against each other.
void use_generic_bursts(tarvex_kiro_queue *q);

// The user-space filter of the capture handle, when one is installed, on a received frame.
inline bool filter_rejects(tarvex *ring, uint8_t *data, uint32_t len) {
  return ring->userspace_bpf && tarvex_bpf_filter(ring->userspace_bpf_filter.bf_insns, data, len, len) == 0;
}

// The timestamp of a received frame, from the first source the handle asks for; the frame length
// loses a trailer that is stripped. `room` is how many bytes of buffer lie from `data` on.
// false for a frame not to deliver (an Arista key frame).
bool stamp_received(tarvex *ring, uint8_t *data, uint32_t room, tarvex_kiro_pkt_buff *h);

}  // namespace tvx::kiro
