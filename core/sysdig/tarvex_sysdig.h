/*
 * The sysdig back end ("sysdig:"): system-call events of the sysdig kernel module delivered through
 * a capture handle, one event per receive, as if each were a packet.
 *
 * The module offers one event device per online processor, /dev/sysdig<N>. Each has an event ring
 * of 8 MiB of offsets, mapped read-only over 16 MiB so that the bytes after the wrap point follow
 * the end (an event that crosses it is read in one piece), and a ring-information page mapped
 * read-write, in which the module writes head and counters and the reader writes tail. The ring's
 * rules, for both sides, are in sysdig_ring.h.
 */
#ifndef TARVEX_SYSDIG_H
#define TARVEX_SYSDIG_H

#include <stddef.h>
#include <stdint.h>

#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_SYSDIG_MAX_DEVICES 64
#define TARVEX_SYSDIG_RING_SIZE 0x800000u /* offsets run from 0 to 8 MiB - 1 */
#define TARVEX_SYSDIG_RING_MMAP_SIZE (2u * TARVEX_SYSDIG_RING_SIZE)
#define TARVEX_SYSDIG_RING_INFO_SIZE 48u
#define TARVEX_SYSDIG_DEFAULT_WATERMARK 100000u
#define TARVEX_SYSDIG_WATERMARK_UNIT 8192u
#define TARVEX_SYSDIG_NUM_EVENTS 168
#define TARVEX_SYSDIG_MAX_EVENT_PARAMS 16

/* Device requests (ioctl on a device descriptor). */
#define TARVEX_SYSDIG_REQ_STOP_CAPTURE 0x7300
#define TARVEX_SYSDIG_REQ_START_CAPTURE 0x7301
#define TARVEX_SYSDIG_REQ_RESET 0x7302
#define TARVEX_SYSDIG_REQ_CLEAR_EVENT_SELECTION 0x7305
#define TARVEX_SYSDIG_REQ_SELECT_EVENT 0x7306

/* The ring-information page, host byte order. */
typedef struct {
  uint32_t head;           /* write offset, written by the module */
  uint32_t tail;           /* read offset, written by the reader */
  uint64_t n_evts;         /* events counted */
  uint64_t n_drops_buffer; /* first drop counter */
  uint64_t n_drops_other;  /* second drop counter */
  uint8_t unused[16];
} tarvex_sysdig_ring_info;

/* The part of an event the back end reads; the whole event is handed out as the packet. */
typedef struct {
  uint64_t ts;       /* nanoseconds */
  uint64_t reserved; /* not read by the back end */
  uint32_t len;      /* the whole event, this header included */
} __attribute__((packed)) tarvex_sysdig_event_header;

typedef struct {
  int fd;                             /* /dev/sysdig<N>, or -1 */
  char *ring_mmap;                    /* TARVEX_SYSDIG_RING_MMAP_SIZE bytes, read-only */
  tarvex_sysdig_ring_info *ring_info; /* TARVEX_SYSDIG_RING_INFO_SIZE bytes, read-write */
  uint32_t last_evt_read_len;         /* length of the event the last receive returned, 0 for none */
} tarvex_sysdig_device;

typedef struct {
  uint8_t num_devices; /* the number of online processors */
  uint32_t bytes_watermark;
  tarvex_sysdig_device devices[TARVEX_SYSDIG_MAX_DEVICES];
} tarvex_sysdig_priv;

typedef struct {
  char name[32];
  uint32_t type;
  uint32_t fmt;
} tarvex_sysdig_param_info;

/* One row of the event table, indexed by event type. */
typedef struct {
  uint32_t direction; /* 0 for the first (even) event of a pair, 1 for the second */
  char name[32];      /* NUL-padded */
  uint32_t nparams;
  tarvex_sysdig_param_info params[TARVEX_SYSDIG_MAX_EVENT_PARAMS];
} tarvex_sysdig_event_info;

TARVEX_STATIC_ASSERT(sizeof(tarvex_sysdig_ring_info) == 48, "the ring-information page is 48 bytes");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_ring_info, tail) == 4, "tail at 4");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_ring_info, n_evts) == 8, "events counted at 8");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_ring_info, n_drops_buffer) == 16, "first drop counter at 16");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_ring_info, n_drops_other) == 24, "second drop counter at 24");
TARVEX_STATIC_ASSERT(sizeof(tarvex_sysdig_event_header) == 20, "the event header read is 20 bytes");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_event_header, len) == 16, "event length at 16");
TARVEX_STATIC_ASSERT(sizeof(tarvex_sysdig_param_info) == 40, "a parameter description is 40 bytes");
TARVEX_STATIC_ASSERT(sizeof(tarvex_sysdig_event_info) == 680, "an event table row is 680 bytes");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_event_info, name) == 4, "event name at 4");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_event_info, nparams) == 36, "parameter count at 36");
TARVEX_STATIC_ASSERT(offsetof(tarvex_sysdig_event_info, params) == 40, "parameters at 40");

/* The back end's open, row "sysdig" of the back-end table, and its operations. */
int tarvex_mod_sysdig_open(tarvex *ring);
void tarvex_mod_sysdig_close(tarvex *ring);
int tarvex_mod_sysdig_stats(tarvex *ring, tarvex_stat *stats);
int tarvex_mod_sysdig_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr,
                           uint8_t wait_for_incoming_packet);
int tarvex_mod_sysdig_set_poll_watermark(tarvex *ring, uint16_t watermark);
int tarvex_mod_sysdig_set_socket_mode(tarvex *ring, socket_mode mode);
int tarvex_mod_sysdig_poll(tarvex *ring, u_int wait_rounds);
int tarvex_mod_sysdig_get_bound_device_ifindex(tarvex *ring, int *if_index);
int tarvex_mod_sysdig_enable_ring(tarvex *ring);
int tarvex_mod_sysdig_set_bpf_filter(tarvex *ring, char *filter_buffer);
int tarvex_mod_sysdig_remove_bpf_filter(tarvex *ring);

/* "< name", or "> name" when the row's direction flag is set, in a 36-byte buffer that the next
 * call of the same thread overwrites; NULL for a type outside the table. */
char *sysdig_event2name(uint32_t event_type);
/* The event table's row, or NULL for a type outside the table. */
const tarvex_sysdig_event_info *sysdig_event2info(uint32_t event_type);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_SYSDIG_H */
