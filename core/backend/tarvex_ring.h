// The kernel ring's slot walk, shared by the producer (the kernel module, or its user-space
// stand-in) and the reader (the kernel-ring back end), so that both sides step through the ring
// the same way.
//
//   header (8192 bytes, FlowSlotInfo) | slot | slot | ... | unused tail
//
// A slot is slot_header_len bytes of tarvex_pkthdr followed by the captured bytes; the next slot
// starts (caplen + slot_header_len + 2) bytes on, rounded up to 8. When the slot after that could
// not hold slot_len bytes before the end of the mapping, the walk goes back to offset 0.
//
// Producer: writes the slot at insert_off, then publishes insert_off and tot_insert with release.
// Reader:   sees a packet when tot_insert (acquire) differs from tot_read; reads the slot at
//           remove_off, then stores tot_read + 1 and the next offset with release. tot_read is
//           advanced before remove_off.
// tot_lost is the producer's count of packets dropped because the ring was full.
#pragma once

#include <cstdint>

#include "tarvex_kernel.h"

namespace tvx::ring {

inline uint64_t slot_stride(uint32_t caplen, uint16_t slot_header_len) {
  return (uint64_t(caplen) + slot_header_len + 2 + 7) & ~uint64_t(7);
}

// Offset (from the first slot) of the slot after the one at `off` with `caplen` captured bytes.
inline uint64_t next_slot_offset(uint64_t off, uint32_t caplen, uint16_t slot_header_len, uint32_t slot_len,
                                 uint64_t tot_mem) {
  uint64_t next = off + slot_stride(caplen, slot_header_len);
  if (next + slot_len > tot_mem - TARVEX_RING_HEADER_LEN) next = 0;
  return next;
}

template <typename T>
inline T load_acquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void store_release(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

}  // namespace tvx::ring
