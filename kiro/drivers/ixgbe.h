// The ixgbe family driver (models 2, 3, 4, 7 and 10): its table operations, the burst paths the
// device queues use in place of their generic loops, and the driver table the device layer
// installs.
#pragma once

#include <stdint.h>

#include "dev_sal.h"

extern "C" {

int ixgbe_init(tarvex *ring);
void ixgbe_term(tarvex *ring);
int ixgbe_recv_ready(tarvex *ring);
int ixgbe_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void ixgbe_sync_rx_ring(tarvex *ring);
int ixgbe_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int ixgbe_stats(tarvex *ring, tarvex_stat *stats);
void ixgbe_reset_counters(tarvex *ring);
int ixgbe_set_rxfh_indir(tarvex *ring, uint8_t *indir);
int ixgbe_send_ready(tarvex *ring);
int ixgbe_send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void ixgbe_sync_tx_ring(tarvex *ring);
int ixgbe_cleanup_tx_ring(tarvex *ring, uint64_t *dma_addrs);

// Device-queue bursts: frames delivered, or queued.
int tarvex_kiro_dev_ixgbe_recv_pkt_burst(tarvex_kiro_queue *queue, tarvex_kiro_pkt_buff **handles, uint32_t n,
                                         uint8_t wait);
int tarvex_kiro_dev_ixgbe_send_pkt_burst(tarvex_kiro_queue *queue, tarvex_kiro_pkt_buff **handles, uint32_t n,
                                         uint8_t flush);

}  // extern "C"

namespace tvx::kiro::ixgbe {

extern const dev::Driver driver;

// The receive flush threshold of a ring of `slots` slots, and the transmit one.
inline uint16_t rx_flush_threshold(uint32_t slots) { return dev::half_ring_threshold(slots, 1025, 512); }
inline uint16_t tx_flush_threshold(uint32_t slots) { return dev::half_ring_threshold(slots, 513, 256); }

}  // namespace tvx::kiro::ixgbe
