// The producer side of the kernel ring, as the kernel module's stand-ins run it: slots written at
// insert_off and published with tot_insert (release); the slot the reader took last and every
// unread slot are never overwritten, so a zero-copy pointer stays valid until the next receive.
// A packet that finds no room is counted in tot_lost; a producer that can hold a packet back asks
// has_room() first and waits instead.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvex_ring.h"

namespace tvx {

inline uint64_t page_align(uint64_t n) {
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  return (n + page - 1) & ~(page - 1);
}

struct RingProducer {
  int memfd = -1;
  uint8_t* base = nullptr;  // the module's own mapping
  FlowSlotInfo* info = nullptr;
  uint8_t* slots = nullptr;
  uint64_t tot_mem = 0;
  uint32_t slot_len = 0;
  uint16_t header_len = 0;
  // Offset of every slot still in flight, by insert number, so that the producer knows where the
  // slot read last begins: it stays untouched until the next receive (zero-copy pointers).
  std::vector<uint64_t> slot_offsets;
  uint64_t offsets_mask = 0;

  ~RingProducer() {
    if (base) ::munmap(base, tot_mem);
    if (memfd >= 0) ::close(memfd);
  }

  // A ring of `slot_bytes` bytes of slot space, whatever the capture length: short frames take
  // short slots, so the space (not a count of maximum-size slots) decides how many frames wait.
  // At least `min_slots` slots of the maximum size fit.
  bool create_sized(uint32_t caplen, uint16_t hdr_len, uint64_t slot_bytes, uint64_t min_slots) {
    const uint64_t max_slot = ring::slot_stride(caplen, hdr_len);
    uint64_t slots_wanted = slot_bytes / max_slot;
    if (slots_wanted < min_slots) slots_wanted = min_slots;
    return create(caplen, hdr_len, slots_wanted, slots_wanted * max_slot);
  }

  // A ring for `slots` slots of up to `caplen` bytes, within `mem_budget` bytes when it can.
  bool create(uint32_t caplen, uint16_t hdr_len, uint64_t slots_wanted, uint64_t mem_budget) {
    header_len = hdr_len;
    slot_len = uint32_t(ring::slot_stride(caplen, hdr_len));
    if (uint64_t(slot_len) * slots_wanted > mem_budget) slots_wanted = mem_budget / slot_len;
    if (slots_wanted < 2) slots_wanted = 2;
    tot_mem = page_align(TARVEX_RING_HEADER_LEN + slots_wanted * slot_len);
    memfd = ::memfd_create("tarvex-ring", MFD_CLOEXEC);
    if (memfd < 0) return false;
    if (::ftruncate(memfd, off_t(tot_mem)) != 0) return false;
    void* p = ::mmap(nullptr, tot_mem, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd, 0);
    if (p == MAP_FAILED) return false;
    base = static_cast<uint8_t*>(p);
    info = reinterpret_cast<FlowSlotInfo*>(base);
    slots = base + TARVEX_RING_HEADER_LEN;
    info->version = TARVEX_RING_VERSION;
    info->sample_rate = 1;
    info->min_num_slots = uint32_t(slots_wanted);
    info->slot_len = slot_len;
    info->data_len = caplen;
    info->tot_mem = tot_mem;
    uint64_t cap = 1;
    uint64_t max_in_flight = (tot_mem - TARVEX_RING_HEADER_LEN) / ring::slot_stride(0, hdr_len) + 2;
    while (cap < max_in_flight) cap <<= 1;
    slot_offsets.assign(cap, 0);
    offsets_mask = cap - 1;
    return true;
  }

  // Room for `stride` bytes at insert_off? The slot read last and every unread slot are kept.
  bool has_room(uint64_t stride) const {
    const uint64_t inserted = info->tot_insert;
    const uint64_t read = ring::load_acquire(&info->tot_read);
    if (inserted - read + 1 > offsets_mask) return false;
    const uint64_t insert_off = info->insert_off;
    uint64_t oldest;
    if (read > 0)
      oldest = slot_offsets[(read - 1) & offsets_mask];
    else if (inserted > read)
      oldest = slot_offsets[read & offsets_mask];
    else
      return true;  // nothing written yet
    if (insert_off > oldest) return true;  // room up to the end, guaranteed by the slot walk
    if (insert_off == oldest) return false;
    return insert_off + stride <= oldest;
  }

  void add_lost(uint64_t n) { ring::store_release(&info->tot_lost, info->tot_lost + n); }

  // Producer side of the slot handshake.
  bool insert(const struct tarvex_pkthdr& hdr, const uint8_t* data) {
    const uint64_t stride = ring::slot_stride(hdr.caplen, header_len);
    if (stride > slot_len || !has_room(stride)) {
      add_lost(1);  // read by statistics after their fence
      return false;
    }
    write(hdr, data);
    return true;
  }

  // The slot at insert_off, for a caller that has seen has_room() say yes for its stride (at most
  // slot_len).
  void write(const struct tarvex_pkthdr& hdr, const uint8_t* data) {
    const uint64_t off = info->insert_off;
    uint8_t* slot = slots + off;
    const size_t copied = header_len < sizeof(hdr) ? header_len : sizeof(hdr);
    std::memcpy(slot, &hdr, copied);
    if (copied < header_len) std::memset(slot + copied, 0, header_len - copied);
    std::memcpy(slot + header_len, data, hdr.caplen);
    const uint64_t n = info->tot_insert;
    slot_offsets[n & offsets_mask] = off;
    info->insert_off = ring::next_slot_offset(off, hdr.caplen, header_len, slot_len, tot_mem);
    // the slot's bytes are visible before the reader can see the new count
    ring::store_release(&info->tot_insert, n + 1);
  }
};

}  // namespace tvx
