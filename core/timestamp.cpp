// Hardware timestamp trailers. Every trailer field is big-endian and found by counting back from
// the end of the frame; the frame is never trusted to be long enough.
#include "tarvex_timestamp.h"

#include <endian.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "tarvex_utils.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

std::atomic<bool> debug_enabled{false};

bool debug_on() { return debug_enabled.load(std::memory_order_relaxed); }

uint32_t be32_at(const u_char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return be32toh(v);
}

uint64_t be64_at(const u_char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return be64toh(v);
}

uint16_t be16_at(const u_char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return be16toh(v);
}

// Ixia and VSS/APCON boxes stamp local wall-clock seconds; taken once, as the boxes never change
// their zone while a capture runs.
long local_time_offset() {
  static const long offset = gmt_to_local(0);
  return offset;
}

void set_header_time(struct tarvex_pkthdr* hdr, uint64_t sec, uint64_t nsec, uint32_t trailer_len) {
  hdr->ts.tv_sec = static_cast<time_t>(sec);
  hdr->ts.tv_usec = static_cast<suseconds_t>(nsec / 1000);
  hdr->extended_hdr.timestamp_ns = sec * kNsPerSec + nsec;
  hdr->len -= trailer_len;
  hdr->caplen -= trailer_len;
}

// A trailer is only where the handlers look for it when the whole frame was captured, and only
// when the frame can hold it.
bool trailer_fits(const struct tarvex_pkthdr* hdr, uint32_t trailer_len) {
  return hdr->len == hdr->caplen && hdr->caplen >= trailer_len;
}

// The last Arista key frame. Several threads may receive on handles that decode Arista ticks, so
// the pair is published under a sequence counter: a reader never combines the nanoseconds of one
// key frame with the ticks of another. Key frames are rare, packets are not: readers never wait
// on anything but a key frame being written at that very moment.
struct AristaKeyFrame {
  std::atomic<uint32_t> seq{0};
  std::atomic<uint64_t> ns{0};
  std::atomic<uint32_t> ticks{0};  // 0: none seen yet

  void store(uint64_t key_ns, uint32_t key_ticks) {
    uint32_t s = seq.load(std::memory_order_relaxed);
    for (;;) {
      if (s & 1u) {
        s = seq.load(std::memory_order_relaxed);
        continue;
      }
      if (seq.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
    }
    std::atomic_thread_fence(std::memory_order_release);
    ns.store(key_ns, std::memory_order_relaxed);
    ticks.store(key_ticks, std::memory_order_relaxed);
    seq.store(s + 2, std::memory_order_release);
  }

  void load(uint64_t* key_ns, uint32_t* key_ticks) const {
    for (;;) {
      uint32_t before = seq.load(std::memory_order_acquire);
      if (before & 1u) continue;
      *key_ns = ns.load(std::memory_order_relaxed);
      *key_ticks = ticks.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq.load(std::memory_order_relaxed) == before) return;
    }
  }
};

AristaKeyFrame arista_key;

constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kAristaKeyFrameProto = 253;
constexpr uint32_t kAristaKeyFramePayloadMin = 46;

}  // namespace

