// Clusters: sizing, creation with the kernel module's reservation, the layout record, destruction.
#include "cluster.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "kiro_log.h"
#include "kport.h"
#include "nodeplace.h"
#include "pool.h"
#include "tarvex.h"
#include "tarvex_kernel.h"

extern "C" {
// Starts at zero; in the code shown only tarvex_kiro_debug below changes it, storing 1 with a
// relaxed atomic write.
int kiro_runtime_debug = 0;
}

namespace tvx::kiro {
namespace {

constexpr uint64_t kUnit = 2ull << 20;  // sizing works in 2 MiB units whatever the hugepage size
// Bytes added to the memory estimate for each buffer slot, on top of the whole units counted for
// the table and the buffers.
constexpr uint64_t kPerBufferReserve = 384;
// Appended as the fourth field of the text built by tarvex_kiro_version.
constexpr const char* kBuildTag = "231023";

// Euclid's remainder loop: gcd(a, 0) is a, and gcd(0, 0) is 0, which the padding search treats as
// not coprime.
uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Doubles from 1 until it reaches v, so 5 gives 8 and 0 or 1 gives 1; a v above 2^63 cannot be
// reached by doubling and comes back unchanged.
uint64_t round_up_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v && p != (1ull << 63)) p <<= 1;
  return p < v ? v : p;
}

// The handle table (count records of `stride` bytes after the 24-byte layout record) is addressed
// with 32-bit offsets.
bool handle_table_fits(uint64_t count, uint64_t stride) { return count * stride + sizeof(tarvex_kiro_cluster_hdr) <= UINT32_MAX; }

// Releases what the record holds and the record; the hugepage file goes with the last process
// that maps it.
void release(tarvex_kiro_cluster* c) {
  std::free(c->free_stack);
  std::free(c->buffer_table);
  tarvex_kiro_mm_free_segment(c->segment);
  tarvex_kiro_mm_destroy(c->area);
  if (c->sock >= 0) kport().close(c->sock);
  std::free(c);
}

tarvex_kiro_cluster* fail(tarvex_kiro_cluster* c, int err) {
  release(c);
  errno = err;
  return nullptr;
}

}  // namespace

// Counts len in 64-byte lines (at least one), then adds lines until the count is coprime with a*b
// and, taken mod a, with a. With a = b = 4 that means an odd count: len 1500 gives 24 lines,
// stepped to 25, so 1600 bytes.
uint64_t __compute_buffer_padding(uint64_t len, uint32_t a, uint32_t b) {
  uint64_t k = (len + 63) / 64;
  if (k == 0) k = 1;
  while (gcd(uint32_t(k % (uint64_t(a) * b)), a * b) != 1 || gcd(uint32_t(k % a), a) != 1) k++;
  return 64 * k;
}

// Works in 2 MiB units: g slots share a unit and pages units hold the buffers, so w, the slot
// count, is a multiple of g. Example: a 1600-byte slot gives g = 1310, and 4096 buffers need 4
// units, so w = 5240. On false, *out is left untouched.
bool size_cluster(uint32_t buffer_len, uint32_t metadata_len, uint32_t buffer_count, uint32_t flags,
                  ClusterSizing* out) {
  const uint64_t n = buffer_count < kMinBuffers ? kMinBuffers : buffer_count;
  const uint64_t slot = __compute_buffer_padding(uint64_t(buffer_len) + kHeadroom, 4, 4);
  const uint64_t stride = (uint64_t(metadata_len) + sizeof(tarvex_kiro_pkt_record) + 63) & ~uint64_t(63);
  // Both values are stored in 32-bit fields of the sizing and of the layout record.
  if (slot > UINT32_MAX || stride > UINT32_MAX) return false;
  // A slot of 2 MiB or more gives g = 1: one slot per unit.
  const uint64_t g = kUnit / (slot < kUnit ? slot : kUnit);
  const uint64_t pages = (n + g - 1) / g;
  const uint64_t w = pages * g;
  if (!handle_table_fits(w, stride)) return false;
  // The table's size in whole units, rounded down and then given one unit more.
  const uint64_t h = stride * w / kUnit + 1;
  uint64_t memory = (h + pages) * kUnit + w * kPerBufferReserve;
  if (flags & TARVEX_KIRO_CLUSTER_POW2_MEMORY) {
    debug("Rounding up %ju bytes of memory to pow of 2\n", uintmax_t(memory));
    memory = round_up_pow2(memory);
  }
  *out = {uint32_t(n), uint32_t(slot), uint32_t(stride), memory};
  return true;
}

