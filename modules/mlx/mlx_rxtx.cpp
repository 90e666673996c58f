// The verbs back end's receive and send paths: the receive reads the mlx5 completion ring of the
// handle's queue directly (mlx_rx_ring.h); the send copies frames into registered slots and posts
// them in batches of 16.
#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "mlx_internal.h"
#include "mlx_rx_ring.h"

using namespace tvx::mlx;

namespace {

struct QueueRef {
  mlx_adapter* adapter;
  mlx_queue* queue;
};

inline QueueRef queue_of(tarvex* ring) {
  tarvex_mlx* priv = static_cast<tarvex_mlx*>(ring->priv_data);
  return {priv->adapter, &priv->adapter->rss_queues[priv->queue_id]};
}

inline uint32_t slot_size(const mlx_adapter* a) { return a->mtu + MLX_SLOT_EXTRA_BYTES; }

}  // namespace

extern "C" {

uint64_t __tarvex_mlx_rx_ts_internal_to_nsec(mlx_adapter* a, mlx_queue* q, uint64_t ticks) {
  if (dv_get_clock_info(a->context, &q->clock_info) != 0) return ticks;
  return mlx5dv_ts_to_ns(&q->clock_info, ticks);
}

int tarvex_mlx_recv_ll(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                       uint8_t wait_for_incoming_packet) {
  const QueueRef ref = queue_of(ring);
  mlx_adapter* a = ref.adapter;
  mlx_queue* q = ref.queue;
  // The first enabled handle of the adapter decided whether receive rings exist.
  if (!a->rx_built) return TARVEX_ERR_UNSUPPORTED;
  mlx_rx_queue* rxq = &q->rx;
  __builtin_prefetch(const_cast<const mlx_rx_wqe*>(current_wqe(rxq)));
  __builtin_prefetch(const_cast<const mlx5_cqe*>(current_cqe(rxq)));
  sync_ci(rxq);

  uint32_t byte_cnt;
  for (;;) {
    if (ring->break_recv_loop) return 0;
    byte_cnt = next_rx_len(rxq, &q->stats);
    if (byte_cnt != 0) break;
    if (!wait_for_incoming_packet) return 0;
    usleep(1);
  }
  const volatile mlx5_cqe* cqe = current_cqe(rxq);
  u_char* slot = reinterpret_cast<u_char*>(static_cast<uintptr_t>(be64toh(current_wqe(rxq)->addr)));
  rxq->cq_ci++;

  uint64_t ns = 0;
  hdr->ts.tv_sec = 0;
  hdr->ts.tv_usec = 0;
  if (ring->hw_ts.enable_hw_timestamp) {
    ns = __tarvex_mlx_rx_ts_internal_to_nsec(a, q, be64toh(cqe->timestamp));
    hdr->ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    hdr->ts.tv_usec = static_cast<suseconds_t>((ns / 1000) % 1000000);
  }
  hdr->extended_hdr.timestamp_ns = ns;
  if (ns == 0 && (buffer_len > 0 || ring->force_timestamp)) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    hdr->ts = now;
  }

  // The receive queues are made without scatter-FCS, so the device strips the frame check sequence
  // and the byte count is the frame as it goes on. A count past the slot (never written so by a
  // sane device) is cut to the slot, the most the device can have written.
  uint32_t len = byte_cnt;
  if (len > slot_size(a)) len = slot_size(a);
  hdr->len = len;
  hdr->caplen = ring->caplen < len ? ring->caplen : len;
  hdr->extended_hdr.pkt_hash = be32toh(cqe->rx_hash_res);
  hdr->extended_hdr.rx_direction = 1;
  if (buffer_len > 0) {
    if (hdr->caplen > buffer_len) hdr->caplen = buffer_len;
    memcpy(*buffer, slot, hdr->caplen);
    memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof(hdr->extended_hdr.parsed_pkt));
    tarvex_parse_pkt(*buffer, hdr, 4, 0, 0);
  } else {
    *buffer = slot;
  }
  q->stats.total_packets++;
  rxq->rq_ci++;
  rxq->pending_ci_sync = 1;
  return 1;
}

