// The Fiberblaze back end's running life: enable, packet and bulk receive, the walk through a
// bulk, the send through the transmit area ring, statistics, clock and link speed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fb_internal.h"
#include "fb_records.h"

using namespace tvx::fb;

namespace {

constexpr uint64_t kFlushEvery = 8192;
constexpr long kPacketPollUs = 1000;  // packet mode waits 1000 us between looks
constexpr long kBulkPollUs = 100;     // bulk mode 100 us

uint64_t next_area(uint64_t index) { return (index + 1) % FB_TX_AREAS; }

// A waiting receive goes on unless the caller asked for a break (which it clears).
enum class Wait { kGoOn, kReturn };
Wait stop_waiting(tarvex* ring, uint8_t wait) {
  if (!wait) return Wait::kReturn;
  if (ring->break_recv_loop) {
    ring->break_recv_loop = 0;
    errno = EINTR;
    return Wait::kReturn;
  }
  return Wait::kGoOn;
}

// What the next record of the ring buffer turned out to be.
enum class Next { kPacket, kControl, kNone, kFailed };

// Gives back the record held so far and asks for the next one, which becomes held_pkt. Drop
// reports count (once per card, on its ring buffer 0); a record too short for what it claims
// to hold is counted as damaged and reported as a control record.
Next next_record(tarvex_fb_priv* p, const uint8_t** record, uint32_t* size) {
  release_record(p, &p->held_pkt);
  const void* r = nullptr;
  int n = FB_CALL(FBGetNextPacketFromPRB)(p->prb, &r);
  // Whatever the library handed out goes back with the next call, even a record it sized 0.
  p->held_pkt = r;
  if (handle_failed(p)) return Next::kFailed;
  if (r == nullptr || n <= 0) return Next::kNone;
  *record = static_cast<const uint8_t*>(r);
  *size = static_cast<uint32_t>(n);
  if (*size < FB_BULK_RECORD_MIN) {
    p->damaged++;
    return Next::kControl;
  }
  if (!is_control_record(*record)) return Next::kPacket;
  if (p->prb_id == 0) p->drops += reported_drops(*record, *size);
  return Next::kControl;
}

// The next bulk of the ring buffer (held in held_pkt): 1, 0 when none came, -1 on a failed handle.
int next_bulk(tarvex* ring, tarvex_fb_priv* p, uint8_t wait, BulkData* bulk) {
  for (;;) {
    const uint8_t* record = nullptr;
    uint32_t size = 0;
    switch (next_record(p, &record, &size)) {
      case Next::kFailed:
        return -1;
      case Next::kPacket:
        if (bulk_data(record, size, bulk)) return 1;
        p->damaged++;
        [[fallthrough]];
      case Next::kControl:
        if (stop_waiting(ring, wait) == Wait::kReturn) return 0;
        break;
      case Next::kNone:
        if (stop_waiting(ring, wait) == Wait::kReturn) return 0;
        pause_us(kBulkPollUs);
        break;
    }
  }
}

int receive_state(tarvex_fb_priv* p) {
  if (p == nullptr || p->failed) return TARVEX_ERR_GENERIC;
  if (p->prb == nullptr) return TARVEX_ERR_NOT_ENABLED;  // no ring buffer: send-only, or not enabled
  return 1;
}

// Undoes what a failed enable took, so that another enable starts afresh.
int enable_failed(tarvex_fb_priv* p, int result) {
  release_ring(p);
  release_transmit_side(p);
  clear_severe_error();
  return result;
}

}  // namespace

