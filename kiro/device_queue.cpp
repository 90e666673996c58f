// Device queues: opening a NIC ring into a cluster (zero-copy when the `kiro:` device back end
// serves the name, one-copy otherwise), closing it, the operations both kinds share and the
// timestamp chain of received frames.
#include "device_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kport.h"
#include "tarvex_mod.h"
#include "tarvex_timestamp.h"
#include "tscard.h"

extern "C" {
// The igb driver's reader of its receive timestamps; absent while that driver is not linked.
__attribute__((weak)) uint64_t read_igb_ts(tarvex* ring, uint8_t* data, uint32_t len, uint32_t out[2]);
}

namespace tvx::kiro {

namespace {

// The buffer passed to snprintf in tarvex_kiro_open_device is this size, so longer application
// names are cut to 31 characters.
constexpr size_t kAppNameLen = 32;  // 31 characters and the NUL

// The open flags of the capture handle for the queue's flags.
uint32_t capture_flags(uint32_t f) {
  uint32_t out = 0;
  if (!(f & TARVEX_KIRO_OPEN_NO_KIRO_RING)) out |= TARVEX_OPEN_KIRO_RING;
  if (!(f & TARVEX_KIRO_OPEN_NO_PROMISC)) out |= TARVEX_OPEN_PROMISC;
  if (f & TARVEX_KIRO_OPEN_KEEP_RSS_CONFIG)
    out |= TARVEX_OPEN_KEEP_RSS_CONFIG;
  else if (f & TARVEX_KIRO_OPEN_RSS_QUEUE_0)
    out |= TARVEX_OPEN_DISABLE_RSS;
  else if (!(f & TARVEX_KIRO_OPEN_NO_SYMMETRIC_RSS))
    out |= TARVEX_OPEN_KIRO_SYMMETRIC_RSS;
  if (f & TARVEX_KIRO_OPEN_SW_TIMESTAMP) out |= TARVEX_OPEN_TIMESTAMP;
  if (f & TARVEX_KIRO_OPEN_HW_TIMESTAMP) out |= TARVEX_OPEN_HW_TIMESTAMP;
  if (f & TARVEX_KIRO_OPEN_STRIP_HW_TIMESTAMP) out |= TARVEX_OPEN_STRIP_HW_TIMESTAMP;
  if (f & TARVEX_KIRO_OPEN_IXIA_TIMESTAMP) out |= TARVEX_OPEN_IXIA_TIMESTAMP;
  if (f & TARVEX_KIRO_OPEN_RSS_IP_ONLY) out |= TARVEX_OPEN_RSS_IP_ONLY;
  if (f & TARVEX_KIRO_OPEN_KEEP_FCS) out |= TARVEX_OPEN_KEEP_FCS;
  if (f & TARVEX_KIRO_OPEN_TRAILER_TIMESTAMP) out |= TARVEX_OPEN_ARISTA_TIMESTAMP | TARVEX_OPEN_METAWATCH_TIMESTAMP;
  return out;
}

// The channel a device name names after its "@" when that is one decimal number; 0 otherwise
// (no channel, or a list or range of them).
uint32_t channel_of_name(const char* name) {
  // strrchr finds the last "@". Examples: "eth0@3" gives 3. "eth0@1-3" stops strtoul at "-" and
  // gives 0. "eth0@" gives 0 through the empty-suffix test.
  const char* at = std::strrchr(name, '@');
  if (!at || !at[1]) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(at + 1, &end, 10);
  return (*end == '\0' && v <= kMaxQueueIdChannel) ? uint32_t(v) : 0;
}

// errno is set after the close and the free, so neither call can change the value the caller sees.
// A null ring means the capture handle was never opened.
tarvex_kiro_queue* fail(tarvex_kiro_queue* q, tarvex* ring, int err) {
  if (ring) tarvex_close(ring);
  std::free(q);
  errno = err;
  return nullptr;
}

// A management-only queue gets 0 slots. It therefore takes no cluster buffers and needs no
// transfer or cleanup entries.
uint32_t direction_slots(const tarvex_kiro_dev_ctx* ctx, uint32_t mode) {
  if (mode == TARVEX_KIRO_QUEUE_MODE_RECV) return ctx->info.rx_slots;
  if (mode == TARVEX_KIRO_QUEUE_MODE_SEND) return ctx->info.tx_slots;
  return 0;
}

// The buffer of a ring slot, as the drivers find it through the device context's hooks.
uint8_t* slot_to_va(void* hook_ctx, uint32_t, uint32_t slot) {
  auto* q = static_cast<tarvex_kiro_queue*>(hook_ctx);
  return q->buffer_table[device_state(q)->ids[slot]].virt_addr + kHeadroom;
}

uint64_t slot_to_dma(void* hook_ctx, uint32_t, uint32_t slot) {
  auto* q = static_cast<tarvex_kiro_queue*>(hook_ctx);
  return buffer_dma(q, device_state(q)->ids[slot], kHeadroom);
}

// Takes the ring over with the cluster's buffers. errno on failure, with everything it took
// given back; the caller closes the capture handle.
bool open_zero_copy(tarvex_kiro_queue* q, tarvex* ring, tarvex_kiro_cluster* cluster, uint32_t mode, int* ifindex) {
  // The capture handle's private data is the device context. A handle without one cannot be taken
  // over.
  auto* ctx = static_cast<tarvex_kiro_dev_ctx*>(ring->priv_data);
  if (!ctx) {
    errno = EPERM;
    return false;
  }
  const tarvex_kiro_dev_ring_info& info = ctx->info;
  // The NIC writes up to the ring's buffer size into a cluster buffer; a direction the kernel
  // gave no ring for cannot be driven at all.
  if ((mode == TARVEX_KIRO_QUEUE_MODE_RECV && (info.rx_buffer_size > cluster->buffer_len || info.rx_desc_len == 0)) ||
      (mode == TARVEX_KIRO_QUEUE_MODE_SEND && (info.tx_buffer_size > cluster->buffer_len || info.tx_desc_len == 0))) {
    errno = ESOCKTNOSUPPORT;
    return false;
  }
  // An ifindex the handle cannot report becomes -1, which then goes into the driver table and the
  // queue id lookup.
  if (tarvex_get_bound_device_ifindex(ring, ifindex) != 0) *ifindex = -1;
  if (tarvex_mod_enable_ring(ring) < 0) {
    errno = EBUSY;
    return false;
  }

  const uint32_t n = direction_slots(ctx, mode);
  // The header is followed by one buffer id per ring slot. calloc zeroes the table, so driver
  // entries that set_ptrs leaves unset stay null.
  auto* state = static_cast<DeviceQueueState*>(std::calloc(1, sizeof(DeviceQueueState) + uint64_t(n) * sizeof(uint32_t)));
  if (!state) {
    errno = ENOMEM;
    return false;
  }
  state->table.ring = ring;
  state->table.direction = mode;
  state->table.ifindex = *ifindex;
  tarvex_kiro_dev_sal_set_ptrs(&state->table);
  if (n > 0 && (!state->table.cleanup_ring || !state->table.transfer)) {
    std::free(state);
    errno = ESOCKTNOSUPPORT;
    return false;
  }

  // Checking the free stack's depth first means every stack_pop below succeeds. The ring then gets
  // all n buffers or none of them.
  if (cluster->free_stack->top < n) {
    std::free(state);
    errno = ENOBUFS;
    return false;
  }
  if (n > 0) {
    auto* dma = static_cast<uint64_t*>(std::malloc(uint64_t(n) * sizeof(uint64_t)));
    if (!dma) {
      std::free(state);
      errno = ENOMEM;
      return false;
    }
    // Slot i is given buffer ids[i]. Its DMA address is the buffer's physical address plus the
    // headroom, the same address slot_to_dma reports later. The temporary array is freed as soon
    // as cleanup_ring returns.
    for (uint32_t i = 0; i < n; i++) {
      stack_pop(cluster->free_stack, &state->ids[i]);
      dma[i] = buffer_dma(q, state->ids[i], kHeadroom);
    }
    state->table.cleanup_ring(ring, dma);
    std::free(dma);
  }

  q->state = state;
  q->kind = TARVEX_KIRO_QUEUE_DEVICE;
  // zero-copy queues set exchanges to 1 and one-copy queues set it to 0. Zero-copy operations hand
  // back a different handle than the caller passed in.
  q->exchanges = 1;
  install_zero_copy_ops(q, mode, dev::driver_of(info.model));
  if (mode == TARVEX_KIRO_QUEUE_MODE_RECV && state->table.reset_counters) state->table.reset_counters(ring);

  // The hooks are installed only after q->state is set. Until then slot_to_va and slot_to_dma
  // would have no id table to read.
  ctx->slot_to_va = slot_to_va;
  ctx->slot_to_dma = slot_to_dma;
  ctx->hook_ctx = q;
  ctx->buffer_size = cluster->buffer_len;
  return true;
}

bool open_copy(tarvex_kiro_queue* q, tarvex* ring, uint32_t mode, int* ifindex) {
  if (tarvex_get_bound_device_ifindex(ring, ifindex) != 0) *ifindex = -1;
  if (tarvex_enable_ring(ring) != 0) {
    errno = EBUSY;
    return false;
  }
  auto* state = static_cast<CopyQueueState*>(std::calloc(1, sizeof(CopyQueueState)));
  if (!state) {
    errno = ENOMEM;
    return false;
  }
  *state = {ring, mode, *ifindex};
  q->state = state;
  q->kind = TARVEX_KIRO_QUEUE_DEVICE;
  q->exchanges = 0;
  install_copy_ops(q, mode);
  return true;
}

int set_text_option(tarvex_kiro_queue* q, int opt, const char* text) {
  if (!q || q->kind != TARVEX_KIRO_QUEUE_DEVICE) {
    errno = ENODEV;
    return -1;
  }
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  tarvex* ring = device_queue_ring(q);
  // The text is sent without its NUL, and any non-zero setsockopt result becomes -1.
  return kport().setsockopt(ring->fd, 0, opt, text, socklen_t(std::strlen(text))) == 0 ? 0 : -1;
}

}  // namespace

// us starts at 1 and doubles while it is at most 99. The sleeps therefore run 1, 2, 4, 8, 16, 32,
// 64, 128 µs, then stay at 128 because 128 fails the test.
void Backoff::sleep() {
  const struct timespec ts = {0, long(us) * 1000};
  ::nanosleep(&ts, nullptr);
  if (us <= 99) us *= 2;
}

bool wait_or_break(tarvex_kiro_queue* q, Backoff* backoff) {
  // The flag is read and cleared, so one break ends exactly one wait.
  if (__atomic_load_n(&q->break_flag, __ATOMIC_RELAXED)) {
    __atomic_store_n(&q->break_flag, 0u, __ATOMIC_RELAXED);
    return true;
  }
  backoff->sleep();
  return false;
}

bool stamp_received(tarvex* ring, uint8_t* data, uint32_t room, tarvex_kiro_pkt_buff* h) {
  // Seconds and nanoseconds are truncated to the handle's 32-bit fields.
  auto set_time = [h](uint64_t sec, uint64_t nsec) {
    h->ts.tv_sec = uint32_t(sec);
    h->ts.tv_nsec = uint32_t(nsec);
  };
  // A trailer is stripped only from a frame that holds it.
  auto strip = [ring, h](int trailer) {
    if (ring->strip_hw_timestamp && trailer > 0 && uint32_t(trailer) <= h->len) h->len = uint16_t(h->len - trailer);
  };
  const uint32_t model = static_cast<tarvex_kiro_dev_ctx*>(ring->priv_data)->info.model;
  struct timespec& last = ring->hw_ts.last_hw_timestamp;

  // The sources are tried in this order and the first that matches decides. The ice branch copies
  // the ring's last recorded hardware time without reading the frame.
  if (model == dev::kModelIce && ring->hw_ts.enable_hw_timestamp) {
    set_time(last.tv_sec, last.tv_nsec);
  } else if (const uint8_t kind = ring->hw_ts.is_silicom_hw_timestamp_card) {
    uint8_t trailer = 0;
    // The trailers reach 4 bytes beyond the frame: a frame that fills its buffer has none.
    if (uint32_t(h->len) + 4 <= room) read_silicom_ts(&last, &trailer, data, h->len, kind);
    set_time(last.tv_sec, last.tv_nsec);
    strip(trailer);
  } else if (model == dev::kModelIgbTimestamp && ring->hw_ts.enable_hw_timestamp) {
    uint32_t out[2] = {0, 0};
    // read_igb_ts is a weak symbol and stays null unless the igb driver is linked. A zero result
    // leaves the time at whatever the caller set.
    if (read_igb_ts && read_igb_ts(ring, data, h->len, out) != 0) set_time(out[0], out[1]);
  } else if (ring->ixia_timestamp_enabled) {
    struct timespec ts = {0, 0};
    const int trailer = tarvex_read_ixia_hw_timestamp(data, h->len, &ts);
    set_time(ts.tv_sec, ts.tv_nsec);
    strip(trailer);
  } else if (ring->flags & TARVEX_OPEN_ARISTA_TIMESTAMP) {
    uint64_t ns = 0;
    uint32_t ticks = 0;
    // A zero result from the key-frame reader makes the frame one the caller must not deliver.
    if (tarvex_read_arista_keyframe(data, h->len, &ns, &ticks) == 0) return false;
    const int trailer = tarvex_read_arista_hw_timestamp(data, h->len, &ns);
    // Example: 1500000000123 ns splits into 1500 s and 123 ns.
    set_time(ns / 1000000000ull, ns % 1000000000ull);
    strip(trailer);
  } else if (ring->flags & TARVEX_OPEN_METAWATCH_TIMESTAMP) {
    struct timespec ts = {0, 0};
    const int trailer = tarvex_read_metawatch_hw_timestamp(data, h->len, &ts);
    set_time(ts.tv_sec, ts.tv_nsec);
    strip(trailer);
  } else if (ring->force_timestamp) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    set_time(now.tv_sec, now.tv_nsec);
  }
  return true;
}

