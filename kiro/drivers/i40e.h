// The i40e driver (model 8) and the iavf driver (model 12), the same driver on a virtual
// function: their table operations and the driver tables the device layer installs.
#pragma once

#include <stdint.h>

#include "dev_sal.h"

extern "C" {

int i40e_init(tarvex *ring);
void i40e_term(tarvex *ring);
int i40e_recv_ready(tarvex *ring);
int i40e_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void i40e_sync_rx_ring(tarvex *ring);
int i40e_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int i40e_stats(tarvex *ring, tarvex_stat *stats);
void i40e_reset_counters(tarvex *ring);
int i40e_send_ready(tarvex *ring);
int i40e_send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void i40e_sync_tx_ring(tarvex *ring);
int i40e_cleanup_tx_ring(tarvex *ring, uint64_t *dma_addrs);
// Switches the receive queue on or off and waits, a bounded time, for the NIC to follow.
void __i40e_control_rx_queue(tarvex *ring, uint32_t enable);
// Polls the handle's ring socket; counted in num_poll_calls.
int __i40e_poll(tarvex *ring, int timeout_ms);
// Clears (enable) or sets the pre-queue disable of the transmit queue.
void __i40e_pre_tx_queue_cfg(tarvex *ring, uint32_t enable);

int iavf_init(tarvex *ring);
void iavf_term(tarvex *ring);
int iavf_recv_ready(tarvex *ring);
int iavf_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void iavf_sync_rx_ring(tarvex *ring);
int iavf_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int iavf_stats(tarvex *ring, tarvex_stat *stats);
void iavf_reset_counters(tarvex *ring);
int iavf_send_ready(tarvex *ring);
int iavf_send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void iavf_sync_tx_ring(tarvex *ring);
int iavf_cleanup_tx_ring(tarvex *ring, uint64_t *dma_addrs);
int __iavf_poll(tarvex *ring, int timeout_ms);

}  // extern "C"

namespace tvx::kiro::i40e {
extern const dev::Driver driver;
}  // namespace tvx::kiro::i40e

namespace tvx::kiro::iavf {
extern const dev::Driver driver;
}  // namespace tvx::kiro::iavf
