/*
 * The timeline back end: a time range of a stored dump replayed through a capture handle. The
 * device name is "timeline:<dump root>"; the range and an optional filter arrive through
 * tarvex_set_bpf_filter as one text:
 *
 *   start <YYYY-MM-DD hh:mm:ss> end <YYYY-MM-DD hh:mm:ss>
 *   start <YYYY-MM-DD hh:mm:ss> and end <YYYY-MM-DD hh:mm:ss> and <filter expression>
 *
 * in the process's local time (keywords in any case, dates optionally in double quotes). Each
 * receive returns the next stored packet of the range that passes the filter; it never waits and
 * returns -1 once the range is exhausted.
 */
#ifndef TARVEX_TIMELINE_BACKEND_H
#define TARVEX_TIMELINE_BACKEND_H

#include <pcap/pcap.h>
#include <stdint.h>
#include <time.h>

#include "fexa.h"
#include "tarvex.h"
#include "zpak_extract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handle's private data. */
typedef struct {
  fexa_tree_t *tree;          /* filter tree of the filter part, or NULL */
  struct bpf_program bpf;     /* BPF program of the filter part; no instructions when none */
  time_t begin;               /* first second of the range */
  time_t end;                 /* last second of the range */
  timeline_extract *extract;  /* NULL until a filter call succeeds */
  uint64_t returned;          /* packets returned so far */
} tarvex_timeline_priv;

int tarvex_timeline_open(tarvex *ring);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_TIMELINE_BACKEND_H */
