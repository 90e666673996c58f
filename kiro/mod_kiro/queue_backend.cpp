// The `kiro:` queue back end. Opening attaches the queue and the pool of the same id over the
// kernel module and takes one buffer from the pool; receive and send exchange that buffer with the
// queue. A readiness descriptor, when asked for, is an eventfd that a poller thread signals once
// per arming.
//
// What another process wrote is never trusted: a frame is read only when it lies inside its
// buffer, a frame is written only when it fits the buffer, and the buffer a handle names is found
// from its place in the handle table, not from the id word in shared memory.
//
// Locks: on a reentrant handle the receive lock guards the held buffer, so receives and sends (the
// core holds the transmit lock around the latter) both take it; a waiting receive lets it go while
// it waits, so a send on the same handle can fill the queue it waits on.
#include "queue_backend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "kport.h"
#include "mod_kiro_test_api.h"
#include "pool.h"
#include "queue.h"
#include "receive_lock.h"
#include "sampling.h"
#include "tarvex_mod.h"

namespace tvx::kiro {
namespace {

constexpr int kErrEmptyName = -2;
constexpr uint8_t kParseLevel = 4;

constexpr tarvex_ops kQueueOps = {
    .close = tarvex_mod_kiro_spsc_close,
    .stats = tarvex_mod_kiro_spsc_stats,
    .recv = tarvex_mod_kiro_spsc_recv,
    .set_application_name = tarvex_mod_set_application_name,
    .set_application_stats = tarvex_mod_set_application_stats,
    .get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name,
    .send = tarvex_mod_kiro_spsc_send,
    .get_selectable_fd = tarvex_mod_kiro_spsc_get_selectable_fd,
    .set_direction = tarvex_mod_kiro_spsc_set_direction,
    .set_socket_mode = tarvex_mod_kiro_spsc_set_socket_mode,
    .poll = tarvex_mod_kiro_spsc_poll,
    .is_pkt_available = tarvex_mod_kiro_spsc_is_pkt_available,
    .enable_ring = tarvex_mod_kiro_spsc_enable_ring,
    .disable_ring = tarvex_mod_kiro_spsc_disable_ring,
    .set_bpf_filter = tarvex_mod_kiro_spsc_set_bpf_filter,
    .sync_indexes_with_kernel = tarvex_mod_kiro_spsc_sync_rx,
    .flush_tx_packets = tarvex_mod_kiro_spsc_sync_tx,
    .get_metadata = tarvex_mod_kiro_spsc_get_metadata,
    .get_interface_speed = tarvex_mod_kiro_spsc_get_interface_speed,
};

inline tarvex_kiro_spsc_ctx* ctx_of(tarvex* ring) { return static_cast<tarvex_kiro_spsc_ctx*>(ring->priv_data); }

// The buffer of a handle of the attached cluster, from the handle's place in the handle table.
inline uint8_t* buffer_of(const tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h) {
  return q->buffer_table[spsc::id_of(q->spsc, h)].virt_addr;
}

// The frame of a received handle when it lies inside its buffer (offset and length are read once:
// the producer may write them again at any time); NULL otherwise.
inline const uint8_t* frame_of(const tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h, uint32_t* len) {
  tarvex_kiro_pkt_record* rec = record_of(h);
  const uint32_t offset = shm_load(&rec->data_offset);
  *len = shm_load(&h->len);
  if (offset + *len > q->max_pkt_len + kHeadroom) return nullptr;
  return buffer_of(q, h) + offset;
}

void fill_header(tarvex* ring, tarvex_kiro_pkt_buff* h, uint32_t len, u_int buffer_len, struct tarvex_pkthdr* hdr) {
  hdr->len = hdr->caplen = len;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.pkt_hash = h->hash;
  hdr->extended_hdr.flags = h->flags & TARVEX_EXT_FLAGS_KIRO_MASK;
  const uint32_t sec = h->ts.tv_sec, nsec = h->ts.tv_nsec;
  if (nsec != 0) {
    hdr->ts.tv_sec = sec;
    hdr->ts.tv_usec = nsec / 1000;
    hdr->extended_hdr.timestamp_ns = uint64_t(sec) * 1000000000ull + nsec;
    return;
  }
  hdr->extended_hdr.timestamp_ns = 0;
  if (buffer_len > 0 || ring->force_timestamp) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    hdr->ts = now;
  } else {
    hdr->ts.tv_sec = 0;
    hdr->ts.tv_usec = 0;
  }
}

// Takes the next packet for the caller into the held handle: 1, 0 when the queue is empty, -1
// for a ring that names no buffer. Frames that claim bytes beyond their buffer are passed over, and
// so are the packets that sampling skips.
int take_packet(tarvex* ring, tarvex_kiro_spsc_ctx* ctx, const uint8_t** frame, uint32_t* len) {
  for (;;) {
    const int r = tarvex_kiro_recv_pkt(ctx->queue, &ctx->held, 0);
    if (r <= 0) return r;
    *frame = frame_of(ctx->queue, ctx->held, len);
    if (*frame == nullptr || sampling_skips(ring)) continue;
    return 1;
  }
}

// Nothing for the caller: the readiness descriptor is drained and armed for the next arrival.
int nothing_delivered(tarvex* ring, tarvex_kiro_spsc_ctx* ctx) {
  if (ctx->efd >= 0) {
    errno = 0;
    struct pollfd p = {ctx->efd, POLLIN, 0};
    uint64_t count;
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) (void)!::read(ctx->efd, &count, sizeof(count));
    ctx->armed.store(1, std::memory_order_release);
  }
  if (break_requested(ring)) errno = EINTR;
  return 0;
}

