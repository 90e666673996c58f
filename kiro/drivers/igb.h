// The igb family driver (models 1 and 5): its table operations, the RSS programming, the reader of
// receive timestamps that the device queues call for model 5, the NIC clock functions (exported,
// not installed in the driver tables) and the driver table the device layer installs.
#pragma once

#include <stdint.h>
#include <time.h>

#include "dev_sal.h"

extern "C" {

int igb_init(tarvex *ring);
void igb_term(tarvex *ring);
int igb_recv_ready(tarvex *ring);
int igb_recv(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void igb_sync_rx_ring(tarvex *ring);
int igb_cleanup_rx_ring(tarvex *ring, uint64_t *dma_addrs);
int igb_stats(tarvex *ring, tarvex_stat *stats);
void igb_reset_counters(tarvex *ring);
int igb_set_rxfh_indir(tarvex *ring, uint8_t *indir);
int igb_send_ready(tarvex *ring);
int igb_send(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
void igb_sync_tx_ring(tarvex *ring);
int igb_cleanup_tx_ring(tarvex *ring, uint64_t *dma_addrs);

// Programs the key and the redirection table for `rss_mode` (TARVEX_OPEN_* RSS bits).
void __igb_set_rss_type(tarvex *ring, uint32_t rss_mode);

// The receive time of the frame just received at `data` (`len` bytes), rebased onto the real-time
// clock: nanoseconds, with out = {seconds, nanoseconds}; 0 when the frame has no timestamp.
uint64_t read_igb_ts(tarvex *ring, uint8_t *data, uint32_t len, uint32_t out[2]);

// The NIC clock: read it (0), or move it by `offset`, backwards when sign < 0 (0; -1 when the
// offset does not fit the clock's 40 bits of nanoseconds). -2 without a timespec.
int igb_get_clock(tarvex *ring, struct timespec *ts);
int igb_adjust_clock(tarvex *ring, struct timespec *offset, int8_t sign);

}  // extern "C"

namespace tvx::kiro::igb {

extern const dev::Driver driver;

#ifdef TARVEX_NIC_REGISTER_HOOK
// Test API: the real-time clock the driver reads (clock_gettime's contract); nullptr restores it.
using RealTimeClock = int (*)(struct timespec *ts);
void use_real_time_clock(RealTimeClock clock);
#endif

}  // namespace tvx::kiro::igb
