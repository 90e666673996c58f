/*
 * The flow table library's public interface: the table, the flow key and value handed to
 * applications, the per-packet headers, the flow lists and every public call.
 *
 * The table and flow records are opaque here; the library's own modules see them, the flow hashes,
 * the fragment table and the export state through vela_internal.h.
 */
#ifndef TARVEX_VELA_H
#define TARVEX_VELA_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
#define TARVEX_VELA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define TARVEX_VELA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Every timestamp of the library is (seconds i64, microseconds i64). */
TARVEX_VELA_STATIC_ASSERT(sizeof(struct timeval) == 16, "timeval is two 64-bit words");

typedef struct tarvex_vela_table tarvex_vela_table;
typedef struct tarvex_vela_flow tarvex_vela_flow;

/* ---- enumerations ---------------------------------------------------------------------- */

/* Arguments of tarvex_vela_create_table. */
typedef enum {
  TARVEX_VELA_L7_DETECTION = 1 << 0,
  TARVEX_VELA_DPI_EXTRA_DISSECTION = 1 << 1,
  TARVEX_VELA_DECODE_TUNNELS = 1 << 2,
  TARVEX_VELA_IGNORE_HW_HASH = 1 << 3
} tarvex_vela_table_flags;

typedef enum {
  TARVEX_VELA_ACTION_DEFAULT = 0,
  TARVEX_VELA_ACTION_FORWARD = 1,
  TARVEX_VELA_ACTION_DISCARD = 2,
  TARVEX_VELA_ACTION_USER_1 = 3,
  TARVEX_VELA_ACTION_USER_2 = 4
} tarvex_vela_action;

typedef enum {
  TARVEX_VELA_FLOW_STATUS_ACTIVE = 0,
  TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT = 1,
  TARVEX_VELA_FLOW_STATUS_ACTIVE_TIMEOUT = 2, /* lifetime exceeded */
  TARVEX_VELA_FLOW_STATUS_END_OF_FLOW = 3,    /* never set by the library */
  TARVEX_VELA_FLOW_STATUS_FORCED_END = 4,     /* flush */
  TARVEX_VELA_FLOW_STATUS_SLICE_TIMEOUT = 5,
  TARVEX_VELA_FLOW_STATUS_TABLE_OVERFLOW = 6  /* evicted by the LRU sweep */
} tarvex_vela_flow_status;

typedef enum {
  TARVEX_VELA_TUNNEL_NONE = 0,
  TARVEX_VELA_TUNNEL_GTP_U = 1,
  TARVEX_VELA_TUNNEL_CAPWAP = 2,
  TARVEX_VELA_TUNNEL_L2TP = 4,
  TARVEX_VELA_TUNNEL_VXLAN = 5
} tarvex_vela_tunnel_type;

/* Bit of tarvex_vela_flow_value.flags. */
#define TARVEX_VELA_FLOW_FLAG_L7_GUESS 0x1u

/* ---- per-packet input ------------------------------------------------------------------ */

typedef struct {
  struct timeval ts;
  uint32_t caplen; /* bytes present at the packet pointer */
  uint32_t len;    /* length on the wire */
} tarvex_vela_pcap_pkthdr;

/* Never NULL: the capture core passes an all-zero one. */
typedef struct {
  uint32_t hash; /* computed elsewhere, e.g. by the NIC; 0 = none */
  uint16_t device_id;
  uint8_t port_id; /* 0 = none */
} tarvex_vela_ext_pkthdr;

