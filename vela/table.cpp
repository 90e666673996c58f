/*
 * The flow table object: creation with its defaults, the callback and timeout setters, the
 * statistics block, the DPI-handle calls that resize the rule arrays, the version calls and
 * teardown.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "dpi.h"
#include "vela_internal.h"

namespace {

// Used when max_flows is 0; utils_pow2 rounds it up to 524288, which gives 524288 IPv4 buckets,
// 262144 IPv6 buckets and 65536 fragment entries.
constexpr uint32_t kDefaultMaxFlows = 512000;
// Both timeouts take these values only when the caller passes 0, and the idle value is also copied
// into each hash at creation.
constexpr uint32_t kDefaultIdleTimeout = 30;
constexpr uint32_t kDefaultLifetimeTimeout = 120;
// Starting packet counts for the DPI settings; the rules file's dpi_min_num_tcp_packets and
// dpi_min_num_udp_packets keys replace them, bounded to 65535.
constexpr uint16_t kDefaultMinTcpPackets = 12;
constexpr uint16_t kDefaultMinUdpPackets = 5;
constexpr uint32_t kApiVersion = 53;

/* Process-wide and never switched off again; any thread may read it. */
std::atomic<int> debug_enabled{0};

// Frees both rule arrays and zeroes their size, so a later rebuild copies nothing from them. The
// DPI handle is freed only when the table owns it and the hooks are loaded. Every field is
// cleared, so a second call frees nothing twice.
void release_dpi(tarvex_vela_table *table) {
  free(table->rules.shunt);
  free(table->rules.filter);
  table->rules.shunt = table->rules.filter = nullptr;
  table->rules.size = 0;
  if (table->lemra_handle != nullptr && table->owns_lemra_handle && tarvex_vela_dpi != nullptr)
    tarvex_vela_dpi->free_handle(table->lemra_handle);
  table->lemra_handle = nullptr;
  table->owns_lemra_handle = 0;
}

// Tears down everything create may have built: the DPI state first, then the fragment table and
// the two flow hashes, whose pointers are cleared afterward.
void release_parts(tarvex_vela_table *table) {
  release_dpi(table);
  /* Fragment table first: it detaches every flow still bound to it before the hashes free them. */
  tarvex_vela_fragment_hash_free(table->fragment_hash);
  tarvex_vela_hash_free(table->ipv6_hash);
  tarvex_vela_hash_free(table->ipv4_hash);
  table->fragment_hash = nullptr;
  table->ipv6_hash = table->ipv4_hash = nullptr;
}

} /* namespace */

extern "C" {

/* Side P of the rule arrays for the table's DPI handle (smallest power of two >= the protocols it
 * knows) and its log2; 0 without handle or when P x P does not fit 32 bits. */
uint32_t tarvex_vela_table_rule_side(tarvex_vela_table *table, uint8_t *bits_out) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  // A table without a handle has no protocol count, so callers treat 0 as failure.
  if (dpi == nullptr || table->lemra_handle == nullptr) return 0;
  uint32_t protocols = dpi->num_supported_protocols(table->lemra_handle);
  // A handle that knows no protocols still gets side 1 with bits 0. Example: 300 protocols round
  // up to 512, bits becomes 9 and the arrays hold 512 x 512 = 262144 bytes.
  uint32_t side = utils_pow2(protocols != 0 ? protocols : 1);
  // Side is a power of two, so at most 32768 passes, and 32768 squared is 2^30, which fits 32
  // bits. A 0 from utils_pow2 means the count exceeded 2^31.
  if (side == 0 || side > 0xFFFF) return 0;
  uint8_t bits = 0;
  while ((1u << bits) < side) bits++;
  *bits_out = bits;
  return side;
}

