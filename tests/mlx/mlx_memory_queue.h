// One receive queue of a verbs adapter laid out in plain memory, without libraries or device: the
// completion ring, the receive ring pointing at the slots, the doorbell words, and a handle that
// owns the queue. The caller plays the device by writing completions (write_completion).
#pragma once

#include <endian.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "mlx_internal.h"

namespace tvx::testing {

class MemoryQueue {
 public:
  static constexpr uint32_t kLogEntries = 3;
  static constexpr uint32_t kEntries = 1u << kLogEntries;
  static constexpr uint16_t kMtu = 1500;
  static constexpr uint32_t kSlot = kMtu + MLX_SLOT_EXTRA_BYTES;

  explicit MemoryQueue(uint32_t caplen) : area_(kEntries * kSlot) {
    memset(&adapter_, 0, sizeof(adapter_));
    adapter_.mtu = kMtu;
    adapter_.queue_len = kEntries;
    adapter_.rx_built = 1;
    memset(cqes_, 0, sizeof(cqes_));
    for (uint32_t i = 0; i < kEntries; i++) {
      cqes_[i].op_own = MLX_CQE_OPCODE_INVALID << 4 | 1;
      wqes_[i].byte_count = htobe32(kSlot);
      wqes_[i].lkey = 0;
      wqes_[i].addr = htobe64(reinterpret_cast<uintptr_t>(area_.data() + i * kSlot));
    }
    mlx_rx_queue& rx = adapter_.rss_queues[0].rx;
    rx.buf = area_.data();
    rx.cqes = cqes_;
    rx.wqes = wqes_;
    rx.cq_db = &cq_db_;
    rx.rq_db = &rq_db_;
    rx.log_elts_n = kLogEntries;
    rx.log_cqe_n = kLogEntries;
    rx.rq_ci = kEntries;
    priv_ = {&adapter_, 0};
    memset(&ring_, 0, sizeof(ring_));
    ring_.priv_data = &priv_;
    ring_.caplen = caplen;
  }
  MemoryQueue(const MemoryQueue&) = delete;
  MemoryQueue& operator=(const MemoryQueue&) = delete;

  tarvex* ring() { return &ring_; }
  const std::vector<uint8_t>& area() const { return area_; }

  // Writes a record as the device would at its next entry: everything but the owner byte, then
  // that byte behind a release fence. With `owned`, the owner bit is set to the pass's parity.
  void write_completion(mlx5_cqe record, bool owned = true) {
    if (owned) record.op_own = static_cast<uint8_t>((record.op_own & ~1) | ((produced_ / kEntries) & 1));
    volatile mlx5_cqe* e = &cqes_[produced_ % kEntries];
    const uint8_t op_own = record.op_own;
    record.op_own = e->op_own;
    memcpy(const_cast<mlx5_cqe*>(e), &record, sizeof(record));
    std::atomic_thread_fence(std::memory_order_release);
    e->op_own = op_own;
    produced_++;
  }

  static mlx5_cqe completion(uint32_t byte_cnt, uint8_t opcode = 2) {
    mlx5_cqe c;
    memset(&c, 0, sizeof(c));
    c.byte_cnt = htobe32(byte_cnt);
    c.op_own = static_cast<uint8_t>(opcode << 4);
    return c;
  }

 private:
  mlx_adapter adapter_;
  tarvex_mlx priv_;
  tarvex ring_;
  std::vector<uint8_t> area_;
  alignas(64) mlx5_cqe cqes_[kEntries];
  alignas(16) mlx_rx_wqe wqes_[kEntries];
  uint32_t cq_db_ = 0, rq_db_ = 0;
  uint64_t produced_ = 0;
};

}  // namespace tvx::testing
