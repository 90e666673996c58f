/*
 * Calls that libpcap gains with the adapter: a live capture on Linux runs over a tarvex capture
 * handle (its "ring") unless PCAP_NO_TARVEX is set, and these reach that handle. On a capture
 * without ring they answer as noted.
 */
#ifndef PCAP_TARVEX_PUBLIC_H
#define PCAP_TARVEX_PUBLIC_H

#include <stdint.h>
#include <pcap/pcap.h>

#ifdef __cplusplus
extern "C" {
#endif

struct __tarvex;

/* The ring's id, 0 without ring. */
uint32_t pcap_get_tarvex_id(pcap_t *p);
/* tarvex_set_master_id on the ring (-7 without ring). */
int pcap_set_master_id(pcap_t *p, uint32_t master_id);
/* tarvex_set_master with the two captures' rings (-7 when either has none). */
int pcap_set_master(pcap_t *p, pcap_t *master);
/* tarvex_set_application_name on the ring; 0 and nothing done without ring. */
int pcap_set_application_name(pcap_t *p, char *name);
/* Joins cluster `cluster_id` with the same balancing as PCAP_TARVEX_CLUSTER_ID would; 0 without ring. */
int pcap_set_cluster(pcap_t *p, u_int cluster_id);
/* tarvex_set_poll_watermark with the value cut to 16 bits; -1 without ring. */
int pcap_set_watermark(pcap_t *p, u_int watermark);
/* tarvex_set_poll_watermark_timeout with the value cut to 16 bits; -1 without ring. */
int pcap_set_poll_watermark_timeout(pcap_t *p, u_int timeout);
/* The ring, or NULL. */
struct __tarvex *pcap_get_tarvex_handle(pcap_t *p);

#ifdef __cplusplus
}
#endif

#endif /* PCAP_TARVEX_PUBLIC_H */
