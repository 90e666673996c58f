// The device back end's own packet path: the slot buffers its enable arms the rings with (hugepages
// first, else buffers the kernel module hands out in chunks), and receive and send through the
// driver tables. Device queues bring cluster buffers instead and never come here.
//
// A slot buffer is never smaller than the frames the NIC may write into it, and a frame sent is
// never longer than its slot buffer: either would run into the neighbouring buffer.
#include <stdio.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dev_backend.h"
#include "drivers/dev_sal.h"
#include "drivers/igb.h"
#include "hugemem.h"
#include "kport.h"
#include "receive_lock.h"
#include "sampling.h"
#include "tarvex_mod.h"
#include "tscard.h"

namespace {

using tvx::kport;
using tvx::kiro::dev::ctx_of;

// Enable results.
constexpr int kErrSlotArrays = -12;
constexpr int kErrChunkTooSmall = -22;
constexpr int kErrDmaRefused = -105;
constexpr int kErrChunkMapping = -1;

constexpr uint32_t kChunkPages = 32;
constexpr uint64_t kChunkBase = 100;  // the first DMA chunk's mmap offset, in pages
constexpr uint32_t kDefaultBuffer = 1536;
constexpr uint8_t kParseLevel = 4;

long page_size() { return ::sysconf(_SC_PAGESIZE); }

uint32_t round_up_64(uint32_t v) { return (v + 63) & ~63u; }

// (MTU + 77) rounded down to 64 bytes (1536 for an MTU of 1500 or none), and at least the largest
// frame the kernel module says a receive slot takes.
uint32_t slot_buffer_size(tarvex* ring, const tarvex_kiro_dev_ring_info& info, bool receives) {
  const int mtu = tarvex_get_mtu_size(ring);
  uint32_t b = mtu > 0 ? (uint32_t(mtu) + 77) & ~63u : kDefaultBuffer;
  if (b == 0) b = kDefaultBuffer;
  if (receives && info.rx_buffer_size > b) b = round_up_64(info.rx_buffer_size);
  return b;
}

const char* mode_text(socket_mode mode) {
  return mode == send_only_mode ? "tx" : mode == recv_only_mode ? "rx" : "txrx";
}

// Hugepages for all n buffers, r receive ones first; false (errno says why) leaves nothing behind.
bool hugepage_buffers(tarvex* ring, tarvex_kiro_dev_ctx* ctx, uint32_t r, uint32_t n, uint32_t b) {
  char* mount = nullptr;
  uint64_t hugepage = 0;
  uint32_t free_pages = 0;
  if (hugetlb_info(&mount, &hugepage, &free_pages) != 0 || hugepage < b) {
    std::free(mount);
    errno = ENOBUFS;
    return false;
  }
  const uint64_t per_page = hugepage / b;
  const uint64_t pages = (n + per_page - 1) / per_page;
  if (pages > free_pages) {
    std::free(mount);
    errno = ENOBUFS;
    return false;
  }
  char name[40];
  std::snprintf(name, sizeof(name), "%s@%d-%s", ring->device_name, int(ctx->channel), mode_text(ring->mode));
  hugetlb_handle* h = hugetlb_init(mount, name, uint32_t(pages), hugepage);
  std::free(mount);
  if (!h) {
    errno = ENOBUFS;
    return false;
  }
  if (hugetlb_check_all_pa(h) != 0) {
    hugetlb_destroy(h);
    errno = EFAULT;
    return false;
  }
  for (uint32_t j = 0; j < n; j++) {
    const uint32_t page = uint32_t(j / per_page);
    const uint64_t offset = (j % per_page) * b;
    const uint64_t pa = hugetlb_get_page_pa(h, page);
    if (pa == 0) {
      hugetlb_destroy(h);
      errno = ENOSYS;
      return false;
    }
    tarvex_kiro_dev_slot_buffer& s = j < r ? ctx->rx_slots[j] : ctx->tx_slots[j - r];
    s = {pa + offset, static_cast<uint8_t*>(h->addr) + uint64_t(page) * hugepage + offset};
  }
  ctx->hugetlb = h;
  return true;
}

void unmap_chunks(tarvex* ring, tarvex_kiro_dev_ctx* ctx) {
  const size_t chunk = size_t(kChunkPages) * size_t(page_size());
  for (uint32_t k = 0; k < ctx->chunk_count; k++)
    if (ctx->chunks[k]) kport().munmap(ring->fd, ctx->chunks[k], chunk);
  std::free(ctx->chunks);
  ctx->chunks = nullptr;
  ctx->chunk_count = 0;
}

// Buffers the kernel module hands out, mapped chunk by chunk: 0 or an enable result.
int kernel_buffers(tarvex* ring, tarvex_kiro_dev_ctx* ctx, uint32_t r, uint32_t n, uint32_t b) {
  const uint32_t chunk = kChunkPages * uint32_t(page_size());
  if (chunk < b) return kErrChunkTooSmall;
  std::vector<uint64_t> request(n < 3 ? 3 : n, 0);
  request[0] = n, request[1] = b, request[2] = chunk;
  socklen_t len = socklen_t(request.size() * sizeof(uint64_t));
  if (kport().getsockopt(ring->fd, 0, TARVEX_OPT_GET_KIRO_183, request.data(), &len) != 0) return kErrDmaRefused;
  for (uint32_t j = 0; j < n; j++)
    if (request[j] == 0) return kErrDmaRefused;

  const uint32_t per_chunk = chunk / b;
  const uint32_t count = (n + per_chunk - 1) / per_chunk;
  ctx->chunks = static_cast<uint8_t**>(std::calloc(count, sizeof(uint8_t*)));
  if (!ctx->chunks) return kErrSlotArrays;
  ctx->chunk_count = count;
  for (uint32_t k = 0; k < count; k++) {
    void* m = kport().mmap(ring->fd, chunk, off_t((kChunkBase + k) * uint64_t(page_size())));
    if (m == MAP_FAILED) {
      unmap_chunks(ring, ctx);
      return kErrChunkMapping;
    }
    ctx->chunks[k] = static_cast<uint8_t*>(m);
  }
  for (uint32_t j = 0; j < n; j++) {
    tarvex_kiro_dev_slot_buffer& s = j < r ? ctx->rx_slots[j] : ctx->tx_slots[j - r];
    s = {request[j], ctx->chunks[j / per_chunk] + uint64_t(j % per_chunk) * b};
  }
  return 0;
}

void free_slot_arrays(tarvex_kiro_dev_ctx* ctx) {
  std::free(ctx->rx_slots);
  std::free(ctx->tx_slots);
  ctx->rx_slots = ctx->tx_slots = nullptr;
}

// The ring takes the DMA addresses of the slot buffers in slot order.
int arm(tarvex* ring, tarvex_kiro_dev_sal_ops& table, const tarvex_kiro_dev_slot_buffer* slots, uint32_t count) {
  if (count == 0 || !table.cleanup_ring) return 0;
  std::vector<uint64_t> addrs(count);
  for (uint32_t i = 0; i < count; i++) addrs[i] = slots[i].dma_addr;
  return table.cleanup_ring(ring, addrs.data());
}

void set_time(struct tarvex_pkthdr* hdr, uint64_t sec, uint64_t nsec) {
  hdr->ts.tv_sec = time_t(sec);
  hdr->ts.tv_usec = suseconds_t(nsec / 1000);
  hdr->extended_hdr.timestamp_ns = sec * 1000000000ull + nsec;
}

// The hardware time of a received frame, when the device gives one: true when it set the header's.
// A Silicom trailer is read only where the 4 bytes it may need past the frame lie in the buffer,
// and stripped from the lengths when the handle asks for it.
bool hardware_time(tarvex* ring, tarvex_kiro_dev_ctx* ctx, const uint8_t* data, uint32_t room,
                   tarvex_kiro_dev_slot* slot, struct tarvex_pkthdr* hdr) {
  struct timespec& last = ring->hw_ts.last_hw_timestamp;
  if (ctx->info.model == tvx::kiro::dev::kModelIce && ring->hw_ts.enable_hw_timestamp) {
    set_time(hdr, uint64_t(last.tv_sec), uint64_t(last.tv_nsec));
    return true;
  }
  if (ring->hw_ts.is_silicom_hw_timestamp_card && slot->caplen + 4 <= room) {
    uint8_t trailer = 0;
    read_silicom_ts(&last, &trailer, data, slot->caplen, ring->hw_ts.is_silicom_hw_timestamp_card);
    if (ring->strip_hw_timestamp && trailer > 0 && trailer <= slot->caplen) {
      slot->caplen -= trailer;
      slot->len = slot->len >= trailer ? slot->len - trailer : 0;
    }
    if (last.tv_sec != 0) {
      set_time(hdr, uint64_t(last.tv_sec), uint64_t(last.tv_nsec));
      return true;
    }
  } else if (ctx->info.model == tvx::kiro::dev::kModelIgbTimestamp && ring->hw_ts.enable_hw_timestamp) {
    uint32_t out[2] = {0, 0};
    if (read_igb_ts(ring, const_cast<uint8_t*>(data), slot->caplen, out) != 0) {
      set_time(hdr, out[0], out[1]);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

uint8_t* __tarvex_mod_kiro_dev_slot_to_va(void* hook_ctx, uint32_t rx, uint32_t slot) {
  auto* ctx = static_cast<tarvex_kiro_dev_ctx*>(hook_ctx);
  return (rx ? ctx->rx_slots : ctx->tx_slots)[slot].va;
}

uint64_t __tarvex_mod_kiro_dev_slot_to_dma(void* hook_ctx, uint32_t rx, uint32_t slot) {
  auto* ctx = static_cast<tarvex_kiro_dev_ctx*>(hook_ctx);
  return (rx ? ctx->rx_slots : ctx->tx_slots)[slot].dma_addr;
}

int tarvex_mod_kiro_dev_enable_ring(tarvex* ring) {
  int rc = tarvex_mod_enable_ring(ring);
  if (rc < 0) return rc;
  tarvex* inner = ring->one_copy_rx_tarvex;
  if (inner && (rc = tarvex_enable_ring(inner)) < 0) return rc;

  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  const tarvex_kiro_dev_ring_info& info = ctx->info;
  // A direction without a descriptor ring gets no buffers: there is nothing to arm.
  const bool receives = ring->mode != send_only_mode && !inner && info.rx_desc_len != 0;
  const uint32_t r = receives ? info.rx_slots : 0;
  const uint32_t t = ring->mode != recv_only_mode && info.tx_desc_len != 0 ? info.tx_slots : 0;
  if (r) ctx->rx_slots = static_cast<tarvex_kiro_dev_slot_buffer*>(std::calloc(r, sizeof(tarvex_kiro_dev_slot_buffer)));
  if (t) ctx->tx_slots = static_cast<tarvex_kiro_dev_slot_buffer*>(std::calloc(t, sizeof(tarvex_kiro_dev_slot_buffer)));
  if ((r && !ctx->rx_slots) || (t && !ctx->tx_slots)) {
    free_slot_arrays(ctx);
    return kErrSlotArrays;
  }
  const uint32_t n = r + t;
  const uint32_t b = slot_buffer_size(ring, info, receives);

  if (n > 0 && !hugepage_buffers(ring, ctx, r, n, b)) {
    const int err = errno;  // why the hugepages were not taken stays visible
    rc = kernel_buffers(ring, ctx, r, n, b);
    if (rc != 0) {
      free_slot_arrays(ctx);
      return rc;
    }
    errno = err;
  }

  ctx->slot_to_va = __tarvex_mod_kiro_dev_slot_to_va;
  ctx->slot_to_dma = __tarvex_mod_kiro_dev_slot_to_dma;
  ctx->hook_ctx = ctx;
  ctx->buffer_size = b;
  if (arm(ring, ctx->rx_table, ctx->rx_slots, r) != 0 || arm(ring, ctx->tx_table, ctx->tx_slots, t) != 0) return -1;
  if (receives && ctx->rx_table.reset_counters) ctx->rx_table.reset_counters(ring);
  return 0;
}

int tarvex_mod_kiro_dev_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                             uint8_t wait_for_incoming_packet) {
  tvx::kiro::ReceiveLock guard(ring);
  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  tarvex_kiro_dev_sal_ops& table = ctx->rx_table;
  if (!ctx->rx_slots || !ctx->buffer_size || !table.transfer) {
    errno = EINVAL;  // not enabled for receiving through the driver
    return -1;
  }
  tarvex_kiro_dev_slot slot;
  u_int wait_ms = 1;
  for (;;) {
    slot = {};
    slot.dma_addr = ctx->rx_slots[ctx->rx_next].dma_addr;
    if (table.transfer(ring, &slot, 0) > 0) {
      if (tvx::kiro::sampling_skips(ring)) continue;
      break;
    }
    if (!wait_for_incoming_packet) return 0;
    if (tvx::kiro::break_requested(ring)) {
      tvx::kiro::clear_break(ring);
      errno = EINTR;
      return 0;
    }
    if (tarvex_mod_kiro_dev_poll(ring, wait_ms) == -1 && errno != EINTR) return -1;
    if (wait_ms < ring->poll_duration) wait_ms = wait_ms + 10 < ring->poll_duration ? wait_ms + 10 : ring->poll_duration;
  }

  const uint32_t head = ring->hw_ts.last_hw_timestamp_head_offset;
  const uint32_t room = ctx->buffer_size > head ? ctx->buffer_size - head : 0;
  uint8_t* data = ctx->rx_slots[slot.slot_idx].va + head;
  // Nothing the descriptor claims past the buffer is ever read.
  if (slot.caplen > room) slot.caplen = room;
  hdr->extended_hdr.timestamp_ns = 0;
  const bool timed = hardware_time(ring, ctx, data, room, &slot, hdr);

  if (buffer_len > 0 || ring->force_timestamp) {
    if (!timed) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      hdr->ts = now;
    }
  } else if (!timed) {
    hdr->ts.tv_sec = 0;
    hdr->ts.tv_usec = 0;
  }
  hdr->extended_hdr.rx_direction = 1;
  hdr->len = slot.len;
  hdr->extended_hdr.pkt_hash = slot.hash;
  hdr->caplen = slot.caplen;
  if (buffer_len > 0) {
    if (hdr->caplen > buffer_len) hdr->caplen = buffer_len;
    std::memcpy(*buffer, data, hdr->caplen);
    std::memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof(hdr->extended_hdr.parsed_pkt));
    tarvex_parse_pkt(*buffer, hdr, kParseLevel, 0, 1);
  } else {
    *buffer = data;
  }
  if (hdr->caplen > ring->caplen) hdr->caplen = ring->caplen;
  if (table.ready && table.ready(ring)) __builtin_prefetch(ctx->rx_slots[ctx->rx_next].va);
  return 1;
}

int tarvex_mod_kiro_dev_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t flush_packet) {
  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  tarvex_kiro_dev_sal_ops& table = ctx->tx_table;
  if (!ctx->tx_slots || !ctx->buffer_size || !table.transfer || !table.ready) return -1;
  // The core allows MTU + 18 bytes; the slot buffer may be a few bytes shorter than that.
  if (pkt_len > ctx->buffer_size) {
    errno = EMSGSIZE;
    return -1;
  }
  if (!table.ready(ring)) return -1;
  const tarvex_kiro_dev_slot_buffer& buf = ctx->tx_slots[ctx->tx_next];
  std::memcpy(buf.va, pkt, pkt_len);
  tarvex_kiro_dev_slot slot = {};
  slot.dma_addr = buf.dma_addr;
  slot.len = pkt_len;
  if (table.transfer(ring, &slot, flush_packet) == 0) return -1;
  if (table.ready(ring)) __builtin_prefetch(ctx->tx_slots[ctx->tx_next].va, 1);
  return int(pkt_len);
}

void tarvex_mod_kiro_dev_release_buffers(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  if (ctx->hugetlb) hugetlb_destroy(ctx->hugetlb);
  ctx->hugetlb = nullptr;
  unmap_chunks(ring, ctx);
  free_slot_arrays(ctx);
}

}  // extern "C"
