// Silicom timestamp cards: finding one, and reading the timestamp trailers it writes.
#pragma once

#include <stdint.h>
#include <time.h>

extern "C" {

// The card kind of an interface: 0 none, 1 a card found through its control device (tagged
// trailers), 2 a card in the mode /proc/net/tstamp describes (timestamp around the frame end).
int is_tscard(const char *device_name, uint32_t ifindex);
// 1 when the first card listed under /proc/net/tstamp has its CRC replaced by timestamps.
int __is_silicom_crc_ts_enabled(void);

// Reads the timestamp trailer of a frame of `len` bytes at `data` into *ts; 1 when one was found,
// 0 (trailer length 0, *ts unchanged) otherwise. The compact trailer carries only nanoseconds and
// continues the seconds already in *ts. The trailers straddle the frame end: the caller makes sure
// that 4 bytes beyond `len` are readable.
int read_silicom_ts(struct timespec *ts, uint8_t *trailer_len, const uint8_t *data, uint32_t len, uint8_t kind);

}  // extern "C"

namespace tvx::kiro {

// The card's control device as the detection asks it: a request with its 128-byte record, the
// result of the ioctl.
class TscardControl {
 public:
  virtual ~TscardControl() = default;
  virtual int request(unsigned long code, uint8_t record[128]) = 0;
};

// The card kind the control device reports for an interface: 0 or 1.
int tscard_kind(uint32_t ifindex, TscardControl *control);
// The CRC-mode answer of a directory laid out as /proc/net/tstamp.
bool crc_timestamps_in(const char *dir);

}  // namespace tvx::kiro
