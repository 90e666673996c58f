// The SPSC exchange ring: one producer, one consumer, a ring of buffer ids in a cluster's shared
// memory. Both sides, in any process that maps the cluster, step through it with the functions
// below and no others.
//
// Layout (segment data of type 1, little-endian, one 64-byte line per side's words):
//
//     0  reserved | size | mask | flush mask           written once by the creator
//    64  producer index | sent | dropped               producer only
//   128  published producer index                      producer only, read by the consumer
//   192  published consumer index                      consumer only, read by the producer
//   256  consumer index | received                     consumer only
//   320  slots[size]: u32 buffer ids                   both, by exchange
//
// Indexes. Every index word is a slot number, already reduced with the mask; every load of an
// index from shared memory is masked again with the mask this side copied at attach, so that no
// word another process writes can move an access outside the ring. The producer writes slot
// `producer index` and then advances it; the consumer advances `consumer index` and then reads
// that slot. The published words are what the other side may rely on:
//   - slots from (consumer index + 1) up to, not including, the published producer index hold
//     packets the consumer may read: empty when published producer = consumer index + 1;
//   - the published consumer index is the last slot the consumer has finished with: the producer
//     may write slots up to, not including, published consumer - 1: full when published
//     consumer = producer index + 1. A ring of size slots carries at most size - 2 packets.
//   Free-running room: producer (pub_cons - prod - 1) & mask, consumer (pub_prod - cons - 1) & mask.
//
// Exchange. Every slot always holds one buffer. A send puts the sender's buffer into the slot and
// hands back the buffer the slot held (one the consumer left there); a receive puts the
// receiver's buffer into the slot it reads and hands back the packet. Nobody ever holds more or
// fewer buffers than before. A slot id is checked against the cluster's buffer count before it
// becomes a handle: a ring another process corrupted gives no handle (kCorrupt), never a wild one.
//
// Publication is lazy: a side publishes its index when the slot number it reached is a multiple
// of flush mask + 1 (size / 4, at most 512), when asked to flush, or on sync; the other side's
// line is written that rarely. Publishing is a release store after the slot stores it covers;
// reading the other side's published index is an acquire load, afresh on every test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster.h"
#include "tarvex_ring.h"

extern "C" {

typedef struct tarvex_kiro_spsc_ring {
  uint32_t reserved0;
  uint32_t size;        // slots, a power of two, at least 32
  uint32_t mask;        // size - 1
  uint32_t flush_mask;  // min(size / 4, 512) - 1
  uint8_t reserved1[52];
  uint32_t producer_index;  // next slot to write
  uint64_t sent;
  uint64_t dropped;         // refused because full (bursts: also rejected by the filter)
  uint8_t reserved2[44];
  uint32_t published_producer_index;
  uint8_t reserved3[60];
  uint32_t published_consumer_index;
  uint8_t reserved4[60];
  uint32_t consumer_index;  // last slot read
  uint64_t received;
  uint8_t reserved5[48];
  uint32_t slots[];
} tarvex_kiro_spsc_ring;

}  // extern "C"

static_assert(offsetof(tarvex_kiro_spsc_ring, size) == 4, "size at 4");
static_assert(offsetof(tarvex_kiro_spsc_ring, mask) == 8, "mask at 8");
static_assert(offsetof(tarvex_kiro_spsc_ring, flush_mask) == 12, "flush mask at 12");
static_assert(offsetof(tarvex_kiro_spsc_ring, producer_index) == 68, "producer index at 68");
static_assert(offsetof(tarvex_kiro_spsc_ring, sent) == 72, "sent at 72");
static_assert(offsetof(tarvex_kiro_spsc_ring, dropped) == 80, "dropped at 80");
static_assert(offsetof(tarvex_kiro_spsc_ring, published_producer_index) == 132, "published producer at 132");
static_assert(offsetof(tarvex_kiro_spsc_ring, published_consumer_index) == 196, "published consumer at 196");
static_assert(offsetof(tarvex_kiro_spsc_ring, consumer_index) == 260, "consumer index at 260");
static_assert(offsetof(tarvex_kiro_spsc_ring, received) == 264, "received at 264");
static_assert(offsetof(tarvex_kiro_spsc_ring, slots) == 320, "slots at 320");
static_assert(sizeof(tarvex_kiro_spsc_ring) == 320, "ring header is 320 bytes");