/* The decoded packet; one per table, overwritten by every tarvex_vela_process call. */
typedef struct {
  const tarvex_vela_pcap_pkthdr *hdr;
  const tarvex_vela_ext_pkthdr *ext_hdr;
  uint32_t direction; /* 0: key source to destination, 1: reverse */
  uint16_t vlan_id;
  uint8_t ip_version;
  uint8_t l4_proto;
  uint16_t payload_len;
  const uint8_t *l3;
  const uint8_t *l4;
  const uint8_t *payload;
  uint32_t tunnel_type;
  uint32_t tunnel_id;
  uint32_t addr_sum;
  uint32_t hash;
  uint32_t bucket;
  uint16_t eth_type;
  uint16_t ip_bytes;
  uint16_t inner_l2_offset;
  uint16_t l3_offset;
  uint16_t l4_offset;
  uint16_t payload_offset;
  uint16_t l4_len;
  uint16_t l2_offset;
  uint16_t outer_l4_offset;
  uint8_t is_ipv4;
  uint8_t tcp_flags;
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint8_t action;
  const uint8_t *data;
  const uint8_t *eth;
  uint32_t saddr; /* host order; 0 for IPv6 */
  uint32_t daddr;
  uint16_t sport; /* host order; ICMP: 0 */
  uint16_t dport; /* host order; ICMP: type * 256 + code */
} tarvex_vela_packet_metadata;

/* ---- flow key and value ---------------------------------------------------------------- */

/* IPv6 as on the wire; IPv4 as a host-order u32 in the first four bytes, the rest 0. */
typedef union {
  uint8_t v6[16];
  uint32_t v4;
} tarvex_vela_ip_addr;
TARVEX_VELA_STATIC_ASSERT(sizeof(tarvex_vela_ip_addr) == 16, "addresses are 16 bytes");

typedef struct {
  uint8_t smac[6];
  uint8_t dmac[6];
  tarvex_vela_ip_addr saddr;
  tarvex_vela_ip_addr daddr;
  uint8_t ip_version;
  uint8_t protocol;
  uint16_t sport;
  uint16_t dport;
  uint16_t vlan_id;
} tarvex_vela_flow_key;
TARVEX_VELA_STATIC_ASSERT(sizeof(tarvex_vela_flow_key) == 52, "flow key size");
TARVEX_VELA_STATIC_ASSERT(offsetof(tarvex_vela_flow_key, saddr) == 12, "flow key saddr");
TARVEX_VELA_STATIC_ASSERT(offsetof(tarvex_vela_flow_key, ip_version) == 44, "flow key ip_version");
TARVEX_VELA_STATIC_ASSERT(offsetof(tarvex_vela_flow_key, vlan_id) == 50, "flow key vlan_id");

typedef struct {
  uint64_t pkts;
  uint64_t bytes;
  struct timeval first; /* direction 1: zero until the first reply */
  struct timeval last;
  uint8_t tcp_flags; /* OR of every flag seen */
  uint8_t port_id;   /* last non-zero value of the packet extension */
  uint16_t device_id;
} tarvex_vela_flow_dir_value;

/* Numbered as the DPI library numbers them. */
typedef struct {
  uint16_t master_protocol;
  uint16_t app_protocol;
  uint32_t category;
} tarvex_vela_l7_protocol;
TARVEX_VELA_STATIC_ASSERT(sizeof(tarvex_vela_l7_protocol) == 8, "L7 protocol size");

/* Master protocols whose metadata the flow keeps. */
#define TARVEX_VELA_L7_DNS 5
#define TARVEX_VELA_L7_HTTP 7
#define TARVEX_VELA_L7_TLS 91

/* Chosen by l7_protocol.master_protocol; for ICMP and ICMPv6 flows by the key's protocol. The
 * texts belong to the flow record and are released with it. */
typedef union {
  struct {
    char *server_name;
    char *url;
    uint16_t response_code;
  } http;
  struct {
    char *server_name;
    uint8_t *tls_value; /* 20 bytes */
  } tls;
  struct {
    char *query;
    uint16_t query_type;
    uint16_t reply_code;
  } dns;
  struct {
    uint8_t icmp_type; /* last non-zero values seen */
    uint8_t icmp_code;
  } icmp;
} tarvex_vela_l7_metadata;

