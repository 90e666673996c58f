/*
 * The adapter's branches inside libpcap's Linux live capture. libpcap's own steps call these
 * (libpcap-tarvex.patch); each acts only on a capture whose `ring` is set (compilation also on
 * one whose redirect file named a dump), except activation, which decides that.
 * Included by libpcap's sources after pcap-int.h.
 */
#ifndef PCAP_TARVEX_H
#define PCAP_TARVEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1: the capture now runs on a ring (link type, descriptors set; the caller installs the
 * operations); 0: libpcap's packet socket goes on. Never fails the capture. */
int pcap_tarvex_activate(pcap_t *p);

/* The read operation of a capture on a ring. */
int pcap_read_tarvex(pcap_t *p, int max_packets, pcap_handler callback, u_char *user);

/* Before libpcap compiles: -1 failure (errbuf set), 1 done without compiling (program filled),
 * 0 compile *text, which may now point further into the text given. */
int pcap_tarvex_compile(pcap_t *p, struct bpf_program *program, const char **text);
/* After a successful compile: remembers which program the kept text became. */
void pcap_tarvex_compiled(pcap_t *p, const struct bpf_program *program);

int pcap_tarvex_setfilter(pcap_t *p, struct bpf_program *program);
int pcap_tarvex_inject(pcap_t *p, const void *buf, int size);
int pcap_tarvex_setdirection(pcap_t *p, pcap_direction_t d);
/* 0 with ps_recv and ps_drop filled; -1 when the ring has no statistics. */
int pcap_tarvex_stats(pcap_t *p, struct pcap_stat *stats);
/* Releases the texts and closes the ring, with its socket (handle->fd); any capture. */
void pcap_tarvex_cleanup(pcap_t *p);
void pcap_tarvex_breakloop(pcap_t *p);
void pcap_tarvex_selectable_fd(pcap_t *p);

#ifdef __cplusplus
}
#endif

#endif /* PCAP_TARVEX_H */
