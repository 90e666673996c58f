/*
 * The flow table's internal layouts and calls: the table itself, flow records, flow hashes, the IPv4
 * fragment table, the export state, the seam towards the DPI bridge, and the small utilities the
 * records use. Tests reach the library's own steps through this header too.
 */
#ifndef TARVEX_VELA_INTERNAL_H
#define TARVEX_VELA_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <sys/mman.h>

#include "tarvex_vela.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarvex_vela_hash tarvex_vela_hash;
typedef struct tarvex_vela_fragment_hash tarvex_vela_fragment_hash;
typedef struct tarvex_vela_fragment_entry tarvex_vela_fragment_entry;

/* What L7 detection reads from its table on every packet it examines. */
typedef struct {
  uint16_t min_tcp_packets; /* default 12 */
  uint16_t min_udp_packets; /* default 5, for every non-TCP flow */
  uint8_t extra_dissection;
} tarvex_vela_dpi_params;

/* ---- lazily zeroed memory -------------------------------------------------------------- */

/* Bucket arrays and fragment slots are sized for the table's capacity but mostly never used: they
 * come straight from the kernel as zero pages that cost nothing until touched, and go back without
 * being read. (calloc may hand out recycled heap memory that it must clear first.) NULL on failure. */
static inline void *tarvex_vela_zeroed_pages(size_t bytes) {
  void *p = mmap(NULL, bytes != 0 ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? NULL : p;
}

static inline void tarvex_vela_free_pages(void *p, size_t bytes) {
  if (p != NULL) munmap(p, bytes != 0 ? bytes : 1);
}

/* ---- export state ---------------------------------------------------------------------- */

/* Storage for the DPI library's record serializer; the library sees it as its own type. */
typedef struct {
  uint64_t opaque[64];
} tarvex_vela_serializer;

typedef struct {
  uint8_t connect_mode; /* non-zero connects to the endpoints, 0 binds them */
  uint8_t flag;         /* stored by the configuration, not used */
  uint32_t message_id;
  pthread_rwlock_t send_lock;
  char *endpoints; /* comma-separated */
  void *context;
  void *socket;
  char *server_key;
} tarvex_vela_zmq;

typedef struct {
  uint8_t started;
  uint8_t serializer_ready;
  uint32_t format; /* 1 TLV, 2 JSON */
  tarvex_vela_list queue;
  uint32_t queued;
  uint64_t last_processing_ms;
  int32_t budget;
  tarvex_vela_zmq publisher;
  tarvex_vela_serializer serializer;
  uint32_t pending;
  uint32_t exported;
  uint32_t dropped;
  uint64_t last_stats_ms;
  uint64_t last_stats_packets;
  uint64_t last_stats_bytes;
} tarvex_vela_export;

/* ---- flow records ---------------------------------------------------------------------- */

struct tarvex_vela_flow {
  tarvex_vela_flow *next_in_bucket;
  tarvex_vela_flow_key key;
  uint32_t bucket;
  uint32_t users; /* reference count, 1 at creation */
  tarvex_vela_flow *parent; /* a slice holds a reference on the flow it was taken from */
  uint64_t id;
  tarvex_vela_fragment_entry *fragment; /* entry bound to the flow, NULL otherwise */
  void *dpi_state; /* shared by a flow and its slices */
  uint32_t l7_done;
  uint8_t action;
  tarvex_vela_list_node node;
  tarvex_vela_flow_value value;
  uint8_t user_area[]; /* the table's user bytes, zeroed; slices have none */
};

/* Fields of the creating packet: metadata l3 must hold the IPv6 header for IPv6 flows. */
tarvex_vela_flow *tarvex_vela_flow_new(const tarvex_vela_packet_metadata *metadata, void *lemra_handle,
                                       uint16_t user_bytes);
tarvex_vela_flow *tarvex_vela_flow_slice(tarvex_vela_flow *flow);
void tarvex_vela_flow_reset_counters(tarvex_vela_flow *flow);

int tarvex_vela_flow_dpi_init(tarvex_vela_flow *flow, void *lemra_handle);
int tarvex_vela_flow_dpi_alloc(tarvex_vela_flow *flow);
void tarvex_vela_flow_dpi_free(tarvex_vela_flow *flow);
/* Direction and payload are accepted for the callers' convenience and not used. */
void tarvex_vela_flow_dpi_run(const tarvex_vela_dpi_params *params, tarvex_vela_flow *flow,
                              const tarvex_vela_packet_metadata *metadata, uint32_t direction, const uint8_t *payload,
                              uint16_t payload_len, void *lemra_handle);
void tarvex_vela_flow_dpi_guess(tarvex_vela_flow *flow, void *lemra_handle);
void tarvex_vela_flow_prepare_for_export(tarvex_vela_flow *flow, void *lemra_handle);

/* Adds one packet of ip_bytes at time ts to direction d (counters, times; no flags). */
void tarvex_vela_flow_count(tarvex_vela_flow *flow, uint32_t d, const struct timeval *ts, uint32_t ip_bytes);
/* The whole per-packet update of a found or created flow in the metadata's direction: counters,
 * times, TCP flags, port and device ids, ICMP metadata. */
void tarvex_vela_flow_count_packet(tarvex_vela_flow *flow, const tarvex_vela_packet_metadata *metadata);
/* Stores ICMP metadata; ignored unless the flow is keyed as ICMP or ICMPv6, because the same
 * union carries the L7 texts of every other flow. */
void tarvex_vela_flow_set_icmp(tarvex_vela_flow *flow, uint8_t icmp_type, uint8_t icmp_code);

/* Last activity: direction 0's last second, or direction 1's when later. */
uint32_t tarvex_vela_flow_last_second(const tarvex_vela_flow *flow);
/* First activity: direction 0's first second, or direction 1's when non-zero and earlier. */
uint32_t tarvex_vela_flow_first_second(const tarvex_vela_flow *flow);
/* now - first activity, 0 when now is not later (packets out of order). */
uint32_t tarvex_vela_flow_age(const tarvex_vela_flow *flow, uint32_t now);
uint32_t tarvex_vela_flow_packets(const tarvex_vela_flow *flow); /* both directions, u32 */

/* "active", "idle-timeout", ... ; "" for anything else. */
const char *tarvex_vela_flow_status_text(uint32_t status);
/* The rules-file keywords "default" ... "user_2"; "" for anything else. */
const char *tarvex_vela_action_text(uint32_t action);

/* ---- flow hashes ----------------------------------------------------------------------- */

struct tarvex_vela_hash {
  tarvex_vela_flow **buckets;
  uint32_t bucket_count; /* power of two */
  uint32_t mask;
  uint32_t capacity; /* twice the requested size */
  uint32_t count;
  uint32_t idle_timeout;
  uint32_t slice_timeout; /* 0 = none */
  /* Not consulted: a single gate per hash let one flow per period reach the LRU head and left
   * live flows at the tail, hiding idle ones from the LRU sweep. Lookups refresh each flow on its
   * own first packet of a new second instead. */
  uint32_t next_lru_refresh;
  uint32_t scan_cursor;
  uint32_t buckets_per_scan;
  uint32_t max_lookup_depth; /* longest chain walked by an unsuccessful lookup */
  tarvex_vela_list lru; /* head: most recently created or refreshed */
  tarvex_vela_list exported; /* waiting for delivery, in export order */
};

#define TARVEX_VELA_HARVEST_LIMIT 2048u
#define TARVEX_VELA_FLUSH_SECOND 0xFFFFFFFFu

tarvex_vela_hash *tarvex_vela_hash_alloc(uint32_t size, uint32_t idle_timeout);
void tarvex_vela_hash_free(tarvex_vela_hash *hash);
int tarvex_vela_hash_add(tarvex_vela_hash *hash, tarvex_vela_flow *flow);
int tarvex_vela_hash_remove(tarvex_vela_hash *hash, tarvex_vela_flow *flow, uint32_t bucket);
void tarvex_vela_hash_walk(tarvex_vela_hash *hash, int (*fn)(tarvex_vela_flow *flow, void *user), void *user);
/* The packet's flow in either direction, or NULL; sets metadata->direction on a match. */
tarvex_vela_flow *tarvex_vela_hash_find(tarvex_vela_table *table, tarvex_vela_hash *hash,
                                        tarvex_vela_packet_metadata *metadata);
void tarvex_vela_hash_export_flow(tarvex_vela_table *table, tarvex_vela_hash *hash, tarvex_vela_flow *flow);
/* 1 when a slice was taken and queued for export. */
int tarvex_vela_hash_export_flow_slice(tarvex_vela_table *table, tarvex_vela_hash *hash, tarvex_vela_flow *flow);
uint32_t tarvex_vela_hash_check_expired_flows(tarvex_vela_table *table, tarvex_vela_hash *hash, uint32_t now);
uint32_t tarvex_vela_hash_harvest_expired_flows(tarvex_vela_table *table, tarvex_vela_hash *hash, uint32_t now,
                                                uint32_t limit);
void tarvex_vela_pre_export(tarvex_vela_table *table, tarvex_vela_flow *flow);

/* Flow lifetime and slice checks of a found flow at second now: NULL when the flow was exported as
 * active-timeout (the caller goes on as if none was found), else the flow, sliced when due. */
tarvex_vela_flow *tarvex_vela_hash_check_timeouts(tarvex_vela_table *table, tarvex_vela_hash *hash,
                                                  tarvex_vela_flow *flow, uint32_t now);
/* Creates the packet's flow and adds it to the hash, counting err_no_room, err_no_mem,
 * active_flows and flows_created; sets metadata->direction to 0. NULL when it did not fit. */
tarvex_vela_flow *tarvex_vela_hash_new_flow(tarvex_vela_table *table, tarvex_vela_hash *hash,
                                            tarvex_vela_packet_metadata *metadata);
/* Hands the flows waiting on both hashes' export lists to the application. */
void tarvex_vela_deliver_exports(tarvex_vela_table *table);

/* ---- packet processing steps ----------------------------------------------------------- */

/* The decoding step of tarvex_vela_process: resets the table's metadata for the frame and decodes
 * it up to its flow key, bucket hash included. 1 when the packet reaches the flow step, 0 for one
 * that is not processed (nothing is counted). */
int tarvex_vela_decode_packet(tarvex_vela_table *table, const uint8_t *packet, const tarvex_vela_pcap_pkthdr *header,
                              const tarvex_vela_ext_pkthdr *ext_header);
/* The flow step of tarvex_vela_process for decoded metadata: lookup, lifetime and slice checks,
 * creation, fragment binding and counting; no DPI, rules, callbacks or housekeeping. The packet's
 * flow, or NULL when it did not fit; *created (may be NULL) tells whether it is new. */
tarvex_vela_flow *tarvex_vela_account_packet(tarvex_vela_table *table, tarvex_vela_packet_metadata *metadata,
                                             int *created);

/* ---- IPv4 fragment table --------------------------------------------------------------- */

struct tarvex_vela_fragment_entry {
  uint32_t key; /* 7 * identification + protocol + source + 3 * destination */
  uint16_t identification;
  uint32_t in_use; /* 0: free slot, ends every probe */
  uint32_t expiry; /* live while expiry > now; 0: released but still part of probe chains */
  uint64_t flow_id;
  uint32_t bytes;
  uint32_t packets;
  tarvex_vela_flow *flow; /* bound flow: then flow->fragment points back here */
};

/* Slots per bit of the fragment table's claim map: one bit covers about a page of entries. */
#define TARVEX_VELA_FRAGMENT_GROUP 64u

struct tarvex_vela_fragment_hash {
  uint32_t slot_count; /* power of two */
  uint32_t mask;
  tarvex_vela_fragment_entry *slots;
  /* One bit per TARVEX_VELA_FRAGMENT_GROUP slots, set when a slot of the group is claimed: the
   * release visits the groups that were ever used and no other slot. */
  uint64_t *claimed_groups;
};

#define TARVEX_VELA_FRAGMENT_LIFETIME 2u

tarvex_vela_fragment_hash *tarvex_vela_fragment_hash_alloc(uint32_t size);
/* Clears the binding of every flow still bound to an entry before releasing the slots. */
void tarvex_vela_fragment_hash_free(tarvex_vela_fragment_hash *table);
tarvex_vela_fragment_entry *tarvex_vela_fragment_hash_find(tarvex_vela_fragment_hash *table, uint32_t key,
                                                           uint16_t identification,
                                                           const tarvex_vela_pcap_pkthdr *hdr);
void tarvex_vela_fragment_hash_remove_range(tarvex_vela_fragment_hash *table, uint32_t first, uint32_t last);
uint32_t tarvex_vela_fragment_key(uint16_t identification, uint8_t protocol, uint32_t saddr, uint32_t daddr);
/* Binds the entry to the flow, undoing whatever either was bound to before. */
void tarvex_vela_fragment_bind(tarvex_vela_fragment_entry *entry, tarvex_vela_flow *flow);
/* Detaches the entry from its flow, if any. */
void tarvex_vela_fragment_unbind(tarvex_vela_fragment_entry *entry);
/* Counts one fragment through its entry: into the bound flow's direction (0 when saddr is the
 * flow's source) when there is one; the last fragment releases the entry. Returns 1 when the entry
 * had a flow, i.e. the packet is accounted and needs no further decoding. */
int tarvex_vela_fragment_account(tarvex_vela_fragment_entry *entry, const tarvex_vela_pcap_pkthdr *hdr,
                                 uint32_t saddr, uint32_t ip_bytes, int last_fragment);

/* ---- the DPI seam ---------------------------------------------------------------------- */

/* The calls of the DPI library, as the bridge offers them. Only alloc_handle may come first (it
 * loads the library); every other one needs a handle or a state, so tables without a DPI handle
 * never reach the library. A flow's DPI state is a zeroed block of flow_state_size() bytes
 * allocated with calloc (0: no state to be had); free_flow_state releases it entirely. */
typedef struct {
  void *(*alloc_handle)(void);
  void (*free_handle)(void *handle);
  uint32_t (*num_supported_protocols)(void *handle);
  uint32_t (*flow_state_size)(void);
  void (*free_flow_state)(void *state);
  tarvex_vela_l7_protocol (*process_packet)(void *handle, void *state, const uint8_t *packet, uint16_t length,
                                            uint64_t time_ms);
  uint8_t (*extra_dissection_possible)(void *handle, void *state);
  tarvex_vela_l7_protocol (*giveup_and_guess)(void *handle, void *state);
  tarvex_vela_l7_protocol (*guess_undetected)(void *handle, void *state, uint8_t protocol, uint32_t saddr,
                                              uint16_t sport, uint32_t daddr, uint16_t dport);
  const char *(*protocol_name)(void *handle, tarvex_vela_l7_protocol protocol, char *buffer, uint32_t size);
  const char *(*host_name)(const void *state); /* "" when none */
  const char *(*http_url)(const void *state);  /* NULL when none */
  uint16_t (*http_response_code)(const void *state);
  uint16_t (*dns_query_type)(const void *state);
  uint8_t (*dns_reply_code)(const void *state);
  const uint8_t *(*tls_value)(const void *state); /* 20 bytes */
  uint16_t (*protocol_id)(void *handle, const char *name); /* 0: unknown name */
  int (*load_protocols)(void *handle, const char *path);  /* negative on failure */
  int (*load_categories)(void *handle, const char *path);
} tarvex_vela_dpi_hooks;

extern const tarvex_vela_dpi_hooks *tarvex_vela_dpi;
/* The bridge to the `lemra` library (dpi.cpp): installed from the start; it loads the library
 * when the first table asks for a DPI handle. */
extern const tarvex_vela_dpi_hooks tarvex_vela_lemra_hooks;
/* NULL uninstalls. */
void tarvex_vela_set_dpi_hooks(const tarvex_vela_dpi_hooks *hooks);
/* "Unknown" without handle, hooks or name. */
const char *tarvex_vela_dpi_get_protocol_name_by_id(void *handle, tarvex_vela_l7_protocol protocol, char *buffer,
                                                    uint32_t size);

/* ---- the table ------------------------------------------------------------------------- */

/* Created by tarvex_vela_create_table, released by tarvex_vela_destroy_table. The application
 * never touches these fields. */
struct tarvex_vela_table {
  tarvex_vela_hash *ipv4_hash;
  tarvex_vela_hash *ipv6_hash;
  tarvex_vela_fragment_hash *fragment_hash;
  uint32_t flags; /* tarvex_vela_table_flags */
  tarvex_vela_stats stats;
  void *lemra_handle; /* NULL without L7 detection */
  tarvex_vela_dpi_params dpi;
  uint8_t default_action;
  tarvex_vela_rule_set rules;
  uint64_t next_flow_id;
  tarvex_vela_list export_list;

  tarvex_vela_new_flow_callback new_flow_callback;
  void *new_flow_user;
  tarvex_vela_flow_export_callback flow_export_callback;
  void *flow_export_user;
  tarvex_vela_flow_list_export_callback flow_list_export_callback;
  void *flow_list_export_user;
  tarvex_vela_flow_packet_callback flow_packet_callback;
  void *flow_packet_user;
  tarvex_vela_l7_detected_callback l7_detected_callback;
  void *l7_detected_user;

  uint32_t housekeeping_countdown; /* packets left until a forced housekeeping */
  uint32_t last_housekeeping;      /* second of the last pass that found nothing to export */
  uint32_t idle_timeout;           /* creation value; the hashes keep their own copies */
  uint32_t lifetime_timeout;
  uint32_t slice_timeout; /* 0 = no slicing */
  uint16_t user_bytes;
  uint8_t owns_lemra_handle;
  uint8_t protocol_bits;

  tarvex_vela_packet_metadata metadata;
  tarvex_vela_flow *current_flow;
  tarvex_vela_fragment_entry *current_fragment;
  tarvex_vela_export export_state;
};

/* ---- table internals ------------------------------------------------------------------- */

#define TARVEX_VELA_HOUSEKEEPING_PACKETS 1000000u

/* Creates the DPI handle of a table created with L7 detection and sizes its rule arrays; -1 when
 * no DPI library is available. */
int tarvex_vela_table_setup_dpi(tarvex_vela_table *table);
int tarvex_vela_table_rebuild_rule_arrays(tarvex_vela_table *table);
/* P, the side of the rule arrays for the table's DPI handle (its protocol count rounded up to a
 * power of two), with log2 P in bits_out; 0 without DPI handle. */
uint32_t tarvex_vela_table_rule_side(tarvex_vela_table *table, uint8_t *bits_out);
/* Two zeroed arrays of size bytes (filter, shunt); -1 and both NULL when either cannot be had. */
int tarvex_vela_rule_arrays_alloc(uint32_t size, uint8_t **filter, uint8_t **shunt);
/* The shunt and filter rules of a flow whose L7 protocol has just become final. */
void tarvex_vela_apply_l7_rules(tarvex_vela_table *table, tarvex_vela_flow *flow);

/* ZeroMQ export state: drains the queue (all non-zero) and stops the exporter. */
int tarvex_vela_export_process_queue(tarvex_vela_export *export_state, uint8_t all);
void tarvex_vela_export_destroy(tarvex_vela_export *export_state);

/* ---- debug ----------------------------------------------------------------------------- */

/* Set for good by tarvex_vela_debug. */
int tarvex_vela_debug_enabled(void);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_VELA_INTERNAL_H */
