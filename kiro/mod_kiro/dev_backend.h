// The `kiro:` entry and the device back end: a capture handle on one receive/transmit queue pair
// that the kernel module hands to user space, driven through the device layer's tables.
#pragma once

#include "tarvex.h"

extern "C" {

// The back-end table's entry for "kiro:" names.
int tarvex_kiro_open(tarvex *ring);

int tarvex_mod_kiro_dev_open(tarvex *ring);
void tarvex_mod_kiro_dev_close(tarvex *ring);
int tarvex_mod_kiro_dev_stats(tarvex *ring, tarvex_stat *stats);
int tarvex_mod_kiro_dev_poll(tarvex *ring, u_int wait_duration);
int tarvex_mod_kiro_dev_is_pkt_available(tarvex *ring);
void tarvex_mod_kiro_dev_sync_rx(tarvex *ring);
int tarvex_mod_kiro_dev_sync_tx(tarvex *ring);
int tarvex_mod_kiro_dev_set_direction(tarvex *ring, packet_direction direction);
int tarvex_mod_kiro_get_card_settings(tarvex *ring, tarvex_card_settings *settings);
uint32_t tarvex_mod_kiro_get_interface_speed(tarvex *ring);
int tarvex_mod_kiro_set_bpf_filter(tarvex *ring, char *filter);

// The slot buffers and the packet path of the back end itself (dev_io.cpp).
int tarvex_mod_kiro_dev_enable_ring(tarvex *ring);
int tarvex_mod_kiro_dev_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr,
                             uint8_t wait_for_incoming_packet);
int tarvex_mod_kiro_dev_send(tarvex *ring, char *pkt, u_int pkt_len, uint8_t flush_packet);
uint8_t *__tarvex_mod_kiro_dev_slot_to_va(void *hook_ctx, uint32_t rx, uint32_t slot);
uint64_t __tarvex_mod_kiro_dev_slot_to_dma(void *hook_ctx, uint32_t rx, uint32_t slot);
// One-copy mode: receiving through the inner kernel-ring handle.
int tarvex_mod_kiro_dev_one_copy_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr,
                                      uint8_t wait_for_incoming_packet);
int tarvex_mod_kiro_dev_one_copy_poll(tarvex *ring, u_int wait_duration);
int tarvex_mod_kiro_dev_one_copy_is_pkt_available(tarvex *ring);
// Gives back the slot buffers and their mappings (at close).
void tarvex_mod_kiro_dev_release_buffers(tarvex *ring);

}  // extern "C"
