// The shared memory manager: creating, mapping and walking a cluster's area.
#include "mm.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kiro_log.h"

namespace tvx::kiro {
namespace {

// Every segment's total length (header plus data) is a multiple of this. walk_chain rejects a
// header that breaks it, and new_segment rounds up to it: 100 data bytes plus the 32-byte header
// make 132, which rounds to 192.
constexpr uint64_t kSegmentAlign = 64;
// Only tarvex_kiro_mm_page_align_segment_len uses this unit; it does not depend on the area's
// actual huge page size.
constexpr uint64_t kAlignUnit = 2ull << 20;  // the fixed 2 MiB unit of page-aligned segments
// This uio setting makes map_in_guest scan /dev/uio0, /dev/uio1 and so on. The first device that
// matches then replaces this value in g_uio_device.
constexpr const char* kAutoUio = "auto";

// Process-wide settings: where other processes' clusters are found.
std::mutex g_settings_lock;
// tarvex_kiro_ipc_init sets or clears this; otherwise ipc_mountpoint fills it on its first
// success.
std::string g_hugepages_mountpoint;  // empty: not chosen yet
// When this is non-empty, tarvex_kiro_mm_map takes the guest path and tarvex_kiro_is_vm_guest
// returns 1.
std::string g_uio_device;            // empty: not a guest

// This acquire load pairs with shm_store_release in tarvex_kiro_mm_new_segment. Once a walker sees
// the released magic, length or flag, the header fields written before that store are visible too.
template <typename T>
T shm_load_acquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
void shm_store_release(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// An area carries one of the two handles; hugetlb is checked first, as in tarvex_kiro_mm_destroy.
// An area with neither handle has no base, and every caller then fails.
uint8_t* area_base(const tarvex_kiro_mm_area* area) {
  if (area->hugetlb) return static_cast<uint8_t*>(area->hugetlb->addr);
  if (area->uio) return static_cast<uint8_t*>(area->uio->addr);
  return nullptr;
}

// The length this process mapped: the one bound every walk keeps to, whatever the headers say.
uint64_t area_length(const tarvex_kiro_mm_area* area) {
  if (area->hugetlb) return uint64_t(area->hugetlb->page_count) * area->hugetlb->page_size;
  if (area->uio) return area->uio->len;
  return 0;
}

// Creator and mappers derive the same file name inside the hugetlbfs mount from the cluster id.
// For example, 7 becomes "tarvex_kiro_7".
std::string cluster_file_name(uint32_t cluster_id) {
  char name[32];
  std::snprintf(name, sizeof(name), "tarvex_kiro_%u", cluster_id);
  return name;
}

// corrupt is set for every stop except a matching header or a header without the NEXT flag.
struct ChainStop {
  bool corrupt = false;
  bool found = false;
  uint64_t offset = 0;  // the matching header, or the last one
  uint64_t end = 0;     // where the segment at `offset` ends
};

// Walks the segment chain from offset 0 until the header of (type, id) when `match` is set, or to
// the last header. A header without the magic, or whose length leaves the mapping or breaks the
// 64-byte rhythm, stops the walk as corrupt.
ChainStop walk_chain(const uint8_t* base, uint64_t len, bool match, uint16_t type, uint16_t id) {
  ChainStop stop;
  uint64_t off = 0;
  for (;;) {
    // The first test keeps len - 32 from wrapping below zero when the mapping is shorter than one
    // header.
    if (len < TARVEX_KIRO_MM_HDR_LEN || off > len - TARVEX_KIRO_MM_HDR_LEN) break;
    auto* hdr = reinterpret_cast<const tarvex_kiro_mm_segment_hdr*>(base + off);
    if (shm_load_acquire(&hdr->magic) != TARVEX_KIRO_MM_MAGIC) break;
    const uint64_t data_len = shm_load_acquire(&hdr->data_len);
    // The bound is written as a subtraction so it cannot overflow. With len 4096 and off 4032,
    // data_len may be at most 32, and 32 + 32 = 64 also keeps the rhythm.
    if (data_len > len - off - TARVEX_KIRO_MM_HDR_LEN || (data_len + TARVEX_KIRO_MM_HDR_LEN) % kSegmentAlign != 0) break;
    const uint32_t flags = shm_load_acquire(&hdr->flags);
    stop.offset = off;
    stop.end = off + TARVEX_KIRO_MM_HDR_LEN + data_len;
    if (match && shm_load(&hdr->type) == type && shm_load(&hdr->id) == id) {
      stop.found = true;
      return stop;
    }
    // Without NEXT this header is the last one, so stop.end is the append position.
    // tarvex_kiro_mm_new_segment compares it with bytes_used.
    if (!(flags & TARVEX_KIRO_MM_FLAG_NEXT)) return stop;
    off = stop.end;
  }
  stop.corrupt = true;
  return stop;
}

// The handle lives on the heap and points into the mapping without owning it;
// tarvex_kiro_mm_free_segment releases only the handle.
tarvex_kiro_mm_segment* new_segment_handle(tarvex_kiro_mm_area* area, uint8_t* hdr) {
  auto* seg = static_cast<tarvex_kiro_mm_segment*>(std::malloc(sizeof(tarvex_kiro_mm_segment)));
  if (!seg) return nullptr;
  seg->area = area;
  seg->hdr = reinterpret_cast<tarvex_kiro_mm_segment_hdr*>(hdr);
  seg->data = hdr + TARVEX_KIRO_MM_HDR_LEN;
  return seg;
}

// calloc leaves both handles null and bytes_used at 0. area_base, the failure paths and the first
// append all rely on this.
tarvex_kiro_mm_area* new_area() {
  return static_cast<tarvex_kiro_mm_area*>(std::calloc(1, sizeof(tarvex_kiro_mm_area)));
}

struct AreaHeader {
  uint32_t magic, cluster_id;
  uint64_t area_len;
};

// The first segment header doubles as the area header. Each field is loaded once.
AreaHeader read_area_header(const void* mapping) {
  auto* hdr = static_cast<const tarvex_kiro_mm_segment_hdr*>(mapping);
  return {shm_load(&hdr->magic), shm_load(&hdr->cluster_id), shm_load(&hdr->area_len)};
}

// The hugetlbfs mount for other processes' areas: the one set by the application, or the first
// mount found, remembered from then on.
bool ipc_mountpoint(std::string* mount, uint64_t* page_size) {
  // The lock makes tarvex_kiro_ipc_init and concurrent first lookups agree on a single remembered
  // mount.
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // hugetlb_info takes the pointer by address, so it gets a heap copy of the chosen mount, or null
  // when none is chosen. After a success, whatever it leaves in m becomes the remembered mount.
  char* m = g_hugepages_mountpoint.empty() ? nullptr : ::strdup(g_hugepages_mountpoint.c_str());
  if (!g_hugepages_mountpoint.empty() && !m) return false;
  uint32_t free_pages;
  int rc = hugetlb_info(&m, page_size, &free_pages);
  if (rc == 0 && g_hugepages_mountpoint.empty()) g_hugepages_mountpoint = m;
  if (m) *mount = m;
  std::free(m);
  // A page size of 0 counts as failure because map_on_host divides by it.
  return rc == 0 && *page_size != 0;
}

tarvex_kiro_mm_area* map_on_host(uint32_t cluster_id) {
  std::string mount;
  uint64_t page_size = 0;
  if (!ipc_mountpoint(&mount, &page_size)) return nullptr;
  const std::string name = cluster_file_name(cluster_id);
  // The probe maps a single page, just enough to read the area header before the real length is
  // known.
  hugetlb_handle* probe = hugetlb_attach(mount.c_str(), name.c_str(), 1, page_size);
  if (!probe) return nullptr;
  const AreaHeader h = read_area_header(probe->addr);
  hugetlb_destroy(probe);
  // The creator's shared lock keeps the file while the probe is gone.
  if (h.magic != TARVEX_KIRO_MM_MAGIC || h.cluster_id != cluster_id || h.area_len < page_size ||
      h.area_len % page_size != 0 || h.area_len / page_size > UINT32_MAX)
    return nullptr;
  // The header must name this cluster and a whole number of pages that fits the uint32 page count.
  // For example, with 2 MiB pages, 6 MiB passes as 3 pages and 5 MiB is refused.
  tarvex_kiro_mm_area* area = new_area();
  if (!area) return nullptr;
  area->hugetlb = hugetlb_attach(mount.c_str(), name.c_str(), uint32_t(h.area_len / page_size), page_size);
  if (!area->hugetlb) {
    std::free(area);
    return nullptr;
  }
  return area;
}

// A uio device whose area header belongs to the cluster, or NULL.
uio_handle* probe_uio(const char* path, uint32_t cluster_id, bool* openable) {
  // Only the header length is mapped, to check which cluster the device belongs to.
  uio_handle* probe = uio_init(path, TARVEX_KIRO_MM_HDR_LEN);
  *openable = probe != nullptr;
  if (!probe) return nullptr;
  const AreaHeader h = read_area_header(probe->addr);
  // A device of another cluster is closed and yields null while openable stays true, so the
  // automatic scan moves on to the next device.
  if (h.magic == TARVEX_KIRO_MM_MAGIC && h.cluster_id == cluster_id) return probe;
  uio_destroy(probe);
  return nullptr;
}

tarvex_kiro_mm_area* map_in_guest(uint32_t cluster_id, std::string device) {
  uio_handle* probe = nullptr;
  bool openable = true;
  if (device == kAutoUio) {
    // The scan stops at the first matching device or the first that cannot be opened. If uio0 is
    // another cluster's and uio1 matches, uio1 is used; if uio0 cannot be opened, the result is
    // null.
    for (unsigned n = 0; openable && !probe; n++) {
      device = "/dev/uio" + std::to_string(n);
      probe = probe_uio(device.c_str(), cluster_id, &openable);
    }
    if (!probe) return nullptr;
    std::lock_guard<std::mutex> guard(g_settings_lock);
    // Remembering the device lets later maps in this process go straight to it.
    g_uio_device = device;
  } else {
    probe = probe_uio(device.c_str(), cluster_id, &openable);
    if (!probe) return nullptr;
  }
  const uint64_t area_len = read_area_header(probe->addr).area_len;
  uio_destroy(probe);
  // The length must hold at least one header and fit the size_t that uio_init receives.
  if (area_len < TARVEX_KIRO_MM_HDR_LEN || area_len > SIZE_MAX) return nullptr;
  tarvex_kiro_mm_area* area = new_area();
  if (!area) return nullptr;
  area->uio = uio_init(device.c_str(), area_len);
  if (!area->uio) {
    std::free(area);
    return nullptr;
  }
  return area;
}

}  // namespace

uint64_t segment_data_len(const tarvex_kiro_mm_segment* segment) {
  const uint8_t* base = area_base(segment->area);
  const uint64_t len = area_length(segment->area);
  // data == base + len still passes and yields room 0.
  if (!base || segment->data < base || uint64_t(segment->data - base) > len) return 0;
  const uint64_t room = len - uint64_t(segment->data - base);
  const uint64_t data_len = shm_load(&segment->hdr->data_len);
  // For example, with a 4096-byte mapping, data at offset 4032 and a header claiming 1000 bytes,
  // room is 64 and 64 is returned.
  return data_len < room ? data_len : room;
}

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

tarvex_kiro_mm_area* tarvex_kiro_mm_create(uint32_t cluster_id, const char* hugepages_mountpoint, uint64_t bytes) {
  const std::string name = cluster_file_name(cluster_id);
  tarvex_kiro_mm_area* area = new_area();
  if (!area) return nullptr;
  char* mount = hugepages_mountpoint ? ::strdup(hugepages_mountpoint) : nullptr;
  uint64_t page_size = 0, pages = 0;
  uint32_t free_pages = 0;
  if (hugepages_mountpoint && !mount) goto fail;
  if (hugetlb_info(&mount, &page_size, &free_pages) != 0) {
    log_error("failure reading hugetlb info");
    goto fail;
  }
  debug("%u %ju MBytes pages available at %s\n", free_pages, uintmax_t(page_size >> 20), mount);
  if (page_size == 0) {
    log_error("failure reading hugetlb page size");
    goto fail;
  }
  // A byte count of 0 takes every free page; otherwise it rounds up to whole pages. 5 MiB on 2 MiB
  // pages needs 3 pages.
  pages = bytes ? bytes / page_size + (bytes % page_size != 0) : free_pages;
  if (pages == 0) {
    log_error("no free hugepages");
    goto fail;
  }
  if (pages > UINT32_MAX) {
    log_error("failure initializing hugepages");
    goto fail;
  }
  debug("%u %ju MBytes pages requested (cluster id = %u)\n", uint32_t(pages), uintmax_t(page_size >> 20), cluster_id);
  hugetlb_cleanup(mount);
  area->hugetlb = hugetlb_init(mount, name.c_str(), uint32_t(pages), page_size);
  if (!area->hugetlb) {
    log_error("failure initializing hugepages");
    goto fail;
  }
  // The area is kept only when this check of the pages' physical addresses succeeds; otherwise the
  // mapping is destroyed before the area is freed.
  if (hugetlb_check_all_pa(area->hugetlb) != 0) {
    log_error("unable to map virtual to physical addresses");
    hugetlb_destroy(area->hugetlb);
    goto fail;
  }
  if (debug_on()) std::printf("[TARVEX-KIRO][DEBUG] Initialising memory segment\n");
  {
    auto* hdr = static_cast<tarvex_kiro_mm_segment_hdr*>(area->hugetlb->addr);
    // The first header starts with data_len 0. tarvex_kiro_mm_find_segment treats that as an empty
    // area until the first segment is appended at offset 0, which keeps magic, cluster_id and
    // area_len.
    std::memset(hdr, 0, sizeof(*hdr));
    hdr->magic = TARVEX_KIRO_MM_MAGIC;
    hdr->cluster_id = cluster_id;
    hdr->area_len = pages * page_size;
  }
  if (debug_on()) std::printf("[TARVEX-KIRO][DEBUG] Memory allocation completed successfully\n");
  std::free(mount);
  return area;

fail:
  std::free(mount);
  std::free(area);
  return nullptr;
}

void tarvex_kiro_mm_destroy(tarvex_kiro_mm_area* area) {
  if (!area) return;
  if (area->hugetlb)
    hugetlb_destroy(area->hugetlb);
  else if (area->uio)
    uio_destroy(area->uio);
  std::free(area);
}

tarvex_kiro_mm_segment* tarvex_kiro_mm_new_segment(tarvex_kiro_mm_area* area, uint16_t type, uint16_t id,
                                                   uint64_t data_len) {
  // This guard keeps the rounding below from wrapping.
  if (!area || data_len == 0 || data_len > UINT64_MAX - (TARVEX_KIRO_MM_HDR_LEN + kSegmentAlign)) return nullptr;
  // The stored data length is seg_len - 32, so callers may get more room than they asked for: 1
  // byte becomes 64 - 32 = 32, and 33 bytes become 128 - 32 = 96.
  const uint64_t seg_len = (data_len + TARVEX_KIRO_MM_HDR_LEN + kSegmentAlign - 1) & ~(kSegmentAlign - 1);
  uint8_t* base = area_base(area);
  const uint64_t len = area_length(area);
  // Checking bytes_used against len first keeps the subtraction from wrapping.
  if (!base || area->bytes_used > len || seg_len > len - area->bytes_used) return nullptr;

  uint64_t off = 0;
  tarvex_kiro_mm_segment_hdr* last = nullptr;
  // When bytes_used is 0, the segment takes offset 0 and overwrites the area header's type, id,
  // flags and data_len.
  if (area->bytes_used != 0) {
    // The chain must still end where this process last appended; otherwise someone rewrote it
    // and a new segment would land on top of an existing one.
    ChainStop stop = walk_chain(base, len, false, 0, 0);
    if (stop.corrupt || stop.end != area->bytes_used) return nullptr;
    last = reinterpret_cast<tarvex_kiro_mm_segment_hdr*>(base + stop.offset);
    off = stop.end;
  }
  tarvex_kiro_mm_segment* seg = new_segment_handle(area, base + off);
  if (!seg) return nullptr;
  // The header is complete before anything points at it: the length last at offset 0 (where the
  // magic already stands), the magic last anywhere else, and only then the previous link.
  tarvex_kiro_mm_segment_hdr* hdr = seg->hdr;
  hdr->type = type;
  hdr->id = id;
  hdr->flags = 0;
  if (off == 0) {
    // At offset 0 this release store of a nonzero length is what makes readers stop seeing the
    // area as empty.
    shm_store_release(&hdr->data_len, seg_len - TARVEX_KIRO_MM_HDR_LEN);
  } else {
    hdr->data_len = seg_len - TARVEX_KIRO_MM_HDR_LEN;
    shm_store_release(&hdr->magic, TARVEX_KIRO_MM_MAGIC);
    shm_store_release(&last->flags, shm_load(&last->flags) | TARVEX_KIRO_MM_FLAG_NEXT);
  }
  // bytes_used follows only this process's own appends. The chain check above compares it with
  // what is in memory.
  area->bytes_used += seg_len;
  return seg;
}

// Only the handle is freed; the segment stays in the area.
void tarvex_kiro_mm_free_segment(tarvex_kiro_mm_segment* segment) { std::free(segment); }

tarvex_kiro_mm_area* tarvex_kiro_mm_map(uint32_t cluster_id) {
  std::string device;
  {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    device = g_uio_device;
  }
  // A non-empty uio setting selects the guest path; otherwise the hugetlbfs mount is used.
  return device.empty() ? map_on_host(cluster_id) : map_in_guest(cluster_id, device);
}

tarvex_kiro_mm_segment* tarvex_kiro_mm_find_segment(tarvex_kiro_mm_area* area, uint16_t type, uint16_t id) {
  if (!area) return nullptr;
  uint8_t* base = area_base(area);
  const uint64_t len = area_length(area);
  if (!base || len < TARVEX_KIRO_MM_HDR_LEN) return nullptr;
  auto* first = reinterpret_cast<const tarvex_kiro_mm_segment_hdr*>(base);
  // A zero first length means nothing has been appended yet.
  if (shm_load(&first->magic) != TARVEX_KIRO_MM_MAGIC || shm_load(&first->data_len) == 0) return nullptr;
  ChainStop stop = walk_chain(base, len, true, type, id);
  if (!stop.found) return nullptr;
  return new_segment_handle(area, base + stop.offset);
}

uint64_t tarvex_kiro_mm_page_align_segment_len(tarvex_kiro_mm_area*, uint64_t len) {
  const uint64_t seg = (len + TARVEX_KIRO_MM_HDR_LEN + kSegmentAlign - 1) & ~(kSegmentAlign - 1);
  // For example, 100 bytes become a 192-byte segment, round up to one 2 MiB unit, and return
  // 2097120. Header plus data then fill the unit exactly.
  return ((seg + kAlignUnit - 1) & ~(kAlignUnit - 1)) - TARVEX_KIRO_MM_HDR_LEN;
}

uint64_t tarvex_kiro_mm_virtual_to_physical(tarvex_kiro_mm_area* area, const void* address) {
  // Only hugetlb areas have physical addresses. A uio area, an address outside the mapping or a
  // page without an address yields 0.
  if (!area || !area->hugetlb) return 0;
  const hugetlb_handle* h = area->hugetlb;
  const uintptr_t base = reinterpret_cast<uintptr_t>(h->addr);
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (!base || a < base || a - base >= area_length(area)) return 0;
  const uint64_t pa = hugetlb_get_page_pa(area->hugetlb, uint32_t((a - base) / h->page_size));
  // For example, with 2 MiB pages, offset 5 MiB lies on page 2, and the page's address plus 1 MiB
  // is returned.
  return pa ? pa + (a - base) % h->page_size : 0;
}

uint64_t tarvex_kiro_mm_get_area_info(tarvex_kiro_mm_area* area, void** start, uint64_t* len) {
  void* s = area ? area_base(area) : nullptr;
  // A null area or an area without a base reports start null and length 0.
  uint64_t l = s ? area_length(area) : 0;
  if (start) *start = s;
  if (len) *len = l;
  return l;
}

void tarvex_kiro_ipc_init(const char* hugepages_mountpoint) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // A null mount clears the setting, so the next lookup takes the first mount found and remembers
  // it.
  g_hugepages_mountpoint = hugepages_mountpoint ? hugepages_mountpoint : "";
}

void tarvex_kiro_vm_guest_init(const char* uio_device) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // A null or empty device name selects the automatic scan.
  g_uio_device = uio_device && *uio_device ? uio_device : kAutoUio;
}

int tarvex_kiro_is_vm_guest(void) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // An empty setting is the host case, so this returns 0 there and 1 for any configured or
  // automatic guest device.
  return g_uio_device.empty() ? 0 : 1;
}

}  // extern "C"