// Validates a layout record read from shared memory before any offset in it is used, checking the
// same shape that tarvex_kiro_create_cluster writes: 64-byte multiples, a slot large enough for
// the buffer and headroom, and at least one slot per hugepage.
bool read_cluster_layout(const tarvex_kiro_mm_segment* segment, ClusterLayout* out) {
  const uint64_t data_len = segment_data_len(segment);
  if (data_len < sizeof(tarvex_kiro_cluster_hdr)) return false;
  auto* rec = reinterpret_cast<const tarvex_kiro_cluster_hdr*>(segment->data);
  ClusterLayout l = {shm_load(&rec->buffers_offset), shm_load(&rec->buffer_len),    shm_load(&rec->handle_stride),
                     shm_load(&rec->buffer_count),   shm_load(&rec->hugepage_size), shm_load(&rec->slot_size), 0};
  if (l.buffer_count == 0 || l.handle_stride < sizeof(tarvex_kiro_pkt_record) || l.handle_stride % 64 != 0 ||
      l.slot_size == 0 || l.slot_size % 64 != 0 || uint64_t(l.buffer_len) + kHeadroom > l.slot_size ||
      l.hugepage_size < l.slot_size)
    return false;
  // Never zero here, because hugepage_size >= slot_size was checked above.
  l.slots_per_hugepage = l.hugepage_size / l.slot_size;
  const uint64_t pages = (uint64_t(l.buffer_count) + l.slots_per_hugepage - 1) / l.slots_per_hugepage;
  const uint64_t table_end = sizeof(tarvex_kiro_cluster_hdr) + uint64_t(l.buffer_count) * l.handle_stride;
  // The short-circuit order makes data_len - buffers_offset non-negative before it is used, and
  // dividing instead of multiplying pages by hugepage_size keeps the test from overflowing.
  if (table_end > l.buffers_offset || l.buffers_offset > data_len ||
      pages > (data_len - l.buffers_offset) / l.hugepage_size)
    return false;
  *out = l;
  return true;
}

// One allocation holding the header followed by capacity ids; top 0 means empty. The id slots are
// left uninitialised, and a failed malloc yields null.
tarvex_kiro_buffer_stack* stack_new(uint32_t capacity) {
  auto* s = static_cast<tarvex_kiro_buffer_stack*>(
      std::malloc(sizeof(tarvex_kiro_buffer_stack) + uint64_t(capacity) * sizeof(uint32_t)));
  if (s) {
    s->top = 0;
    s->capacity = capacity;
  }
  return s;
}

// Hands the cluster's id, the object type and the object id to the kernel module through the
// cluster's socket; the result is that of setsockopt.
int register_object(tarvex_kiro_cluster* cluster, uint32_t type, uint32_t id) {
  tarvex_kiro_object_registration reg = {cluster->id, type, id};
  return kport().setsockopt(cluster->sock, 0, TARVEX_OPT_KIRO_CLUSTER_136, &reg, sizeof(reg));
}

}  // namespace tvx::kiro

using namespace tvx::kiro;
using tvx::kport;

