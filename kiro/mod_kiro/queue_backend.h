// The `kiro:` queue back end: a capture handle on a queue of another process's cluster, named
// "<cluster>@<queue>". The handle holds one packet handle of the cluster and exchanges it with the
// queue on every receive and send, so packets are read where the producer wrote them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tarvex.h"
#include "tarvex_kiro.h"

extern "C" {

// The handle's private data, owned by the back end.
typedef struct tarvex_kiro_spsc_ctx {
  tarvex_kiro_queue *queue;         // attached as the queue's consumer
  tarvex_kiro_buffer_pool *pool;    // the pool with the queue's id
  tarvex_kiro_pkt_buff *held;       // the one buffer this handle holds, exchanged on each packet
  uint32_t cluster_id;
  uint32_t queue_id;
  tarvex_kiro_queue_settings settings;
  int efd;                          // the readiness descriptor, -1 until asked for
  std::atomic<uint32_t> armed;      // 1: the next arrival is signalled on `efd`
  std::atomic<uint32_t> stop_poller;  // set by close alone: a break of the receive loop keeps it
  std::thread poller;
  std::mutex efd_lock;              // makes the descriptor and its thread once
  // Directions the socket mode took away (set before enable, read by receive and send).
  bool receive_refused;
  bool send_refused;
} tarvex_kiro_spsc_ctx;

int tarvex_mod_kiro_spsc_open(tarvex *ring);
void tarvex_mod_kiro_spsc_close(tarvex *ring);
int tarvex_mod_kiro_spsc_enable_ring(tarvex *ring);
int tarvex_mod_kiro_spsc_disable_ring(tarvex *ring);
int tarvex_mod_kiro_spsc_stats(tarvex *ring, tarvex_stat *stats);
int tarvex_mod_kiro_spsc_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr,
                              uint8_t wait_for_incoming_packet);
int tarvex_mod_kiro_spsc_get_metadata(tarvex *ring, u_char **metadata, uint32_t *metadata_len);
int tarvex_mod_kiro_spsc_send(tarvex *ring, char *pkt, u_int pkt_len, uint8_t flush_packet);
int tarvex_mod_kiro_spsc_set_direction(tarvex *ring, packet_direction direction);
int tarvex_mod_kiro_spsc_set_socket_mode(tarvex *ring, socket_mode mode);
int tarvex_mod_kiro_spsc_poll(tarvex *ring, u_int wait_duration);
void tarvex_mod_kiro_spsc_sync_rx(tarvex *ring);
int tarvex_mod_kiro_spsc_sync_tx(tarvex *ring);
int tarvex_mod_kiro_spsc_is_pkt_available(tarvex *ring);
uint32_t tarvex_mod_kiro_spsc_get_interface_speed(tarvex *ring);
int tarvex_mod_kiro_spsc_set_bpf_filter(tarvex *ring, char *filter);
int tarvex_mod_kiro_spsc_get_selectable_fd(tarvex *ring);

}  // extern "C"

namespace tvx::kiro {

// Reads "<cluster>[@<queue>]" in place, with any number of "@" before and between the numbers;
// every "@" that ends a number is overwritten with a NUL. A part that is not a number reads as 0.
// 0; -2 for a name of "@" characters only or nothing; -1 (errno EINVAL) for a number beyond 32
// bits, which would otherwise name some other cluster or queue.
int parse_queue_name(char *name, uint32_t *cluster_id, uint32_t *queue_id);

}  // namespace tvx::kiro