extern "C" {

int tarvex_fb_enable_ring(tarvex* ring) {
  tarvex_fb_priv* p = priv_of(ring);
  if (p == nullptr || p->failed || p->prb != nullptr || p->tx_ctx != nullptr) return -1;
  if (ring->mode != send_only_mode) {
    p->prb = FB_CALL(FBAcquirePRBByName)(p->card, p->prb_name, 0, nullptr);
    if (p->prb == nullptr) {
      fprintf(stderr, "[FB] Unable to open packet ring buffer %s [%s]\n", p->prb_name, ring->device_name);
      return enable_failed(p, -1);
    }
    FB_CALL(FBGetPRBInfoByHandle)(p->prb, &p->prb_info);
    if (ring->chunk_mode_enabled) {
      FB_CALL(FBSetPRBPacketFormat)(p->prb, 5);
      FB_CALL(FBSetPRBTimestampFormat)(p->prb, 1);
      if (FB_CALL(FBSetBulkPackingExt)(p->prb, 1, 6, 0, 0, 3) != 0) return enable_failed(p, -3);
    } else {
      FB_CALL(FBSetPRBPacketFormat)(p->prb, 0);
      FB_CALL(FBSetPRBTimestampFormat)(p->prb, 1);
    }
    if (p->filter != nullptr && FB_CALL(FBConnectFilterPRB)(p->filter, p->prb) != 0) return enable_failed(p, -4);
    FB_CALL(FBStartPRBCapture)(p->prb);
    if (handle_failed(p)) return enable_failed(p, -1);
    if (ring->mode == recv_only_mode) return 0;
  }

  p->tx_ctx = FB_CALL(FBTxContextAllocate)(p->card);
  if (p->tx_ctx == nullptr) return enable_failed(p, -2);
  FB_CALL(FBTxContextReserveFifoEntries)(p->tx_ctx, 8);
  p->tx_chan = FB_CALL(FBTxChannelAllocate)(p->card);
  if (p->tx_chan == nullptr) return enable_failed(p, -3);
  FB_CALL(FBTxChannelSetPhysicalPort)(p->tx_chan, p->tx_port);
  memset(p->tx_areas, 0, sizeof(p->tx_areas));
  p->cur_area = nullptr;
  p->tx_head = 0;
  p->tx_tail = FB_TX_AREAS - 1;
  for (int i = 0; i < FB_TX_AREAS; i++) {
    void* data = nullptr;
    p->tx_areas[i].handle = FB_CALL(FBTxAreaAllocate)(p->card, FB_TX_AREA_SIZE, &data);
    p->tx_areas[i].data = static_cast<uint8_t*>(data);
    if (p->tx_areas[i].handle == nullptr || data == nullptr) {
      fprintf(stderr, "TX buffers allocation failure (%d allocated successfully)\n", i);
      return enable_failed(p, -2);
    }
  }
  if (handle_failed(p)) return enable_failed(p, -1);
  return 0;
}

int tarvex_fb_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                   uint8_t wait_for_incoming_packet) {
  tarvex_fb_priv* p = priv_of(ring);
  if (int state = receive_state(p); state <= 0) return state;

  const uint8_t* record = nullptr;
  uint32_t size = 0;
  for (;;) {
    Next next = next_record(p, &record, &size);
    if (next == Next::kFailed) return -1;
    if (next == Next::kPacket) {
      if (packet_record_fits(record, size)) break;
      p->damaged++;
    }
    if (stop_waiting(ring, wait_for_incoming_packet) == Wait::kReturn) return 0;
    pause_us(kPacketPollUs);
  }

  const auto* head = reinterpret_cast<const fb_record_header*>(record);
  const u_char* packet = record + FB_PACKET_RECORD_HEADER;
  p->recv_count++;
  hdr->len = head->length;
  hdr->caplen = hdr->len < ring->caplen ? hdr->len : ring->caplen;
  if (buffer_len > 0) {
    if (hdr->caplen > buffer_len) hdr->caplen = buffer_len;
    memcpy(*buffer, packet, hdr->caplen);
    memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof(hdr->extended_hdr.parsed_pkt));
    hdr->extended_hdr.pkt_hash = 0;
    tarvex_parse_pkt(*buffer, hdr, 4, 0, 1);
  } else {
    *buffer = const_cast<u_char*>(packet);
    hdr->extended_hdr.pkt_hash = 0;
  }
  const uint32_t sec = head->ts_sec, nsec = head->ts_nsec;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.if_index = p->card_id;
  hdr->ts.tv_sec = sec;
  hdr->ts.tv_usec = nsec / 1000;
  hdr->extended_hdr.timestamp_ns = uint64_t{sec} * 1000000000ull + nsec;
  return 1;
}

int tarvex_fb_recv_chunk(tarvex* ring, void** chunk_start, tarvex_chunk_info* chunk_info,
                         uint8_t wait_for_incoming_chunk) {
  tarvex_fb_priv* p = priv_of(ring);
  if (int state = receive_state(p); state <= 0) return state;
  BulkData bulk;
  // held_pkt only: the bulk a chunk-mode packet receive walks stays with the card's memory.
  int rc = next_bulk(ring, p, wait_for_incoming_chunk, &bulk);
  if (rc <= 0) return rc;
  p->recv_count += bulk.packets;
  *chunk_start = const_cast<uint8_t*>(bulk.data);
  chunk_info->length = bulk.length;
  chunk_info->type = PCAP_NSEC_CHUNK;
  return 1;
}

int tarvex_fb_recv_chunk_pkt(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                             uint8_t wait_for_incoming_packet) {
  tarvex_fb_priv* p = priv_of(ring);
  if (int state = receive_state(p); state <= 0) return state;

  const fb_bulk_packet_header* rec;
  for (;;) {
    if (!p->chunk_active) {
      // The bulk walked last goes back only now: a packet handed out of it without a copy stays
      // valid until this next receive.
      release_record(p, &p->walked_bulk);
      BulkData bulk;
      int rc = next_bulk(ring, p, wait_for_incoming_packet, &bulk);
      if (rc <= 0) return rc;
      p->recv_count += bulk.packets;
      p->walked_bulk = p->held_pkt;
      p->held_pkt = nullptr;
      p->chunk = bulk.data;
      p->chunk_info.length = bulk.length;
      p->chunk_info.type = PCAP_NSEC_CHUNK;
      p->chunk_offset = 0;
      p->chunk_active = 1;
    }
    uint32_t next = 0;
    rec = bulk_packet_at(p->chunk, p->chunk_info.length, p->chunk_offset, &next);
    if (rec != nullptr) {
      p->chunk_offset = next;
      if (p->chunk_offset >= p->chunk_info.length) p->chunk_active = 0;
      break;
    }
    // An empty bulk, or a rest too short for the record it starts: on to the next bulk.
    if (p->chunk_offset < p->chunk_info.length) p->damaged++;
    p->chunk_active = 0;
  }

  const uint32_t caplen = rec->caplen;
  const u_char* packet = reinterpret_cast<const u_char*>(rec) + FB_BULK_PACKET_HEADER;
  hdr->extended_hdr.rx_direction = 1;
  hdr->caplen = hdr->len = caplen;
  hdr->ts.tv_sec = rec->ts_sec;
  hdr->ts.tv_usec = rec->ts_nsec / 1000;
  hdr->extended_hdr.parsed_pkt.offset.l3_offset = 0;
  if (buffer_len > 0) {
    if (hdr->caplen > buffer_len) hdr->caplen = buffer_len;
    memcpy(*buffer, packet, hdr->caplen);
  } else {
    *buffer = const_cast<u_char*>(packet);
  }
  return 1;
}

