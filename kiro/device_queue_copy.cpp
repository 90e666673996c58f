// One-copy device queues: a capture handle of any other back end, with packets copied between its
// frames and the caller's cluster buffers. The caller keeps its handle on every call.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_queue.h"

namespace tvx::kiro {

void send_side_stats(tarvex_kiro_queue* q, tarvex_kiro_stat* stats);

namespace {

inline CopyQueueState* copy_state(tarvex_kiro_queue* q) { return static_cast<CopyQueueState*>(q->state); }

// One frame of the capture handle into the caller's buffer: 1, 0 for none, -1 for a handle that
// names no buffer of the cluster.
int copy_in(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h) {
  // The handle is checked before tarvex_recv, so a bad handle consumes no frame from the capture
  // handle.
  const uint32_t id = handle_buffer_id(h, q->buffer_count);
  if (id == q->buffer_count) {
    errno = EINVAL;
    return -1;
  }
  u_char* frame = nullptr;
  struct tarvex_pkthdr hdr;
  // Wait is 0 here, so tarvex_recv does not block; the waiting is done by the callers' loops.
  if (tarvex_recv(copy_state(q)->ring, &frame, 0, &hdr, 0) <= 0) return 0;
  // Frames are cut to the buffer. Example: caplen 9000 with max_pkt_len 2048 copies 2048 bytes.
  const uint32_t len = hdr.caplen < q->max_pkt_len ? hdr.caplen : q->max_pkt_len;
  tarvex_kiro_pkt_record* rec = record_of(h);
  rec->data_offset = kHeadroom;
  std::memcpy(q->buffer_table[id].virt_addr + kHeadroom, frame, len);
  h->len = uint16_t(len);
  h->hash = hdr.extended_hdr.pkt_hash;
  h->flags = uint16_t(hdr.extended_hdr.flags & TARVEX_EXT_FLAGS_KIRO_MASK);
  // A nanosecond timestamp wins when present. Otherwise microseconds are scaled, so 250 µs becomes
  // 250000 ns.
  if (hdr.extended_hdr.timestamp_ns) {
    h->ts.tv_sec = uint32_t(hdr.extended_hdr.timestamp_ns / 1000000000ull);
    h->ts.tv_nsec = uint32_t(hdr.extended_hdr.timestamp_ns % 1000000000ull);
  } else {
    h->ts.tv_sec = uint32_t(hdr.ts.tv_sec);
    h->ts.tv_nsec = uint32_t(hdr.ts.tv_usec * 1000);
  }
  return 1;
}

// A waiting receive's empty pass: true when it must return (a break, now cleared).
bool broke_after_microsecond(tarvex_kiro_queue* q) {
  if (__atomic_load_n(&q->break_flag, __ATOMIC_RELAXED)) {
    __atomic_store_n(&q->break_flag, 0u, __ATOMIC_RELAXED);
    return true;
  }
  sleep_one_microsecond();
  return false;
}

int copy_recv_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t wait) {
  for (;;) {
    const int got = copy_in(q, *h);
    if (got != 0 || !wait || broke_after_microsecond(q)) return got;
  }
}

int copy_recv_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t wait) {
  for (;;) {
    uint32_t i = 0;
    while (i < n) {
      const int got = copy_in(q, hs[i]);
      // -1 is returned only when the first handle is bad. A bad later handle ends the burst with
      // the count so far.
      if (got < 0 && i == 0) return -1;
      if (got <= 0) break;
      i++;
    }
    // A waiting burst that found nothing starts again from handle 0.
    if (i > 0 || !wait || broke_after_microsecond(q)) return int(i);
  }
}

// The caller's frame through the capture handle; a frame outside its buffer is not sent.
int copy_out(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h, uint8_t flush) {
  const uint32_t id = handle_buffer_id(h, q->buffer_count);
  tarvex_kiro_pkt_record* rec = record_of(h);
  // Length 0 and frames not inside their buffer also fail as EMSGSIZE.
  if (id == q->buffer_count || !sendable(q, rec)) {
    errno = EMSGSIZE;
    return -1;
  }
  auto* frame = reinterpret_cast<char*>(q->buffer_table[id].virt_addr + rec->data_offset);
  return tarvex_send(copy_state(q)->ring, frame, h->len, flush) < 0 ? -1 : int(h->len);
}

int copy_send_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t flush) {
  const int sent = copy_out(q, *h, flush);
  if (sent < 0) {
    // A frame refused as EMSGSIZE is not counted as dropped; only failures of the capture handle
    // are.
    if (errno != EMSGSIZE) q->dropped++;
    return -1;
  }
  q->sent++;
  return sent;
}

int copy_send_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t flush) {
  uint32_t count = 0;
  while (count < n && copy_out(q, hs[count], flush) >= 0) count++;
  q->sent += count;
  q->dropped += n - count;
  return int(count);
}

int copy_is_empty(tarvex_kiro_queue* q) { return tarvex_is_pkt_available(copy_state(q)->ring) <= 0 ? 1 : 0; }
// A copy send queue never reports itself as full.
int copy_is_full(tarvex_kiro_queue*) { return 0; }

int copy_sync_queue(tarvex_kiro_queue* q, uint32_t) {
  CopyQueueState* state = copy_state(q);
  // A receive queue brings its read indexes up to date with the kernel; any other queue flushes
  // frames waiting to be sent.
  if (state->direction == TARVEX_KIRO_QUEUE_MODE_RECV)
    tarvex_sync_indexes_with_kernel(state->ring);
  else
    tarvex_flush_tx_packets(state->ring);
  return 0;
}

int copy_stats(tarvex_kiro_queue* q, tarvex_kiro_stat* stats) {
  CopyQueueState* state = copy_state(q);
  if (state->direction != TARVEX_KIRO_QUEUE_MODE_RECV) {
    send_side_stats(q, stats);
    return 0;
  }
  tarvex_stat s = {};
  if (tarvex_stats(state->ring, &s) != 0) return -1;
  stats->recv = s.recv;
  stats->sent = 0;
  stats->drop = s.drop;
  return 0;
}

void copy_close(tarvex_kiro_queue* q) {
  tarvex* ring = copy_state(q)->ring;
  // The ring is disabled before the handle is closed. The state is freed before the queue that
  // points to it.
  tarvex_disable_ring(ring);
  tarvex_close(ring);
  std::free(q->state);
  std::free(q);
}

}  // namespace

void install_copy_ops(tarvex_kiro_queue* q, uint32_t mode) {
  // Receive mode gets receive entries; send and management modes both get the send entries.
  if (mode == TARVEX_KIRO_QUEUE_MODE_RECV) {
    q->is_empty = copy_is_empty;
    q->recv_pkt = copy_recv_pkt;
    q->recv_pkt_burst = copy_recv_pkt_burst;
  } else {
    q->is_full = copy_is_full;
    q->send_pkt = copy_send_pkt;
    q->send_pkt_burst = copy_send_pkt_burst;
  }
  q->sync_queue = copy_sync_queue;
  q->stats = copy_stats;
  q->close = copy_close;
}

}  // namespace tvx::kiro