typedef struct {
  tarvex_vela_flow_dir_value direction[2]; /* 0: client to server, 1: server to client */
  tarvex_vela_l7_protocol l7_protocol;
  uint32_t tunnel_type; /* tarvex_vela_tunnel_type */
  uint32_t tunnel_id;
  tarvex_vela_l7_metadata l7_metadata;
  uint32_t status; /* tarvex_vela_flow_status */
  uint32_t flags;  /* TARVEX_VELA_FLOW_FLAG_L7_GUESS */
  void *user;      /* the user area; a slice shares its parent's */
} tarvex_vela_flow_value;

/* ---- flow lists ------------------------------------------------------------------------ */

/* Embedded in each flow record: a flow is in at most one list at a time. */
typedef struct tarvex_vela_list_node {
  tarvex_vela_flow *flow; /* the record holding this node */
  struct tarvex_vela_list_node *prev; /* towards the head */
  struct tarvex_vela_list_node *next; /* towards the tail */
} tarvex_vela_list_node;

typedef struct {
  uint32_t count;
  tarvex_vela_list_node *head;
  tarvex_vela_list_node *tail;
} tarvex_vela_list;

/* ---- table parts ----------------------------------------------------------------------- */

typedef struct {
  uint64_t active_flows;
  uint64_t flows_created;
  uint64_t err_no_room;
  uint64_t err_no_mem;
  uint64_t pkts_not_processed;
  uint64_t max_lookup_depth;
  uint64_t packets;
  uint64_t bytes;
} tarvex_vela_stats;
TARVEX_VELA_STATIC_ASSERT(sizeof(tarvex_vela_stats) == 64, "eight 64-bit counters");

/* Indexed by L7 protocol: a single id N, or (master << protocol bits) | app for a pair. */
typedef struct {
  uint32_t size; /* bytes of each array */
  uint8_t *filter; /* tarvex_vela_action per index, 0 = no rule */
  uint8_t default_shunt;
  uint8_t tcp_shunt;
  uint8_t udp_shunt;
  uint8_t *shunt; /* packet limit per index, 0 = none */
} tarvex_vela_rule_set;

/* ---- callbacks ------------------------------------------------------------------------- */

typedef void (*tarvex_vela_new_flow_callback)(tarvex_vela_flow *flow, void *user);
typedef void (*tarvex_vela_flow_packet_callback)(const uint8_t *packet, const tarvex_vela_packet_metadata *metadata,
                                                 tarvex_vela_flow *flow, void *user);
/* Also called at export time, with NULL packet and NULL metadata. */
typedef void (*tarvex_vela_l7_detected_callback)(const uint8_t *packet, const tarvex_vela_packet_metadata *metadata,
                                                 tarvex_vela_flow *flow, void *user);
/* The callee owns the flow and releases it with tarvex_vela_flow_free. */
typedef void (*tarvex_vela_flow_export_callback)(tarvex_vela_flow *flow, void *user);
/* The callee owns the listed flows and takes them with tarvex_vela_list_get_next; flows it leaves
 * in the list are released when it returns. */
typedef void (*tarvex_vela_flow_list_export_callback)(tarvex_vela_list *flows, void *user);

/* ---- table calls ----------------------------------------------------------------------- */

/* max_flows 0: 512000; idle 0: 30 s; lifetime 0: 120 s; only the low 16 bits of user_bytes. */
tarvex_vela_table *tarvex_vela_create_table(uint32_t flags, uint32_t max_flows, uint32_t idle_timeout,
                                            uint32_t lifetime_timeout, uint32_t user_bytes);
/* Flows exported but not yet delivered are delivered first, through the export callbacks. */
void tarvex_vela_destroy_table(tarvex_vela_table *table);

void tarvex_vela_set_new_flow_callback(tarvex_vela_table *table, tarvex_vela_new_flow_callback callback, void *user);
void tarvex_vela_set_flow_packet_callback(tarvex_vela_table *table, tarvex_vela_flow_packet_callback callback,
                                          void *user);
void tarvex_vela_set_l7_detected_callback(tarvex_vela_table *table, tarvex_vela_l7_detected_callback callback,
                                          void *user);
void tarvex_vela_set_flow_export_callback(tarvex_vela_table *table, tarvex_vela_flow_export_callback callback,
                                          void *user);