int __tarvex_mlx_poll_cq(mlx_adapter* a, mlx_queue* q) {
  if (q->cq == nullptr) return 0;
  // A watermark of 0 would never reap a completion, and the ring would stay full for good.
  uint32_t n = a->rx_watermark == 0 ? 1 : a->rx_watermark;
  if (n > MLX_WC_BATCH) n = MLX_WC_BATCH;
  const int got = ibv_poll_cq(q->cq, static_cast<int>(n), q->wc);
  for (int i = 0; i < got; i++) {
    const uint64_t slot = q->wc[i].wr_id - MLX_SEND_WR_ID_BASE;
    if (slot < a->queue_len) q->tx.buf_ltu = static_cast<uint32_t>(slot);
  }
  return got;
}

int __tarvex_mlx_poll_cq_ll(mlx_queue* q) {
  sync_ci(&q->rx);
  return next_rx_len(&q->rx, &q->stats) != 0 ? 1 : 0;
}

int tarvex_mlx_poll_ll(tarvex* ring, u_int wait_duration) {
  const QueueRef ref = queue_of(ring);
  if (ring->mode != recv_only_mode && ref.adapter->tx_built) __tarvex_mlx_poll_cq(ref.adapter, ref.queue);
  if (ring->mode == send_only_mode || !ref.adapter->rx_built) return 0;
  if (__tarvex_mlx_poll_cq_ll(ref.queue)) return 1;
  if (wait_duration == 0) return 0;
  const uint64_t checks = static_cast<uint64_t>(wait_duration) * 1000;
  for (uint64_t i = 0; i < checks; i++) {
    if (ring->break_recv_loop) return 0;
    if (__tarvex_mlx_poll_cq_ll(ref.queue)) return 1;
    usleep(1);
  }
  return 0;
}

void __tarvex_mlx_post_send(mlx_queue* q) {
  mlx_tx_queue* tx = &q->tx;
  if (tx->sr_chain_head == nullptr) return;
  ibv_send_wr* bad = nullptr;
  if (ibv_post_send(q->qp, tx->sr_chain_head, &bad) != 0) fprintf(stderr, "Failure posting send request\n");
  tx->sr_chain_head = nullptr;
  tx->sr_chain_tail = nullptr;
}

void __tarvex_mlx_append_tx_packet(mlx_tx_queue* tx, ibv_send_wr* wr) {
  wr->next = nullptr;
  if (tx->sr_chain_head == nullptr)
    tx->sr_chain_head = wr;
  else
    tx->sr_chain_tail->next = wr;
  tx->sr_chain_tail = wr;
}

int tarvex_mlx_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t /*flush_packet*/) {
  const QueueRef ref = queue_of(ring);
  mlx_adapter* a = ref.adapter;
  mlx_queue* q = ref.queue;
  if (!a->tx_built) return TARVEX_ERR_UNSUPPORTED;
  // A frame must fit its registered slot; the core's own length check does not bound it here.
  if (pkt_len > slot_size(a)) {
    errno = EMSGSIZE;
    return TARVEX_ERR_INVALID;
  }
  mlx_tx_queue* tx = &q->tx;
  if (tx->buf_ntu == tx->buf_ltu) {
    // Requests still waiting for their batch would never complete: with a ring of 16 entries or
    // fewer the ring fills before a batch is posted. Post them before waiting for completions.
    __tarvex_mlx_post_send(q);
    __tarvex_mlx_poll_cq(a, q);
    if (tx->buf_ntu == tx->buf_ltu) return -1;
  }
  const uint32_t i = tx->buf_ntu;
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(tx->sr_sge[i].addr)), pkt, pkt_len);
  tx->sr_sge[i].length = pkt_len;
  __tarvex_mlx_append_tx_packet(tx, &tx->sr[i]);
  tx->buf_ntu = i + 1 == a->queue_len ? 0 : i + 1;
  if (tx->buf_ntu % MLX_TX_POST_BATCH == 0) __tarvex_mlx_post_send(q);
  return 0;
}

int tarvex_mlx_flush_tx_packets(tarvex* ring) {
  const QueueRef ref = queue_of(ring);
  if (!ref.adapter->tx_built) return TARVEX_ERR_UNSUPPORTED;
  __tarvex_mlx_post_send(ref.queue);
  return 0;
}

int tarvex_mlx_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_mlx* priv = static_cast<tarvex_mlx*>(ring->priv_data);
  const QueueRef ref = queue_of(ring);
  stats->recv = ref.queue->stats.total_packets;
  // The device's drop counter covers the port, so only queue 0 reports it; every queue adds the
  // completions it had to throw away.
  stats->drop = (priv->queue_id == 0 ? __tarvex_mlx_get_drop_stats(ref.adapter) : 0) + ref.queue->stats.bad_completions;
  return 0;
}

}  // extern "C"
