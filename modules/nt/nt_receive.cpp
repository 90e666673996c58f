// Receive, send and statistics of the Napatech back end: packets one by one from the packet
// interface, or pcap records from the segments handed out as chunks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nt_internal.h"

using namespace tvx::nt;

namespace {

// Timeout and try-again both mean that nothing has arrived yet: the receive loops try again on
// them when waiting and return 0 otherwise, while any other failed status becomes -1.
bool nothing_arrived(int status) {
  return static_cast<uint32_t>(status) == NT_STATUS_TIMEOUT || static_cast<uint32_t>(status) == NT_STATUS_TRYAGAIN;
}

// Another thread may set the break flag; every wait loop reads it before each attempt, so a break
// takes effect after at most one poll timeout and the call returns 0 with errno EINTR.
bool break_requested(tarvex* ring) { return __atomic_load_n(&ring->break_recv_loop, __ATOMIC_RELAXED) != 0; }

// Read on every attempt, so a new poll duration applies from the next get; 0 makes the get return
// at once.
int timeout_of(tarvex* ring, bool wait) { return wait ? __atomic_load_n(&ring->poll_duration, __ATOMIC_RELAXED) : 0; }

// Real time in 10-ns ticks: tv_sec 2 and tv_nsec 500 give 2 * 100000000 + 50 = 200000050.
uint64_t realtime_ticks() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(now.tv_nsec) / 10;
}

// The packet's time by its timestamp type, kept in the private block from packet to packet.
void packet_time(tarvex_nt_priv* p, int32_t ts_type, uint64_t raw_ticks, uint32_t* sec, uint32_t* nsec) {
  // The tick functions work on a copy; the offset, previous ticks and previous second are written
  // back below so they carry over from packet to packet.
  TickClock clock{p->ts_offset, p->prev_ticks, p->prev_sec, p->prev_nsec};
  // The real-time clock is read only for native ticks while no offset is fixed yet; in every other
  // case 0 is passed.
  const uint64_t now = ts_type == NT_TIMESTAMP_TYPE_NATIVE && clock.offset == 0 ? realtime_ticks() : 0;
  uint64_t ticks;
  if (!unix_ticks(&clock, ts_type, raw_ticks, now, &ticks)) std::fprintf(stderr, "Time stamp type not supported\n");
  ticks_to_time(&clock, ticks);
  p->ts_offset = clock.offset;
  p->prev_ticks = clock.prev_ticks;
  p->prev_sec = *sec = clock.sec;
  p->prev_nsec = *nsec = clock.nsec;
}

struct DecodedPacket {
  uint32_t sec, nsec;
  uint32_t len, caplen;
  uint32_t hash;
};

// Lengths lose the 4-byte check sequence and caplen never exceeds len: wire 1518 and stored 132
// give len 1514 and caplen 128.
DecodedPacket decode_packet(tarvex_nt_priv* p, NtNetBuf_t buf) {
  const Descriptor d = decode_descriptor(buf->descriptor);
  DecodedPacket out;
  packet_time(p, buf->ts_type, d.ticks, &out.sec, &out.nsec);
  // The frame check sequence is not counted.
  out.len = without_fcs(d.wire_length);
  const uint32_t stored = without_fcs(d.stored_length);
  out.caplen = out.len < stored ? out.len : stored;
  out.hash = d.hash;
  return out;
}

// Releases the library buffer only when one is held, and drops the in-hand flag so the next record
// step fetches a new segment. Any record pointer taken from the old segment is no longer valid
// after this.
void release_segment(tarvex_nt_priv* p) {
  if (p->segment_held) fn<NT_NetRxRelease_t>(kNetRxRelease)(p->rx_stream, p->current_segment);
  p->segment_held = 0;
  p->current_segment = nullptr;
  p->chunk_in_hand = 0;
}

