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
//
// Bursts leave the ring exactly as the same packets sent or read one by one would, but work per
// span: the room (or the packets ready) is read once, the burst splits at the wrap into at most
// two runs of consecutive slots, and each run is exchanged in chunks whose ids are all checked,
// without a branch per slot, before any slot or handle is written. A chunk with a bad id is
// exchanged again one slot at a time, which stops at that slot. The index is published once, at
// the end, as the last multiple of the flush interval the burst passed (or the end, on flush).
// Before it returns, a burst asks for the lines of the next burst's slots for writing: both sides
// store into every slot they load, so a line fetched for reading would have to be fetched again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster.h"
#include "tarvex_ring.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  bool write_prefetch = false;  // the processor has a prefetch for writing
  bool wide_exchange = false;   // the processor has 256-bit integer vectors (x86: AVX2)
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

// The line at `addr`, owned for writing when the processor can do so (a hint: no visible effect).
inline void prefetch_for_write(const Port& p, const void* addr) {
#if defined(__x86_64__)
  if (p.write_prefetch)
    asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(addr)));
  else
    __builtin_prefetch(addr, 1);
#else
  (void)p;
  __builtin_prefetch(addr, 1);
#endif
}

constexpr uint32_t kChunk = 32;  // slots exchanged per check of their ids
constexpr uint32_t kSlotsPerLine = 64 / sizeof(uint32_t);

// Exchanges `n` (at most kChunk) consecutive slots with hs[0..n): each slot takes the id of the
// handle beside it and the handle becomes that of the id the slot held. All ids of both sides are
// checked first, accumulated without branching; when one fails nothing is written: false.
//
// The geometry is copied into locals: the stores below could otherwise alias the port and force a
// reload per slot. An id is below the count when id + 2^32 - count stays below 2^32 (ids here are
// far below 2^63), a test in 64-bit additions and shifts that vectorises without a 64-bit compare.
template <bool kStrideIsPowerOfTwo>
inline bool exchange_chunk(const Port& p, uint32_t* __restrict slots, tarvex_kiro_pkt_buff** __restrict hs,
                           uint32_t n) {
  const uint64_t base = reinterpret_cast<uintptr_t>(p.handle_table) + offsetof(tarvex_kiro_pkt_record, pkt);
  const uint64_t stride = p.stride;
  const uint32_t shift = p.stride_shift;
  const uint64_t over = (uint64_t(1) << 32) - p.buffer_count;
  // A pointer below the table wraps to a huge offset, one beyond it gives an id past the count.
  auto id_of_handle = [&](const tarvex_kiro_pkt_buff* h, uint64_t* bad) {
    const uint64_t off = reinterpret_cast<uintptr_t>(h) - base;
    uint64_t id;
    if constexpr (kStrideIsPowerOfTwo) {
      id = off >> shift;
      *bad |= off & (stride - 1);
    } else {
      id = off / stride;
      *bad |= off - id * stride;
    }
    *bad |= (id + over) >> 32;
    return uint32_t(id);
  };
  // The slots are read once, into `out`: another process may rewrite them at any time, and what is
  // used must be what was checked. The caller's handles are this thread's own and are read again
  // in the second pass rather than kept.
  uint32_t out[kChunk];
  uint64_t bad = 0;
  for (uint32_t i = 0; i < n; i++) id_of_handle(hs[i], &bad);
  for (uint32_t i = 0; i < n; i++) {
    out[i] = slots[i];
    bad |= (uint64_t(out[i]) + over) >> 32;
  }
  if (bad) return false;
  for (uint32_t i = 0; i < n; i++) {
    slots[i] = id_of_handle(hs[i], &bad);
    if constexpr (kStrideIsPowerOfTwo)
      hs[i] = reinterpret_cast<tarvex_kiro_pkt_buff*>(base + (uint64_t(out[i]) << shift));
    else
      hs[i] = reinterpret_cast<tarvex_kiro_pkt_buff*>(base + uint64_t(out[i]) * stride);
  }
  return true;
}