bool queue_has_packets(tarvex_kiro_spsc_ctx* ctx) { return tarvex_kiro_queue_is_empty(ctx->queue) == 0; }

// Signals the readiness descriptor once per arming until the handle is closed.
void efd_poller_thread(tarvex* ring) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  const uint64_t one = 1;
  while (!ctx->stop_poller.load(std::memory_order_acquire)) {
    uint32_t armed = 1;
    if (ctx->armed.load(std::memory_order_acquire) == 1 && queue_has_packets(ctx) &&
        ctx->armed.compare_exchange_strong(armed, 0, std::memory_order_acq_rel))
      (void)!::write(ctx->efd, &one, sizeof(one));
    sleep_one_microsecond();
  }
}

// Undoes an open from the allocation of the record on: what was attached is detached, and errno
// stays as the failing step set it.
int fail_open(tarvex* ring, tarvex_kiro_spsc_ctx* ctx, int result) {
  const int err = errno;
  if (ctx) {
    if (ctx->pool) tarvex_kiro_ipc_detach_buffer_pool(ctx->pool);
    if (ctx->queue) tarvex_kiro_ipc_detach_queue(ctx->queue);
    delete ctx;
  }
  ring->priv_data = nullptr;
  kport().close(ring->fd);
  ring->fd = -1;
  errno = err;
  return result;
}

bool read_id(const char* text, uint32_t* id) {
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  if (v > UINT32_MAX) return false;
  *id = uint32_t(v);
  return true;
}

}  // namespace

