// The shared memory manager: one area of shared memory per cluster, carved into segments that any
// process (or VM guest) finds again by (type, id).
//
// Area format, in the host's byte order: segments follow each other from offset 0, each a 32-byte
// header and its data, each a multiple of 64 bytes long. The first header doubles as the area
// header (cluster id, area length). Everything here is read back from memory that other
// processes write, so every walk checks magic and bounds before it trusts a header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hugemem.h"
#include "userio.h"

extern "C" {

#define TARVEX_KIRO_MM_MAGIC 0xB14C7007u
#define TARVEX_KIRO_MM_HDR_LEN 32u
#define TARVEX_KIRO_MM_FLAG_NEXT 0x1u

/* segment types */
#define TARVEX_KIRO_MM_CLUSTER 0
#define TARVEX_KIRO_MM_QUEUE 1
#define TARVEX_KIRO_MM_POOL 2

typedef struct tarvex_kiro_mm_segment_hdr {
  uint32_t magic;
  uint32_t cluster_id;  // first header only
  uint16_t type;
  uint16_t id;
  uint32_t flags;       // TARVEX_KIRO_MM_FLAG_NEXT: another segment follows
  uint64_t data_len;    // bytes after this header
  uint64_t area_len;    // first header only
} tarvex_kiro_mm_segment_hdr;
static_assert(sizeof(tarvex_kiro_mm_segment_hdr) == TARVEX_KIRO_MM_HDR_LEN, "segment header is 32 bytes");
static_assert(offsetof(tarvex_kiro_mm_segment_hdr, cluster_id) == 4, "cluster id at 4");
static_assert(offsetof(tarvex_kiro_mm_segment_hdr, type) == 8, "type at 8");
static_assert(offsetof(tarvex_kiro_mm_segment_hdr, id) == 10, "id at 10");
static_assert(offsetof(tarvex_kiro_mm_segment_hdr, flags) == 12, "flags at 12");
static_assert(offsetof(tarvex_kiro_mm_segment_hdr, data_len) == 16, "data length at 16");
static_assert(offsetof(tarvex_kiro_mm_segment_hdr, area_len) == 24, "area length at 24");

typedef struct tarvex_kiro_mm_area {
  hugetlb_handle *hugetlb;  // an area created or mapped on a host
  uio_handle *uio;          // an area mapped inside a VM guest
  uint64_t bytes_used;      // the creator's append position
} tarvex_kiro_mm_area;

typedef struct tarvex_kiro_mm_segment {
  tarvex_kiro_mm_area *area;
  tarvex_kiro_mm_segment_hdr *hdr;
  uint8_t *data;  // hdr + 32
} tarvex_kiro_mm_segment;

tarvex_kiro_mm_area *tarvex_kiro_mm_create(uint32_t cluster_id, const char *hugepages_mountpoint, uint64_t bytes);
void tarvex_kiro_mm_destroy(tarvex_kiro_mm_area *area);
tarvex_kiro_mm_segment *tarvex_kiro_mm_new_segment(tarvex_kiro_mm_area *area, uint16_t type, uint16_t id,
                                                   uint64_t data_len);
void tarvex_kiro_mm_free_segment(tarvex_kiro_mm_segment *segment);
tarvex_kiro_mm_area *tarvex_kiro_mm_map(uint32_t cluster_id);
tarvex_kiro_mm_segment *tarvex_kiro_mm_find_segment(tarvex_kiro_mm_area *area, uint16_t type, uint16_t id);
uint64_t tarvex_kiro_mm_page_align_segment_len(tarvex_kiro_mm_area *area, uint64_t len);
uint64_t tarvex_kiro_mm_virtual_to_physical(tarvex_kiro_mm_area *area, const void *address);
uint64_t tarvex_kiro_mm_get_area_info(tarvex_kiro_mm_area *area, void **start, uint64_t *len);

}  // extern "C"

namespace tvx::kiro {

// Loads of words that other processes write: each field is read once, so a value that was checked
// is the value that is used.
template <typename T>
inline T shm_load(const T *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The data bytes of a segment that lie inside this process's mapping: its header's length, read
// once and cut at the end of the mapping, since another process may rewrite the header after the
// walk that found it.
uint64_t segment_data_len(const tarvex_kiro_mm_segment *segment);

}  // namespace tvx::kiro
