/*
 * IPv4 fragment tracking. Only a datagram's first fragment carries the ports, so the table remembers,
 * per datagram, the flow its first fragment reached and counts the later fragments into it.
 *
 * Open addressing with linear probing. An entry lives two seconds from its last touch; expired
 * entries stay in use as probe-chain links until a probe reuses them or finds them in a trailing
 * run before a free slot, which it clears. Nothing sweeps the table.
 *
 * Binding invariant: entry->flow == F implies F->fragment == entry, so whichever of the two goes
 * first (entry reuse, flow release, table release) can undo the other side.
 */
#include <stdlib.h>
#include <string.h>

#include "vela_internal.h"

namespace {

void clear_slot(tarvex_vela_fragment_entry *entry) {
  tarvex_vela_fragment_unbind(entry);
  memset(entry, 0, sizeof(*entry));
}

size_t slot_bytes(uint32_t slot_count) { return size_t(slot_count) * sizeof(tarvex_vela_fragment_entry); }
size_t claim_map_bytes(uint32_t slot_count) {
  uint32_t groups = (slot_count + TARVEX_VELA_FRAGMENT_GROUP - 1) / TARVEX_VELA_FRAGMENT_GROUP;
  return size_t((groups + 63) / 64) * sizeof(uint64_t);
}

void mark_claimed(tarvex_vela_fragment_hash *table, uint32_t slot) {
  uint32_t group = slot / TARVEX_VELA_FRAGMENT_GROUP;
  table->claimed_groups[group / 64] |= uint64_t(1) << (group % 64);
}

} /* namespace */