int parse_queue_name(char* name, uint32_t* cluster_id, uint32_t* queue_id) {
  while (*name == '@') name++;
  if (*name == '\0') return kErrEmptyName;
  char* rest = std::strchr(name, '@');
  if (rest) *rest++ = '\0';
  *queue_id = 0;
  if (!read_id(name, cluster_id)) {
    errno = EINVAL;
    return -1;
  }
  if (!rest) return 0;
  while (*rest == '@') rest++;
  if (*rest == '\0') return 0;
  if (char* end = std::strchr(rest, '@')) *end = '\0';
  if (!read_id(rest, queue_id)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

namespace testing {
const tarvex_ops& queue_ops() { return kQueueOps; }
}  // namespace testing

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

int tarvex_mod_kiro_spsc_open(tarvex* ring) {
  tarvex_install_ops(ring, &kQueueOps);
  ring->fd = tvx::kport().socket();
  if (ring->fd < 0) {
    ring->fd = -1;
    return -1;
  }
  ring->direction = rx_only_direction;

  uint32_t cluster_id = 0, queue_id = 0;
  const int parsed = parse_queue_name(ring->device_name, &cluster_id, &queue_id);
  if (parsed != 0) return fail_open(ring, nullptr, parsed);

  auto* ctx = new (std::nothrow) tarvex_kiro_spsc_ctx();
  if (!ctx) {
    errno = ENOMEM;
    return fail_open(ring, nullptr, -1);
  }
  ctx->cluster_id = cluster_id;
  ctx->queue_id = queue_id;
  ctx->efd = -1;

  ctx->queue = tarvex_kiro_ipc_attach_queue(cluster_id, queue_id, 0);
  if (!ctx->queue) return fail_open(ring, ctx, -1);
  ctx->pool = tarvex_kiro_ipc_attach_buffer_pool(cluster_id, queue_id);
  if (!ctx->pool) return fail_open(ring, ctx, -1);
  errno = 0;
  ctx->held = tarvex_kiro_get_packet_handle_from_pool(ctx->pool);
  if (!ctx->held) {
    if (errno == 0) errno = ENOBUFS;  // an empty pool; a corrupt one said EBADMSG
    return fail_open(ring, ctx, -1);
  }
  tarvex_kiro_get_queue_settings(ctx->queue, &ctx->settings);
  ring->priv_data = ctx;
  errno = 0;
  return 0;
}

void tarvex_mod_kiro_spsc_close(tarvex* ring) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  if (ctx) {
    if (ctx->efd >= 0) {
      ctx->stop_poller.store(1, std::memory_order_release);
      if (ctx->poller.joinable()) ctx->poller.join();
      ::close(ctx->efd);
    }
    tarvex_kiro_release_packet_handle_to_pool(ctx->pool, ctx->held);
    tarvex_kiro_ipc_detach_buffer_pool(ctx->pool);
    tarvex_kiro_ipc_detach_queue(ctx->queue);
    delete ctx;
    ring->priv_data = nullptr;
  }
  if (ring->fd >= 0) tvx::kport().close(ring->fd);
  ring->fd = -1;
}

int tarvex_mod_kiro_spsc_enable_ring(tarvex*) { return 0; }

int tarvex_mod_kiro_spsc_disable_ring(tarvex*) { return 0; }

int tarvex_mod_kiro_spsc_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                              uint8_t wait_for_incoming_packet) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  if (ctx->receive_refused) return TARVEX_ERR_UNSUPPORTED;
  for (;;) {
    ReceiveLock guard(ring);
    if (break_requested(ring)) return nothing_delivered(ring, ctx);
    const uint8_t* frame = nullptr;
    uint32_t len = 0;
    const int r = take_packet(ring, ctx, &frame, &len);
    if (r < 0) return -1;
    if (r == 1) {
      fill_header(ring, ctx->held, len, buffer_len, hdr);
      if (buffer_len == 0) {
        *buffer = const_cast<u_char*>(frame);
        return 1;
      }
      hdr->caplen = len < buffer_len ? len : buffer_len;
      std::memcpy(*buffer, frame, hdr->caplen);
      std::memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof(hdr->extended_hdr.parsed_pkt));
      tarvex_parse_pkt(*buffer, hdr, kParseLevel, 0, 1);
      return 1;
    }
    if (!wait_for_incoming_packet) return nothing_delivered(ring, ctx);
    guard.unlock();
    tarvex_mod_kiro_spsc_poll(ring, u_int(-1));
  }
}