extern "C" {

// Runs the same sizing as creation without reserving anything; on failure settings is untouched
// and errno is EINVAL.
int tarvex_kiro_precompute_cluster_settings(tarvex_kiro_cluster_settings* settings, uint32_t buffer_len,
                                            uint32_t metadata_len, uint32_t buffer_count, uint32_t flags) {
  ClusterSizing sizing;
  if (!settings || !size_cluster(buffer_len, metadata_len, buffer_count, flags, &sizing)) {
    errno = EINVAL;
    return -1;
  }
  settings->memory_size = sizing.memory;
  settings->buffer_len = buffer_len;
  settings->slot_size = sizing.slot_size;
  return 0;
}

// Each failure after the calloc goes through fail, which frees whatever is already attached and
// sets errno; this works because calloc leaves every pointer null.
tarvex_kiro_cluster* tarvex_kiro_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t metadata_len,
                                                uint32_t buffer_count, int numa_node, const char* hugepages_mountpoint,
                                                uint32_t flags) {
  auto* c = static_cast<tarvex_kiro_cluster*>(std::calloc(1, sizeof(tarvex_kiro_cluster)));
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  // calloc left 0 here, and release closes any sock >= 0, so a failure before the socket opens
  // would otherwise close descriptor 0.
  c->sock = -1;
  ClusterSizing sizing;
  if (!size_cluster(buffer_len, metadata_len, buffer_count, flags, &sizing)) return fail(c, EINVAL);
  c->id = cluster_id;
  c->buffer_len = buffer_len;
  c->handle_stride = sizing.handle_stride;
  c->slot_size = sizing.slot_size;
  c->buffer_count = sizing.buffer_count;
  debug("%u %u-byte (%u-byte) buffers requested\n", c->buffer_count, c->buffer_len, c->slot_size);

  // The hugepages come from the node asked for; the thread's own policy is back once they are in.
  std::optional<SavedMemPolicy> saved_policy;
  if (numa_node >= 0 && nodeplace_num_nodes() > 1) {
    saved_policy.emplace();
    nodeplace_mem_bind(numa_node);
  }

  c->sock = kport().socket();
  if (c->sock < 0) return fail(c, ENOTSOCK);
  tarvex_kiro_cluster_create_request request = {cluster_id, 0};
  if (kport().setsockopt(c->sock, 0, TARVEX_OPT_KIRO_CLUSTER_135, &request, sizeof(request)) != 0)
    return fail(c, ENOTSOCK);
  // The module's answer is read back from the request after the call; a nonzero recovery field is
  // refused.
  if (request.recovery != 0) {
    log_error("cluster recovery not supported");
    return fail(c, EOPNOTSUPP);
  }

  debug("%ju MBytes approximated memory required\n", uintmax_t(sizing.memory >> 20));
  c->area = tarvex_kiro_mm_create(cluster_id, hugepages_mountpoint, sizing.memory);
  if (!c->area) return fail(c, ENOBUFS);

  // The slot count is recomputed for the real hugepage size, which can differ from the 2 MiB units
  // of the sizing: with 1 GiB pages and 1600-byte slots, 671088 slots share a page, so 4096
  // buffers grow to 671088.
  const uint64_t page = c->area->hugetlb->page_size;
  if (c->slot_size > page) return fail(c, ENOBUFS);
  c->hugepage_size = page;
  c->slots_per_hugepage = uint32_t(page / c->slot_size);
  const uint64_t pages = (uint64_t(c->buffer_count) + c->slots_per_hugepage - 1) / c->slots_per_hugepage;
  const uint64_t count = pages * c->slots_per_hugepage;
  if (count > UINT32_MAX || !handle_table_fits(count, c->handle_stride)) return fail(c, EINVAL);
  c->buffer_count = uint32_t(count);

  // Header plus handle table, rounded up by the area; the buffer pages start at this offset, which
  // is also written as buffers_offset in the record.
  const uint64_t table_len = tarvex_kiro_mm_page_align_segment_len(
      c->area, count * c->handle_stride + sizeof(tarvex_kiro_cluster_hdr));
  if (table_len > UINT32_MAX) return fail(c, EINVAL);
  c->buffer_table = static_cast<tarvex_kiro_buffer_addr*>(std::calloc(count, sizeof(tarvex_kiro_buffer_addr)));
  if (!c->buffer_table) return fail(c, ENOBUFS);
  c->segment = tarvex_kiro_mm_new_segment(c->area, TARVEX_KIRO_MM_CLUSTER, 0, table_len + pages * page);
  if (!c->segment) return fail(c, ENOBUFS);
  auto* layout_rec = reinterpret_cast<tarvex_kiro_cluster_hdr*>(c->segment->data);
  *layout_rec = {uint32_t(table_len), c->buffer_len, c->handle_stride, c->buffer_count, uint32_t(page), c->slot_size};
  c->handle_table = c->segment->data + sizeof(tarvex_kiro_cluster_hdr);
  c->buffer_area = c->segment->data + table_len;

  const ClusterLayout layout = {uint32_t(table_len), c->buffer_len, c->handle_stride, c->buffer_count,
                                uint32_t(page), c->slot_size, c->slots_per_hugepage};
  for (uint32_t i = 0; i < c->buffer_count; i++) {
    uint8_t* buffer = buffer_address(layout, c->segment->data, i);
    // A physical address of 0 is taken as a failed translation and aborts creation.
    c->buffer_table[i] = {tarvex_kiro_mm_virtual_to_physical(c->area, buffer), buffer};
    if (c->buffer_table[i].phys_addr == 0) return fail(c, ENOBUFS);
  }

  c->free_stack = stack_new(c->buffer_count);
  if (!c->free_stack) return fail(c, ENOMEM);
  // The handle records are zeroed before each one gets its own index as buffer_id.
  std::memset(c->handle_table, 0, count * c->handle_stride);
  for (uint32_t i = 0; i < c->buffer_count; i++) record_at(c->handle_table, c->handle_stride, i)->buffer_id = i;
  // Pushed from the top id down, so buffers go out in ascending order at first.
  for (uint32_t i = c->buffer_count; i-- > 0;) stack_push(c->free_stack, i);

  // Registration comes only after every buffer, record and free id is in place.
  if (register_object(c, TARVEX_KIRO_MM_CLUSTER, 0) != 0) return fail(c, ENOTSOCK);
  char name[32];
  std::snprintf(name, sizeof(name), "tarvex-kiro-cluster-%u", cluster_id);
  // The result is ignored: a name that is not accepted does not fail creation.
  kport().setsockopt(c->sock, 0, TARVEX_OPT_APPL_NAME, name, socklen_t(std::strlen(name)));
  return c;
}