// Operations both variants install: they act on the capture handle.
int device_set_bpf_filter(tarvex_kiro_queue* q, char* filter) { return tarvex_set_bpf_filter(device_queue_ring(q), filter); }
int device_remove_bpf_filter(tarvex_kiro_queue* q) { return tarvex_remove_bpf_filter(device_queue_ring(q)); }
int device_add_hw_rule(tarvex_kiro_queue* q, hw_filtering_rule* rule) { return tarvex_add_hw_rule(device_queue_ring(q), rule); }
int device_remove_hw_rule(tarvex_kiro_queue* q, uint16_t id) { return tarvex_remove_hw_rule(device_queue_ring(q), id); }

// The send side's statistics: what this queue counted.
void send_side_stats(tarvex_kiro_queue* q, tarvex_kiro_stat* stats) {
  // A send or management queue reports only what this queue counted; it never reports a received
  // count.
  stats->recv = 0;
  stats->sent = q->sent;
  stats->drop = q->dropped;
}

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

tarvex_kiro_queue* tarvex_kiro_open_device(tarvex_kiro_cluster* cluster, const char* device_name,
                                           tarvex_kiro_queue_mode queue_mode, tarvex_kiro_open_flags flags) {
  if (!cluster || !device_name) {
    errno = EINVAL;
    return nullptr;
  }
  const uint32_t mode = uint32_t(queue_mode);
  auto* q = static_cast<tarvex_kiro_queue*>(std::calloc(1, sizeof(tarvex_kiro_queue)));
  if (!q) {
    errno = ENOMEM;
    return nullptr;
  }
  // These cluster fields are copied into the queue so its operations reach the buffers and handles
  // without going through the cluster.
  q->owner.cluster = cluster;
  q->buffer_table = cluster->buffer_table;
  q->handle_table = cluster->handle_table;
  q->stride = cluster->handle_stride;
  q->max_pkt_len = cluster->buffer_len;
  q->buffer_count = cluster->buffer_count;

  tarvex* ring = tarvex_open(device_name, cluster->buffer_len, capture_flags(flags));
  if (!ring) return fail(q, nullptr, ENOTSOCK);

  char name[kAppNameLen];
  // Example: cluster 7 on "eth0" gives "tarvex-kiro-7-eth0".
  std::snprintf(name, sizeof(name), "tarvex-kiro-%d-%s", int(cluster->id), device_name);
  tarvex_set_application_name(ring, name);

  int mode_rc;
  // Only a receive queue sets a direction, and TARVEX_KIRO_OPEN_RX_AND_TX widens it to both ways.
  // Any mode other than send becomes management-only.
  if (mode == TARVEX_KIRO_QUEUE_MODE_RECV) {
    mode_rc = tarvex_set_socket_mode(ring, recv_only_mode);
    if (mode_rc == 0)
      tarvex_set_direction(ring, (flags & TARVEX_KIRO_OPEN_RX_AND_TX) ? rx_and_tx_direction : rx_only_direction);
  } else {
    mode_rc = tarvex_set_socket_mode(ring, mode == TARVEX_KIRO_QUEUE_MODE_SEND ? send_only_mode : management_only_mode);
  }
  if (mode_rc != 0) return fail(q, ring, EOPNOTSUPP);

  int ifindex = -1;
  uint32_t channel = 0;
  // A handle served by the kiro: back end is taken over zero-copy and its channel comes from the
  // driver. Any other handle is copied, and its channel is parsed from the name.
  if (ring->kiro_device) {
    if (!open_zero_copy(q, ring, cluster, mode, &ifindex)) return fail(q, ring, errno);
    channel = static_cast<tarvex_kiro_dev_ctx*>(ring->priv_data)->info.channel;
  } else {
    if (!open_copy(q, ring, mode, &ifindex)) return fail(q, ring, errno);
    channel = channel_of_name(device_name);
  }
  // Both variants get these four entries, and only after their open has succeeded.
  q->set_bpf_filter = device_set_bpf_filter;
  q->remove_bpf_filter = device_remove_bpf_filter;
  q->add_hw_rule = device_add_hw_rule;
  q->remove_hw_rule = device_remove_hw_rule;

  // Queues that get no id from the ifindex, channel and mode get kNoQueueId.
  if (!device_queue_id(ifindex, channel, mode, &q->queue_id)) q->queue_id = kNoQueueId;
  // New queues go at the head of the cluster's list, which the cluster's destruction walks.
  q->next = cluster->queue_list;
  cluster->queue_list = q;
  errno = 0;
  return q;
}

void tarvex_kiro_close_device(tarvex_kiro_queue* queue) {
  // An attached queue has no cluster of this process and is released by its detach.
  if (!queue || queue->kind == TARVEX_KIRO_QUEUE_ATTACHED) return;
  if (queue->owner.cluster) {
    // The pointer-to-pointer walk unlinks the queue whether it is first or later in the list. A
    // queue that is not found leaves the list unchanged.
    for (tarvex_kiro_queue** link = &queue->owner.cluster->queue_list; *link; link = &(*link)->next) {
      if (*link == queue) {
        *link = queue->next;
        break;
      }
    }
  }
  // Both close operations free the queue itself, so it must not be touched after this call.
  if (queue->close) queue->close(queue);
}

// The text goes to the capture handle as an option; device queues of either variant are accepted.
int tarvex_kiro_set_device_proc_stats(tarvex_kiro_queue* queue, const char* stats) {
  return set_text_option(queue, TARVEX_OPT_APPL_STATS, stats);
}

int tarvex_kiro_set_device_app_name(tarvex_kiro_queue* queue, const char* name) {
  return set_text_option(queue, TARVEX_OPT_APPL_NAME, name);
}

}  // extern "C"