// Gives two zeroed arrays of size bytes, or neither: on a failure both outputs are freed and set
// to NULL, and -1 is returned.
int tarvex_vela_rule_arrays_alloc(uint32_t size, uint8_t **filter, uint8_t **shunt) {
  *filter = static_cast<uint8_t *>(calloc(size, 1));
  *shunt = static_cast<uint8_t *>(calloc(size, 1));
  if (*filter != nullptr && *shunt != nullptr) return 0;
  free(*filter);
  free(*shunt);
  *filter = *shunt = nullptr;
  return -1;
}

// Builds arrays for the handle's current protocol count and carries the old contents over at the
// same flat offsets, up to the smaller of the two sizes; a single protocol id N keeps its entry at
// offset N.
int tarvex_vela_table_rebuild_rule_arrays(tarvex_vela_table *table) {
  uint8_t bits = 0;
  uint32_t side = tarvex_vela_table_rule_side(table, &bits);
  if (side == 0) return -1;
  uint32_t size = side * side;
  uint8_t *filter, *shunt;
  if (tarvex_vela_rule_arrays_alloc(size, &filter, &shunt) != 0) return -1;
  uint32_t keep = table->rules.size < size ? table->rules.size : size;
  if (table->rules.filter != nullptr) memcpy(filter, table->rules.filter, keep);
  if (table->rules.shunt != nullptr) memcpy(shunt, table->rules.shunt, keep);
  free(table->rules.filter);
  free(table->rules.shunt);
  table->rules.filter = filter;
  table->rules.shunt = shunt;
  table->rules.size = size;
  // protocol_bits changes only after the new arrays are in place, so a failed rebuild leaves the
  // old arrays, size and bits matching each other.
  table->protocol_bits = bits;
  // The extra-dissection switch is turned on here when the creation flag asks for it, and never
  // turned off.
  if (table->flags & TARVEX_VELA_DPI_EXTRA_DISSECTION) table->dpi.extra_dissection = 1;
  return 0;
}

// The new handle is marked as owned, so if the rule arrays cannot be built, release_dpi frees it
// again and the table is left without a handle.
int tarvex_vela_table_setup_dpi(tarvex_vela_table *table) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  if (dpi == nullptr) return -1;
  void *handle = dpi->alloc_handle();
  if (handle == nullptr) return -1;
  table->lemra_handle = handle;
  table->owns_lemra_handle = 1;
  if (tarvex_vela_table_rebuild_rule_arrays(table) != 0) {
    release_dpi(table);
    return -1;
  }
  return 0;
}

// Zero arguments pick the defaults above. The IPv6 hash gets half and the fragment table an eighth
// of the rounded flow count. A max_flows above 2^31 rounds to 0, so no hash is built and NULL is
// returned. user_bytes is kept as 16 bits.
tarvex_vela_table *tarvex_vela_create_table(uint32_t flags, uint32_t max_flows, uint32_t idle_timeout,
                                            uint32_t lifetime_timeout, uint32_t user_bytes) {
  auto *table = static_cast<tarvex_vela_table *>(calloc(1, sizeof(tarvex_vela_table)));
  if (table == nullptr) return nullptr;
  table->flags = flags;
  table->dpi.min_tcp_packets = kDefaultMinTcpPackets;
  table->dpi.min_udp_packets = kDefaultMinUdpPackets;
  table->user_bytes = static_cast<uint16_t>(user_bytes);

  uint32_t size = utils_pow2(max_flows != 0 ? max_flows : kDefaultMaxFlows);
  table->idle_timeout = idle_timeout != 0 ? idle_timeout : kDefaultIdleTimeout;
  table->lifetime_timeout = lifetime_timeout != 0 ? lifetime_timeout : kDefaultLifetimeTimeout;
  if (size != 0) {
    table->ipv4_hash = tarvex_vela_hash_alloc(size, table->idle_timeout);
    table->ipv6_hash = tarvex_vela_hash_alloc(size / 2, table->idle_timeout);
    table->fragment_hash = tarvex_vela_fragment_hash_alloc(size / 8);
  }
  // DPI is set up only after all three hashes exist and only with TARVEX_VELA_L7_DETECTION. Any
  // failure tears down the partial table through release_parts, with calloc having left every
  // unbuilt part NULL.
  if (table->ipv4_hash == nullptr || table->ipv6_hash == nullptr || table->fragment_hash == nullptr ||
      ((flags & TARVEX_VELA_L7_DETECTION) && tarvex_vela_table_setup_dpi(table) != 0)) {
    release_parts(table);
    free(table);
    return nullptr;
  }
  table->housekeeping_countdown = TARVEX_VELA_HOUSEKEEPING_PACKETS;
  return table;
}

