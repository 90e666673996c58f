// The sysdig event ring, both sides: the module (or its stand-in) writes events at head, the back
// end reads them at tail.
//
// Offsets run from 0 to TARVEX_SYSDIG_RING_SIZE - 1 and wrap there. The bytes buffered are
// head - tail, plus the ring size when head is below tail; head == tail is an empty ring, so the
// writer never fills the last byte. The ring is mapped twice back to back, so an event at ring +
// tail is read in one piece even when it crosses the wrap point.
//
// Writer: copy the whole event at head, then publish the new head (release), so that a reader that
// sees the head sees the bytes before it. Space is ring size - 1 - buffered; an event that does
// not fit is dropped and counted.
// Reader: load head (acquire), read the event at tail, and only once done with its bytes publish
// the new tail (release): the writer may overwrite them from then on. An event is at least its
// header long and never longer than what is buffered; anything else is not an event the writer
// made, and the reader gives up on the bytes buffered rather than trust any length in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarvex_sysdig.h"

namespace tvx::sysdig {

constexpr uint32_t kRingSize = TARVEX_SYSDIG_RING_SIZE;
constexpr uint32_t kRingCapacity = kRingSize - 1;  // the most bytes ever buffered
constexpr uint32_t kEventHeaderLength = sizeof(tarvex_sysdig_event_header);

inline bool offset_valid(uint32_t offset) { return offset < kRingSize; }

// Bytes buffered between two valid offsets.
inline uint32_t ring_used(uint32_t head, uint32_t tail) {
  return head >= tail ? head - tail : head + kRingSize - tail;
}

// The offset `length` bytes after `offset` (both below the ring size).
inline uint32_t ring_advance(uint32_t offset, uint32_t length) {
  const uint32_t next = offset + length;
  return next >= kRingSize ? next - kRingSize : next;
}

inline bool event_length_valid(uint32_t length, uint32_t used) {
  return length >= kEventHeaderLength && length <= used;
}

inline uint64_t event_time(const char* event) {
  uint64_t ts;
  std::memcpy(&ts, event + offsetof(tarvex_sysdig_event_header, ts), sizeof ts);
  return ts;
}

inline uint32_t event_length(const char* event) {
  uint32_t length;
  std::memcpy(&length, event + offsetof(tarvex_sysdig_event_header, len), sizeof length);
  return length;
}

// ---- the words of the information page --------------------------------------------------------

// Reader: the head, after which the bytes before it are complete.
inline uint32_t load_head(const tarvex_sysdig_ring_info* info) {
  return __atomic_load_n(&info->head, __ATOMIC_ACQUIRE);
}
// Reader: the tail is the reader's own word.
inline uint32_t load_tail(const tarvex_sysdig_ring_info* info) {
  return __atomic_load_n(&info->tail, __ATOMIC_RELAXED);
}
// Reader: gives the bytes before `tail` back to the writer, once every read of them is done.
inline void store_tail(tarvex_sysdig_ring_info* info, uint32_t tail) {
  __atomic_store_n(&info->tail, tail, __ATOMIC_RELEASE);
}
// Writer: the space freed by the reader, whose reads of it are done.
inline uint32_t writer_load_tail(const tarvex_sysdig_ring_info* info) {
  return __atomic_load_n(&info->tail, __ATOMIC_ACQUIRE);
}
// Writer: publishes the events written before `head`.
inline void store_head(tarvex_sysdig_ring_info* info, uint32_t head) {
  __atomic_store_n(&info->head, head, __ATOMIC_RELEASE);
}
// Counters, written by the writer alone and read by anyone.
inline uint64_t load_counter(const uint64_t* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }
inline void add_counter(uint64_t* counter, uint64_t n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

}  // namespace tvx::sysdig
