/*
 * Flow export over ZeroMQ: the export queue and its batches (zmq_export.cpp) and the publisher
 * on libzmq, loaded at run time (zmq_publisher.cpp).
 *
 * A message is two frames: a 24-byte header, then the payload.
 *   0  16  topic, NUL-terminated: "flow", "event", "counter", "index" by message type
 *   16  1  version: 2 JSON, 3 TLV
 *   17  1  0
 *   18  2  payload length, little-endian (its low 16 bits)
 *   20  4  message id, big-endian: messages this publisher sent successfully before
 */
#ifndef TARVEX_VELA_ZMQ_EXPORT_H
#define TARVEX_VELA_ZMQ_EXPORT_H

#include "vela_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_VELA_ZMQ_HEADER_BYTES 24
#define TARVEX_VELA_ZMQ_TYPE_FLOW 0
#define TARVEX_VELA_ZMQ_TYPE_EVENT 1
#define TARVEX_VELA_ZMQ_VERSION_JSON 2
#define TARVEX_VELA_ZMQ_VERSION_TLV 3

#define TARVEX_VELA_EXPORT_BATCH 16u        /* records per flow message */
#define TARVEX_VELA_EXPORT_QUEUE_MAX 500000u
#define TARVEX_VELA_EXPORT_BUDGET 100        /* flows per millisecond in budget mode */
#define TARVEX_VELA_EXPORT_STATS_MS 3000u

/* 1 or -1, decided once per process. */
int zmq_lib_init(void);
/* 0; -1 no libzmq or no context, -2 no socket, -3 a server key was given. Failed endpoints do not
 * fail it. */
int tarvex_vela_zmq_init(tarvex_vela_zmq *publisher);
/* 1 sent, 0 failed. */
int tarvex_vela_zmq_send(tarvex_vela_zmq *publisher, const void *payload, uint32_t length, uint8_t type,
                         uint8_t version);
void tarvex_vela_zmq_close(tarvex_vela_zmq *publisher);

/* Starts the exporter when it is configured and the libraries are there; a no-op once started. */
void tarvex_vela_export_init(tarvex_vela_export *export_state);
void tarvex_vela_export_enqueue_flow(tarvex_vela_export *export_state, tarvex_vela_flow *flow);
/* Serialises one flow into the batch and releases it; the flow stays the caller's when the
 * exporter cannot start. */
void tarvex_vela_export_process_flow(tarvex_vela_export *export_state, tarvex_vela_flow *flow);
/* Sends the pending batch. */
void tarvex_vela_export_flush(tarvex_vela_export *export_state);
/* "seconds.milliseconds" of a time in milliseconds. */
char *tarvex_vela_export_time_text(uint64_t ms, char *buffer, size_t size);
void tarvex_vela_export_process_stats(tarvex_vela_export *export_state, uint32_t lifetime_timeout,
                                      uint32_t idle_timeout, const char *name, uint32_t speed,
                                      const char *interface_address, const char *probe_address, uint64_t packets,
                                      uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_VELA_ZMQ_EXPORT_H */