// Pending exports are delivered first, then the exporter is stopped, then the hashes and DPI state
// are freed, and the publisher's two buffers go last. A NULL table is ignored.
void tarvex_vela_destroy_table(tarvex_vela_table *table) {
  if (table == nullptr) return;
  /* Flows exported since the last delivery already left their hash with a final status: they
   * reach the application (or are released) like any other export, before the exporter stops. */
  bool waiting = table->export_list.count != 0 ||
                 (table->ipv4_hash != nullptr && table->ipv4_hash->exported.count != 0) ||
                 (table->ipv6_hash != nullptr && table->ipv6_hash->exported.count != 0);
  if (waiting) tarvex_vela_deliver_exports(table);
  tarvex_vela_export_destroy(&table->export_state);
  release_parts(table);
  free(table->export_state.publisher.endpoints);
  free(table->export_state.publisher.server_key);
  free(table);
}

void tarvex_vela_set_new_flow_callback(tarvex_vela_table *table, tarvex_vela_new_flow_callback callback, void *user) {
  table->new_flow_callback = callback;
  table->new_flow_user = user;
}

void tarvex_vela_set_flow_packet_callback(tarvex_vela_table *table, tarvex_vela_flow_packet_callback callback,
                                          void *user) {
  table->flow_packet_callback = callback;
  table->flow_packet_user = user;
}

void tarvex_vela_set_l7_detected_callback(tarvex_vela_table *table, tarvex_vela_l7_detected_callback callback,
                                          void *user) {
  table->l7_detected_callback = callback;
  table->l7_detected_user = user;
}

void tarvex_vela_set_flow_export_callback(tarvex_vela_table *table, tarvex_vela_flow_export_callback callback,
                                          void *user) {
  table->flow_export_callback = callback;
  table->flow_export_user = user;
}

void tarvex_vela_set_flow_list_export_callback(tarvex_vela_table *table,
                                               tarvex_vela_flow_list_export_callback callback, void *user) {
  table->flow_list_export_callback = callback;
  table->flow_list_export_user = user;
}

// Sets the slice timeout on the table and on both hashes, which must exist; every table returned
// by create has both.
void tarvex_vela_flow_set_flow_slicing(tarvex_vela_table *table, uint32_t slice_timeout) {
  table->slice_timeout = slice_timeout;
  table->ipv4_hash->slice_timeout = slice_timeout;
  table->ipv6_hash->slice_timeout = slice_timeout;
}

void tarvex_vela_set_default_action(tarvex_vela_table *table, uint8_t action) { table->default_action = action; }

// Refreshes max_lookup_depth as the larger of the two hashes' depths before handing back a pointer
// into the table, which stays valid until the table is destroyed.
tarvex_vela_stats *tarvex_vela_get_stats(tarvex_vela_table *table) {
  uint32_t v4 = table->ipv4_hash->max_lookup_depth, v6 = table->ipv6_hash->max_lookup_depth;
  table->stats.max_lookup_depth = v4 > v6 ? v4 : v6;
  return &table->stats;
}

void tarvex_vela_table_inc_active_flows(tarvex_vela_table *table, uint32_t n) { table->stats.active_flows += n; }
void tarvex_vela_table_dec_active_flows(tarvex_vela_table *table, uint32_t n) { table->stats.active_flows -= n; }

