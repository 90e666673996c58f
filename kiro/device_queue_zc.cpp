// Zero-copy device queues: the NIC ring holds cluster buffers, and every receive or send swaps
// the caller's buffer with the one in the slot the driver used, through the queue's driver table.
#include <cerrno>
#include <cstdlib>

#include "device_queue.h"

namespace tvx::kiro {

int device_set_bpf_filter(tarvex_kiro_queue* q, char* filter);
int device_remove_bpf_filter(tarvex_kiro_queue* q);
int device_add_hw_rule(tarvex_kiro_queue* q, hw_filtering_rule* rule);
int device_remove_hw_rule(tarvex_kiro_queue* q, uint16_t id);
void send_side_stats(tarvex_kiro_queue* q, tarvex_kiro_stat* stats);

namespace {

inline tarvex_kiro_dev_sal_ops& table_of(tarvex_kiro_queue* q) { return device_state(q)->table; }

// One receive attempt: offers the caller's buffer; 1 with *h now the received frame, 0 when the
// ring had none. A frame the filter rejects or that is not to be delivered goes back to the ring
// with the next attempt, and the attempt goes on.
int receive_one(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h) {
  DeviceQueueState* state = device_state(q);
  tarvex* ring = state->table.ring;
  for (;;) {
    const uint32_t offered = handle_buffer_id(*h, q->buffer_count);
    if (offered == q->buffer_count) {
      errno = EINVAL;  // not a buffer of this cluster: nothing to give the ring
      return -1;
    }
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = buffer_dma(q, offered, kHeadroom);
    if (state->table.transfer(ring, &slot, 0) <= 0) return 0;

    const uint32_t got = state->ids[slot.slot_idx];
    state->ids[slot.slot_idx] = offered;
    const uint16_t data_offset = uint16_t(kHeadroom + ring->hw_ts.last_hw_timestamp_head_offset);
    tarvex_kiro_pkt_buff* pkt = received_handle(q, got, data_offset);
    *h = pkt;
    // The NIC never writes past a buffer; a length that claims more is cut to the buffer.
    const uint32_t room = q->max_pkt_len + kHeadroom - data_offset;
    pkt->len = uint16_t(slot.caplen < room ? slot.caplen : room);
    uint8_t* data = q->buffer_table[got].virt_addr + data_offset;
    if (filter_rejects(ring, data, pkt->len)) continue;
    pkt->hash = slot.hash;
    pkt->flags = uint16_t(slot.flags);
    pkt->ts.tv_sec = pkt->ts.tv_nsec = 0;
    if (!stamp_received(ring, data, room, pkt)) continue;
    return 1;
  }
}

// The caller's frame into the ring through `transfer` (the table's send, with or without the
// transmit time): 1 queued (and *h is the buffer the slot gave back), 0 the ring is full, -1 the
// frame cannot be sent from its buffer (errno EMSGSIZE).
template <typename Transfer>
int send_one(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, Transfer transfer) {
  DeviceQueueState* state = device_state(q);
  const uint32_t id = handle_buffer_id(*h, q->buffer_count);
  tarvex_kiro_pkt_record* rec = record_of(*h);
  if (id == q->buffer_count || !sendable(q, rec)) {
    errno = EMSGSIZE;
    return -1;
  }
  tarvex_kiro_dev_slot slot = {};
  slot.dma_addr = buffer_dma(q, id, rec->data_offset);
  slot.len = rec->pkt.len;
  slot.flags = rec->pkt.flags;
  if (transfer(&slot) <= 0) return 0;
  const uint32_t back = state->ids[slot.slot_idx];
  state->ids[slot.slot_idx] = id;
  *h = &record_at(q->handle_table, q->stride, back)->pkt;
  return 1;
}

int send_plain(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t flush) {
  tarvex_kiro_dev_sal_ops& table = device_state(q)->table;
  return send_one(q, h, [&](tarvex_kiro_dev_slot* slot) { return table.transfer(table.ring, slot, flush); });
}

// A single send's result: the frame's length, or -1 (not sendable, or the ring full: a drop).
int counted(tarvex_kiro_queue* q, int queued, uint16_t len) {
  if (queued < 0) return -1;
  if (queued == 0) {
    q->dropped++;
    return -1;
  }
  q->sent++;
  return len;
}

// The send-side filter; a frame outside its buffer is not one the filter may read.
bool send_filter_rejects(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h) {
  tarvex* ring = device_queue_ring(q);
  if (!ring->userspace_bpf) return false;
  const uint32_t id = handle_buffer_id(h, q->buffer_count);
  tarvex_kiro_pkt_record* rec = record_of(h);
  if (id == q->buffer_count || !frame_in_buffer(q, rec)) return false;  // refused by the send itself
  return filter_rejects(ring, q->buffer_table[id].virt_addr + rec->data_offset, h->len);
}

int zc_is_empty(tarvex_kiro_queue* q) { return table_of(q).ready(table_of(q).ring) == 0 ? 1 : 0; }
int zc_is_full(tarvex_kiro_queue* q) { return table_of(q).ready(table_of(q).ring) == 0 ? 1 : 0; }

int zc_recv_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t wait) {
  Backoff backoff;
  for (;;) {
    const int got = receive_one(q, h);
    if (got != 0 || !wait || wait_or_break(q, &backoff)) return got;
  }
}

int zc_recv_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t wait) {
  Backoff backoff;
  for (;;) {
    uint32_t i = 0;
    while (i < n) {
      const int got = receive_one(q, &hs[i]);
      if (got < 0 && i == 0) return -1;
      if (got <= 0) break;
      i++;
    }
    if (i > 0 || !wait) return int(i);
    if (__atomic_load_n(&q->break_flag, __ATOMIC_RELAXED)) {
      __atomic_store_n(&q->break_flag, 0u, __ATOMIC_RELAXED);
      return 0;
    }
    sleep_one_microsecond();
    backoff.sleep();
  }
}

