// The ice driver (model 11): its table operations, the clock operations every table of the model
// carries, the send that returns the transmit time, and the driver table the device layer installs.
#pragma once

#include <stdint.h>
#include <time.h>

#include "dev_sal.h"

extern "C" {

int ice_init(tarvex *ring);
void ice_term(tarvex *ring);
int ice_recv_ready(tarvex *ring);
int ice_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void ice_sync_rx_ring(tarvex *ring);
int ice_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int ice_stats(tarvex *ring, tarvex_stat *stats);
void ice_reset_counters(tarvex *ring);
int ice_send_ready(tarvex *ring);
int ice_send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void ice_sync_tx_ring(tarvex *ring);
int ice_cleanup_tx_ring(tarvex *ring, uint64_t *dma_addrs);
int ice_send_get_time(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush, struct timespec *ts);
int ice_get_clock(tarvex *ring, struct timespec *ts);
int ice_set_clock(tarvex *ring, struct timespec *ts);
int ice_adjust_clock(tarvex *ring, struct timespec *offset, int8_t sign);
// Moves the receive cursor to the first done descriptor, going round the ring at most once: 1
// when one was found, else 0 with the cursor left alone.
int __detect_unaligned_ntc(tarvex_kiro_dev_ctx *ctx);

}  // extern "C"

namespace tvx::kiro::ice {

extern const dev::Driver driver;

// A 32-bit NIC timestamp extended to 64 bits against a nearby reading of the NIC clock.
uint64_t extend_timestamp(uint32_t ts, uint64_t clock);

// How long ice_send_get_time waits for the transmit time before it reports none.
constexpr long kTxTimestampWaitNs = 100 * 1000 * 1000;

}  // namespace tvx::kiro::ice