int tarvex_fb_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t flush_packet) {
  tarvex_fb_priv* p = priv_of(ring);
  if (p == nullptr || p->failed || p->tx_ctx == nullptr) return -1;
  // The channel takes 16-bit lengths, and a frame never spans two areas.
  if (pkt_len > 0xFFFF || pkt_len > FB_TX_AREA_SIZE) {
    errno = EMSGSIZE;
    return -1;
  }

  // Areas whose last send has left the card are free again.
  while (next_area(p->tx_tail) != p->tx_head &&
         FB_CALL(FBTxHasReachedSeqNum)(p->tx_ctx, p->tx_areas[next_area(p->tx_tail)].seq))
    p->tx_tail = next_area(p->tx_tail);

  tarvex_fb_tx_area* area = p->cur_area;
  if (area == nullptr || FB_TX_AREA_SIZE - area->used < pkt_len) {
    if (area != nullptr) {
      p->tx_head = next_area(p->tx_head);
      p->cur_area = nullptr;
    }
    if (next_area(p->tx_head) == p->tx_tail) return -1;  // every other area still on its way out
    area = &p->tx_areas[p->tx_head];
    area->used = 0;
    p->cur_area = area;
  }

  memcpy(area->data + area->used, pkt, pkt_len);
  if (FB_CALL(FBTxChannelSendFromTxArea)(p->tx_ctx, p->tx_chan, area->handle, area->used,
                                         static_cast<uint16_t>(pkt_len), &area->seq) != 0 ||
      handle_failed(p))
    return -1;
  area->used += pkt_len;
  p->last_tx_seq = area->seq;
  if (++p->tx_pending >= kFlushEvery || flush_packet) {
    FB_CALL(FBTxChannelFlush)(p->tx_ctx);
    p->tx_pending = 0;
  }
  return static_cast<int>(pkt_len);
}

int tarvex_fb_flush_tx_packets(tarvex* ring) {
  tarvex_fb_priv* p = priv_of(ring);
  if (p != nullptr && p->tx_ctx != nullptr) FB_CALL(FBTxChannelFlush)(p->tx_ctx);
  return 0;
}

int tarvex_fb_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_fb_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  FBPRBState state;
  memset(&state, 0, sizeof(state));
  // A send-only handle has no ring buffer: its counters are the handle's own.
  if (p->prb != nullptr) FB_CALL(FBGetPRBState)(p->prb, &state);
  stats->recv = p->recv_count;
  stats->drop = state.dropped + p->drops + p->damaged;
  if (int panic = FB_CALL(FBCheckFPGAPanicRegister)(p->card); panic > 0)
    fprintf(stderr, "[FB] FPGA panic detected! (%d)\n", panic);
  clear_severe_error();
  return 0;
}

int tarvex_fb_get_device_clock(tarvex* ring, struct timespec* ts) {
  tarvex_fb_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  FBClockStatus status;
  memset(&status, 0, sizeof(status));
  int rc = FB_CALL(FBGetCardClockStatus)(p->card, &status);
  clear_severe_error();
  if (rc != 0) return -1;
  ts->tv_sec = status.seconds;
  ts->tv_nsec = status.nanoseconds;
  return 0;
}

uint32_t tarvex_fb_get_interface_speed(tarvex* ring) {
  tarvex_fb_priv* p = priv_of(ring);
  FBLinkSpeeds speeds;
  memset(&speeds, 0, sizeof(speeds));
  speeds.port_speed[0] = FB_LINK_100G;
  int count = 0;
  if (p != nullptr) FB_CALL(FBGetCardLinkSpeed)(p->card, &speeds, &count);
  clear_severe_error();
  switch (speeds.port_speed[0]) {
    case FB_LINK_1G: return 1000;
    case FB_LINK_10G: return 10000;
    case FB_LINK_25G: return 25000;
    case FB_LINK_40G: return 40000;
    case FB_LINK_100G: return 100000;
    case FB_LINK_10M: return 10;
    case FB_LINK_100M: return 100;
    default: return 100000;
  }
}

}  // extern "C"