int tarvex_mod_kiro_spsc_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t flush_packet) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  if (ctx->send_refused) return TARVEX_ERR_UNSUPPORTED;
  // Checked before a byte is written: a longer frame would run into the next buffer, which may
  // hold another process's packet.
  if (pkt_len > ctx->settings.max_pkt_len) {
    errno = EMSGSIZE;
    return -1;
  }
  ReceiveLock guard(ring);
  // The frame starts at the headroom, as in a fresh handle, whatever offset, length or time the
  // last received packet left in the held handle. The cluster's layout, checked at the attach,
  // keeps headroom plus the largest frame inside one buffer slot.
  tarvex_kiro_pkt_buff* h = hand_out(record_of(ctx->held));
  std::memcpy(buffer_of(ctx->queue, h) + kHeadroom, pkt, pkt_len);
  h->len = uint16_t(pkt_len);
  h->flags = 0;
  h->hash = 0;
  return tarvex_kiro_send_pkt(ctx->queue, &ctx->held, flush_packet);
}

int tarvex_mod_kiro_spsc_poll(tarvex* ring, u_int wait_duration) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  tarvex_mod_kiro_spsc_sync_rx(ring);
  if (wait_duration == 0) return queue_has_packets(ctx) ? 1 : 0;
  if (break_requested(ring)) return 0;
  const bool forever = int(wait_duration) < 0;
  const uint64_t tests = uint64_t(wait_duration) * 1000;
  for (uint64_t i = 0; forever || i < tests; i++) {
    if (queue_has_packets(ctx)) return 1;
    if (break_requested(ring)) return 0;
    sleep_one_microsecond();
  }
  return 0;
}

void tarvex_mod_kiro_spsc_sync_rx(tarvex* ring) {
  ReceiveLock guard(ring);
  tarvex_kiro_sync_queue(ctx_of(ring)->queue, 0);
}

int tarvex_mod_kiro_spsc_sync_tx(tarvex* ring) {
  ReceiveLock guard(ring);
  return tarvex_kiro_sync_queue(ctx_of(ring)->queue, 1);
}

int tarvex_mod_kiro_spsc_is_pkt_available(tarvex* ring) { return queue_has_packets(ctx_of(ring)) ? 1 : 0; }

uint32_t tarvex_mod_kiro_spsc_get_interface_speed(tarvex*) { return 0; }

// The queue's filter is read by every receive and send: it is replaced under the same lock.
int tarvex_mod_kiro_spsc_set_bpf_filter(tarvex* ring, char* filter) {
  ReceiveLock guard(ring);
  return tarvex_kiro_set_bpf_filter(ctx_of(ring)->queue, filter);
}

int tarvex_mod_kiro_spsc_get_selectable_fd(tarvex* ring) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  std::lock_guard<std::mutex> once(ctx->efd_lock);
  if (ctx->efd >= 0) return ctx->efd;
  const int fd = ::eventfd(0, 0);
  if (fd < 0) return -1;
  ctx->efd = fd;
  ctx->armed.store(1, std::memory_order_release);
  try {
    ctx->poller = std::thread(efd_poller_thread, ring);
  } catch (const std::system_error&) {
    ::close(fd);
    ctx->efd = -1;
    return -1;
  }
  return fd;
}

int tarvex_mod_kiro_spsc_get_metadata(tarvex* ring, u_char** metadata, uint32_t* metadata_len) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  *metadata = ctx->held->metadata;
  *metadata_len = ctx->settings.metadata_len;
  return 0;
}

int tarvex_mod_kiro_spsc_set_direction(tarvex*, packet_direction direction) {
  return direction == rx_only_direction ? 0 : -1;
}

// A mode takes a direction away for good (a later mode gives none back); the handle keeps its
// table, and the operation of the lost direction refuses as the core does one a table leaves out.
int tarvex_mod_kiro_spsc_set_socket_mode(tarvex* ring, socket_mode mode) {
  tarvex_kiro_spsc_ctx* ctx = ctx_of(ring);
  if (mode == send_only_mode) {
    ctx->receive_refused = true;
    return 0;
  }
  if (mode == recv_only_mode) {
    ctx->send_refused = true;
    return 0;
  }
  return -1;
}

int tarvex_mod_kiro_spsc_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_kiro_stat st;
  if (tarvex_kiro_stats(ctx_of(ring)->queue, &st) != 0) return -1;
  stats->recv = st.recv;
  stats->drop = st.drop;
  return 0;
}

}  // extern "C"
