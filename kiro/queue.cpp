// The public queue calls: each looks the operation up in the handle's own table and calls it. The
// defaults for an empty slot are written here, next to each other.
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "queue.h"

namespace tvx::kiro {

namespace {
// How many times PollWait::idle pauses the processor before it starts sleeping between polls.
constexpr uint32_t kSpinPasses = 256;
}

// Rounds up to a power of two, with a floor of kMinSlots. For example, 20 gives 32, 100 gives 128
// and 128 stays 128. The 64-bit result holds the 2^32 that a length above 2^31 rounds to.
uint64_t queue_slots(uint32_t queue_len) {
  if (queue_len < spsc::kMinSlots) return spsc::kMinSlots;
  uint64_t size = 1;
  while (size < queue_len) size <<= 1;
  return size;
}

bool device_queue_id(int ifindex, uint32_t channel, uint32_t mode, uint32_t* queue_id) {
  if (ifindex < 0) {
    *queue_id = kNoQueueId;
    return true;
  }
  // The id has 16 bits for the index, 14 for the channel and 2 for the mode. For example, ifindex
  // 3, channel 5, mode 1 gives 3<<16 | 5<<2 | 1 = 196629.
  if (ifindex > 0xFFFF || channel > kMaxQueueIdChannel || mode > 3) return false;
  *queue_id = uint32_t(ifindex) << 16 | channel << 2 | mode;
  return true;
}

// This is a relative sleep on the monotonic clock. Its result is ignored, so a signal only ends
// the wait early and the caller polls again.
void sleep_one_microsecond() {
  const struct timespec ts = {0, 1000};
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// The slack setting applies to the calling thread only, so each waiting thread must call this
// itself.
void tighten_timer_slack() { ::prctl(PR_SET_TIMERSLACK, 1ul, 0, 0, 0); }

// passes is never reset, so a PollWait spins only on its first 256 calls and then sleeps on every
// later call. Each wait therefore needs a fresh PollWait.
void PollWait::idle() {
  if (passes < kSpinPasses) {
    passes++;
    __builtin_ia32_pause();
  } else {
    sleep_one_microsecond();
  }
}

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

// An empty slot gives -1 here and for most operations. Only sync_queue and set_rxfh_indir default
// to 0.
int tarvex_kiro_queue_is_empty(tarvex_kiro_queue* q) { return q->is_empty ? q->is_empty(q) : -1; }

int tarvex_kiro_queue_is_full(tarvex_kiro_queue* q) { return q->is_full ? q->is_full(q) : -1; }

int tarvex_kiro_recv_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t wait) {
  return q->recv_pkt ? q->recv_pkt(q, h, wait) : -1;
}

int tarvex_kiro_recv_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t wait) {
  return q->recv_pkt_burst ? q->recv_pkt_burst(q, hs, n, wait) : -1;
}

int tarvex_kiro_send_pkt(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t flush) {
  if (!q->send_pkt) return -1;
  // The length is checked before the queue's own operation runs, so a frame longer than the
  // buffers never reaches the queue.
  if ((*h)->len > q->max_pkt_len) {
    errno = EMSGSIZE;
    return -1;
  }
  return q->send_pkt(q, h, flush);
}

int tarvex_kiro_send_pkt_get_time(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint8_t flush,
                                  struct timespec* ts) {
  if (!q->send_pkt_get_time) return -1;
  if ((*h)->len > q->max_pkt_len) {
    errno = EMSGSIZE;
    return -1;
  }
  return q->send_pkt_get_time(q, h, flush, ts);
}

