/*
 * The Napatech back end ("nt:<ports>" or "nt:stream<id>"): capture and transmission through the
 * vendor's NTAPI library, loaded at run time from "/opt/napatech3/lib/libntapi.so".
 *
 *   nt:0,1      ports 0 and 1 of one adapter, assigned by NTPL to a free stream when enabled
 *   nt:stream3  adapter stream 3 as configured outside the handle; nothing is assigned
 */
#ifndef TARVEX_NT_H
#define TARVEX_NT_H

#include <stdint.h>

#include "ntapi_records.h"
#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_NT_MAX_PORTS 32
#define TARVEX_NT_MAX_NTPL_IDS 32
#define TARVEX_NT_MAX_HELD_BUFFERS 8

/* The handle's private data, zero-filled at open. */
typedef struct {
  int32_t adapter_no;                      /* adapter of the first port; -1 when unreadable */
  int32_t ports[TARVEX_NT_MAX_PORTS];      /* adapter ports named in the device name */
  int32_t ntpl_ids[TARVEX_NT_MAX_NTPL_IDS]; /* NTPL ids to delete at close or before new rules */
  int32_t num_ports;                       /* 0 for a stream handle */
  int32_t stream_id;                       /* the adapter stream the handle reads */
  int32_t link_speed;                      /* highest port speed, Mbps */
  uint8_t num_ntpl_ids;
  uint8_t filter_rules_set;                /* a filter's assignments replace the ports' */
  uint8_t capture_priority_set;            /* TARVEX_PACKET_CAPTURE_PRIO was given at enable */
  /* ids beyond the first 32 (a filter of many rules on several ports), deleted with them */
  int32_t *more_ntpl_ids;
  uint32_t num_more_ntpl_ids;
  uint32_t more_ntpl_ids_room;

  /* chunk receive */
  uint8_t segment_held;
  NtNetBuf_t current_segment;
  uint64_t segment_count;
  uint8_t *chunk_data;
  tarvex_chunk_info chunk_info;
  uint32_t chunk_offset;
  uint8_t chunk_in_hand;

  NtNetStreamRx_t rx_stream;

  /* packet-interface timestamps */
  int64_t ts_offset;
  uint64_t prev_ticks;
  uint32_t prev_sec;
  uint32_t prev_nsec;

  NtNetBuf_t held_buffers[TARVEX_NT_MAX_HELD_BUFFERS]; /* packet-mode burst */
  uint8_t num_held_buffers;

  NtConfigStream_t config_stream;
  NtStatStream_t stat_stream;

  uint32_t stats_refresh_counter;
  uint64_t inline_drops;
  uint64_t last_received;
  uint64_t last_dropped;

  NtNetStreamTx_t tx_stream;
} tarvex_nt_priv;

/* Row "nt" of the back-end table. */
int tarvex_nt_open(tarvex *ring);
tarvex_if_t *tarvex_nt_findalldevs(void);
/* Adapters and ports of the system: 0, or -1 without the library or when it cannot be read. */
int tarvex_nt_info(uint32_t *num_adapters, uint32_t *num_ports);

/* Operations installed by open. */
void tarvex_nt_close(tarvex *ring);
int tarvex_nt_stats(tarvex *ring, tarvex_stat *stats);
int tarvex_nt_recv_pkt(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr, uint8_t wait);
int tarvex_nt_recv_chunk(tarvex *ring, void **chunk, tarvex_chunk_info *info, uint8_t wait);
int tarvex_nt_recv_chunk_pkt(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr, uint8_t wait);
int tarvex_nt_recv_chunk_burst(tarvex *ring, tarvex_packet_info *packets, uint8_t count, uint8_t wait);
/* Packet-mode burst of up to 8 packets; installed in no handle. */
int tarvex_nt_recv_burst(tarvex *ring, tarvex_packet_info *packets, uint8_t count, uint8_t wait);
int tarvex_nt_send(tarvex *ring, char *pkt, u_int len, uint8_t flush);
int tarvex_nt_set_poll_watermark(tarvex *ring, uint16_t watermark);
int tarvex_nt_set_poll_duration(tarvex *ring, u_int duration);
int tarvex_nt_poll(tarvex *ring, u_int wait_duration);
int tarvex_nt_set_direction(tarvex *ring, packet_direction direction);
int tarvex_nt_get_bound_device_ifindex(tarvex *ring, int *if_index);
uint32_t tarvex_nt_get_interface_speed(tarvex *ring);
int tarvex_nt_enable_ring(tarvex *ring);
int tarvex_nt_set_bpf_filter(tarvex *ring, char *filter);
void tarvex_nt_update_stats_inline(tarvex_nt_priv *priv);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_NT_H */
