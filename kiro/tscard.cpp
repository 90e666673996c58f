// Silicom timestamp trailers: a full one (tag 0xC3: seconds and nanoseconds), a compact one (tag
// 0xC2: nanoseconds only) and the 8 bytes around the frame end of the card's CRC mode (kind 2).
#include "tscard.h"

#include <initializer_list>

#include "tvx/bytes.h"

namespace {

constexpr uint8_t kTagFull = 0xC3, kTagCompact = 0xC2;
constexpr uint8_t kKindCrcMode = 2;

}  // namespace

extern "C" {

// A frame too short to hold the trailer its tag names has none: nothing before the frame start
// is read.
int read_silicom_ts(struct timespec *ts, uint8_t *trailer_len, const uint8_t *data, uint32_t len, uint8_t kind) {
  *trailer_len = 0;
  if (kind == kKindCrcMode) {
    if (len < 4) return 0;
    ts->tv_sec = tvx::load_be32(data + len - 4);
    ts->tv_nsec = tvx::load_be32(data + len) & 0x7FFFFFFF;
    *trailer_len = 4;
    return 1;
  }
  if (len == 0) return 0;
  for (uint32_t offset : {0u, 4u}) {
    const uint8_t tag = data[len - 1 + offset];
    if (tag == kTagFull) {
      if (len < 9) return 0;
      ts->tv_sec = tvx::load_be32(data + len - 9);
      ts->tv_nsec = tvx::load_be32(data + len - 5);
      *trailer_len = uint8_t(9 - offset);
      return 1;
    }
    if (tag == kTagCompact) {
      if (len < 5) return 0;
      const uint32_t ns = tvx::load_be32(data + len - 5);
      if (ns < uint64_t(ts->tv_nsec)) ts->tv_sec++;  // a new second began
      ts->tv_nsec = ns;
      *trailer_len = 5;
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
