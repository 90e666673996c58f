/*
 * Test API of the NTAPI library stand-in (libntapi_standin.so). A test places the library at the
 * vendor's fixed path, opens it there with dlopen (the back end then finds the same copy) and
 * reaches these calls with dlsym; NTSIM_API_FUNCTIONS lists them for that.
 *
 * The stand-in plays adapters with ports, NTPL assignments that route frames arriving on a port
 * to streams, streams that hand out packets (descriptor + frame) or segments of pcap records, a
 * log of sent frames and of NTPL commands, and failures injected call by call. Every buffer the
 * library takes back is overwritten with 0xDB and freed at once, so a reader that keeps using a
 * released packet or segment sees it (and AddressSanitizer reports it).
 */
#ifndef TARVEX_NTAPI_SIM_H
#define TARVEX_NTAPI_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NTSIM_POISON 0xDB

/* Back to one adapter of four 10G ports (0-3, link up, PCI 0x00030000, "NT-SN1"/"NT40E3"), no
 * NTPL state, no queued data, no failures, empty logs; packets come with timestamp type 2 and
 * segments of nanosecond pcap records. Streams and buffers still open are dropped. */
void ntsim_reset(void);
/* Adds an adapter (its ports numbered after the existing ones); returns its number. With no
 * adapter added since the reset, the first call replaces the default one. */
int ntsim_add_adapter(uint32_t num_ports, uint32_t speed_code, uint32_t pci_id, const char *serial,
                      const char *product);
void ntsim_set_link_state(uint32_t port, uint32_t state);
void ntsim_set_speed_code(uint32_t port, uint32_t speed_code);

/* Runs an NTPL command as a configuration stream would; its status (logged like any other). */
int ntsim_ntpl(const char *command);
/* The NTPL commands run so far, in order, each as "<command> -> <status in hex>[ id <n>]", or as
 * "<command> -> no configuration stream" when sent on a stream that is not open. */
size_t ntsim_ntpl_log_count(void);
const char *ntsim_ntpl_log_entry(size_t index);
/* Assignments still in the adapter. */
size_t ntsim_assignment_count(void);

/* A frame (without check sequence) arriving on a port at the ticks given (10 ns since 1970):
 * queued on every stream an assignment selects it for; returns how many. */
int ntsim_inject_frame(uint32_t port, const uint8_t *frame, uint32_t length, uint64_t ticks);
/* A packet with its own descriptor bytes (at most 32; the rest zero), queued on a stream. */
int ntsim_inject_raw(uint32_t stream, const uint8_t *descriptor, uint32_t descriptor_length, const uint8_t *data,
                     uint32_t data_length, int32_t ts_type);
/* A segment, queued on a stream as it stands. */
int ntsim_inject_segment(uint32_t stream, const uint8_t *bytes, uint64_t length, int32_t ts_type);
/* Timestamp type of the packets built from injected frames. */
void ntsim_set_packet_ts_type(int32_t ts_type);
/* Timestamp type (4 or 5) of the segments built from injected frames. */
void ntsim_set_segment_ts_type(int32_t ts_type);
/* Whether receive streams may open the packet interface (1, the default) or only segments. */
void ntsim_offer_packet_interface(int offered);

/* Frames sent so far: count, and one of them (its bytes valid until the next reset). */
size_t ntsim_sent_count(void);
int ntsim_sent_frame(size_t index, const uint8_t **data, uint32_t *length, uint32_t *port, uint8_t *descriptor_byte10,
                     uint8_t *descriptor_byte11);

/* Makes the named library call (e.g. "NT_NetRxOpen") fail with `status` after `skip` more calls
 * succeed, `count` times (-1: from then on). */
void ntsim_fail(const char *function, int status, int skip, int count);

/* Counters the statistics read reports; received packets also count every packet handed out. */
void ntsim_set_stream_counters(uint32_t stream, uint64_t received, uint64_t dropped);
void ntsim_set_port_drops(uint32_t port, uint64_t dropped);
void ntsim_set_inline_drops(uint64_t dropped);

/* What the library holds: open streams of a kind ("config", "info", "stat", "rx", "tx"), buffers
 * handed out and not taken back, NT_Init calls, and the host buffer allowance and interface of
 * the last receive stream opened. */
int ntsim_open_streams(const char *kind);
size_t ntsim_buffers_out(void);
int ntsim_init_calls(void);
int ntsim_last_rx_allowance(void);
int ntsim_last_rx_interface(void);

#define NTSIM_API_FUNCTIONS(X)                                                                          \
  X(ntsim_reset) X(ntsim_add_adapter) X(ntsim_set_link_state) X(ntsim_set_speed_code) X(ntsim_ntpl)     \
  X(ntsim_ntpl_log_count) X(ntsim_ntpl_log_entry) X(ntsim_assignment_count) X(ntsim_inject_frame)      \
  X(ntsim_inject_raw) X(ntsim_inject_segment) X(ntsim_set_packet_ts_type) X(ntsim_set_segment_ts_type) \
  X(ntsim_offer_packet_interface) X(ntsim_sent_count) X(ntsim_sent_frame) X(ntsim_fail)                \
  X(ntsim_set_stream_counters) X(ntsim_set_port_drops) X(ntsim_set_inline_drops) X(ntsim_open_streams) \
  X(ntsim_buffers_out) X(ntsim_init_calls) X(ntsim_last_rx_allowance) X(ntsim_last_rx_interface)

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_NTAPI_SIM_H */
