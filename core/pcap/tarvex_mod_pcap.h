// The pcap back end ("pcap:<file or device>"): receives through libpcap, from the capture file when
// the name is an existing path (or "-", standard input), otherwise from the live device of that
// name. Receive-only; Ethernet frames only.
#pragma once

#include <pcap/pcap.h>
#include <stdint.h>

#include "tarvex.h"

extern "C" {

// The back end's private record, allocated zeroed at open and freed at close.
struct tarvex_pcap_priv {
  pcap_t* pd;
  uint8_t is_file;  // 1: a capture file, 0: a live device
  int fd;           // libpcap's selectable descriptor (-1 when it has none)
  // Packets a capture file has delivered: libpcap keeps no statistics of files. Written under the
  // receive lock, read by the statistics call without it.
  uint64_t file_packets;
};

int tarvex_mod_pcap_open(tarvex* ring);
void tarvex_mod_pcap_close(tarvex* ring);
int tarvex_mod_pcap_stats(tarvex* ring, tarvex_stat* stats);
int tarvex_mod_pcap_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                         uint8_t wait_for_incoming_packet);
int tarvex_mod_pcap_set_poll_watermark(tarvex* ring, uint16_t watermark);
int tarvex_mod_pcap_set_socket_mode(tarvex* ring, socket_mode mode);
int tarvex_mod_pcap_poll(tarvex* ring, u_int wait_duration_ms);
int tarvex_mod_pcap_enable_ring(tarvex* ring);
int tarvex_mod_pcap_set_bpf_filter(tarvex* ring, char* filter_buffer);

}  // extern "C"
