/*
 * Flow hashes: power-of-two bucket arrays of singly linked chains, an LRU list of every flow and
 * an export list of flows that left. Expiry happens in three places: lookups export the idle flows
 * they pass over, the bucket sweep visits a bounded slice of buckets per housekeeping pass, and the
 * LRU sweep eats idle flows from the oldest end. Housekeeping and flush then hand the exported
 * flows to the application.
 *
 * The LRU list is ordered by last activity second: a flow is moved to the head on creation and on
 * its first packet of each new second, so every idle flow lies behind every live one and the LRU
 * sweep may stop at the first live flow it meets.
 */
#include <stdlib.h>
#include <string.h>

#include "vela_internal.h"

namespace {

bool is_idle(const tarvex_vela_hash *hash, const tarvex_vela_flow *flow, uint32_t now) {
  uint32_t last = tarvex_vela_flow_last_second(flow);
  return now > last && now - last > hash->idle_timeout;
}

/* Due and worth taking: a flow with no packets since its last slice has nothing to report. */
bool wants_slice(const tarvex_vela_hash *hash, const tarvex_vela_flow *flow, uint32_t now) {
  return hash->slice_timeout != 0 && tarvex_vela_flow_age(flow, now) > hash->slice_timeout &&
         tarvex_vela_flow_packets(flow) != 0;
}

/* Exports the flow when idle, slices it when due; the count of flows exported or sliced. */
uint32_t expire_flow(tarvex_vela_table *table, tarvex_vela_hash *hash, tarvex_vela_flow *flow, uint32_t now) {
  if (is_idle(hash, flow, now)) {
    flow->value.status = TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT;
    tarvex_vela_hash_export_flow(table, hash, flow);
    return 1;
  }
  if (wants_slice(hash, flow, now)) {
    flow->value.status = TARVEX_VELA_FLOW_STATUS_SLICE_TIMEOUT;
    return static_cast<uint32_t>(tarvex_vela_hash_export_flow_slice(table, hash, flow));
  }
  return 0;
}

bool same_direction_v4(const tarvex_vela_flow_key &key, const tarvex_vela_packet_metadata *m) {
  return key.saddr.v4 == m->saddr && key.sport == m->sport && key.daddr.v4 == m->daddr && key.dport == m->dport;
}

bool reverse_direction_v4(const tarvex_vela_flow_key &key, const tarvex_vela_packet_metadata *m) {
  return key.saddr.v4 == m->daddr && key.sport == m->dport && key.daddr.v4 == m->saddr && key.dport == m->sport;
}

bool same_address(const tarvex_vela_ip_addr &a, const uint8_t *b) { return memcmp(a.v6, b, 16) == 0; }

/* -1 when the flow is not the packet's, else the packet's direction in it. */
int match_direction(const tarvex_vela_flow *flow, const tarvex_vela_packet_metadata *m) {
  const tarvex_vela_flow_key &key = flow->key;
  if (key.vlan_id != m->vlan_id) return -1;
  if (m->is_ipv4) {
    if (key.ip_version != 4) return -1;
    if (same_direction_v4(key, m)) return 0;
    if (reverse_direction_v4(key, m)) return 1;
    return -1;
  }
  if (key.ip_version != 6) return -1;
  const uint8_t *src = m->l3 + 8, *dst = m->l3 + 24;
  if (key.sport == m->sport && key.dport == m->dport && same_address(key.saddr, src) && same_address(key.daddr, dst))
    return 0;
  if (key.sport == m->dport && key.dport == m->sport && same_address(key.saddr, dst) && same_address(key.daddr, src))
    return 1;
  return -1;
}

size_t bucket_bytes(uint32_t bucket_count) { return size_t(bucket_count) * sizeof(tarvex_vela_flow *); }

void deliver(tarvex_vela_table *table) {
  tarvex_vela_list *list = &table->export_list;
  if (table->ipv4_hash != nullptr) tarvex_vela_list_merge(list, &table->ipv4_hash->exported);
  if (table->ipv6_hash != nullptr) tarvex_vela_list_merge(list, &table->ipv6_hash->exported);
  if (table->flow_list_export_callback != nullptr) {
    table->flow_list_export_callback(list, table->flow_list_export_user);
    /* Whatever the callee did not take is unreachable once the list is emptied. */
    tarvex_vela_list_cleanup(list);
  } else if (table->flow_export_callback != nullptr) {
    tarvex_vela_flow *flow;
    while ((flow = tarvex_vela_list_pop_head(list)) != nullptr)
      table->flow_export_callback(flow, table->flow_export_user);
  } else {
    tarvex_vela_list_cleanup(list);
  }
}

} /* namespace */