// Tears down the multi-queue list, the queue list and the pools before release frees the memory
// they use, clearing each list head after it is closed.
void tarvex_kiro_destroy_cluster(tarvex_kiro_cluster* cluster) {
  if (!cluster) return;
  if (cluster->kvm_backend) __tarvex_kiro_vm_backend_destroy(cluster);
  __tarvex_kiro_close_multi_queue_list(cluster->multi_queue_list);
  cluster->multi_queue_list = nullptr;
  __tarvex_kiro_close_queue_list(cluster->queue_list);
  cluster->queue_list = nullptr;
  for (tarvex_kiro_buffer_pool* pool = cluster->pool_list; pool;) {
    // Read before close, which may free the pool.
    tarvex_kiro_buffer_pool* next = pool->owner.local.next;
    pool->owner.local.close(pool);
    pool = next;
  }
  cluster->pool_list = nullptr;
  release(cluster);
}

int tarvex_kiro_get_memory_info(tarvex_kiro_cluster* cluster, tarvex_kiro_memory_info* info) {
  if (!cluster || !info) return -1;
  return tarvex_kiro_mm_get_area_info(cluster->area, &info->start, &info->len) == 0 ? -1 : 0;
}

uint32_t tarvex_kiro_get_cluster_id(tarvex_kiro_cluster* cluster) { return cluster->id; }

int tarvex_kiro_set_app_name(tarvex_kiro_cluster* cluster, const char* name) {
  if (!cluster || !name) {
    errno = EINVAL;
    return -1;
  }
  return kport().setsockopt(cluster->sock, 0, TARVEX_OPT_APPL_NAME, name, socklen_t(std::strlen(name)));
}

int tarvex_kiro_set_proc_stats(tarvex_kiro_cluster* cluster, const char* stats) {
  if (!cluster || !stats) {
    errno = EINVAL;
    return -1;
  }
  return kport().setsockopt(cluster->sock, 0, TARVEX_OPT_APPL_STATS, stats, socklen_t(std::strlen(stats)));
}

// Built once under call_once, so the returned static text is written a single time: v = 0x050403
// gives "5.4.3." followed by the build tag.
const char* tarvex_kiro_version(void) {
  static char text[32];
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t v = 0;
    tarvex_version_noring(&v);
    std::snprintf(text, sizeof(text), "%u.%u.%u.%s", v >> 16, (v >> 8) & 0xFF, v & 0xFF, kBuildTag);
  });
  return text;
}

void tarvex_kiro_debug(void) { __atomic_store_n(&kiro_runtime_debug, 1, __ATOMIC_RELAXED); }

}  // extern "C"
