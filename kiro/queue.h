// Queue handles: every place a packet handle is sent to or received from, with its own table of
// operations filled once by the constructor of its kind. The public calls only look an operation
// up and call it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster.h"
#include "spsc_ring.h"
#include "tarvex.h"

extern "C" {

typedef int (*tarvex_kiro_is_empty_op)(tarvex_kiro_queue *q);
typedef int (*tarvex_kiro_recv_pkt_op)(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **h, uint8_t wait);
typedef int (*tarvex_kiro_is_full_op)(tarvex_kiro_queue *q);
typedef int (*tarvex_kiro_send_pkt_op)(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **h, uint8_t flush);
typedef int (*tarvex_kiro_recv_pkt_burst_op)(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **hs, uint32_t n,
                                             uint8_t wait);
typedef int (*tarvex_kiro_send_pkt_burst_op)(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **hs, uint32_t n,
                                             uint8_t flush);
typedef int (*tarvex_kiro_sync_queue_op)(tarvex_kiro_queue *q, uint32_t mode);
typedef int (*tarvex_kiro_send_pkt_get_time_op)(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **h, uint8_t flush,
                                                struct timespec *ts);
typedef int (*tarvex_kiro_get_device_clock_op)(tarvex_kiro_queue *q, struct timespec *ts);
typedef int (*tarvex_kiro_set_device_clock_op)(tarvex_kiro_queue *q, struct timespec *ts);
typedef int (*tarvex_kiro_adjust_device_clock_op)(tarvex_kiro_queue *q, struct timespec *offset, int8_t sign);
typedef int (*tarvex_kiro_stats_op)(tarvex_kiro_queue *q, tarvex_kiro_stat *stats);
typedef int (*tarvex_kiro_set_bpf_filter_op)(tarvex_kiro_queue *q, char *filter);
typedef int (*tarvex_kiro_remove_bpf_filter_op)(tarvex_kiro_queue *q);
typedef int (*tarvex_kiro_add_hw_rule_op)(tarvex_kiro_queue *q, hw_filtering_rule *rule);
typedef int (*tarvex_kiro_remove_hw_rule_op)(tarvex_kiro_queue *q, uint16_t rule_id);
typedef int (*tarvex_kiro_set_rxfh_indir_op)(tarvex_kiro_queue *q, uint8_t *indir);
typedef void (*tarvex_kiro_close_op)(tarvex_kiro_queue *q);

struct tarvex_kiro_queue {
  tarvex_kiro_buffer_addr *buffer_table;  // first: tarvex_kiro_pkt_buff_data reads it
  uint8_t *handle_table;
  uint32_t stride;
  uint32_t max_pkt_len;
  tarvex_kiro_is_empty_op is_empty;
  tarvex_kiro_recv_pkt_op recv_pkt;
  tarvex_kiro_is_full_op is_full;
  tarvex_kiro_send_pkt_op send_pkt;
  void *state;                       // SPSC: the ring; device queue: its own state, capture handle first
  tarvex_kiro_mm_segment *segment;   // SPSC: the ring's segment
  uint64_t sent;                     // device queues only
  uint64_t dropped;                  // device queues only
  tarvex_kiro_recv_pkt_burst_op recv_pkt_burst;
  tarvex_kiro_send_pkt_burst_op send_pkt_burst;
  tarvex_kiro_sync_queue_op sync_queue;
  tarvex_kiro_send_pkt_get_time_op send_pkt_get_time;
  tarvex_kiro_get_device_clock_op get_device_clock;
  tarvex_kiro_set_device_clock_op set_device_clock;
  tarvex_kiro_adjust_device_clock_op adjust_device_clock;
  tarvex_kiro_stats_op stats;
  tarvex_kiro_set_bpf_filter_op set_bpf_filter;
  tarvex_kiro_remove_bpf_filter_op remove_bpf_filter;
  tarvex_kiro_add_hw_rule_op add_hw_rule;
  tarvex_kiro_remove_hw_rule_op remove_hw_rule;
  tarvex_kiro_set_rxfh_indir_op set_rxfh_indir;
  uint32_t break_flag;  // written by any thread: atomic accesses only
  uint32_t kind;        // tarvex_kiro_queue_kind
  uint32_t queue_id;
  uint32_t bpf_active;
  tarvex_bpf_program bpf;
  uint64_t received_base;
  uint64_t dropped_base;
  uint64_t sent_base;
  union {
    tarvex_kiro_cluster *cluster;  // kinds 0 and 2
    struct {
      uint32_t cluster_id;
      uint32_t buffer_count;
      uint32_t mode;  // 0 receive side, 1 send side
    } attached;       // kind 1
  } owner;
  tarvex_kiro_close_op close;
  tarvex_kiro_queue *next;  // the owning cluster's queue list

  // Kept privately, never read back from shared memory on the packet path.
  uint32_t buffer_count;  // of the cluster: ids at or beyond it name no buffer
  uint32_t exchanges;     // 1: receives and sends swap buffers; 0: they copy (one-copy device queues)
  tvx::kiro::spsc::Port spsc;  // SPSC kinds: the ring as checked when this handle was made
};

// The SPSC operations (kinds 0 and 1).
int __tarvex_kiro_spsc_queue_is_empty(tarvex_kiro_queue *q);
int __tarvex_kiro_spsc_recv_pkt(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **h, uint8_t wait);
int __tarvex_kiro_spsc_queue_is_full(tarvex_kiro_queue *q);
int __tarvex_kiro_spsc_send_pkt(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **h, uint8_t flush);
int __tarvex_kiro_spsc_recv_pkt_burst(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **hs, uint32_t n, uint8_t wait);
int __tarvex_kiro_spsc_send_pkt_burst(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **hs, uint32_t n, uint8_t flush);
int __tarvex_kiro_spsc_sync_queue(tarvex_kiro_queue *q, uint32_t mode);
int __tarvex_kiro_spsc_stats(tarvex_kiro_queue *q, tarvex_kiro_stat *stats);
int __tarvex_kiro_spsc_set_bpf_filter(tarvex_kiro_queue *q, char *filter);
int __tarvex_kiro_spsc_remove_bpf_filter(tarvex_kiro_queue *q);
void __tarvex_kiro_spsc_queue_close(tarvex_kiro_queue *q);

}  // extern "C"