// The next segment, the receive lock already held: 1 with a chunk, 0 without, -1 on error.
int fetch_chunk(tarvex* ring, tarvex_nt_priv* p, void** chunk, tarvex_chunk_info* info, bool wait) {
  if (p->rx_stream == nullptr) return -1;
  // At most one segment is held per handle: the previous one is released before the next get.
  release_segment(p);
  auto get = fn<NT_NetRxGet_t>(kNetRxGet);
  for (;;) {
    if (break_requested(ring)) {
      errno = EINTR;
      return 0;
    }
    // With capture priority set, the drop count is refreshed inline, at most once per 65536
    // attempts.
    if (p->capture_priority_set) tarvex_nt_update_stats_inline(p);
    NtNetBuf_t buf = nullptr;
    const int status = get(p->rx_stream, &buf, timeout_of(ring, wait));
    if (status == NT_SUCCESS) {
      // An empty segment is handed back at once and reported as no chunk, without waiting for
      // another even when waiting.
      if (buf->length == 0) {
        fn<NT_NetRxRelease_t>(kNetRxRelease)(p->rx_stream, buf);
        return 0;
      }
      p->current_segment = buf;
      p->segment_held = 1;
      p->segment_count++;
      p->chunk_data = buf->data;
      // Clamped so the length fits the 32-bit chunk length.
      p->chunk_info.length = buf->length < UINT32_MAX ? static_cast<uint32_t>(buf->length) : UINT32_MAX;
      p->chunk_info.type = chunk_type_of(buf->ts_type);
      *chunk = buf->data;
      *info = p->chunk_info;
      return 1;
    }
    if (!nothing_arrived(status)) return -1;
    if (!wait) return 0;
  }
}

// Makes sure a chunk of pcap records is in hand: 1, or the result to return.
int chunk_in_hand(tarvex* ring, tarvex_nt_priv* p, bool wait) {
  // A chunk already in hand is walked further; a new segment is fetched only once the previous one
  // is used up.
  if (p->chunk_in_hand) return 1;
  void* chunk;
  tarvex_chunk_info info;
  const int got = fetch_chunk(ring, p, &chunk, &info, wait);
  if (got != 1) return got;
  // Only pcap segments can be walked. On -1 the segment stays held but not in hand, and the next
  // fetch releases it.
  if (info.type != PCAP_CHUNK && info.type != PCAP_NSEC_CHUNK) {
    std::printf("Segment type not supported, please configure the adapter with:\nTimestampFormat = PCAP\n"
                "PacketDescriptor = PCAP\n");
    return -1;
  }
  p->chunk_offset = 0;
  p->chunk_in_hand = 1;
  return 1;
}

// The next record of the chunk in hand; false once the chunk holds no further whole record, which
// leaves it no longer in hand.
bool next_chunk_record(tarvex_nt_priv* p, PcapRecord* record) {
  // On failure next_record has already moved the offset to the end of the chunk.
  if (!next_record(p->chunk_data, p->chunk_info.length, &p->chunk_offset, record)) {
    p->chunk_in_hand = 0;
    return false;
  }
  // A record that ends exactly at the chunk's end also drops the chunk, so the next call fetches
  // at once instead of first failing on an empty rest.
  if (p->chunk_offset >= p->chunk_info.length) p->chunk_in_hand = 0;
  return true;
}

}  // namespace

