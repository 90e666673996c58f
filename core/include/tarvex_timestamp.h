/*
 * Timestamp trailers that capture appliances append to every frame, and the Arista key frames that
 * calibrate the switch's tick counter.
 *
 * The readers take a frame of `len` bytes and decode the trailer at its end; they return the
 * trailer's length, or 0 when the frame is too short to hold one (or, for Ixia, lacks the marker).
 * The handlers rewrite a packet header from the trailer and strip it from both lengths; they leave
 * a header alone unless the whole frame was captured (captured length == wire length).
 */
#ifndef TARVEX_TIMESTAMP_H
#define TARVEX_TIMESTAMP_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "tarvex_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_IXIA_TRAILER_LEN 19
#define TARVEX_VSS_APCON_TRAILER_LEN 12
#define TARVEX_METAWATCH_TRAILER_LEN 16
#define TARVEX_ARISTA_TRAILER_LEN 4

/* Process-wide: print one line per decoded trailer (set by open when TARVEX_DEBUG_TS is set). */
void tarvex_enable_hw_timestamp_debug(void);

/* 19, or 0 with a zero time when the 0xAF 0x12 marker is missing. */
int tarvex_read_ixia_hw_timestamp(u_char *buffer, uint32_t buffer_len, struct timespec *ts);
/* 12 */
int tarvex_read_vss_apcon_hw_timestamp(u_char *buffer, uint32_t buffer_len, struct timespec *ts);
/* 16 */
int tarvex_read_metawatch_hw_timestamp(u_char *buffer, uint32_t buffer_len, struct timespec *ts);
/* 16 */
int tarvex_read_metawatch_device_info(u_char *buffer, uint32_t buffer_len, uint16_t *device_id, uint8_t *port_id);
/* 0 for a key frame, whose values become the calibration of every later packet; -1 otherwise. */
int tarvex_read_arista_keyframe(u_char *buffer, uint32_t caplen, uint64_t *ns, uint32_t *ticks);
/* 4; *ns is 0 until the first key frame has been seen. */
int tarvex_read_arista_hw_timestamp(u_char *buffer, uint32_t buffer_len, uint64_t *ns);

/* 0 when the trailer was applied or (Ixia) absent, -1 when the header was left alone. */
int tarvex_handle_ixia_hw_timestamp(u_char *buffer, struct tarvex_pkthdr *hdr);
void tarvex_handle_vss_apcon_hw_timestamp(u_char *buffer, struct tarvex_pkthdr *hdr);
int tarvex_handle_metawatch_hw_timestamp(u_char *buffer, struct tarvex_pkthdr *hdr);
/* 1 for a key frame, which the caller drops; otherwise as above. */
int tarvex_handle_arista_hw_timestamp(u_char *buffer, struct tarvex_pkthdr *hdr);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_TIMESTAMP_H */