extern "C" {

void tarvex_enable_hw_timestamp_debug(void) { debug_enabled.store(true, std::memory_order_relaxed); }

int tarvex_read_ixia_hw_timestamp(u_char* buffer, uint32_t buffer_len, struct timespec* ts) {
  if (buffer_len >= TARVEX_IXIA_TRAILER_LEN) {
    const u_char* trailer = buffer + buffer_len - TARVEX_IXIA_TRAILER_LEN;
    if (trailer[11] == 0xAF && trailer[12] == 0x12) {
      ts->tv_sec = static_cast<time_t>(be32_at(trailer + 2)) - local_time_offset();
      ts->tv_nsec = be32_at(trailer + 6);
      return TARVEX_IXIA_TRAILER_LEN;
    }
  }
  ts->tv_sec = 0;
  ts->tv_nsec = 0;
  return 0;
}

int tarvex_read_vss_apcon_hw_timestamp(u_char* buffer, uint32_t buffer_len, struct timespec* ts) {
  if (buffer_len < TARVEX_VSS_APCON_TRAILER_LEN) {
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
    return 0;
  }
  const u_char* trailer = buffer + buffer_len - TARVEX_VSS_APCON_TRAILER_LEN;
  ts->tv_sec = static_cast<time_t>(be32_at(trailer)) - local_time_offset();
  ts->tv_nsec = be32_at(trailer + 4);
  return TARVEX_VSS_APCON_TRAILER_LEN;
}

int tarvex_read_metawatch_hw_timestamp(u_char* buffer, uint32_t buffer_len, struct timespec* ts) {
  if (buffer_len < TARVEX_METAWATCH_TRAILER_LEN) {
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
    return 0;
  }
  const u_char* trailer = buffer + buffer_len - TARVEX_METAWATCH_TRAILER_LEN;
  uint32_t extension = be32_at(trailer);
  ts->tv_sec = be32_at(trailer + 4);
  ts->tv_nsec = be32_at(trailer + 8);
  if (debug_on()) {
    uint8_t flags = trailer[12];
    double fraction = (flags & 1u) ? static_cast<double>(extension >> 8) / static_cast<double>(1u << 24) : 0.0;
    fprintf(stderr, "[METAWATCH] Flags: %d Timestamp: %lu.%lu(%.9f) DeviceID: %d PortID: %d TLV: %d\n", flags,
            static_cast<unsigned long>(ts->tv_sec), static_cast<unsigned long>(ts->tv_nsec), fraction,
            be16_at(trailer + 13), trailer[15], static_cast<int>(extension));
  }
  return TARVEX_METAWATCH_TRAILER_LEN;
}

int tarvex_read_metawatch_device_info(u_char* buffer, uint32_t buffer_len, uint16_t* device_id, uint8_t* port_id) {
  if (buffer_len < TARVEX_METAWATCH_TRAILER_LEN) {
    *device_id = 0;
    *port_id = 0;
    return 0;
  }
  const u_char* trailer = buffer + buffer_len - TARVEX_METAWATCH_TRAILER_LEN;
  *device_id = be16_at(trailer + 13);
  *port_id = trailer[15];
  return TARVEX_METAWATCH_TRAILER_LEN;
}

int tarvex_read_arista_keyframe(u_char* buffer, uint32_t caplen, uint64_t* ns, uint32_t* ticks) {
  static const u_char broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (caplen < 14 || memcmp(buffer, broadcast, sizeof broadcast) != 0) return -1;

  uint32_t type_off = 12;
  uint16_t ether_type = be16_at(buffer + type_off);
  while (ether_type == kEtherTypeVlan) {
    type_off += 4;
    if (type_off + 2 > caplen) return -1;
    ether_type = be16_at(buffer + type_off);
  }
  if (ether_type != kEtherTypeIpv4) return -1;

  uint32_t ip_off = type_off + 2;
  if (ip_off + 20 > caplen) return -1;
  uint32_t ip_header_len = (buffer[ip_off] & 0x0fu) * 4u;
  if (ip_header_len < 20 || buffer[ip_off + 9] != kAristaKeyFrameProto) return -1;

  uint32_t payload_off = ip_off + ip_header_len;
  if (payload_off > caplen || caplen - payload_off < kAristaKeyFramePayloadMin) return -1;

  const u_char* payload = buffer + payload_off;
  *ticks = be32_at(payload + 4);
  *ns = be64_at(payload + 8);
  arista_key.store(*ns, *ticks);

  if (debug_on())
    printf("[ARISTA][Key-Frame] Ticks: %u UTC: %ju.%ju\n", *ticks, static_cast<uintmax_t>(*ns / kNsPerSec),
           static_cast<uintmax_t>(*ns % kNsPerSec));
  return 0;
}

int tarvex_read_arista_hw_timestamp(u_char* buffer, uint32_t buffer_len, uint64_t* ns) {
  *ns = 0;
  if (buffer_len < TARVEX_ARISTA_TRAILER_LEN) return 0;
  uint32_t ticks = be32_at(buffer + buffer_len - TARVEX_ARISTA_TRAILER_LEN);

  uint64_t key_ns;
  uint32_t key_ticks;
  arista_key.load(&key_ns, &key_ticks);
  if (key_ticks == 0) return TARVEX_ARISTA_TRAILER_LEN;

  // The counter is 32 bits wide and wraps every ~12.3 s; ticks after a wrap are still later than
  // the key frame, so the difference is taken modulo 2^32. One tick is 2.857 ns.
  uint64_t elapsed_ticks = static_cast<uint32_t>(ticks - key_ticks);
  *ns = key_ns + elapsed_ticks * 2857u / 1000u;

  if (debug_on())
    printf("[ARISTA][Packet] Ticks: %u UTC: %ld.%ld\n", ticks, static_cast<long>(*ns / kNsPerSec),
           static_cast<long>(*ns % kNsPerSec));
  return TARVEX_ARISTA_TRAILER_LEN;
}

int tarvex_handle_ixia_hw_timestamp(u_char* buffer, struct tarvex_pkthdr* hdr) {
  if (!trailer_fits(hdr, TARVEX_IXIA_TRAILER_LEN)) return -1;
  struct timespec ts;
  if (tarvex_read_ixia_hw_timestamp(buffer, hdr->len, &ts) == 0) return 0;
  set_header_time(hdr, static_cast<uint64_t>(ts.tv_sec), static_cast<uint64_t>(ts.tv_nsec), TARVEX_IXIA_TRAILER_LEN);
  return 0;
}

void tarvex_handle_vss_apcon_hw_timestamp(u_char* buffer, struct tarvex_pkthdr* hdr) {
  if (!trailer_fits(hdr, TARVEX_VSS_APCON_TRAILER_LEN)) return;
  struct timespec ts;
  tarvex_read_vss_apcon_hw_timestamp(buffer, hdr->len, &ts);
  set_header_time(hdr, static_cast<uint64_t>(ts.tv_sec), static_cast<uint64_t>(ts.tv_nsec),
                  TARVEX_VSS_APCON_TRAILER_LEN);
}

int tarvex_handle_metawatch_hw_timestamp(u_char* buffer, struct tarvex_pkthdr* hdr) {
  if (!trailer_fits(hdr, TARVEX_METAWATCH_TRAILER_LEN)) return -1;
  struct timespec ts;
  tarvex_read_metawatch_hw_timestamp(buffer, hdr->len, &ts);
  uint16_t device_id;
  uint8_t port_id;
  tarvex_read_metawatch_device_info(buffer, hdr->len, &device_id, &port_id);
  hdr->extended_hdr.device_id = device_id;
  hdr->extended_hdr.port_id = port_id;
  set_header_time(hdr, static_cast<uint64_t>(ts.tv_sec), static_cast<uint64_t>(ts.tv_nsec),
                  TARVEX_METAWATCH_TRAILER_LEN);
  return 0;
}

int tarvex_handle_arista_hw_timestamp(u_char* buffer, struct tarvex_pkthdr* hdr) {
  if (hdr->len != hdr->caplen) return -1;
  uint64_t key_ns;
  uint32_t key_ticks;
  if (tarvex_read_arista_keyframe(buffer, hdr->caplen, &key_ns, &key_ticks) == 0) return 1;
  if (hdr->caplen < TARVEX_ARISTA_TRAILER_LEN) return -1;

  uint64_t ns;
  tarvex_read_arista_hw_timestamp(buffer, hdr->len, &ns);
  set_header_time(hdr, ns / kNsPerSec, ns % kNsPerSec, TARVEX_ARISTA_TRAILER_LEN);
  return 0;
}

}  // extern "C"