namespace tvx::kiro::spsc {

constexpr uint32_t kMinSlots = 32;
constexpr uint32_t kMaxFlushInterval = 512;
constexpr size_t kHeaderLen = sizeof(tarvex_kiro_spsc_ring);

enum : int { kCorrupt = -1, kNone = 0, kDone = 1 };

inline uint32_t flush_mask_for(uint32_t size) {
  const uint32_t quarter = size / 4;
  return (quarter < kMaxFlushInterval ? quarter : kMaxFlushInterval) - 1;
}

// One side's private view of a ring: the geometry as it was checked at attach, and how buffer
// ids turn into handles. Nothing on the packet path reads the geometry back from shared memory.
struct Port {
  tarvex_kiro_spsc_ring* ring = nullptr;
  uint32_t size = 0;
  uint32_t mask = 0;
  uint32_t flush_mask = 0;
  uint32_t buffer_count = 0;  // ids at or beyond it name no buffer
  uint8_t* handle_table = nullptr;
  uint32_t stride = 0;
  uint32_t stride_shift = 0;  // log2 of the stride when it is a power of two, else 0
};

inline uint32_t stride_shift_of(uint32_t stride) {
  return stride && (stride & (stride - 1)) == 0 ? uint32_t(__builtin_ctz(stride)) : 0;
}

// Words only their own side writes: plain loads and stores that neither tear nor get fused,
// read by the other side's statistics without ordering.
template <typename T>
inline T own_load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
inline void own_store(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
// One writer: an add that needs no locked instruction.
inline void own_add(uint64_t* p, uint64_t n) { own_store(p, own_load(p) + n); }

inline tarvex_kiro_pkt_buff* handle_of(const Port& p, uint32_t id) {
  return &record_at(p.handle_table, p.stride, id)->pkt;
}
// The id a caller's handle names, from its place in the handle table (record i holds id i), so the
// record's line need not be read; buffer_count for a pointer outside the table.
inline uint32_t id_of(const Port& p, tarvex_kiro_pkt_buff* h) {
  const uint64_t off = uint64_t(reinterpret_cast<uint8_t*>(record_of(h)) - p.handle_table);
  const uint64_t id = p.stride_shift ? off >> p.stride_shift : off / p.stride;
  return id < p.buffer_count && id * p.stride == off ? uint32_t(id) : p.buffer_count;
}

// ---- producer ------------------------------------------------------------------------------

inline uint32_t producer_room(const Port& p) {
  const uint32_t prod = own_load(&p.ring->producer_index) & p.mask;
  // acquire: the consumer's stores into the slots it released happen before we take them back.
  const uint32_t pub_cons = tvx::ring::load_acquire(&p.ring->published_consumer_index) & p.mask;
  return (pub_cons - prod - 1) & p.mask;
}

inline void publish_producer(const Port& p, uint32_t prod) {
  // release: the slot stores before it are visible to a consumer that sees the index.
  tvx::ring::store_release(&p.ring->published_producer_index, prod);
}

// Puts *h into the next slot (room already known) and returns the slot's old buffer in *h.
inline int put_one(const Port& p, uint32_t* prod, tarvex_kiro_pkt_buff** h) {
  const uint32_t in = id_of(p, *h);
  const uint32_t out = p.ring->slots[*prod];
  if (in >= p.buffer_count || out >= p.buffer_count) return kCorrupt;
  p.ring->slots[*prod] = in;
  *prod = (*prod + 1) & p.mask;
  if ((*prod & p.flush_mask) == 0) publish_producer(p, *prod);
  *h = handle_of(p, out);
  return kDone;
}

// kDone: sent, *h names the buffer the ring gave back; kNone: full; kCorrupt: a bad id.
inline int enqueue(const Port& p, tarvex_kiro_pkt_buff** h, bool flush) {
  if (producer_room(p) == 0) return kNone;
  uint32_t prod = own_load(&p.ring->producer_index) & p.mask;
  const int r = put_one(p, &prod, h);
  if (r != kDone) return r;
  own_store(&p.ring->producer_index, prod);
  if (flush) publish_producer(p, prod);
  return kDone;
}

// Sends handles from the first on while there is room; `accept` may pass one over (it stays with
// the caller and the burst goes on). Returns the count sent; *corrupt tells a bad id stopped it.
template <typename Accept>
inline uint32_t enqueue_burst(const Port& p, tarvex_kiro_pkt_buff** hs, uint32_t n, bool flush, Accept accept,
                              bool* corrupt) {
  uint32_t room = producer_room(p);
  uint32_t prod = own_load(&p.ring->producer_index) & p.mask;
  uint32_t sent = 0;
  *corrupt = false;
  for (uint32_t i = 0; i < n && room > 0; i++) {
    if (!accept(hs[i])) continue;
    if (put_one(p, &prod, &hs[i]) != kDone) {
      *corrupt = true;
      break;
    }
    room--;
    sent++;
  }
  own_store(&p.ring->producer_index, prod);
  if (flush) publish_producer(p, prod);
  return sent;
}

inline void sync_producer(const Port& p) {
  const uint32_t prod = own_load(&p.ring->producer_index) & p.mask;
  if ((own_load(&p.ring->published_producer_index) & p.mask) != prod) publish_producer(p, prod);
}

inline bool is_full(const Port& p) { return producer_room(p) == 0; }

// ---- consumer ------------------------------------------------------------------------------

inline uint32_t consumer_ready(const Port& p) {
  const uint32_t cons = own_load(&p.ring->consumer_index) & p.mask;
  // acquire: the producer's slot stores happen before we read the slots it published.
  const uint32_t pub_prod = tvx::ring::load_acquire(&p.ring->published_producer_index) & p.mask;
  return (pub_prod - cons - 1) & p.mask;
}

inline void publish_consumer(const Port& p, uint32_t cons) {
  // release: our stores into the slots we read are visible to a producer that sees the index.
  tvx::ring::store_release(&p.ring->published_consumer_index, cons);
}

// Reads the slot after *cons (known to be ready) into *h, leaving the caller's buffer there.
inline int take_one(const Port& p, uint32_t* cons, tarvex_kiro_pkt_buff** h) {
  const uint32_t idx = (*cons + 1) & p.mask;
  const uint32_t in = id_of(p, *h);
  const uint32_t out = p.ring->slots[idx];
  if (in >= p.buffer_count || out >= p.buffer_count) return kCorrupt;
  p.ring->slots[idx] = in;
  *cons = idx;
  if ((idx & p.flush_mask) == 0) publish_consumer(p, idx);
  *h = handle_of(p, out);
  return kDone;
}

// kDone: *h names a packet; kNone: empty; kCorrupt: a bad id (nothing changed).
inline int dequeue(const Port& p, tarvex_kiro_pkt_buff** h) {
  if (consumer_ready(p) == 0) return kNone;
  uint32_t cons = own_load(&p.ring->consumer_index) & p.mask;
  const int r = take_one(p, &cons, h);
  if (r == kDone) own_store(&p.ring->consumer_index, cons);
  return r;
}

// Fills hs[0..n) while packets are ready; a packet `accept` refuses is replaced in the same
// element by the next one (its buffer stays in the ring). Returns the count accepted.
template <typename Accept>
inline uint32_t dequeue_burst(const Port& p, tarvex_kiro_pkt_buff** hs, uint32_t n, Accept accept, bool* corrupt) {
  uint32_t ready = consumer_ready(p);
  uint32_t cons = own_load(&p.ring->consumer_index) & p.mask;
  uint32_t got = 0;
  *corrupt = false;
  while (got < n && ready > 0) {
    if (take_one(p, &cons, &hs[got]) != kDone) {
      *corrupt = true;
      break;
    }
    ready--;
    if (accept(hs[got])) got++;
  }
  own_store(&p.ring->consumer_index, cons);
  return got;
}

inline void sync_consumer(const Port& p) {
  const uint32_t cons = own_load(&p.ring->consumer_index) & p.mask;
  if ((own_load(&p.ring->published_consumer_index) & p.mask) != cons) publish_consumer(p, cons);
}

inline bool is_empty(const Port& p) { return consumer_ready(p) == 0; }

inline constexpr bool accept_all(tarvex_kiro_pkt_buff*) { return true; }

}  // namespace tvx::kiro::spsc