#if defined(__x86_64__)
// exchange_chunk of a whole chunk with a power-of-two stride, four handles or eight slots a vector.
// The checks are those above; the slots are loaded once, into registers, and checked there.
__attribute__((target("avx2"))) inline bool exchange_chunk_wide(const Port& p, uint32_t* __restrict slots,
                                                                tarvex_kiro_pkt_buff** __restrict hs) {
  static_assert(kChunk == 32, "four vectors of slots, eight of handles");
  const __m256i base = _mm256_set1_epi64x(
      int64_t(reinterpret_cast<uintptr_t>(p.handle_table) + offsetof(tarvex_kiro_pkt_record, pkt)));
  const __m128i shift = _mm_cvtsi32_si128(int(p.stride_shift));
  const __m256i low = _mm256_set1_epi64x(int64_t(p.stride) - 1);
  const __m256i over = _mm256_set1_epi64x(int64_t((uint64_t(1) << 32) - p.buffer_count));
  const __m256i last_id = _mm256_set1_epi32(int(p.buffer_count - 1));
  auto* hv = reinterpret_cast<__m256i*>(hs);
  auto* sv = reinterpret_cast<__m256i*>(slots);
  __m256i ids[8];
  __m256i bad = _mm256_setzero_si256();
  for (int v = 0; v < 8; v++) {
    const __m256i off = _mm256_sub_epi64(_mm256_loadu_si256(hv + v), base);
    ids[v] = _mm256_srl_epi64(off, shift);
    bad = _mm256_or_si256(bad, _mm256_and_si256(off, low));
    bad = _mm256_or_si256(bad, _mm256_srli_epi64(_mm256_add_epi64(ids[v], over), 32));
  }
  __m256i out[4];
  __m256i in_range = _mm256_set1_epi32(-1);
  for (int v = 0; v < 4; v++) {
    out[v] = _mm256_loadu_si256(sv + v);
    // Below the count: the larger of the id and the last id is the last id.
    in_range = _mm256_and_si256(in_range, _mm256_cmpeq_epi32(_mm256_max_epu32(out[v], last_id), last_id));
  }
  bad = _mm256_or_si256(bad, _mm256_xor_si256(in_range, _mm256_set1_epi32(-1)));
  if (!_mm256_testz_si256(bad, bad)) return false;
  for (int v = 0; v < 4; v++) {
    // The low halves of two vectors of four 64-bit ids, in order.
    const __m256 pair = _mm256_shuffle_ps(_mm256_castsi256_ps(ids[2 * v]), _mm256_castsi256_ps(ids[2 * v + 1]),
                                          _MM_SHUFFLE(2, 0, 2, 0));
    _mm256_storeu_si256(sv + v, _mm256_permute4x64_epi64(_mm256_castps_si256(pair), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(out[v]));
    const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(out[v], 1));
    _mm256_storeu_si256(hv + 2 * v, _mm256_add_epi64(base, _mm256_sll_epi64(lo, shift)));
    _mm256_storeu_si256(hv + 2 * v + 1, _mm256_add_epi64(base, _mm256_sll_epi64(hi, shift)));
  }
  return true;
}
#endif

// Exchanges one slot, both ids checked first; false (nothing changed) for a bad one.
inline bool exchange_slot(const Port& p, uint32_t* slot, tarvex_kiro_pkt_buff** h) {
  const uint32_t in = id_of(p, *h);
  const uint32_t out = *slot;
  if (in >= p.buffer_count || out >= p.buffer_count) return false;
  *slot = in;
  *h = handle_of(p, out);
  return true;
}

// Exchanges the `n` slots from slot `first` on (n below the ring's size) with hs[0..n), in at most
// two spans around the wrap. Returns how many were exchanged: n, or the place of the first bad id.
template <bool kStrideIsPowerOfTwo>
inline uint32_t exchange_slots(const Port& p, uint32_t first, tarvex_kiro_pkt_buff** hs, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    const uint32_t at = (first + done) & p.mask;
    const uint32_t span = n - done < p.size - at ? n - done : p.size - at;
    uint32_t* slots = &p.ring->slots[at];
    for (uint32_t c = 0; c < span; c += kChunk) {
      const uint32_t m = span - c < kChunk ? span - c : kChunk;
      bool ok;
#if defined(__x86_64__)
      if (kStrideIsPowerOfTwo && m == kChunk && p.wide_exchange)
        ok = exchange_chunk_wide(p, slots + c, hs + done + c);
      else
#endif
        ok = exchange_chunk<kStrideIsPowerOfTwo>(p, slots + c, hs + done + c, m);
      if (ok) continue;
      uint32_t i = 0;
      while (i < m && exchange_slot(p, slots + c + i, hs + done + c + i)) i++;
      return done + c + i;
    }
    done += span;
  }
  return done;
}

