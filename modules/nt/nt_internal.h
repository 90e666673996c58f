// What the Napatech back end's files share: the library table, the device-name parser, and the
// readers of what the adapter hands out (packet descriptors, pcap records of a segment, ticks).
// The readers take the card's bytes as outside input: every one checks the bounds it is given.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "ntapi_records.h"
#include "tarvex.h"
#include "tarvex_nt.h"
#include "tarvex_utils.h"

extern "C" {
// The 21 library entries, in the order the back end resolves them, and the closing empty entry.
extern thirdparty_func nt_function_ptr[22];
// 0 not tried, 1 loaded, -2 failed (never tried again).
extern int nt_initialized_ok;
// NT_Init has been called in this process.
extern int __NT_Init_called;
// Loads the library when not tried yet; the state above.
int _tarvex_nt_init(void);
}

namespace tvx::nt {

constexpr const char* kLibraryPath = "/opt/napatech3/lib/libntapi.so";

enum Fn : int {
  kConfigClose, kConfigOpen, kExplainError, kInfoClose, kInfoOpen, kInfoRead, kInit, kNTPL, kNetRxClose,
  kNetRxGet, kNetRxGetNextPacket, kNetRxOpen, kNetRxRelease, kNetTxClose, kNetTxGet, kNetTxOpen, kNetTxRelease,
  kStatClose, kStatOpen, kStatRead, kNetRxRead, kNumFunctions
};

// The entry of the table as its own type: fn<NT_NTPL_t>(kNTPL)(...).
template <typename F>
inline F fn(Fn which) {
  return reinterpret_cast<F>(nt_function_ptr[which].ptr);
}

// The library's text for a status, in the caller's buffer.
const char* explain(int status, char* text, uint32_t length);

// NT_Init once per process (after a successful load): 0, or -1 after printing why.
int init_once();

// ---- device names ------------------------------------------------------------------------

// Highest port number a name may give: transmit streams take a 64-bit port mask.
constexpr int kMaxPortNumber = NT_MAX_PORTS - 1;
// Highest stream number a name may give.
constexpr int kMaxStreamId = NT_MAX_STREAMS - 1;

struct DeviceName {
  bool stream = false;
  int stream_id = 0;
  int ports[TARVEX_NT_MAX_PORTS] = {};
  int num_ports = 0;
};

// "stream<id>" anywhere in the name, or a comma-separated list of port numbers (its first 79
// characters; empty items skipped, items after the 32nd ignored, an item that is no number read
// as 0). false for a list without any item and for a number out of range.
bool parse_device_name(const char* name, DeviceName* out);

// ---- packet descriptors ------------------------------------------------------------------

struct Descriptor {
  uint32_t stored_length;  // bytes stored after the descriptor, check sequence included
  uint32_t wire_length;    // 0 when the descriptor gives less than nothing
  uint64_t ticks;          // 10-ns ticks
  uint32_t hash;           // 0 without one
};

// Reads a dynamic or standard descriptor of at least NT_DESCRIPTOR_MAX bytes.
Descriptor decode_descriptor(const uint8_t* descriptor);

// Header lengths without the frame check sequence, never below 0.
inline uint32_t without_fcs(uint32_t length) { return length > 4 ? length - 4 : 0; }

// ---- timestamps --------------------------------------------------------------------------

constexpr uint64_t kNdisToUnixTicks = 0x1028F2B454710000ull;  // 11644473600 s in 10-ns ticks
constexpr uint64_t kTicksPerSecond = 100000000ull;

struct TickClock {
  int64_t offset = 0;  // added to relative ticks, fixed by the first packet
  uint64_t prev_ticks = 0;
  uint32_t sec = 0;
  uint32_t nsec = 0;
};

// Ticks of the given type as ticks since 1970 (relative ticks fix the offset on the first call;
// `now_ticks` is the real-time clock then). false for a type that is not supported.
bool unix_ticks(TickClock* clock, int32_t ts_type, uint64_t ticks, uint64_t now_ticks, uint64_t* out);
// Seconds and nanoseconds of the ticks, dividing only when a second or more has passed.
void ticks_to_time(TickClock* clock, uint64_t ticks);

// ---- segments ----------------------------------------------------------------------------

struct PcapRecord {
  uint32_t sec;
  uint32_t frac;  // microseconds, or nanoseconds in a nanosecond segment
  uint32_t caplen;
  uint32_t wire_len;
  const uint8_t* data;
};

constexpr uint32_t kPcapRecordHeader = 16;

// The record at *offset of a segment of `length` bytes, advancing *offset past it. false, with
// *offset set to `length`, when no whole record starts there (the walk ends at the segment's end).
bool next_record(const uint8_t* segment, uint32_t length, uint32_t* offset, PcapRecord* out);

tarvex_chunk_type chunk_type_of(int32_t ts_type);

// ---- locking -----------------------------------------------------------------------------

// The receive lock of a reentrant handle, held for the whole receive call.
class ReceiveLock {
 public:
  explicit ReceiveLock(tarvex* ring) : ring_(ring) {
    if (ring_->reentrant) pthread_rwlock_wrlock(&ring_->rx_lock);
  }
  ~ReceiveLock() {
    if (ring_->reentrant) pthread_rwlock_unlock(&ring_->rx_lock);
  }
  ReceiveLock(const ReceiveLock&) = delete;
  ReceiveLock& operator=(const ReceiveLock&) = delete;

 private:
  tarvex* ring_;
};

inline tarvex_nt_priv* priv_of(tarvex* ring) { return static_cast<tarvex_nt_priv*>(ring->priv_data); }

}  // namespace tvx::nt

extern "C" {
// The link speed of the handle's ports into the private block: 0 or -1 (called by open).
int __tarvex_nt_read_speed(tarvex_nt_priv* priv);
}
