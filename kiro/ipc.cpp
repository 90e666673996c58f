// Inter-process attachment: mapping another process's cluster once per process, asking the kernel
// module (or, in a VM guest, the host through the cluster's port) for each object, and queue and
// pool handles over the mapped rings and stacks.
//
// Every step that took something gives it back when a later step fails: a granted lock is
// unlocked, a mapping reference is dropped, so a failed attach leaves the process as it found it.
#include "ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "kport.h"
#include "kvm_socket.h"
#include "pool.h"
#include "queue.h"

namespace tvx::kiro {
namespace {

// The process's mapped clusters; every operation on the list, and every request sent through a
// mapping's descriptor (a guest's port carries one exchange at a time), holds the lock for writing.
std::shared_mutex _ipc_lock;
tarvex_kiro_ipc_mapping* _ipc_mapped_list_head = nullptr;

std::atomic<int> g_port_timeout_ms{5000};

using Guard = std::unique_lock<std::shared_mutex>;

int open_descriptor(uint32_t cluster_id, bool guest) {
  if (!guest) return kport().socket();
  char path[64];
  std::snprintf(path, sizeof(path), kGuestPortFormat, cluster_id);
  return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

void close_descriptor(const tarvex_kiro_ipc_mapping* m) {
  if (m->guest)
    ::close(m->fd);
  else
    kport().close(m->fd);
}

// Bytes left on a guest's port by an answer that came too late for its request.
void drop_stale_answers(int fd) {
  uint8_t junk[64];
  struct pollfd p = {fd, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && ::read(fd, junk, sizeof(junk)) > 0) {
  }
}

// The answer to a lock or unlock: 0 or more granted, -1 refused or failed (errno).
int send_request(const tarvex_kiro_ipc_mapping* m, uint32_t type, uint32_t id, uint32_t access, uint32_t code) {
  tarvex_kiro_object_request req = {m->cluster_id, type, id, access, code};
  if (!m->guest) return kport().setsockopt(m->fd, 0, int(code), &req, sizeof(req));
  const int timeout = g_port_timeout_ms.load(std::memory_order_relaxed);
  drop_stale_answers(m->fd);
  int32_t answer = -1;
  if (write_full(m->fd, &req, sizeof(req), timeout) != 0 || read_full(m->fd, &answer, sizeof(answer), timeout) != 0)
    return -1;
  if (answer < 0) {
    errno = EACCES;
    return -1;
  }
  return answer;
}

tarvex_kiro_ipc_mapping* find_locked(uint32_t cluster_id, tarvex_kiro_ipc_mapping*** link = nullptr) {
  tarvex_kiro_ipc_mapping** at = &_ipc_mapped_list_head;
  for (; *at; at = &(*at)->next)
    if ((*at)->cluster_id == cluster_id) break;
  if (link) *link = at;
  return *at;
}

// Gives back what a mapping holds beyond its record and descriptor.
void release_memory(tarvex_kiro_ipc_mapping* m) {
  tarvex_kiro_mm_free_segment(m->segment);
  m->segment = nullptr;
  std::free(m->buffer_table);
  m->buffer_table = nullptr;
  tarvex_kiro_mm_destroy(m->area);
  m->area = nullptr;
}

// The cluster lock is given back, then the descriptor and the record.
void close_mapping(tarvex_kiro_ipc_mapping* m) {
  const int err = errno;
  send_request(m, TARVEX_KIRO_MM_CLUSTER, 0, kAccessCluster, TARVEX_OPT_KIRO_DETACH_138);
  close_descriptor(m);
  std::free(m);
  errno = err;
}

tarvex_kiro_ipc_mapping* map_locked(uint32_t cluster_id) {
  if (tarvex_kiro_ipc_mapping* m = find_locked(cluster_id)) {
    m->ref_count++;
    return m;
  }
  auto* m = static_cast<tarvex_kiro_ipc_mapping*>(std::calloc(1, sizeof(tarvex_kiro_ipc_mapping)));
  if (!m) {
    errno = ENOMEM;
    return nullptr;
  }
  m->cluster_id = cluster_id;
  m->guest = tarvex_kiro_is_vm_guest() ? 1 : 0;
  m->fd = open_descriptor(cluster_id, m->guest != 0);
  if (m->fd < 0) {
    std::free(m);
    return nullptr;
  }
  if (send_request(m, TARVEX_KIRO_MM_CLUSTER, 0, kAccessCluster, TARVEX_OPT_KIRO_ATTACH_137) < 0) {
    const int err = errno;
    close_descriptor(m);
    std::free(m);
    errno = err;
    return nullptr;
  }
  m->area = tarvex_kiro_mm_map(cluster_id);
  if (!m->area || __tarvex_kiro_map_buffers(m) != 0) {
    release_memory(m);
    errno = ENOBUFS;
    close_mapping(m);
    return nullptr;
  }
  m->ref_count = 1;
  m->next = _ipc_mapped_list_head;
  _ipc_mapped_list_head = m;
  return m;
}

void unmap_locked(uint32_t cluster_id) {
  tarvex_kiro_ipc_mapping** link = nullptr;
  tarvex_kiro_ipc_mapping* m = find_locked(cluster_id, &link);
  if (!m || --m->ref_count > 0) return;
  *link = m->next;
  release_memory(m);
  close_mapping(m);
}

// Drops the reference a failed attach took and reports the failure with `err`.
template <typename T>
T* fail_attach(uint32_t cluster_id, int err) {
  unmap_locked(cluster_id);
  errno = err;
  return nullptr;
}

// The steps every attach takes: a reference on the cluster's mapping, the object's lock, and its
// segment, which `bind` checks and points the new record at. Whatever was taken is given back when
// a later step fails: NULL with errno.
template <typename T, typename Bind>
T* attach_object(uint32_t cluster_id, uint32_t type, uint32_t id, uint32_t access, Bind bind) {
  if (id > kMaxObjectId) {
    errno = EINVAL;
    return nullptr;
  }
  Guard guard(_ipc_lock);
  tarvex_kiro_ipc_mapping* m = map_locked(cluster_id);
  if (!m) return nullptr;
  auto* object = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (!object) return fail_attach<T>(cluster_id, ENOMEM);
  if (send_request(m, type, id, access, TARVEX_OPT_KIRO_ATTACH_137) < 0) {
    std::free(object);
    return fail_attach<T>(cluster_id, errno);
  }
  tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_find_segment(m->area, uint16_t(type), uint16_t(id));
  if (!seg || !bind(object, seg, m)) {
    tarvex_kiro_mm_free_segment(seg);
    std::free(object);
    send_request(m, type, id, access, TARVEX_OPT_KIRO_DETACH_138);
    return fail_attach<T>(cluster_id, ENOBUFS);
  }
  return object;
}

// Gives an attached object's lock and its mapping reference back. Unlocks never fail a detach.
void detach_object(uint32_t cluster_id, uint32_t type, uint32_t id, uint32_t access) {
  Guard guard(_ipc_lock);
  if (tarvex_kiro_ipc_mapping* m = find_locked(cluster_id)) send_request(m, type, id, access, TARVEX_OPT_KIRO_DETACH_138);
  unmap_locked(cluster_id);
}

}  // namespace

void ipc_set_port_timeout(int timeout_ms) { g_port_timeout_ms.store(timeout_ms, std::memory_order_relaxed); }

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

int __tarvex_kiro_map_buffers(tarvex_kiro_ipc_mapping* m) {
  tarvex_kiro_mm_segment* seg = tarvex_kiro_mm_find_segment(m->area, TARVEX_KIRO_MM_CLUSTER, 0);
  ClusterLayout layout;
  if (!seg || !read_cluster_layout(seg, &layout)) {
    tarvex_kiro_mm_free_segment(seg);
    errno = ENOBUFS;
    return -1;
  }
  auto* table =
      static_cast<tarvex_kiro_buffer_addr*>(std::calloc(layout.buffer_count, sizeof(tarvex_kiro_buffer_addr)));
  if (!table) {
    tarvex_kiro_mm_free_segment(seg);
    errno = ENOBUFS;
    return -1;
  }
  for (uint32_t i = 0; i < layout.buffer_count; i++) table[i] = {0, buffer_address(layout, seg->data, i)};
  m->buffer_len = layout.buffer_len;
  m->handle_stride = layout.handle_stride;
  m->buffer_count = layout.buffer_count;
  m->slot_size = layout.slot_size;
  m->buffer_table = table;
  m->handle_table = seg->data + sizeof(tarvex_kiro_cluster_hdr);
  m->segment = seg;
  return 0;
}

tarvex_kiro_ipc_mapping* __tarvex_kiro_ipc_map(uint32_t cluster_id) {
  Guard guard(_ipc_lock);
  return map_locked(cluster_id);
}

tarvex_kiro_ipc_mapping* __tarvex_kiro_ipc_get_map_handle(uint32_t cluster_id) {
  Guard guard(_ipc_lock);
  return find_locked(cluster_id);
}

void __tarvex_kiro_ipc_unmap(uint32_t cluster_id) {
  Guard guard(_ipc_lock);
  unmap_locked(cluster_id);
}

tarvex_kiro_queue* tarvex_kiro_ipc_attach_queue(uint32_t cluster_id, uint32_t queue_id, uint32_t mode) {
  if (mode > 1) {
    errno = EINVAL;
    return nullptr;
  }
  const uint32_t access = mode == 0 ? kAccessConsumer : kAccessProducer;
  tarvex_kiro_queue* q = attach_object<tarvex_kiro_queue>(
      cluster_id, TARVEX_KIRO_MM_QUEUE, queue_id, access,
      [](tarvex_kiro_queue* q, tarvex_kiro_mm_segment* seg, const tarvex_kiro_ipc_mapping* m) {
        q->buffer_table = m->buffer_table;
        q->handle_table = m->handle_table;
        q->stride = m->handle_stride;
        q->max_pkt_len = m->buffer_len;
        return bind_spsc_ring(q, seg, m->buffer_count);
      });
  if (!q) return nullptr;
  q->kind = TARVEX_KIRO_QUEUE_ATTACHED;
  q->queue_id = queue_id;
  q->owner.attached.cluster_id = cluster_id;
  q->owner.attached.buffer_count = q->buffer_count;
  q->owner.attached.mode = mode;

  tarvex_kiro_spsc_ring* ring = q->spsc.ring;
  if (mode == 0) {
    // The new consumer starts empty: everything published before the attach counts as read (its
    // buffers stay in their slots for the producer to take back).
    const uint32_t published = tvx::ring::load_acquire(&ring->published_producer_index) & q->spsc.mask;
    const uint32_t last_read = (published - 1) & q->spsc.mask;
    spsc::own_store(&ring->consumer_index, last_read);
    spsc::publish_consumer(q->spsc, last_read);
  }
  q->received_base = spsc::own_load(&ring->received);
  q->sent_base = spsc::own_load(&ring->sent);
  q->dropped_base = spsc::own_load(&ring->dropped);
  return q;
}

void tarvex_kiro_ipc_detach_queue(tarvex_kiro_queue* q) {
  if (!q || q->kind != TARVEX_KIRO_QUEUE_ATTACHED) return;
  if (q->bpf_active) tarvex_free_bpf_filter(&q->bpf);
  tarvex_kiro_mm_free_segment(q->segment);
  detach_object(q->owner.attached.cluster_id, TARVEX_KIRO_MM_QUEUE, q->queue_id,
                q->owner.attached.mode == 0 ? kAccessConsumer : kAccessProducer);
  std::free(q);
}

tarvex_kiro_buffer_pool* tarvex_kiro_ipc_attach_buffer_pool(uint32_t cluster_id, uint32_t pool_id) {
  tarvex_kiro_buffer_pool* pool = attach_object<tarvex_kiro_buffer_pool>(
      cluster_id, TARVEX_KIRO_MM_POOL, pool_id, kAccessPool,
      [](tarvex_kiro_buffer_pool* pool, tarvex_kiro_mm_segment* seg, const tarvex_kiro_ipc_mapping* m) {
        pool->buffer_table = m->buffer_table;
        pool->handle_table = m->handle_table;
        pool->handle_stride = m->handle_stride;
        return bind_pool_stack(pool, seg, m->buffer_count);
      });
  if (!pool) return nullptr;
  pool->pool_id = pool_id;
  pool->attached = 1;
  pool->owner.cluster_id = cluster_id;
  return pool;
}

void tarvex_kiro_ipc_detach_buffer_pool(tarvex_kiro_buffer_pool* pool) {
  if (!pool || !pool->attached) return;
  tarvex_kiro_mm_free_segment(pool->segment);
  detach_object(pool->owner.cluster_id, TARVEX_KIRO_MM_POOL, pool->pool_id, kAccessPool);
  std::free(pool);
}

}  // extern "C"