extern "C" {

tarvex_vela_hash *tarvex_vela_hash_alloc(uint32_t size, uint32_t idle_timeout) {
  /* Size 0 (the IPv6 half of a one-flow table) still gets a bucket; its capacity stays 0. */
  uint32_t bucket_count = utils_pow2(size != 0 ? size : 1);
  if (bucket_count == 0) return nullptr;
  auto *hash = static_cast<tarvex_vela_hash *>(calloc(1, sizeof(tarvex_vela_hash)));
  if (hash == nullptr) return nullptr;
  hash->buckets = static_cast<tarvex_vela_flow **>(tarvex_vela_zeroed_pages(bucket_bytes(bucket_count)));
  if (hash->buckets == nullptr) {
    free(hash);
    return nullptr;
  }
  hash->bucket_count = bucket_count;
  hash->mask = bucket_count - 1;
  uint64_t capacity = 2ull * size;
  hash->capacity = capacity > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity);
  hash->idle_timeout = idle_timeout;
  hash->buckets_per_scan = bucket_count < 409600 ? bucket_count / 100 : 4096;
  return hash;
}

void tarvex_vela_hash_free(tarvex_vela_hash *hash) {
  if (hash == nullptr) return;
  /* Every flow in the buckets is on the LRU list too: walking that list costs what the hash
   * holds, where a walk of the buckets would read (and fault in) the whole array. */
  tarvex_vela_list_node *node = hash->lru.head;
  while (node != nullptr) {
    tarvex_vela_list_node *next = node->next;
    tarvex_vela_flow_free(node->flow);
    node = next;
  }
  hash->lru.head = hash->lru.tail = nullptr;
  hash->lru.count = 0;
  /* Flows that left the buckets but were never delivered would otherwise be lost. */
  tarvex_vela_list_cleanup(&hash->exported);
  hash->count = 0;
  tarvex_vela_free_pages(hash->buckets, bucket_bytes(hash->bucket_count));
  free(hash);
}

int tarvex_vela_hash_add(tarvex_vela_hash *hash, tarvex_vela_flow *flow) {
  if (hash->count >= hash->capacity) return 0;
  uint32_t b = flow->bucket & hash->mask;
  flow->bucket = b;
  flow->next_in_bucket = hash->buckets[b];
  hash->buckets[b] = flow;
  hash->count++;
  tarvex_vela_list_prepend(&hash->lru, &flow->node);
  return 1;
}

int tarvex_vela_hash_remove(tarvex_vela_hash *hash, tarvex_vela_flow *flow, uint32_t bucket) {
  for (tarvex_vela_flow **link = &hash->buckets[bucket & hash->mask]; *link != nullptr;
       link = &(*link)->next_in_bucket) {
    if (*link == flow) {
      *link = flow->next_in_bucket;
      flow->next_in_bucket = nullptr;
      hash->count--;
      return 1;
    }
  }
  return 0;
}

void tarvex_vela_hash_walk(tarvex_vela_hash *hash, int (*fn)(tarvex_vela_flow *flow, void *user), void *user) {
  for (uint32_t b = 0; b < hash->bucket_count; b++) {
    tarvex_vela_flow *flow = hash->buckets[b];
    while (flow != nullptr) {
      tarvex_vela_flow *next = flow->next_in_bucket;
      if (fn(flow, user) != 0) return;
      flow = next;
    }
  }
}