inline uint32_t exchange_slots(const Port& p, uint32_t first, tarvex_kiro_pkt_buff** hs, uint32_t n) {
  return p.stride_shift ? exchange_slots<true>(p, first, hs, n) : exchange_slots<false>(p, first, hs, n);
}

// Asks, for writing, for the lines of the slots a side will exchange next: the next burst's (up to
// `n` slots from `next`) and those a few bursts further on, only among the `avail` slots the other
// side has published, so no line is taken from a side still writing it. A line crosses cores in
// hundreds of cycles; asked for this early, it is there when the burst comes.
inline void prefetch_next(const Port& p, uint32_t next, uint32_t avail, uint32_t n) {
  constexpr uint32_t kAhead = 4 * kChunk;
  auto lines = [&](uint32_t from, uint32_t count) {
    for (uint32_t s = 0; s < count; s += kSlotsPerLine) prefetch_for_write(p, &p.ring->slots[(from + s) & p.mask]);
    prefetch_for_write(p, &p.ring->slots[(from + count - 1) & p.mask]);
  };
  if (n > kChunk) n = kChunk;
  if (avail == 0 || n == 0) return;
  lines(next, avail < n ? avail : n);
  if (avail > kAhead) lines(next + kAhead, avail - kAhead < n ? avail - kAhead : n);
}

// Whether a side that moved from slot `from` by `n` slots passed a multiple of the flush interval,
// and in *point the last one it passed: what the one-by-one rule would have left published.
inline bool passed_flush_point(const Port& p, uint32_t from, uint32_t n, uint32_t* point) {
  if ((from & p.flush_mask) + n <= p.flush_mask) return false;
  *point = ((from + n) & p.mask) & ~p.flush_mask;
  return true;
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

// The same without a filter, per span: sends hs[0..n) while there is room.
inline uint32_t enqueue_burst(const Port& p, tarvex_kiro_pkt_buff** hs, uint32_t n, bool flush, bool* corrupt) {
  const uint32_t prod = own_load(&p.ring->producer_index) & p.mask;
  // acquire: the consumer's stores into the slots it released happen before we take them back.
  const uint32_t pub_cons = tvx::ring::load_acquire(&p.ring->published_consumer_index) & p.mask;
  const uint32_t room = (pub_cons - prod - 1) & p.mask;
  const uint32_t k = n < room ? n : room;
  const uint32_t sent = exchange_slots(p, prod, hs, k);
  *corrupt = sent < k;
  const uint32_t next = (prod + sent) & p.mask;
  own_store(&p.ring->producer_index, next);
  uint32_t point;
  if (flush)
    publish_producer(p, next);
  else if (passed_flush_point(p, prod, sent, &point))
    publish_producer(p, point);
  prefetch_next(p, next, room - sent, n);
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

// The same without a filter, per span: fills hs[0..n) while packets are ready.
inline uint32_t dequeue_burst(const Port& p, tarvex_kiro_pkt_buff** hs, uint32_t n, bool* corrupt) {
  const uint32_t cons = own_load(&p.ring->consumer_index) & p.mask;
  // acquire: the producer's slot stores happen before we read the slots it published.
  const uint32_t pub_prod = tvx::ring::load_acquire(&p.ring->published_producer_index) & p.mask;
  const uint32_t ready = (pub_prod - cons - 1) & p.mask;
  const uint32_t k = n < ready ? n : ready;
  const uint32_t got = exchange_slots(p, cons + 1, hs, k);
  *corrupt = got < k;
  const uint32_t last = (cons + got) & p.mask;
  own_store(&p.ring->consumer_index, last);
  uint32_t point;
  if (passed_flush_point(p, cons, got, &point)) publish_consumer(p, point);
  prefetch_next(p, last + 1, ready - got, n);
  return got;
}

inline void sync_consumer(const Port& p) {
  const uint32_t cons = own_load(&p.ring->consumer_index) & p.mask;
  if ((own_load(&p.ring->published_consumer_index) & p.mask) != cons) publish_consumer(p, cons);
}

inline bool is_empty(const Port& p) { return consumer_ready(p) == 0; }

inline constexpr bool accept_all(tarvex_kiro_pkt_buff*) { return true; }

}  // namespace tvx::kiro::spsc
