/*
 * Test API of the Fiberblaze capture library stand-in (libfbcapture_lib.so built from
 * sim/fiberblaze). A test reaches these through dlsym on the same library the back end loaded.
 *
 * The stand-in models cards, each with packet ring buffers that hand out the records a test
 * injects (each in memory of exactly its own size), filters, a transmit context whose sequence
 * numbers a test may hold back, and errors raised through the registered error handler.
 */
#ifndef TARVEX_FBSIM_H
#define TARVEX_FBSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back to one configured card "fbcard0" (serial "FB0001", PCI "0000:03-00.0") with the ring
 * buffers a00, a01 and b12 (ids 0, 1, 2), nothing injected, held, failing or held back. Records
 * still held and filters are freed; other handles from before are forgotten. */
void fbsim_reset(void);
/* A further card; an unconfigured one lists no ring buffers until FBConfigureCard. Its index. */
int fbsim_add_card(const char *name, const char *serial, const char *pci_address, int configured);
const char *fbsim_configured_profile(int card);

/* Records queued on a ring buffer, handed out in order once its capture runs. */
int fbsim_inject_record(int card, const char *prb, const void *bytes, uint32_t size);
int fbsim_inject_packet(int card, const char *prb, const void *frame, uint16_t length, uint32_t sec, uint32_t nsec);
int fbsim_inject_control(int card, const char *prb, uint16_t flags, uint32_t dropped);
/* Records handed out and not yet released; releases of records not held. */
uint64_t fbsim_records_held(void);
uint64_t fbsim_bad_releases(void);

void fbsim_set_prb_dropped(int card, const char *prb, uint64_t dropped);
/* The ring buffer's packet format (-1 never set), whether its capture runs, its bulk packing
 * arguments (five; 0 when never set), the expression of its connected filter (NULL for none). */
int fbsim_prb_packet_format(int card, const char *prb);
int fbsim_prb_capturing(int card, const char *prb);
int fbsim_prb_acquired(int card, const char *prb);
int fbsim_prb_bulk_packing(int card, const char *prb, int args[5]);
const char *fbsim_prb_filter(int card, const char *prb);

/* Filters: the last expression given to FBCreateFilter, how many exist, and refusal of all. */
const char *fbsim_last_filter_expression(void);
int fbsim_live_filters(void);
void fbsim_refuse_filters(int refuse);

/* Errors: the next call of `function` reports (severity, code, text) through the error handler
 * last pushed and fails. fbsim_fail makes the next `times` calls of it fail quietly. */
void fbsim_raise_error(const char *function, int severity, int code, const char *text);
void fbsim_fail(const char *function, int times);
int fbsim_error_handlers(void);
int fbsim_open_cards(void);

/* Transmit. Sequence numbers start at 1; unless held back every one is reached at once. While
 * held back, those up to the mark are reached. */
void fbsim_tx_hold(int hold);
void fbsim_tx_set_reached(uint64_t seq);
uint64_t fbsim_tx_frames(void);
uint64_t fbsim_tx_flushes(void);
int fbsim_tx_port(void);
/* Area index (in allocation order since the reset), offset and length of the last send, and
 * its bytes copied to out (at most room); the length. */
int fbsim_tx_last_area(void);
uint32_t fbsim_tx_last_offset(void);
size_t fbsim_tx_last_frame(void *out, size_t room);
int fbsim_tx_live_areas(void);
int fbsim_tx_live_contexts(void);

void fbsim_set_link_speed(uint32_t code);
void fbsim_set_clock(uint32_t sec, uint32_t nsec);
void fbsim_set_fpga_panic(int value);

#ifdef __cplusplus
}

/* Every function of the test API, for tests that look them up. */
#define FBSIM_FUNCTIONS(X)                                                                                \
  X(fbsim_reset) X(fbsim_add_card) X(fbsim_configured_profile) X(fbsim_inject_record)                   \
  X(fbsim_inject_packet) X(fbsim_inject_control) X(fbsim_records_held) X(fbsim_bad_releases)            \
  X(fbsim_set_prb_dropped) X(fbsim_prb_packet_format) X(fbsim_prb_capturing) X(fbsim_prb_acquired)      \
  X(fbsim_prb_bulk_packing) X(fbsim_prb_filter) X(fbsim_last_filter_expression) X(fbsim_live_filters)   \
  X(fbsim_refuse_filters) X(fbsim_raise_error) X(fbsim_fail) X(fbsim_error_handlers) X(fbsim_open_cards) \
  X(fbsim_tx_hold) X(fbsim_tx_set_reached) X(fbsim_tx_frames) X(fbsim_tx_flushes) X(fbsim_tx_port)      \
  X(fbsim_tx_last_area) X(fbsim_tx_last_offset) X(fbsim_tx_last_frame) X(fbsim_tx_live_areas)           \
  X(fbsim_tx_live_contexts) X(fbsim_set_link_speed) X(fbsim_set_clock) X(fbsim_set_fpga_panic)
#endif

#endif /* TARVEX_FBSIM_H */
