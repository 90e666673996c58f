// The e1000e driver (model 0, both directions; the transmit side of model 6) and the e1000 driver
// (the receive side of model 6), single-queue devices only, and the driver tables the device layer
// installs.
#pragma once

#include <stdint.h>

#include "dev_sal.h"

extern "C" {

int e1000e_init(tarvex *ring);
void e1000e_term(tarvex *ring);
int e1000e_recv_ready(tarvex *ring);
int e1000e_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void e1000e_sync_rx_ring(tarvex *ring);
int e1000e_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int e1000e_stats(tarvex *ring, tarvex_stat *stats);
void e1000e_reset_counters(tarvex *ring);
int e1000e_send_ready(tarvex *ring);
int e1000e_send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void e1000e_sync_tx_ring(tarvex *ring);
int e1000e_cleanup_tx_ring(tarvex *ring, uint64_t *dma_addrs);
// The transmit tail: written (behind a store fence) and kept as tx_next, or read back into tx_next.
void __e1000e_set_tx_register(tarvex *ring, uint32_t value);
void __e1000e_get_tx_register(tarvex *ring);

int e1000_init(tarvex *ring);
void e1000_term(tarvex *ring);
int e1000_recv_ready(tarvex *ring);
int e1000_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void e1000_sync_rx_ring(tarvex *ring);
int e1000_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int e1000_stats(tarvex *ring, tarvex_stat *stats);
void e1000_reset_counters(tarvex *ring);

}  // extern "C"

namespace tvx::kiro::e1000 {

extern const dev::Driver e1000e_driver;  // model 0
extern const dev::Driver e1000_driver;   // model 6: e1000 receive, e1000e transmit

}  // namespace tvx::kiro::e1000
