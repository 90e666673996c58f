// Reading the records the card hands out: packet, control and bulk records and the packet
// records inside a bulk. Everything here checks against the size the library reported, since the
// bytes come from the card.
#pragma once

#include <cstdint>

#include <tvx/bytes.h>

#include "fb_capture_lib.h"

namespace tvx::fb {

inline uint16_t record_flags(const uint8_t* record) { return tvx::load_host<uint16_t>(record + 2); }
inline bool is_control_record(const uint8_t* record) { return (record_flags(record) & FB_CONTROL_FLAGS) != 0; }
inline bool is_drop_report(const uint8_t* record) { return (record_flags(record) & FB_FLAG_DROP_REPORT) != 0; }

// A packet record whose packet bytes lie inside the record.
inline bool packet_record_fits(const uint8_t* record, uint32_t size) {
  return size >= FB_PACKET_RECORD_HEADER &&
         tvx::load_host<uint16_t>(record) <= size - FB_PACKET_RECORD_HEADER;
}

// The drop count of a drop report, 0 when the record is too short to carry one.
inline uint32_t reported_drops(const uint8_t* record, uint32_t size) {
  if (size < FB_CONTROL_RECORD_SIZE || !is_drop_report(record)) return 0;
  return tvx::load_host<uint32_t>(record + 12);
}

// Size of a bulk's header, which depends on the bulk's format flags.
inline uint32_t bulk_header_size(const uint8_t* bulk) {
  static constexpr uint8_t kHeaderSizes[8] = {14, 6, 18, 18, 22, 26, 30, 0};
  const uint16_t flags = record_flags(bulk);
  if (flags & FB_BULK_FLAG_EXTENDED_HEADER) return (bulk[1] >> 5) == 1 ? 24 : 12;
  return kHeaderSizes[(flags >> 4) & 7];
}

// The data of a bulk record of `size` bytes: where it starts and how long it is. False when the
// record cannot hold its own fields or its data.
struct BulkData {
  const uint8_t* data;
  uint32_t length;
  uint32_t packets;
};
inline bool bulk_data(const uint8_t* bulk, uint32_t size, BulkData* out) {
  if (size < FB_BULK_RECORD_MIN) return false;
  const uint32_t header = bulk_header_size(bulk);
  const uint32_t length = tvx::load_host<uint32_t>(bulk + 4);
  if (header > size || length > size - header) return false;
  *out = {bulk + header, length, tvx::load_host<uint32_t>(bulk + 8)};
  return true;
}

// The packet record at `offset` of a bulk's data of `length` bytes, when its header and captured
// bytes both lie inside; the offset of the record after it goes to *next.
inline const fb_bulk_packet_header* bulk_packet_at(const uint8_t* data, uint32_t length, uint32_t offset,
                                                   uint32_t* next) {
  if (offset > length || length - offset < FB_BULK_PACKET_HEADER) return nullptr;
  const auto* rec = reinterpret_cast<const fb_bulk_packet_header*>(data + offset);
  const uint32_t caplen = rec->caplen;
  if (caplen > length - offset - FB_BULK_PACKET_HEADER) return nullptr;
  *next = offset + FB_BULK_PACKET_HEADER + caplen;
  return rec;
}

}  // namespace tvx::fb