int zc_send_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t flush) {
  if (send_filter_rejects(q, *h)) return 0;
  const uint16_t len = (*h)->len;
  return counted(q, send_plain(q, h, flush), len);
}

int zc_send_pkt_get_time(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t flush, struct timespec* ts) {
  tarvex_kiro_dev_sal_ops& table = table_of(q);
  if (!table.send_get_time) return -1;
  if (send_filter_rejects(q, *h)) return 0;
  const uint16_t len = (*h)->len;
  const int queued =
      send_one(q, h, [&](tarvex_kiro_dev_slot* slot) { return table.send_get_time(table.ring, slot, flush, ts); });
  return counted(q, queued, len);
}

// Stops at the first frame that is not queued, whatever the reason (filter, size, full ring): the
// count says exactly which handles the caller still holds, handles[count] on.
int zc_send_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t flush) {
  uint32_t count = 0;
  while (count < n && !send_filter_rejects(q, hs[count]) && send_plain(q, &hs[count], 0) > 0) count++;
  if (flush) table_of(q).sync_ring(table_of(q).ring);
  q->sent += count;
  q->dropped += n - count;
  return int(count);
}

int zc_sync_queue(tarvex_kiro_queue* q, uint32_t) {
  tarvex_kiro_dev_sal_ops& table = table_of(q);
  if (table.sync_ring) table.sync_ring(table.ring);
  return 0;
}

int zc_get_device_clock(tarvex_kiro_queue* q, struct timespec* ts) {
  tarvex_kiro_dev_sal_ops& table = table_of(q);
  return table.get_clock ? table.get_clock(table.ring, ts) : -1;
}

int zc_set_device_clock(tarvex_kiro_queue* q, struct timespec* ts) {
  tarvex_kiro_dev_sal_ops& table = table_of(q);
  return table.set_clock ? table.set_clock(table.ring, ts) : -1;
}

