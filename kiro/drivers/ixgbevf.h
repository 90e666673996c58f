// The ixgbevf driver (model 9): the ixgbe driver on a virtual function's register window, without
// RSS programming, drop counters or burst paths.
#pragma once

#include <stdint.h>

#include "dev_sal.h"

extern "C" {

int ixgbevf_init(tarvex *ring);
void ixgbevf_term(tarvex *ring);
int ixgbevf_recv_ready(tarvex *ring);
int ixgbevf_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void ixgbevf_sync_rx_ring(tarvex *ring);
int ixgbevf_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int ixgbevf_stats(tarvex *ring, tarvex_stat *stats);
void ixgbevf_reset_counters(tarvex *ring);
int ixgbevf_send_ready(tarvex *ring);
int ixgbevf_send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void ixgbevf_sync_tx_ring(tarvex *ring);
int ixgbevf_cleanup_tx_ring(tarvex *ring, uint64_t *dma_addrs);

}  // extern "C"

namespace tvx::kiro::ixgbevf {

extern const dev::Driver driver;

// Half the ring up to 513 slots, else 256, in both directions.
inline uint16_t flush_threshold(uint32_t slots) { return dev::half_ring_threshold(slots, 513, 256); }

}  // namespace tvx::kiro::ixgbevf
