/*
 * The Fiberblaze back end: capture from one packet ring buffer of a Fiberblaze card and
 * transmission through one of its ports, through the vendor's capture library loaded at run time.
 *
 * Device names: "fbcard:<card>:<ring buffer>" to capture (fbcard:0:a00), "fbcard:<card>:<port>"
 * to transmit (fbcard:0:0). The ring buffer's name holds at most 31 characters.
 */
#ifndef TARVEX_FIBERBLAZE_H
#define TARVEX_FIBERBLAZE_H

#include <stdint.h>

#include "fb_capture_lib.h"
#include "tarvex.h"
#include "tarvex_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FB_LIBRARY_PATH "/opt/fiberblaze/lib/libfbcapture_lib.so"
#define FB_TX_AREAS 4
#define FB_TX_AREA_SIZE 0x200000u
#define FB_PRB_NAME_SIZE 32

typedef struct {
  FBTxAreaHandle handle;
  uint8_t *data;
  uint32_t used;
  uint64_t seq;
} tarvex_fb_tx_area;

/* The handle's private data. */
typedef struct {
  int card_id;
  FBCardHandle card;
  FBPRBHandle prb;
  char prb_name[FB_PRB_NAME_SIZE];
  FBPRBInfo prb_info;
  int prb_id;
  uint64_t recv_count;
  uint64_t drops;
  const void *held_pkt;
  FBFilterHandle filter;
  int chunk_active;
  const uint8_t *chunk;
  tarvex_chunk_info chunk_info;
  uint32_t chunk_offset;
  int tx_port;
  uint64_t tx_pending;
  uint64_t last_tx_seq;
  FBTxContextHandle tx_ctx;
  FBTxChannelHandle tx_chan;
  uint64_t tx_head, tx_tail;
  tarvex_fb_tx_area tx_areas[FB_TX_AREAS];
  tarvex_fb_tx_area *cur_area;
  /* the bulk whose packets the chunk-mode receive walks, held apart from held_pkt so that a
   * chunk receive in between does not give it back to the card under the walk */
  const void *walked_bulk;
  /* records whose bytes did not fit the size the card reported; counted as drops */
  uint64_t damaged;
  /* set once the library reported an error of severity Error or Fatal error on a call of this
   * handle: every later receive, send and enable fails */
  int failed;
} tarvex_fb_priv;

/* Library binding: 1 loaded, -2 failed (a process tries once). */
int _tarvex_fb_init(void);
int tarvex_fb_open(tarvex *ring);
void tarvex_fb_close(tarvex *ring);
void __tarvex_fb_release_resources(tarvex *ring);
int tarvex_fb_set_bpf_filter(tarvex *ring, char *filter_buffer);
tarvex_if_t *tarvex_fb_findalldevs(void);
int tarvex_fb_info(int *num_cards, int *num_ports);
int DefaultFBErrorHandler(int severity, int code, const char *text);

int tarvex_fb_set_direction(tarvex *ring, packet_direction direction);
int tarvex_fb_poll(tarvex *ring, u_int wait_duration);
int tarvex_fb_get_bound_device_ifindex(tarvex *ring, int *if_index);
int tarvex_fb_get_bound_device_address(tarvex *ring, u_char mac_address[6]);

int tarvex_fb_enable_ring(tarvex *ring);
int tarvex_fb_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr,
                   uint8_t wait_for_incoming_packet);
int tarvex_fb_recv_chunk(tarvex *ring, void **chunk_start, tarvex_chunk_info *chunk_info,
                         uint8_t wait_for_incoming_chunk);
int tarvex_fb_recv_chunk_pkt(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr,
                             uint8_t wait_for_incoming_packet);
int tarvex_fb_send(tarvex *ring, char *pkt, u_int pkt_len, uint8_t flush_packet);
int tarvex_fb_flush_tx_packets(tarvex *ring);
int tarvex_fb_stats(tarvex *ring, tarvex_stat *stats);
int tarvex_fb_get_device_clock(tarvex *ring, struct timespec *ts);
uint32_t tarvex_fb_get_interface_speed(tarvex *ring);

/* The library's functions by name, filled by _tarvex_fb_init. */
extern thirdparty_func fb_function_ptr[];

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_FIBERBLAZE_H */
