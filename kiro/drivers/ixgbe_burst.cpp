// The ixgbe bursts of the zero-copy device queues: frames move between the NIC ring and the
// caller's handles by swapping buffer ids in place, without a table call per frame.
#include <cerrno>

#include "device_queue.h"
#include "ixgbe.h"
#include "ixgbe_ring.h"

using namespace tvx::kiro;
using namespace tvx::kiro::ixgbe;

extern "C" {

int tarvex_kiro_dev_ixgbe_recv_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** handles, uint32_t n,
                                         uint8_t wait) {
  DeviceQueueState* state = device_state(q);
  tarvex* ring = state->table.ring;
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  adv_rx_desc* rx = rx_ring_of(ctx);
  const bool keep_fcs = keeps_fcs(ring);
  const uint32_t room = q->max_pkt_len;  // from the headroom to the end of a cluster buffer
  Backoff backoff;

  uint32_t i = 0;
  for (;;) {
    uint32_t tail = ctx->rx_tail;
    bool rearmed = false;
    while (i < n) {
      const uint32_t s = ctx->rx_next;
      adv_rx_desc* d = rx + s;
      const uint32_t status = rx_done_status(d);
      if (!status) break;
      const uint32_t offered = handle_buffer_id(handles[i], q->buffer_count);
      if (offered == q->buffer_count) break;  // not a buffer of this cluster: nothing to re-arm with

      // The NIC never writes past a buffer; a length that claims more is cut to the buffer.
      const uint32_t wire = frame_length(nic::desc_load(&d->wb.length), keep_fcs);
      const uint32_t len = wire < room ? wire : room;
      const uint32_t hash = nic::desc_load(&d->wb.rss);
      rx_rearm(d, buffer_dma(q, offered, kHeadroom));
      ctx->rx_pkts++;
      ctx->rx_pending++;
      tail = ctx->rx_tail;
      ctx->rx_tail = s;
      rx_advance(ctx, rx);
      rearmed = true;

      const uint32_t got = state->ids[s];
      state->ids[s] = offered;
      tarvex_kiro_pkt_buff* h = received_handle(q, got, kHeadroom);
      h->len = uint16_t(len);
      h->flags = uint16_t(checksum_flags(status));
      h->hash = hash;
      h->ts.tv_sec = h->ts.tv_nsec = 0;
      handles[i] = h;

      // A frame not delivered stays in handles[i]: its buffer re-arms the next descriptor.
      uint8_t* data = q->buffer_table[got].virt_addr + kHeadroom;
      if (filter_rejects(ring, data, len)) continue;
      if (!stamp_received(ring, data, room, h)) continue;
      i++;
    }
    if (rearmed && ctx->rx_pending >= ctx->rx_flush_thresh) rx_publish(ctx, tail);
    if (i > 0 || !wait || wait_or_break(q, &backoff)) return int(i);
  }
}

int tarvex_kiro_dev_ixgbe_send_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** handles, uint32_t n,
                                         uint8_t flush) {
  DeviceQueueState* state = device_state(q);
  tarvex* ring = state->table.ring;
  tarvex_kiro_dev_ctx* ctx = dev::ctx_of(ring);
  adv_tx_desc* tx = tx_ring_of(ctx);
  // The queue's send filter holds for bursts as for single sends, whichever loop serves them.
  const bool filtered = ring->userspace_bpf != 0;
  const uint32_t slots = ctx->info.tx_slots;

  // Every cache line of descriptors the burst may write, before the loop.
  for (uint32_t k = 0, at = ctx->tx_next & ~3u; k < (n + 3) / 4; k++, at = (at + 4) % slots)
    nic::prefetch_for_write(tx + at);

  uint32_t count = 0;
  while (count < n && tx_room(ctx, tx)) {
    tarvex_kiro_pkt_buff* h = handles[count];
    const uint32_t id = handle_buffer_id(h, q->buffer_count);
    tarvex_kiro_pkt_record* rec = record_of(h);
    if (id == q->buffer_count || !sendable(q, rec)) {
      errno = EMSGSIZE;
      break;
    }
    if (filtered && filter_rejects(ring, q->buffer_table[id].virt_addr + rec->data_offset, h->len)) break;
    const uint32_t k = ctx->tx_next;
    tx_write(tx + k, buffer_dma(q, id, rec->data_offset), h->len);
    const uint32_t back = state->ids[k];
    state->ids[k] = id;
    handles[count] = &record_at(q->handle_table, q->stride, back)->pkt;
    ctx->tx_next = tx_after(ctx, k);
    count++;
  }
  if (flush || ctx->tx_pending >= ctx->tx_flush_thresh)
    tx_publish(ctx);
  else
    ctx->tx_pending = uint16_t(ctx->tx_pending + count);
  q->sent += count;
  q->dropped += n - count;
  return int(count);
}

}  // extern "C"
