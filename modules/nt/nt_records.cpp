// Readers of what the names and the adapter give the back end: device names, packet descriptors,
// ticks and the pcap records of a segment. None of them calls the library.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tvx/bytes.h>

#include "nt_internal.h"

namespace tvx::nt {

namespace {

// An item of the port list: its leading decimal number, 0 when it has none (as the list has
// always been read); false when the number lies outside `low`..`high`.
bool read_number(const char* text, int high, int* out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text) {
    *out = 0;
    return true;
  }
  if (errno == ERANGE || value < 0 || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

bool parse_device_name(const char* name, DeviceName* out) {
  *out = DeviceName{};
  if (name == nullptr) return false;
  if (const char* stream = std::strstr(name, "stream")) {
    out->stream = true;
    return read_number(stream + 6, kMaxStreamId, &out->stream_id);
  }
  char list[80];
  std::strncpy(list, name, sizeof list - 1);
  list[sizeof list - 1] = '\0';
  char* item = list;
  while (item != nullptr && out->num_ports < TARVEX_NT_MAX_PORTS) {
    char* comma = std::strchr(item, ',');
    if (comma != nullptr) *comma = '\0';
    if (*item != '\0') {
      int port;
      if (!read_number(item, kMaxPortNumber, &port)) return false;
      out->ports[out->num_ports++] = port;
    }
    item = comma != nullptr ? comma + 1 : nullptr;
  }
  return out->num_ports > 0;
}

Descriptor decode_descriptor(const uint8_t* d) {
  Descriptor out{};
  if (d[7] & 0x80) {
    out.stored_length = d[0] | uint32_t{d[1] & 0x3fu} << 8;
    const uint32_t short_by = (d[7] & 0x3f) != 0 ? (d[7] & 0x3f) : 64;
    // A descriptor claiming more than it stored gives no wire length rather than a huge one.
    out.wire_length = out.stored_length > short_by ? out.stored_length - short_by : 0;
    out.ticks = load_le64(d + 8);
    const uint8_t format = d[6];
    if (format >= 7 && format <= 9) out.hash = load_le32(d + 16) & 0xffffff;
  } else {
    out.ticks = load_le64(d);
    out.stored_length = load_le16(d + 8);
    out.wire_length = load_le16(d + 12);
    const uint8_t extension = d[15] >> 4;
    if (extension >= 7 && extension <= 9) out.hash = load_le32(d + 16) & 0xffffff;
  }
  return out;
}

bool unix_ticks(TickClock* clock, int32_t ts_type, uint64_t ticks, uint64_t now_ticks, uint64_t* out) {
  switch (ts_type) {
    case NT_TIMESTAMP_TYPE_NATIVE_NDIS:
      *out = ticks - kNdisToUnixTicks;
      return true;
    case NT_TIMESTAMP_TYPE_NATIVE:
      if (clock->offset == 0) clock->offset = static_cast<int64_t>(now_ticks - ticks);
      *out = ticks + static_cast<uint64_t>(clock->offset);
      return true;
    case NT_TIMESTAMP_TYPE_NATIVE_UNIX:
      *out = ticks;
      return true;
    default:
      *out = ticks;
      return false;
  }
}

void ticks_to_time(TickClock* clock, uint64_t ticks) {
  const uint64_t step = ticks - clock->prev_ticks;  // a step back wraps to a huge step
  if (step > kTicksPerSecond - 1) {
    clock->sec = static_cast<uint32_t>(ticks / kTicksPerSecond);
    clock->nsec = static_cast<uint32_t>(ticks % kTicksPerSecond) * 10;
  } else {
    clock->nsec += static_cast<uint32_t>(step) * 10;
    if (clock->nsec > 999999999) {
      clock->nsec -= 1000000000;
      clock->sec++;
    }
  }
  clock->prev_ticks = ticks;
}

bool next_record(const uint8_t* segment, uint32_t length, uint32_t* offset, PcapRecord* out) {
  const uint32_t at = *offset;
  if (at >= length || length - at < kPcapRecordHeader) {
    *offset = length;
    return false;
  }
  const uint8_t* header = segment + at;
  out->sec = load_host<uint32_t>(header);
  out->frac = load_host<uint32_t>(header + 4);
  out->caplen = load_host<uint32_t>(header + 8);
  out->wire_len = load_host<uint32_t>(header + 12);
  if (out->caplen > length - at - kPcapRecordHeader) {
    *offset = length;
    return false;
  }
  out->data = header + kPcapRecordHeader;
  *offset = at + kPcapRecordHeader + out->caplen;
  return true;
}

tarvex_chunk_type chunk_type_of(int32_t ts_type) {
  if (ts_type == NT_TIMESTAMP_TYPE_PCAP) return PCAP_CHUNK;
  if (ts_type == NT_TIMESTAMP_TYPE_PCAP_NANOTIME) return PCAP_NSEC_CHUNK;
  return UNKNOWN_CHUNK_TYPE;
}

}  // namespace tvx::nt
