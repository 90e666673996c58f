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

}  // extern "C"