// A packet that does not fit the cluster's buffers would be read past its buffer by whoever
// receives it: the burst ends before it, as a full queue would end it.
int tarvex_kiro_send_pkt_burst(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** hs, uint32_t n, uint8_t flush) {
  if (!q->send_pkt_burst) return -1;
  // fit counts the leading packets that fit. For example, with n = 4 and hs[2] too long, fit is 2
  // and only those two are offered. EMSGSIZE is set only when both went out, so a short count
  // caused by a full queue keeps that queue's errno.
  uint32_t fit = 0;
  while (fit < n && hs[fit]->len <= q->max_pkt_len) fit++;
  if (fit == n) return q->send_pkt_burst(q, hs, n, flush);
  const int sent = fit ? q->send_pkt_burst(q, hs, fit, flush) : 0;
  if (sent == int(fit)) errno = EMSGSIZE;
  return sent;
}

int tarvex_kiro_sync_queue(tarvex_kiro_queue* q, uint32_t mode) { return q->sync_queue ? q->sync_queue(q, mode) : 0; }

// The store is relaxed: the waiting receive loops read the flag and clear it between polls.
void tarvex_kiro_queue_breakloop(tarvex_kiro_queue* q) { __atomic_store_n(&q->break_flag, 1u, __ATOMIC_RELAXED); }

int tarvex_kiro_get_device_clock(tarvex_kiro_queue* q, struct timespec* ts) {
  return q->get_device_clock ? q->get_device_clock(q, ts) : -1;
}

int tarvex_kiro_set_device_clock(tarvex_kiro_queue* q, struct timespec* ts) {
  return q->set_device_clock ? q->set_device_clock(q, ts) : -1;
}

int tarvex_kiro_adjust_device_clock(tarvex_kiro_queue* q, struct timespec* offset, int8_t sign) {
  return q->adjust_device_clock ? q->adjust_device_clock(q, offset, sign) : -1;
}

int tarvex_kiro_stats(tarvex_kiro_queue* q, tarvex_kiro_stat* stats) {
  if (!q->stats || !stats) return -1;
  // Any nonzero result from the queue's operation becomes -1.
  return q->stats(q, stats) == 0 ? 0 : -1;
}

int tarvex_kiro_set_bpf_filter(tarvex_kiro_queue* q, char* filter) {
  return q->set_bpf_filter ? q->set_bpf_filter(q, filter) : -1;
}

int tarvex_kiro_remove_bpf_filter(tarvex_kiro_queue* q) { return q->remove_bpf_filter ? q->remove_bpf_filter(q) : -1; }

int tarvex_kiro_add_hw_rule(tarvex_kiro_queue* q, hw_filtering_rule* rule) {
  return q->add_hw_rule ? q->add_hw_rule(q, rule) : -1;
}

int tarvex_kiro_remove_hw_rule(tarvex_kiro_queue* q, uint16_t rule_id) {
  return q->remove_hw_rule ? q->remove_hw_rule(q, rule_id) : -1;
}

int tarvex_kiro_set_rxfh_indir(tarvex_kiro_queue* q, uint8_t* indir) {
  return q->set_rxfh_indir ? q->set_rxfh_indir(q, indir) : 0;
}

uint32_t tarvex_kiro_get_queue_id(tarvex_kiro_queue* q) { return q->queue_id; }

void tarvex_kiro_get_queue_settings(tarvex_kiro_queue* q, tarvex_kiro_queue_settings* settings) {
  settings->max_pkt_len = q->max_pkt_len;
  // The metadata is whatever each stride holds beyond the record itself.
  settings->metadata_len = q->stride - uint32_t(sizeof(tarvex_kiro_pkt_record));
}

uint32_t tarvex_kiro_get_queue_speed(tarvex_kiro_queue* q) {
  // Only device queues keep a capture handle first in their state, so other kinds report 0.
  if (q->kind != TARVEX_KIRO_QUEUE_DEVICE) return 0;
  return tarvex_get_interface_speed(device_queue_ring(q));
}

void __tarvex_kiro_close_queue_list(tarvex_kiro_queue* head) {
  while (head) {
    // next is read before close because a close may free the handle, as the SPSC close does.
    tarvex_kiro_queue* next = head->next;
    if (head->close) head->close(head);
    head = next;
  }
}

}  // extern "C"