extern "C" {

void tarvex_nt_update_stats_inline(tarvex_nt_priv* p) {
  // The low 16 bits of the counter are 0 on the first call and on every 65536th after it; between
  // reads, and after a failed read, inline_drops keeps its last value.
  if ((p->stats_refresh_counter & 0xffff) == 0) {
    NtNetRx_t read{};
    read.cmd = NT_NETRX_READ_CMD_DROP_COUNT;
    if (fn<NT_NetRxRead_t>(kNetRxRead)(p->rx_stream, &read) == NT_SUCCESS) p->inline_drops = read.drop_count;
  }
  p->stats_refresh_counter++;
}

int tarvex_nt_recv_pkt(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr, uint8_t wait) {
  // Held for the whole call, waiting included.
  ReceiveLock lock(ring);
  tarvex_nt_priv* p = priv_of(ring);
  // The loop call does not wait for enable.
  if (p->rx_stream == nullptr) return -1;
  auto next = fn<NT_NetRxGetNextPacket_t>(kNetRxGetNextPacket);
  NtNetBuf_t buf = nullptr;
  for (;;) {
    if (break_requested(ring)) {
      errno = EINTR;
      return 0;
    }
    if (p->capture_priority_set) tarvex_nt_update_stats_inline(p);
    // Without a packet, each attempt waits at most the poll duration, or not at all.
    const int status = next(p->rx_stream, &buf, timeout_of(ring, wait));
    if (status == NT_SUCCESS) break;
    if (!nothing_arrived(status)) return -1;
    if (!wait) return 0;
  }

  const DecodedPacket packet = decode_packet(p, buf);
  hdr->ts.tv_sec = packet.sec;
  // nsec 123456789 gives tv_usec 123456; the nanosecond stamp is computed in 64 bits, so sec *
  // 1000000000 cannot overflow.
  hdr->ts.tv_usec = packet.nsec / 1000;
  hdr->extended_hdr.timestamp_ns = uint64_t{packet.sec} * 1000000000u + packet.nsec;
  hdr->len = packet.len;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.if_index = p->stream_id;
  hdr->extended_hdr.pkt_hash = packet.hash;
  hdr->extended_hdr.parsed_pkt.offset.l3_offset = 0;
  uint32_t caplen = packet.caplen;
  // With a buffer the copy is cut to buffer_len and caplen reports the cut length; with buffer_len
  // 0 the caller gets a pointer into the library's buffer.
  if (buffer_len > 0) {
    if (caplen > buffer_len) caplen = buffer_len;
    std::memcpy(*buffer, buf->data, caplen);
  } else {
    *buffer = buf->data;
  }
  hdr->caplen = caplen;
  return 1;
}

int tarvex_nt_recv_chunk(tarvex* ring, void** chunk, tarvex_chunk_info* info, uint8_t wait) {
  ReceiveLock lock(ring);
  // The segment of the previous chunk is released first, so its chunk pointer is no longer valid.
  return fetch_chunk(ring, priv_of(ring), chunk, info, wait != 0);
}

int tarvex_nt_recv_chunk_pkt(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                             uint8_t wait) {
  // Held across the step through the chunk, so that no other thread releases the segment while
  // this one reads it.
  ReceiveLock lock(ring);
  tarvex_nt_priv* p = priv_of(ring);
  PcapRecord record;
  // A chunk with no whole record left loops back to fetch the next segment; 0 or -1 from the fetch
  // is returned as it is.
  for (;;) {
    const int ready = chunk_in_hand(ring, p, wait != 0);
    if (ready != 1) return ready;
    if (next_chunk_record(p, &record)) break;
  }
  const bool nanoseconds = p->chunk_info.type == PCAP_NSEC_CHUNK;
  hdr->ts.tv_sec = record.sec;
  // frac 250 in a microsecond chunk gives tv_usec 250 and 250000 ns; in a nanosecond chunk frac
  // 250000 gives tv_usec 250.
  hdr->ts.tv_usec = nanoseconds ? record.frac / 1000 : record.frac;
  hdr->extended_hdr.timestamp_ns =
      uint64_t{record.sec} * 1000000000u + (nanoseconds ? record.frac : uint64_t{record.frac} * 1000u);
  hdr->len = record.caplen;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.parsed_pkt.offset.l3_offset = 0;
  uint32_t caplen = record.caplen;
  if (buffer_len > 0) {
    if (caplen > buffer_len) caplen = buffer_len;
    std::memcpy(*buffer, record.data, caplen);
  } else {
    *buffer = const_cast<u_char*>(record.data);
  }
  hdr->caplen = caplen;
  return 1;
}

int tarvex_nt_recv_chunk_burst(tarvex* ring, tarvex_packet_info* packets, uint8_t count, uint8_t wait) {
  // Returns 0 without taking the lock or fetching when no room is given.
  if (count == 0) return 0;
  ReceiveLock lock(ring);
  tarvex_nt_priv* p = priv_of(ring);
  const int ready = chunk_in_hand(ring, p, wait != 0);
  if (ready != 1) return ready;
  const bool nanoseconds = p->chunk_info.type == PCAP_NSEC_CHUNK;
  int filled = 0;
  PcapRecord record;
  // Fills from the chunk in hand only, stopping at its end; no second segment is fetched in the
  // same call. The pointers stay valid until a later call fetches the next segment.
  while (filled < count && p->chunk_in_hand && next_chunk_record(p, &record)) {
    tarvex_packet_info& out = packets[filled++];
    out.data = const_cast<u_char*>(record.data);
    out.ts.tv_sec = record.sec;
    out.ts.tv_usec = nanoseconds ? record.frac / 1000 : record.frac;
    // Cut to 16 bits: caplen 70000 becomes 65535; len repeats caplen and no hash is given.
    out.caplen = static_cast<uint16_t>(record.caplen < 0xffff ? record.caplen : 0xffff);
    out.len = out.caplen;
    out.flags = 0;
    out.hash = 0;
  }
  return filled;
}

int tarvex_nt_recv_burst(tarvex* ring, tarvex_packet_info* packets, uint8_t count, uint8_t wait) {
  ReceiveLock lock(ring);
  tarvex_nt_priv* p = priv_of(ring);
  if (p->rx_stream == nullptr) return -1;
  auto release = fn<NT_NetRxRelease_t>(kNetRxRelease);
  auto get = fn<NT_NetRxGet_t>(kNetRxGet);
  // The buffers handed out by the previous burst are released first, so its data pointers are no
  // longer valid.
  for (uint8_t i = 0; i < p->num_held_buffers; i++) release(p->rx_stream, p->held_buffers[i]);
  p->num_held_buffers = 0;
  // Capped by the size of the held-buffer array.
  const int wanted = count < TARVEX_NT_MAX_HELD_BUFFERS ? count : TARVEX_NT_MAX_HELD_BUFFERS;
  if (wanted == 0) return 0;
  for (;;) {
    int status = NT_SUCCESS;
    int fetched = 0;
    while (fetched < wanted) {
      NtNetBuf_t buf = nullptr;
      // Only the first get waits; the rest take what is already there, so a burst returns as soon
      // as one packet is in.
      status = get(p->rx_stream, &buf, fetched == 0 ? timeout_of(ring, wait != 0) : 0);
      if (status != NT_SUCCESS) break;
      p->held_buffers[p->num_held_buffers++] = buf;
      const DecodedPacket packet = decode_packet(p, buf);
      tarvex_packet_info& out = packets[fetched++];
      out.data = buf->data;
      out.ts.tv_sec = packet.sec;
      out.ts.tv_usec = packet.nsec / 1000;
      out.len = static_cast<uint16_t>(packet.len < 0xffff ? packet.len : 0xffff);
      out.caplen = static_cast<uint16_t>(packet.caplen < 0xffff ? packet.caplen : 0xffff);
      out.flags = 0;
      out.hash = packet.hash;
    }
    // A failed status after at least one packet is not reported; the packets fetched so far are
    // returned.
    if (fetched > 0) return fetched;
    if (!nothing_arrived(status)) return -1;
    if (!wait) return 0;
    if (break_requested(ring)) {
      errno = EINTR;
      return 0;
    }
  }
}

int tarvex_nt_send(tarvex* ring, char* pkt, u_int len, uint8_t) {
  tarvex_nt_priv* p = priv_of(ring);
  if (p->tx_stream == nullptr) return -1;
  char text[80];
  NtNetBuf_t buf = nullptr;
  // Room for the check sequence the adapter appends.
  int status = fn<NT_NetTxGet_t>(kNetTxGet)(p->tx_stream, &buf, static_cast<uint32_t>(p->ports[0]),
                                           size_t{len} + 4, 1, -1);
  if (status != NT_SUCCESS) {
    std::fprintf(stderr, "NT_NetTxGet(len=%u) failed: %s\n", len, explain(status, text, sizeof text));
    return -1;
  }
  std::memcpy(buf->data, pkt, len);
  // The descriptor is marked to send at once and to have the check sequence recalculated.
  buf->descriptor[10] |= NT_TX_DESCR_BYTE10_TXNOW;
  buf->descriptor[11] |= NT_TX_DESCR_BYTE11_RECALC_FCS;
  status = fn<NT_NetTxRelease_t>(kNetTxRelease)(p->tx_stream, buf);
  if (status != NT_SUCCESS) {
    std::fprintf(stderr, "NT_NetTxRelease() failed: %s\n", explain(status, text, sizeof text));
    return -1;
  }
  return static_cast<int>(len);
}

int tarvex_nt_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_nt_priv* p = priv_of(ring);
  stats->shunt = 0;
  if (ring->mode == send_only_mode) {
    stats->recv = 0;
    stats->drop = 0;
    return 0;
  }
  NtStatistics_t usage{};
  usage.cmd = NT_STATISTICS_READ_CMD_USAGE;
  usage.poll = 1;
  usage.clear = 0;
  // Without a statistics stream, or when the read fails, the values of the last successful read
  // are reported.
  if (p->stat_stream == nullptr || fn<NT_StatRead_t>(kStatRead)(p->stat_stream, &usage) != NT_SUCCESS) {
    stats->recv = p->last_received;
    stats->drop = p->last_dropped;
    return 0;
  }
  uint64_t dropped = 0;
  if (p->num_ports > 0) {
    // For a port list the drops are summed over its ports, so ports 0 and 2 give the drops of port
    // 0 plus those of port 2; a stream handle uses its stream's drops, or the inline count with
    // capture priority.
    for (int i = 0; i < p->num_ports; i++) dropped += usage.port_drop_packets[p->ports[i]];
  } else {
    dropped = p->capture_priority_set ? p->inline_drops : usage.stream_drop_packets[p->stream_id];
  }
  p->last_received = usage.stream_rx_packets[p->stream_id];
  p->last_dropped = dropped;
  stats->recv = p->last_received;
  stats->drop = p->last_dropped;
  return 0;
}

}  // extern "C"