extern "C" {

uint32_t tarvex_vela_fragment_key(uint16_t identification, uint8_t protocol, uint32_t saddr, uint32_t daddr) {
  return 7u * identification + protocol + saddr + 3u * daddr;
}

tarvex_vela_fragment_hash *tarvex_vela_fragment_hash_alloc(uint32_t size) {
  /* A tiny flow table still needs one slot: a zero mask would wrap every probe. */
  uint32_t slot_count = utils_pow2(size != 0 ? size : 1);
  if (slot_count == 0) return nullptr;
  auto *table = static_cast<tarvex_vela_fragment_hash *>(calloc(1, sizeof(tarvex_vela_fragment_hash)));
  if (table == nullptr) return nullptr;
  table->slots = static_cast<tarvex_vela_fragment_entry *>(tarvex_vela_zeroed_pages(slot_bytes(slot_count)));
  table->claimed_groups = static_cast<uint64_t *>(tarvex_vela_zeroed_pages(claim_map_bytes(slot_count)));
  if (table->slots == nullptr || table->claimed_groups == nullptr) {
    tarvex_vela_free_pages(table->slots, slot_bytes(slot_count));
    tarvex_vela_free_pages(table->claimed_groups, claim_map_bytes(slot_count));
    free(table);
    return nullptr;
  }
  table->slot_count = slot_count;
  table->mask = slot_count - 1;
  return table;
}

void tarvex_vela_fragment_hash_free(tarvex_vela_fragment_hash *table) {
  if (table == nullptr) return;
  /* Flows outlive this table (in the hashes, or with the application): none may keep pointing here.
   * Only a claimed slot can hold a flow, and slots that were never claimed are never read, so a
   * table that saw no fragment goes back to the kernel untouched. */
  const size_t words = claim_map_bytes(table->slot_count) / sizeof(uint64_t);
  for (size_t w = 0; w < words; w++) {
    for (uint64_t bits = table->claimed_groups[w]; bits != 0; bits &= bits - 1) {
      uint32_t group = uint32_t(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
      uint32_t first = group * TARVEX_VELA_FRAGMENT_GROUP;
      uint32_t end = first + TARVEX_VELA_FRAGMENT_GROUP < table->slot_count ? first + TARVEX_VELA_FRAGMENT_GROUP
                                                                             : table->slot_count;
      for (uint32_t s = first; s < end; s++) tarvex_vela_fragment_unbind(&table->slots[s]);
    }
  }
  tarvex_vela_free_pages(table->slots, slot_bytes(table->slot_count));
  tarvex_vela_free_pages(table->claimed_groups, claim_map_bytes(table->slot_count));
  free(table);
}

void tarvex_vela_fragment_unbind(tarvex_vela_fragment_entry *entry) {
  tarvex_vela_flow *flow = entry->flow;
  if (flow == nullptr) return;
  if (flow->fragment == entry) flow->fragment = nullptr;
  entry->flow = nullptr;
}

void tarvex_vela_fragment_bind(tarvex_vela_fragment_entry *entry, tarvex_vela_flow *flow) {
  if (entry->flow != flow) {
    tarvex_vela_fragment_unbind(entry);
    /* A flow follows one datagram at a time; the older one's later fragments go uncounted rather
     * than through an entry the flow no longer knows about. */
    if (flow->fragment != nullptr) tarvex_vela_fragment_unbind(flow->fragment);
    entry->flow = flow;
  }
  entry->flow_id = flow->id;
  flow->fragment = entry;
}

int tarvex_vela_fragment_account(tarvex_vela_fragment_entry *entry, const tarvex_vela_pcap_pkthdr *hdr,
                                 uint32_t saddr, uint32_t ip_bytes, int last_fragment) {
  entry->packets++;
  entry->bytes += ip_bytes;
  tarvex_vela_flow *flow = entry->flow;
  if (flow != nullptr) tarvex_vela_flow_count(flow, saddr == flow->key.saddr.v4 ? 0 : 1, &hdr->ts, ip_bytes);
  if (last_fragment) {
    tarvex_vela_fragment_unbind(entry);
    entry->expiry = 0;
  }
  return flow != nullptr;
}

void tarvex_vela_fragment_hash_remove_range(tarvex_vela_fragment_hash *table, uint32_t first, uint32_t last) {
  uint32_t slot = first & table->mask;
  last &= table->mask;
  for (uint32_t n = 0; n < table->slot_count; n++) {
    clear_slot(&table->slots[slot]);
    if (slot == last) break;
    slot = (slot + 1) & table->mask;
  }
}

tarvex_vela_fragment_entry *tarvex_vela_fragment_hash_find(tarvex_vela_fragment_hash *table, uint32_t key,
                                                           uint16_t identification,
                                                           const tarvex_vela_pcap_pkthdr *hdr) {
  const uint32_t now = static_cast<uint32_t>(hdr->ts.tv_sec);
  const uint32_t home = key & table->mask;
  tarvex_vela_fragment_entry *slots = table->slots;
  int64_t candidate = -1, live_match = -1, run_start = -1, free_slot = -1;

  if (!slots[home].in_use) {
    candidate = home;
  } else {
    for (uint32_t i = 0; i < table->slot_count; i++) {
      uint32_t s = (home + i) & table->mask;
      const tarvex_vela_fragment_entry &e = slots[s];
      if (!e.in_use) {
        free_slot = s;
        break;
      }
      bool expired = e.expiry <= now;
      bool same = e.key == key && e.identification == identification;
      if (candidate < 0 && (expired || same)) candidate = s;
      if (same && !expired && live_match < 0) live_match = s;
      if (!expired)
        run_start = -1;
      else if (candidate >= 0 && s != candidate && run_start < 0)
        run_start = s;
    }
    if (candidate < 0 && free_slot < 0) return nullptr;
    /* Only a run that ends at a free slot may go: without one the run is part of a chain that
     * wraps around the whole table, and freeing it would cut entries off behind it. */
    if (run_start >= 0 && free_slot >= 0)
      tarvex_vela_fragment_hash_remove_range(table, static_cast<uint32_t>(run_start), static_cast<uint32_t>(free_slot));
    if (candidate < 0) candidate = free_slot;
  }

  tarvex_vela_fragment_entry *entry = &slots[candidate];
  mark_claimed(table, static_cast<uint32_t>(candidate));
  if (live_match < 0) {
    tarvex_vela_fragment_unbind(entry);
    entry->flow_id = 0;
    entry->bytes = 0;
    entry->packets = 0;
  } else if (live_match != candidate) {
    tarvex_vela_fragment_entry *moved = &slots[live_match];
    tarvex_vela_fragment_unbind(entry);
    entry->flow_id = moved->flow_id;
    entry->bytes = moved->bytes;
    entry->packets = moved->packets;
    entry->flow = moved->flow;
    moved->flow = nullptr;
    moved->expiry = 0;
    if (entry->flow != nullptr) entry->flow->fragment = entry;
  }
  entry->in_use = 1;
  entry->key = key;
  entry->identification = identification;
  entry->expiry = now + TARVEX_VELA_FRAGMENT_LIFETIME;
  return entry;
}

} /* extern "C" */