tarvex_vela_flow *tarvex_vela_hash_find(tarvex_vela_table *table, tarvex_vela_hash *hash,
                                        tarvex_vela_packet_metadata *metadata) {
  uint32_t now = static_cast<uint32_t>(metadata->hdr->ts.tv_sec);
  uint32_t steps = 0;
  tarvex_vela_flow *flow = hash->buckets[metadata->bucket & hash->mask];
  while (flow != nullptr) {
    tarvex_vela_flow *next = flow->next_in_bucket;
    if (next != nullptr) __builtin_prefetch(next);
    int direction = match_direction(flow, metadata);
    if (direction >= 0) {
      metadata->direction = static_cast<uint32_t>(direction);
      if (now > tarvex_vela_flow_last_second(flow)) tarvex_vela_list_move_to_head(&hash->lru, &flow->node);
      return flow;
    }
    expire_flow(table, hash, flow, now);
    steps++;
    flow = next;
  }
  if (steps > hash->max_lookup_depth) hash->max_lookup_depth = steps;
  return nullptr;
}

void tarvex_vela_hash_export_flow(tarvex_vela_table *table, tarvex_vela_hash *hash, tarvex_vela_flow *flow) {
  tarvex_vela_hash_remove(hash, flow, flow->bucket);
  tarvex_vela_list_remove(&hash->lru, &flow->node);
  /* From here on the flow belongs to its receiver, possibly on another thread: nothing in the
   * table may keep counting into it, nor may its release reach back into the table. */
  if (flow->fragment != nullptr) tarvex_vela_fragment_unbind(flow->fragment);
  tarvex_vela_pre_export(table, flow);
  table->stats.active_flows--;
  tarvex_vela_list_append(&hash->exported, &flow->node);
}

int tarvex_vela_hash_export_flow_slice(tarvex_vela_table *table, tarvex_vela_hash *hash, tarvex_vela_flow *flow) {
  tarvex_vela_pre_export(table, flow);
  if (tarvex_vela_flow_packets(flow) == 0) return 0;
  tarvex_vela_flow *slice = tarvex_vela_flow_slice(flow);
  if (slice == nullptr) return 0;
  tarvex_vela_flow_reset_counters(flow);
  tarvex_vela_list_append(&hash->exported, &slice->node);
  tarvex_vela_list_move_to_head(&hash->lru, &flow->node);
  return 1;
}

void tarvex_vela_pre_export(tarvex_vela_table *table, tarvex_vela_flow *flow) {
  if (table->lemra_handle == nullptr || flow->l7_done) return;
  tarvex_vela_flow_prepare_for_export(flow, table->lemra_handle);
  if (flow->l7_done && table->l7_detected_callback != nullptr)
    table->l7_detected_callback(nullptr, nullptr, flow, table->l7_detected_user);
}

uint32_t tarvex_vela_hash_check_expired_flows(tarvex_vela_table *table, tarvex_vela_hash *hash, uint32_t now) {
  if (hash->buckets_per_scan == 0) return 0;
  uint32_t expired = 0;
  for (uint32_t i = 0; i < hash->buckets_per_scan; i++) {
    tarvex_vela_flow *flow = hash->buckets[hash->scan_cursor];
    while (flow != nullptr) {
      tarvex_vela_flow *next = flow->next_in_bucket;
      expired += expire_flow(table, hash, flow, now);
      flow = next;
    }
    if (++hash->scan_cursor >= hash->bucket_count) hash->scan_cursor = 0;
  }
  return expired;
}

uint32_t tarvex_vela_hash_harvest_expired_flows(tarvex_vela_table *table, tarvex_vela_hash *hash, uint32_t now,
                                                uint32_t limit) {
  uint32_t position = 1;
  tarvex_vela_list_node *node = hash->lru.tail;
  while (node != nullptr) {
    /* Exports unlink the node and slices move it to the head: step on before acting. */
    tarvex_vela_list_node *towards_head = node->prev;
    tarvex_vela_flow *flow = node->flow;
    if (is_idle(hash, flow, now)) {
      flow->value.status =
          now == TARVEX_VELA_FLUSH_SECOND ? TARVEX_VELA_FLOW_STATUS_FORCED_END : TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT;
      tarvex_vela_hash_export_flow(table, hash, flow);
    } else if (wants_slice(hash, flow, now)) {
      flow->value.status = TARVEX_VELA_FLOW_STATUS_SLICE_TIMEOUT;
      tarvex_vela_hash_export_flow_slice(table, hash, flow);
    } else {
      uint32_t before = position - 1;
      if (before <= limit) return before;
      flow->value.status = TARVEX_VELA_FLOW_STATUS_TABLE_OVERFLOW;
      tarvex_vela_hash_export_flow(table, hash, flow);
    }
    position++;
    node = towards_head;
  }
  return position - 1;
}