namespace tvx::kiro {

constexpr uint32_t kNoQueueId = 0xFFFFFFFF;

// Both device-queue states (zero-copy driver table, one-copy record) start with the capture handle.
inline tarvex *device_queue_ring(tarvex_kiro_queue *q) { return *static_cast<tarvex **>(q->state); }

// The queue id of a device queue of a channel and mode (receive, send, management) of interface
// `ifindex` (negative: none): the index in the upper 16 bits, channel and mode below, so that the
// queues of one interface never share an id. An index above 65535 or a channel above 16383 cannot
// be named: false.
constexpr uint32_t kMaxQueueIdChannel = 0x3FFF;
bool device_queue_id(int ifindex, uint32_t channel, uint32_t mode, uint32_t *queue_id);

// The slots of a queue of `queue_len` packets: at least 32, a power of two.
uint64_t queue_slots(uint32_t queue_len);

// Points an SPSC queue handle at the ring in `segment` of a cluster of `buffer_count` buffers and
// installs the SPSC operations. The ring's geometry is checked (a power-of-two size of at least
// 32 slots, its mask, a flush mask of the interval the size gives, and every slot inside the
// segment) and copied into the handle; false for a ring that fails the check. Used by creation and
// by the attach of another process's ring.
bool bind_spsc_ring(tarvex_kiro_queue *q, tarvex_kiro_mm_segment *segment, uint32_t buffer_count);

// Whether a packet's bytes lie inside its buffer: the bound of every read of a frame that another
// thread or process described.
inline bool frame_in_buffer(const tarvex_kiro_queue *q, const tarvex_kiro_pkt_record *rec) {
  return uint32_t(rec->data_offset) + rec->pkt.len <= uint32_t(q->max_pkt_len) + kHeadroom;
}

// Sleeps of waiting loops. A waiting receive polls a few hundred times before it sleeps, so a
// packet that arrives soon is taken without a timer; the sleep is a microsecond (the caller's
// timer slack stretches it; worker threads keep theirs at 1 ns).
struct PollWait {
  uint32_t passes = 0;
  void idle();
};
void sleep_one_microsecond();
// Asks the kernel to wake this thread's timed sleeps within a nanosecond of their time.
void tighten_timer_slack();

}  // namespace tvx::kiro