void tarvex_vela_set_flow_list_export_callback(tarvex_vela_table *table,
                                               tarvex_vela_flow_list_export_callback callback, void *user);
void tarvex_vela_flow_set_flow_slicing(tarvex_vela_table *table, uint32_t slice_timeout);
void tarvex_vela_set_default_action(tarvex_vela_table *table, uint8_t action);
tarvex_vela_stats *tarvex_vela_get_stats(tarvex_vela_table *table);
void tarvex_vela_table_inc_active_flows(tarvex_vela_table *table, uint32_t n);
void tarvex_vela_table_dec_active_flows(tarvex_vela_table *table, uint32_t n);

/* Expires flows as of second now and delivers the exported ones; 1 when a new second was handled. */
int tarvex_vela_housekeeping(tarvex_vela_table *table, uint32_t now);
/* Exports every flow as forced-end and delivers them. */
void tarvex_vela_flush(tarvex_vela_table *table);

/* DPI handle: NULL without L7 detection. */
void *tarvex_vela_get_lemra_handle(tarvex_vela_table *table);
/* Installs a caller-owned handle (the caller keeps it); 0, or -1. */
int tarvex_vela_set_lemra_handle(tarvex_vela_table *table, void *handle);
/* 0, or -1 without DPI handle (also the library's negative result). */
int tarvex_vela_load_lemra_protocols(tarvex_vela_table *table, const char *path);
/* The library's result, or -1 without DPI handle. */
int tarvex_vela_load_lemra_categories(tarvex_vela_table *table, const char *path);
/* The buffer, or "Unknown". */
const char *tarvex_vela_l7_protocol_name(tarvex_vela_table *table, const tarvex_vela_l7_protocol *protocol,
                                         char *buffer, uint32_t size);
/* 0 for a name the library does not know, or without DPI handle. */
uint16_t tarvex_vela_l7_protocol_id(tarvex_vela_table *table, const char *name);
/* Switches on the "[VELA] " messages of every table of the process, for good. */
void tarvex_vela_debug(void);
/* Writes the version text into a buffer of at least 32 bytes; returns the version number. */
uint32_t tarvex_vela_version(char *buffer);
uint32_t tarvex_vela_api_version(void);

/* ---- packet processing ----------------------------------------------------------------- */

/* Decodes one Ethernet frame, finds or creates its flow and returns the packet's
 * tarvex_vela_action (0 for packets that reach no flow). ext_header is never NULL. */
uint8_t tarvex_vela_process(tarvex_vela_table *table, const uint8_t *packet, const tarvex_vela_pcap_pkthdr *header,
                            const tarvex_vela_ext_pkthdr *ext_header);

/* ---- rules ----------------------------------------------------------------------------- */

/* 0; -1 without DPI handle or when the file cannot be opened. */
int tarvex_vela_load_configuration(tarvex_vela_table *table, const char *path);
/* Fills the caller's rule set; [global] is ignored. Arrays of another size than the table's are
 * replaced, so the caller allocates them with malloc or calloc. */
int tarvex_vela_load_configuration_ext(tarvex_vela_table *table, const char *path, tarvex_vela_rule_set *rules);
/* Applies one line; rules NULL aims at the table's own rule set. */
void tarvex_vela_conf_rule_handler(const char *section, const char *key, const char *value, tarvex_vela_table *table,
                                   tarvex_vela_rule_set *rules);
void tarvex_vela_set_shunt_protocol_by_name(tarvex_vela_table *table, const char *name, uint8_t packets);
void tarvex_vela_set_filter_protocol_by_name(tarvex_vela_table *table, const char *name, uint32_t action);
void tarvex_vela_set_filter_all_protocols(tarvex_vela_table *table, uint8_t action);

/* ---- utilities ------------------------------------------------------------------------- */

typedef void (*utils_configuration_handler)(const char *section, const char *key, const char *value,
                                            tarvex_vela_table *table, tarvex_vela_rule_set *rules);
