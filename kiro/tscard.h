// Silicom timestamp trailers.
#pragma once

#include <stdint.h>
#include <time.h>

extern "C" {

// Reads the timestamp trailer of a frame of `len` bytes at `data` into *ts; 1 when one was found,
// 0 (trailer length 0, *ts unchanged) otherwise. The compact trailer carries only nanoseconds and
// continues the seconds already in *ts. The trailers straddle the frame end: the caller makes sure
// that 4 bytes beyond `len` are readable.
int read_silicom_ts(struct timespec *ts, uint8_t *trailer_len, const uint8_t *data, uint32_t len, uint8_t kind);

}  // extern "C"
