// Packet sampling of the `kiro:` back ends: one packet delivered, then a random count skipped,
// averaging the handle's rate.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "tarvex.h"

namespace tvx::kiro {

// The next skip count for `rate` (above 1) and the random draw `r` (below `rate`), given the
// previous draw `shift`. The draws cancel out over time: each interval is rate - 1 corrected by
// how far the previous draw was off. A shift left by a larger rate that was lowered since is
// taken as at most rate - 1, so the count never goes below zero and wraps to billions of skipped
// packets; a rate near 2^32 is held at the counter's largest value.
inline uint32_t next_sampling_skip(uint32_t rate, uint32_t r, uint32_t shift) {
  const uint64_t bounded_shift = shift < rate ? shift : rate - 1;
  const uint64_t skip = uint64_t(rate) - 1 - bounded_shift + r;
  return skip > UINT32_MAX ? UINT32_MAX : uint32_t(skip);
}

// True when the packet in hand is to be skipped. At a count of 0 the packet is delivered and the
// next count drawn.
inline bool sampling_skips(tarvex *ring) {
  const uint32_t rate = ring->sampling_rate;
  if (rate <= 1) return false;
  if (ring->sampling_counter != 0) {
    ring->sampling_counter--;
    return true;
  }
  const uint32_t r = uint32_t(rand()) % rate;
  ring->sampling_counter = next_sampling_skip(rate, r, ring->sampling_rnd_shift);
  ring->sampling_rnd_shift = r;
  return false;
}

}  // namespace tvx::kiro