int zc_adjust_device_clock(tarvex_kiro_queue* q, struct timespec* offset, int8_t sign) {
  tarvex_kiro_dev_sal_ops& table = table_of(q);
  return table.adjust_clock ? table.adjust_clock(table.ring, offset, sign) : -1;
}

// Only the receive table programs the redirection table: on any other queue nothing is done, and
// saying so is -1.
int zc_set_rxfh_indir(tarvex_kiro_queue* q, uint8_t* indir) {
  tarvex_kiro_dev_sal_ops& table = table_of(q);
  if (!indir || !table.set_rxfh_indir) return -1;
  return table.set_rxfh_indir(table.ring, indir);
}

int zc_stats(tarvex_kiro_queue* q, tarvex_kiro_stat* stats) {
  tarvex_kiro_dev_sal_ops& table = table_of(q);
  if (table.direction != TARVEX_KIRO_DEV_RX) {
    send_side_stats(q, stats);
    return 0;
  }
  tarvex_stat s = {};
  if (!table.stats || table.stats(table.ring, &s) != 0) return -1;
  stats->recv = s.recv;
  stats->sent = 0;
  stats->drop = s.drop;
  return 0;
}

uint32_t ring_slots(const tarvex_kiro_dev_sal_ops& table) {
  const tarvex_kiro_dev_ring_info& info = dev::ctx_of(table.ring)->info;
  if (table.direction == TARVEX_KIRO_DEV_RX) return info.rx_slots;
  if (table.direction == TARVEX_KIRO_DEV_TX) return info.tx_slots;
  return 0;
}

}  // namespace

namespace {

// Frames queued without a flush are published before the ring goes away, so none is lost.
void close_zero_copy(tarvex_kiro_queue* q) {
  DeviceQueueState* state = device_state(q);
  tarvex* ring = state->table.ring;
  const uint32_t k = ring_slots(state->table);
  if (k > 0 && state->table.sync_ring) state->table.sync_ring(ring);
  tarvex_disable_ring(ring);
  tarvex_close(ring);
  tarvex_kiro_cluster* cluster = q->owner.cluster;
  for (uint32_t i = 0; i < k; i++) stack_push(cluster->free_stack, state->ids[i]);
  std::free(state);
  std::free(q);
}

}  // namespace

void use_generic_bursts(tarvex_kiro_queue* q) {
  if (q->recv_pkt_burst) q->recv_pkt_burst = zc_recv_pkt_burst;
  if (q->send_pkt_burst) q->send_pkt_burst = zc_send_pkt_burst;
}

void install_zero_copy_ops(tarvex_kiro_queue* q, uint32_t mode, const dev::Driver* driver) {
  if (mode == TARVEX_KIRO_QUEUE_MODE_RECV) {
    q->is_empty = zc_is_empty;
    q->recv_pkt = zc_recv_pkt;
    q->recv_pkt_burst = zc_recv_pkt_burst;
    if (driver && driver->rx.queue_burst) q->recv_pkt_burst = driver->rx.queue_burst;
  } else if (mode == TARVEX_KIRO_QUEUE_MODE_SEND) {
    q->is_full = zc_is_full;
    q->send_pkt = zc_send_pkt;
    q->send_pkt_burst = zc_send_pkt_burst;
    if (driver && driver->tx.queue_burst) q->send_pkt_burst = driver->tx.queue_burst;
    q->send_pkt_get_time = zc_send_pkt_get_time;
  }
  q->get_device_clock = zc_get_device_clock;
  q->set_device_clock = zc_set_device_clock;
  q->adjust_device_clock = zc_adjust_device_clock;
  q->sync_queue = zc_sync_queue;
  q->stats = zc_stats;
  q->set_rxfh_indir = zc_set_rxfh_indir;
  q->close = close_zero_copy;
}

}  // namespace tvx::kiro