tarvex_vela_flow *tarvex_vela_hash_check_timeouts(tarvex_vela_table *table, tarvex_vela_hash *hash,
                                                  tarvex_vela_flow *flow, uint32_t now) {
  uint32_t age = tarvex_vela_flow_age(flow, now);
  if (age > table->lifetime_timeout) {
    flow->value.status = TARVEX_VELA_FLOW_STATUS_ACTIVE_TIMEOUT;
    tarvex_vela_hash_export_flow(table, hash, flow);
    return nullptr;
  }
  if (table->slice_timeout != 0 && age > table->slice_timeout && tarvex_vela_flow_packets(flow) != 0) {
    flow->value.status = TARVEX_VELA_FLOW_STATUS_SLICE_TIMEOUT;
    tarvex_vela_hash_export_flow_slice(table, hash, flow);
  }
  return flow;
}

tarvex_vela_flow *tarvex_vela_hash_new_flow(tarvex_vela_table *table, tarvex_vela_hash *hash,
                                            tarvex_vela_packet_metadata *metadata) {
  if (hash->count >= hash->capacity) {
    table->stats.err_no_room++;
    return nullptr;
  }
  tarvex_vela_flow *flow = tarvex_vela_flow_new(metadata, table->lemra_handle, table->user_bytes);
  if (flow == nullptr) {
    table->stats.err_no_mem++;
    return nullptr;
  }
  if (!tarvex_vela_hash_add(hash, flow)) {
    tarvex_vela_flow_free(flow);
    table->stats.err_no_room++;
    return nullptr;
  }
  flow->id = table->next_flow_id++;
  flow->action = TARVEX_VELA_ACTION_DEFAULT;
  metadata->direction = 0;
  table->stats.active_flows++;
  table->stats.flows_created++;
  return flow;
}

void tarvex_vela_deliver_exports(tarvex_vela_table *table) { deliver(table); }

int tarvex_vela_housekeeping(tarvex_vela_table *table, uint32_t now) {
  int result = 0;
  if (now != table->last_housekeeping) {
    tarvex_vela_hash *v4 = table->ipv4_hash, *v6 = table->ipv6_hash;
    uint32_t expired = tarvex_vela_hash_check_expired_flows(table, v4, now);
    expired += tarvex_vela_hash_check_expired_flows(table, v6, now);
    expired += tarvex_vela_hash_harvest_expired_flows(table, v4, now, TARVEX_VELA_HARVEST_LIMIT);
    expired += tarvex_vela_hash_harvest_expired_flows(table, v6, now, TARVEX_VELA_HARVEST_LIMIT);
    /* A second that exported something is looked at again by the next call, so a burst of
     * expiries is worked off over several calls instead of one long pass. */
    if (expired != 0 || v4->exported.count != 0 || v6->exported.count != 0)
      deliver(table);
    else
      table->last_housekeeping = now;
    result = 1;
  }
  if (tarvex_vela_export_process_queue(&table->export_state, 1) != 0) result = 1;
  return result;
}

void tarvex_vela_flush(tarvex_vela_table *table) {
  tarvex_vela_hash_harvest_expired_flows(table, table->ipv4_hash, TARVEX_VELA_FLUSH_SECOND, TARVEX_VELA_HARVEST_LIMIT);
  tarvex_vela_hash_harvest_expired_flows(table, table->ipv6_hash, TARVEX_VELA_FLUSH_SECOND, TARVEX_VELA_HARVEST_LIMIT);
  deliver(table);
}

} /* extern "C" */
