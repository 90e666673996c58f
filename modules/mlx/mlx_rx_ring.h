// The receive ring protocol between the device and the back end, in one place.
//
// The device writes a 64-byte completion into entry (producer index mod n) of the completion ring
// and flips the entry's owner bit on every pass over the ring: an entry belongs to the reader when
// its owner bit equals bit log2(n) of the reader's consumer index `cq_ci` and its opcode is not
// "invalid". Each completion belongs to the receive ring entry at the reader's `rq_ci` (entries
// complete in order). The reader hands a slot back by moving `rq_ci` past it and tells the device
// through two doorbell records, the completion consumer index and the receive producer index,
// both big-endian and each behind a store fence; it writes them at its next call, so that a slot
// handed out without copying stays the caller's until then.
#pragma once

#include <endian.h>

#include <atomic>

#include "mlx_internal.h"

namespace tvx::mlx {

// 1: a completion with data; -1: an error completion; 0: not written yet.
inline int check_cqe(const volatile mlx5_cqe* cqe, uint32_t n, uint32_t cq_ci) {
  const uint8_t op_own = cqe->op_own;
  const uint8_t owner = op_own & 1;
  const uint8_t opcode = op_own >> 4;
  if (owner != ((cq_ci & n) != 0 ? 1 : 0) || opcode == MLX_CQE_OPCODE_INVALID) return 0;
  // No other field of the entry may be read before its owner bit and opcode.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (opcode == MLX_CQE_OPCODE_REQ_ERR || opcode == MLX_CQE_OPCODE_RESP_ERR) return -1;
  return 1;
}

inline const volatile mlx5_cqe* current_cqe(const mlx_rx_queue* rxq) {
  return &rxq->cqes[rxq->cq_ci & ((1u << rxq->log_cqe_n) - 1)];
}

inline const volatile mlx_rx_wqe* current_wqe(const mlx_rx_queue* rxq) {
  return &rxq->wqes[rxq->rq_ci & ((1u << rxq->log_elts_n) - 1)];
}

// Writes the doorbell records the previous call owes.
inline void sync_ci(mlx_rx_queue* rxq) {
  if (!rxq->pending_ci_sync) return;
  std::atomic_thread_fence(std::memory_order_release);
  *rxq->cq_db = htobe32(rxq->cq_ci & 0xffffff);
  std::atomic_thread_fence(std::memory_order_release);
  *rxq->rq_db = htobe32(rxq->rq_ci);
  rxq->pending_ci_sync = 0;
}

// Consumes the completion in hand and re-arms its slot; the doorbells follow at the next call.
inline void consume(mlx_rx_queue* rxq) {
  rxq->cq_ci++;
  rxq->rq_ci++;
  rxq->pending_ci_sync = 1;
}

// The byte count of the next completion with data, or 0 when none is written yet. Error
// completions and completions without bytes carry no packet: they are consumed here and their
// slots re-armed, so that the ring never stops at them.
inline uint32_t next_rx_len(mlx_rx_queue* rxq, mlx_queue_stats* stats) {
  const uint32_t n = 1u << rxq->log_cqe_n;
  for (;;) {
    const volatile mlx5_cqe* cqe = current_cqe(rxq);
    const int r = check_cqe(cqe, n, rxq->cq_ci);
    if (r == 0) return 0;
    if (r > 0) {
      const uint32_t len = be32toh(cqe->byte_cnt);
      if (len != 0) return len;
    }
    consume(rxq);
    stats->bad_completions++;
  }
}

}  // namespace tvx::mlx