/* 0, or -1 when the file cannot be opened. */
int utils_configuration_file_iterator(const char *path, utils_configuration_handler handler, tarvex_vela_table *table,
                                      tarvex_vela_rule_set *rules);
uint8_t utils_string2action(char *text);
char *utils_trim(char *text);
char *utils_tolower(char *text);
char *utils_sanitize(char *text);
uint32_t utils_pow2(uint32_t n);
/* 18 bytes: "00:0A:FF:01:02:03". */
char *utils_ethtoa(const uint8_t *mac, char *buffer);
/* Written from the end of the buffer; returns where the text starts. */
char *utils_intoav4(uint32_t addr, char *buffer, uint32_t size);
char *utils_intoav6(const uint8_t *addr, char *buffer, uint32_t size);
const char *utils_prototoa(uint32_t protocol);
uint32_t utils_read_version(char *buffer);
uint64_t utils_tv_to_msec(const struct timeval *tv);
uint64_t utils_time_msec(void);
const struct timeval *utils_get_last(const struct timeval *a, const struct timeval *b);

/* ---- ZeroMQ export ---------------------------------------------------------------------- */

/* Publishes exported flows on the comma-separated endpoints (connect_mode non-zero connects to
 * them, 0 binds them), as JSON when json is non-zero, else TLV; starts the exporter when the
 * libraries are there. Called again, it moves the exporter to the new endpoints. */
void tarvex_vela_zmq_export_configure(tarvex_vela_table *table, const char *endpoints, const char *server_key,
                                      uint8_t connect_mode, uint8_t flag, uint8_t json);
/* A flow export callback: install it with the table as user pointer. */
void tarvex_vela_zmq_export_flow(tarvex_vela_flow *flow, void *table);
/* Publishes the table's statistics, at most once every 3 seconds; speed in Mbit/s. */
void tarvex_vela_zmq_export_stats(tarvex_vela_table *table, const char *name, uint32_t speed,
                                  const char *interface_address, const char *probe_address);

/* ---- flow records ---------------------------------------------------------------------- */

uint64_t tarvex_vela_flow_get_id(tarvex_vela_flow *flow);
tarvex_vela_flow_key *tarvex_vela_flow_get_key(tarvex_vela_flow *flow);
tarvex_vela_flow_value *tarvex_vela_flow_get_value(tarvex_vela_flow *flow);
void *tarvex_vela_flow_get_lemra_handle(tarvex_vela_flow *flow);
void tarvex_vela_flow_set_action(tarvex_vela_flow *flow, uint8_t action);
uint8_t tarvex_vela_flow_get_action(tarvex_vela_flow *flow);
/* For a slice, its parent's count. */
uint32_t tarvex_vela_flow_get_users(tarvex_vela_flow *flow);
/* Drops one reference; the last one releases the record. */
void tarvex_vela_flow_free(tarvex_vela_flow *flow);
char *tarvex_vela_flow_print(tarvex_vela_flow *flow, char *buffer, uint32_t buffer_size, void *lemra_handle);

/* ---- flow lists ------------------------------------------------------------------------ */

void tarvex_vela_list_append(tarvex_vela_list *list, tarvex_vela_list_node *node);
void tarvex_vela_list_prepend(tarvex_vela_list *list, tarvex_vela_list_node *node);
void tarvex_vela_list_remove(tarvex_vela_list *list, tarvex_vela_list_node *node);
void tarvex_vela_list_move_to_head(tarvex_vela_list *list, tarvex_vela_list_node *node);
void tarvex_vela_list_move_to_tail(tarvex_vela_list *list, tarvex_vela_list_node *node);
tarvex_vela_flow *tarvex_vela_list_pop_head(tarvex_vela_list *list);
tarvex_vela_flow *tarvex_vela_list_get_next(tarvex_vela_list *list);
void tarvex_vela_list_merge(tarvex_vela_list *destination, tarvex_vela_list *source);
void tarvex_vela_list_cleanup(tarvex_vela_list *list);
void tarvex_vela_list_dump_flows(tarvex_vela_list *list, void *lemra_handle);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_VELA_H */