void *tarvex_vela_get_lemra_handle(tarvex_vela_table *table) { return table->lemra_handle; }

int tarvex_vela_set_lemra_handle(tarvex_vela_table *table, void *handle) {
  /* A NULL handle would leave a table marked for L7 detection with nothing to detect with. */
  if (handle == nullptr) return -1;
  // The hooks are initialized only when the table has no handle yet; a failure there leaves the
  // table unchanged.
  if (table->lemra_handle == nullptr && tarvex_vela_dpi_init() != 0) return -1;
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  if (dpi == nullptr) return -1;
  if (handle != table->lemra_handle) {
    /* Flows still detecting finish with the handle they started with, before it may go. */
    tarvex_vela_table_end_detection(table);
    // The outgoing handle is freed only if the table allocated it. The new one is never owned, so
    // freeing it stays with the caller.
    if (table->lemra_handle != nullptr && table->owns_lemra_handle) dpi->free_handle(table->lemra_handle);
    table->owns_lemra_handle = 0;
  }
  /* The same handle handed back keeps its owner: releasing it here would leave the table with a
   * released handle. */
  table->flags |= TARVEX_VELA_L7_DETECTION;
  table->lemra_handle = handle;
  // The new handle may know a different number of protocols, so the rule arrays are resized to it.
  return tarvex_vela_table_rebuild_rule_arrays(table);
}

int tarvex_vela_load_lemra_protocols(tarvex_vela_table *table, const char *path) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  if (dpi == nullptr || table->lemra_handle == nullptr || path == nullptr) return -1;
  // A negative result from the hook is passed back unchanged and leaves the arrays as they were.
  int rc = dpi->load_protocols(table->lemra_handle, path);
  if (rc < 0) return rc;
  if (tarvex_vela_debug_enabled())
    printf("[VELA] The number of supported protocols is now %u\n", dpi->num_supported_protocols(table->lemra_handle));
  // Loading protocols can change their count, so the rule arrays are resized. Loading categories
  // below does not rebuild them.
  return tarvex_vela_table_rebuild_rule_arrays(table);
}

int tarvex_vela_load_lemra_categories(tarvex_vela_table *table, const char *path) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  if (dpi == nullptr || table->lemra_handle == nullptr || path == nullptr) return -1;
  return dpi->load_categories(table->lemra_handle, path);
}

const char *tarvex_vela_l7_protocol_name(tarvex_vela_table *table, const tarvex_vela_l7_protocol *protocol,
                                         char *buffer, uint32_t size) {
  // Bad arguments yield the literal "Unknown" without writing to buffer. Otherwise the table's
  // handle is passed on as is, even when it is NULL.
  if (protocol == nullptr || buffer == nullptr || size == 0) return "Unknown";
  return tarvex_vela_dpi_get_protocol_name_by_id(table->lemra_handle, *protocol, buffer, size);
}

uint16_t tarvex_vela_l7_protocol_id(tarvex_vela_table *table, const char *name) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  // 0 covers a missing hook, handle or name as well as an unknown protocol. It is the same 0 that
  // set_by_name in rules.cpp rejects.
  if (dpi == nullptr || table->lemra_handle == nullptr || name == nullptr) return 0;
  return dpi->protocol_id(table->lemra_handle, name);
}

// Relaxed ordering suffices because the flag publishes no other data, and once set it is never
// cleared.
void tarvex_vela_debug(void) { debug_enabled.store(1, std::memory_order_relaxed); }

int tarvex_vela_debug_enabled(void) { return debug_enabled.load(std::memory_order_relaxed); }

// buffer, when not NULL, must hold 32 bytes; the number is returned either way.
uint32_t tarvex_vela_version(char *buffer) { return utils_read_version(buffer); }

uint32_t tarvex_vela_api_version(void) { return kApiVersion; }

} /* extern "C" */
