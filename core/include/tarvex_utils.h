/*
 * Helpers of the capture core shared by the rest of the framework: the one-line packet text,
 * grouped number text, MAC and IPv4 address text, the run-time library loader and the local
 * time offset. The device helpers (MTU, link speed, promiscuous mode, hardware timestamping) and
 * the user-space BPF calls are declared with the handle in tarvex.h.
 *
 * Every call here is safe from several threads at once: texts go to the caller's buffer, except
 * _intoa, whose buffer belongs to the calling thread.
 */
#ifndef TARVEX_UTILS_H
#define TARVEX_UTILS_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a name/pointer table filled by tarvex_thirdparty_lib_init; the table ends with an
 * entry whose name is NULL. */
typedef struct {
  const char *name;
  void (*ptr)(void);
} thirdparty_func;

/* Parses the frame (level 5, with hash, no timestamp) and prints it with tarvex_print_parsed_pkt. */
int tarvex_print_pkt(char *buff, u_int buff_len, const u_char *p, u_int len, u_int caplen);

/* One line describing a parsed frame, ending in "\n"; never writes more than buff_len bytes
 * (NUL included) and returns the length of the text written. */
int tarvex_print_parsed_pkt(char *buff, u_int buff_len, const u_char *p, const struct tarvex_pkthdr *h);

/* The value with its thousands grouped by "'", optionally with two decimals; returns buf. */
char *tarvex_format_numbers(double val, char *buf, u_int buf_len, uint8_t add_decimals);

/* "AA:BB:CC:DD:EE:FF" into buf (at least 18 bytes); returns buf. */
char *etheraddr2string(const u_char *ep, char *buf);

/* Dotted quad of a host-order IPv4 address, in a buffer owned by the calling thread that the
 * thread's next call overwrites. */
char *_intoa(unsigned int addr);

/* Opens the library and fills every entry of the table whose pointer is still NULL. */
void tarvex_thirdparty_lib_init(const char *path, thirdparty_func *funcs);

/* Local time minus UTC, in seconds, at time t (0: now). */
int32_t gmt_to_local(time_t t);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_UTILS_H */
