/*
 * The capture core's public interface: the capture handle, its open flags and result codes, and
 * every public call on it.
 */
#ifndef TARVEX_H
#define TARVEX_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <linux/if_packet.h>
#include <pcap/bpf.h>

#include "tarvex_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_VERSION_NUM 0x080601 /* 8.6.1 */

/* ---- result codes ---------------------------------------------------------------------- */

#define TARVEX_ERR_GENERIC (-1)
/* Every result code is negative. The hardware-rule entry points return this one for a null rule
   pointer. That check comes before the NIC type is looked at, so the code comes back even on a
   standard NIC. */
#define TARVEX_ERR_INVALID (-2)
/* The 82599 rule builders return this in three cases: the rule's action is neither a drop nor a
   forward, a five-tuple rule cannot be matched exactly, or a hash rule has ip_version 6. In each
   case the NIC is sent nothing. */
#define TARVEX_ERR_NO_PACKET (-3)
#define TARVEX_ERR_NOT_AVAILABLE (-5)
#define TARVEX_ERR_UNSUPPORTED (-7)
#define TARVEX_ERR_NOT_ENABLED (-12)
#define TARVEX_ERR_VENDOR_LIBRARY (-99)

/* ---- open flags ------------------------------------------------------------------------ */

#define TARVEX_OPEN_KIRO_SYMMETRIC_RSS (1u << 0)
/* Each open flag is a single bit, so flags combine with |. For example, TARVEX_OPEN_REENTRANT |
   TARVEX_OPEN_PROMISC is 0x2 | 0x8 = 0xA. Bits 17 to 19 and 23 are not assigned in this list. On a
   reentrant handle, every receiver clears and reads the break flags and the shutting-down mark
   without a lock. */
#define TARVEX_OPEN_REENTRANT (1u << 1)
#define TARVEX_OPEN_LONG_HEADER (1u << 2)
#define TARVEX_OPEN_PROMISC (1u << 3)
#define TARVEX_OPEN_TIMESTAMP (1u << 4)
#define TARVEX_OPEN_HW_TIMESTAMP (1u << 5)
#define TARVEX_OPEN_RX_PACKET_BOUNCE (1u << 6)
#define TARVEX_OPEN_DISABLE_RSS (1u << 7)
#define TARVEX_OPEN_STRIP_HW_TIMESTAMP (1u << 8)
#define TARVEX_OPEN_DO_NOT_PARSE (1u << 9)
#define TARVEX_OPEN_DO_NOT_TIMESTAMP (1u << 10)
#define TARVEX_OPEN_CHUNK_MODE (1u << 11)
#define TARVEX_OPEN_IXIA_TIMESTAMP (1u << 12)
#define TARVEX_OPEN_USERSPACE_BPF (1u << 13)
#define TARVEX_OPEN_KEEP_RSS_CONFIG (1u << 14)
#define TARVEX_OPEN_VSS_APCON_TIMESTAMP (1u << 15)
#define TARVEX_OPEN_RSS_IP_ONLY (1u << 16)
/* The flow-table attach tests vela_enabled, and a rules file named in TARVEX_VELA_CONF sets that
   to 1 even without this flag. Protocols named by TARVEX_VELA_PROTOCOLS are loaded before the
   rules file. If either load fails, the table is destroyed and errno is left at EINVAL; a failed
   create leaves ENOMEM. Both variables are read with secure_getenv, so a set-id program ignores
   them. */
#define TARVEX_OPEN_FLOW_TABLE (1u << 20)
#define TARVEX_OPEN_KEEP_FCS (1u << 21)
#define TARVEX_OPEN_TX_BPF (1u << 22)
#define TARVEX_OPEN_KIRO_RING (1u << 24)
#define TARVEX_OPEN_ARISTA_TIMESTAMP (1u << 25)
#define TARVEX_OPEN_METAWATCH_TIMESTAMP (1u << 26)

/* ---- shared types ---------------------------------------------------------------------- */

typedef struct bpf_program tarvex_bpf_program;

typedef struct {
  uint64_t recv;
  uint64_t drop;
  uint64_t shunt;
} tarvex_stat;

typedef struct {
  uint32_t max_packet_size;
  uint32_t rx_ring_slots;
  uint32_t tx_ring_slots;
} tarvex_card_settings;

/* One element of the array filled by tarvex_recv_burst, whose count argument is a uint8_t, so a
   call asks for at most 255. caplen and len are 16-bit, so neither can hold a length above 65535. */
typedef struct {
  u_char *data;
  struct timeval ts;
  uint16_t caplen;
  uint16_t len;
  uint32_t flags;
  uint32_t hash;
} tarvex_packet_info;

typedef enum {
  PCAP_CHUNK = 0,
  PCAP_NSEC_CHUNK = 1,
  PCAPNG_NSEC_CHUNK = 2,
  UNKNOWN_CHUNK_TYPE = 3
} tarvex_chunk_type;

typedef struct {
  uint32_t length;
  tarvex_chunk_type type;
} tarvex_chunk_info;

/* A node of the singly linked list that tarvex_findalldevs returns. Walk it through next, and give
   the head to tarvex_freealldevs. */
typedef struct tarvex_if {
  char *name;
  char *system_name;
  char *module;
  char *module_version;
  char *sn;
  uint8_t mac[6];
  struct {
    int slot;
    int bus;
    int device;
    int function;
  } bus_id;
  int status; /* 1 = up */
  struct tarvex_if *next;
} tarvex_if_t;

/* The handle keeps only a pointer to this, in its vela field, so the table's layout is not needed
   here. The table is made by tarvex_vela_create_table and released by tarvex_vela_destroy_table. */
struct tarvex_vela_table;
typedef struct __tarvex tarvex;

typedef void (*tarvexProcesssPacket)(const struct tarvex_pkthdr *h, const u_char *p, const u_char *user_bytes);

/* ---- the handle ------------------------------------------------------------------------ */

struct __tarvex {
  /* The core allocates this struct as the first member of its private CoreHandle, so a handle's
     address is also the address of the core's own state behind it. Applications know this layout,
     so the fields keep their order and sizes. */
  uint8_t initialized;
  uint8_t enabled;
  uint8_t long_header;
  uint8_t force_timestamp;
  uint8_t strip_hw_timestamp;
  uint8_t disable_parsing;
  uint8_t disable_timestamp;
  uint8_t ixia_timestamp_enabled;
  uint8_t vss_apcon_timestamp_enabled;
  uint8_t chunk_mode_enabled;
  uint8_t userspace_bpf;
  uint8_t force_userspace_bpf;
  uint8_t kiro_device;
  /* Set from any thread or a signal handler and read by every receiver without a lock. The field
     is a plain byte, so the core reaches it only through relaxed atomic loads and stores. No other
     data is published with it. */
  uint8_t is_shutting_down;
  uint8_t socket_default_accept_policy;
  /* Like the other break flag, it is set from any thread or a signal handler and is cleared and
     read by receivers. The core touches it only through relaxed atomics, not through plain
     volatile accesses. */
  volatile uint8_t break_recv_loop_ext;
  uint32_t rss_mode;
  packet_direction direction;
  socket_mode mode;
  tarvex_bpf_program userspace_bpf_filter;

  struct {
    uint8_t force_timestamp;
    uint8_t is_silicom_hw_timestamp_card;
    uint8_t enable_hw_timestamp;
    uint8_t last_hw_timestamp_head_offset;
    struct timespec last_hw_timestamp;
  } hw_ts;

  struct {
    uint8_t enabled_rx_packet_send;
    struct tarvex_pkthdr *last_received_hdr;
  } tx;

  /* Left free for the back end that fills the handle, including back ends that reuse the kernel
     ring's open. The core keeps its own per-handle state, such as its kernel ring reader, in the
     CoreHandle instead. */
  void *priv_data;

  /* the back end's operations, filled by its open */
  void (*close)(tarvex *);
  /* Each operation takes the handle as its first argument, and most public calls below share their
     names with these fields. */
  int (*stats)(tarvex *, tarvex_stat *);
  int (*recv)(tarvex *, u_char **, u_int, struct tarvex_pkthdr *, uint8_t);
  int (*set_poll_watermark)(tarvex *, uint16_t);
  int (*set_poll_watermark_timeout)(tarvex *, uint16_t);
  int (*set_poll_duration)(tarvex *, u_int);
  int (*set_tx_watermark)(tarvex *, uint16_t);
  int (*set_channel_id)(tarvex *, uint32_t);
  int (*set_channel_mask)(tarvex *, uint64_t);
  int (*set_application_name)(tarvex *, char *);
  int (*set_application_stats)(tarvex *, char *);
  char *(*get_appl_stats_file_name)(tarvex *, char *, u_int);
  int (*set_vlan_id)(tarvex *, uint16_t);
  int (*bind)(tarvex *, char *);
  int (*send)(tarvex *, char *, u_int, uint8_t);
  int (*send_get_time)(tarvex *, char *, u_int, struct timespec *);
  uint8_t (*get_num_rx_channels)(tarvex *);
  int (*get_card_settings)(tarvex *, tarvex_card_settings *);
  int (*set_sampling_rate)(tarvex *, uint32_t);
  int (*set_filtering_sampling_rate)(tarvex *, uint32_t);
  int (*set_packet_slicing)(tarvex *, packet_slicing_level, uint32_t);
  int (*get_selectable_fd)(tarvex *);
  int (*set_direction)(tarvex *, packet_direction);
  int (*set_socket_mode)(tarvex *, socket_mode);
  int (*set_cluster)(tarvex *, uint16_t, uint16_t, cluster_type, uint32_t);
  int (*remove_from_cluster)(tarvex *);
  int (*set_master_id)(tarvex *, uint32_t);
  int (*set_master)(tarvex *, tarvex *);
  uint32_t (*get_ring_id)(tarvex *);
  uint32_t (*get_num_queued_pkts)(tarvex *);
  int (*get_hash_filtering_rule_stats)(tarvex *, hash_filtering_rule *, char *, u_int *);
  /* A nonzero add_rule adds the rule; zero removes it by its rule_id alone. On the 82599 path a
     rule with ip_version 6 is refused with TARVEX_ERR_NO_PACKET, and on a standard NIC the call
     returns 0 with nothing sent. */
  int (*handle_hash_filtering_rule)(tarvex *, hash_filtering_rule *, u_char);
  int (*purge_idle_hash_rules)(tarvex *, uint16_t);
  int (*add_filtering_rule)(tarvex *, filtering_rule *);
  int (*remove_filtering_rule)(tarvex *, uint16_t);
  int (*purge_idle_rules)(tarvex *, uint16_t);
  int (*get_filtering_rule_stats)(tarvex *, uint16_t, char *, u_int *);
  int (*toggle_filtering_policy)(tarvex *, uint8_t);
  int (*enable_rss_rehash)(tarvex *);
  int (*poll)(tarvex *, u_int);
  int (*is_pkt_available)(tarvex *);
  int (*next_pkt_time)(tarvex *, struct timespec *);
  int (*next_pkt_raw_timestamp)(tarvex *, uint64_t *);
  int (*version)(tarvex *, uint32_t *);
  int (*get_bound_device_address)(tarvex *, u_char[6]);
  int (*get_bound_device_ifindex)(tarvex *, int *);
  int (*get_device_ifindex)(tarvex *, char *, int *);
  uint16_t (*get_slot_header_len)(tarvex *);
  int (*set_virtual_device)(tarvex *, virtual_filtering_device_info *);
  int (*set_default_hw_action)(tarvex *, generic_default_action_type);
  /* On the 82599 path the rule is handed unchanged to the kernel module by setsockopt on fd. On a
     standard NIC a non-null rule is not sent, and 0 comes back. */
  int (*add_hw_rule)(tarvex *, hw_filtering_rule *);
  int (*remove_hw_rule)(tarvex *, uint16_t);
  int (*loopback_test)(tarvex *, char *, u_int, u_int);
  int (*enable_ring)(tarvex *);
  int (*disable_ring)(tarvex *);
  void (*shutdown)(tarvex *);
  int (*set_bpf_filter)(tarvex *, char *);
  int (*remove_bpf_filter)(tarvex *);
  int (*get_device_clock)(tarvex *, struct timespec *);
  int (*set_device_clock)(tarvex *, struct timespec *);
  int (*adjust_device_clock)(tarvex *, struct timespec *, int8_t);
  void (*sync_indexes_with_kernel)(tarvex *);
  int (*send_last_rx_packet)(tarvex *, int);
  int (*flush_tx_packets)(tarvex *);
  int (*register_zerocopy_tx_ring)(tarvex *, tarvex *);
  int (*recv_chunk)(tarvex *, void **, tarvex_chunk_info *, uint8_t);
  int (*recv_burst)(tarvex *, tarvex_packet_info *, uint8_t, uint8_t);
  int (*set_bound_dev_name)(tarvex *, char *);
  int (*get_metadata)(tarvex *, u_char **, uint32_t *);
  uint32_t (*get_interface_speed)(tarvex *);
  int (*get_link_type)(tarvex *);

  struct {
    int8_t device_id;
    int8_t port_id;
  } rdi;

  filtering_mode filter_mode;
  /* Set at init from the kernel module's device-type answer. intel_82599_family is kept; any other
     answer, or a failed query, becomes standard_nic_family. Every hardware-rule call then returns
     0 without sending anything, once any null-rule check has passed. */
  tarvex_device_type vela_device_type;

  u_char *buffer;
  u_char *slots;
  char *device_name;
  uint32_t flags;
  uint32_t caplen;
  uint16_t slot_header_len;
  uint16_t mtu;
  uint32_t sampling_rate;
  uint32_t sampling_counter;
  uint32_t sampling_rnd_shift;
  packet_slicing_level slicing_level;
  uint32_t slicing_additional_bytes;
  /* The kernel socket. Hardware rules are added and removed by setsockopt on it at level 0, and
     the device type is read from it by getsockopt. */
  int fd;
  int device_id;
  FlowSlotInfo *slots_info;
  uint32_t poll_sleep;
  /* Receivers wait with this value while it may be changed, so the core reads and writes it only
     with relaxed atomics, each access standing alone. */
  uint16_t poll_duration;
  uint8_t promisc;
  uint8_t vela_enabled;
  uint8_t reentrant;
  /* Set from any thread or a signal handler and cleared by receivers of a reentrant handle. Like
     the other shared words, it is accessed only with relaxed atomic loads and stores. */
  volatile uint8_t break_recv_loop;
  /* Kept by every receiver with a relaxed atomic add rather than a plain increment, so concurrent
     receivers on a reentrant handle do not lose counts. */
  uint32_t num_poll_calls;
  pthread_rwlock_t rx_lock;
  pthread_rwlock_t tx_lock;
  /* Null until the attach's create succeeds. Detach destroys the table and sets this back to null,
     so a second detach, or one after a failed attach, does nothing more. */
  struct tarvex_vela_table *vela;
  struct sockaddr_ll sock_tx;
  tarvex *reflector_socket;
  tarvex *one_copy_rx_tarvex;
};

/* ---- back-end table -------------------------------------------------------------------- */

typedef struct {
  const char *name;
  int (*open)(tarvex *);
  tarvex_if_t *(*findalldevs)(void);
} tarvex_module_entry;

/* The core looks a row's entries up through serving_row. That gives the row's own open and
   findalldevs, unless a test has put a back end of its own in its place. */
extern const tarvex_module_entry tarvex_module_table[];

/* ---- open and close -------------------------------------------------------------------- */

tarvex *tarvex_open(const char *device_name, uint32_t caplen, uint32_t flags);
/* The core's flow table, if one was attached, is destroyed at close. */
void tarvex_close(tarvex *ring);
void tarvex_shutdown(tarvex *ring);
uint8_t tarvex_open_multichannel(const char *device_name, uint32_t caplen, uint32_t flags, tarvex *ring[]);
tarvex_if_t *tarvex_findalldevs(void);
void tarvex_freealldevs(tarvex_if_t *list);
int tarvex_config(uint16_t cpu_percentage);

/* ---- receive, send and control --------------------------------------------------------- */

int tarvex_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr, uint8_t wait_for_incoming_packet);
int tarvex_recv_parsed(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr,
                       uint8_t wait_for_incoming_packet, uint8_t level, uint8_t add_timestamp, uint8_t add_hash);
int tarvex_recv_burst(tarvex *ring, tarvex_packet_info *packets, uint8_t num_packets, uint8_t wait_for_incoming_packet);
int tarvex_recv_chunk(tarvex *ring, void **chunk_start, tarvex_chunk_info *chunk_info, uint8_t wait_for_incoming_chunk);
int tarvex_loop(tarvex *ring, tarvexProcesssPacket looper, const u_char *user_bytes, uint8_t wait_for_packet);
void tarvex_breakloop(tarvex *ring);
int tarvex_send(tarvex *ring, char *pkt, u_int pkt_len, uint8_t flush_packet);
int tarvex_send_get_time(tarvex *ring, char *pkt, u_int pkt_len, struct timespec *ts);
int tarvex_flush_tx_packets(tarvex *ring);
int tarvex_stats(tarvex *ring, tarvex_stat *stats);
int tarvex_enable_ring(tarvex *ring);
int tarvex_disable_ring(tarvex *ring);
int tarvex_poll(tarvex *ring, u_int wait_duration);
int tarvex_is_pkt_available(tarvex *ring);
int tarvex_next_pkt_time(tarvex *ring, struct timespec *ts);
int tarvex_next_pkt_raw_timestamp(tarvex *ring, uint64_t *timestamp_ns);

int tarvex_set_socket_mode(tarvex *ring, socket_mode mode);
int tarvex_set_direction(tarvex *ring, packet_direction direction);
int tarvex_set_packet_slicing(tarvex *ring, packet_slicing_level level, uint32_t additional_bytes);
int tarvex_set_sampling_rate(tarvex *ring, uint32_t rate);
int tarvex_set_filtering_sampling_rate(tarvex *ring, uint32_t rate);
int tarvex_set_cluster(tarvex *ring, u_int clusterId, cluster_type the_type);
int tarvex_set_cluster_consumer(tarvex *ring, uint16_t cluster_id, uint16_t consumer_id, cluster_type the_type, uint32_t extra);
int tarvex_remove_from_cluster(tarvex *ring);
int tarvex_set_master_id(tarvex *ring, uint32_t master_id);
int tarvex_set_master(tarvex *ring, tarvex *master);
uint32_t tarvex_get_ring_id(tarvex *ring);
int tarvex_set_vlan_id(tarvex *ring, uint16_t vlan_id);
int tarvex_set_channel_id(tarvex *ring, uint32_t channel_id);
int tarvex_set_channel_mask(tarvex *ring, uint64_t channel_mask);
int tarvex_set_application_name(tarvex *ring, char *name);
int tarvex_set_application_stats(tarvex *ring, char *stats);
char *tarvex_get_appl_stats_file_name(tarvex *ring, char *path, u_int path_len);
int tarvex_bind(tarvex *ring, char *device_name);
int tarvex_set_poll_watermark(tarvex *ring, uint16_t watermark);
int tarvex_set_poll_watermark_timeout(tarvex *ring, uint16_t poll_watermark_timeout);
int tarvex_set_poll_duration(tarvex *ring, u_int duration);
int tarvex_set_tx_watermark(tarvex *ring, uint16_t watermark);
uint8_t tarvex_get_num_rx_channels(tarvex *ring);
uint32_t tarvex_get_num_queued_pkts(tarvex *ring);
int tarvex_get_selectable_fd(tarvex *ring);
int tarvex_get_link_type(tarvex *ring);
int tarvex_get_card_settings(tarvex *ring, tarvex_card_settings *settings);
int tarvex_version(tarvex *ring, uint32_t *version);
int tarvex_version_noring(uint32_t *version);
int tarvex_get_metadata(tarvex *ring, u_char **metadata, uint32_t *metadata_len);

int tarvex_set_bpf_filter(tarvex *ring, char *filter_buffer);
int tarvex_remove_bpf_filter(tarvex *ring);
int tarvex_set_filtering_mode(tarvex *ring, filtering_mode mode);
/* On the 82599 path only a drop rule is programmed, as a five-tuple rule; a forward rule returns 0
   with nothing sent. The rule must be matched exactly. An address mask of 0xFFFFFF00, ports 80 to
   90, eth_type 0x86DD, or any nonzero address byte past the fourth each gives
   TARVEX_ERR_NO_PACKET. A zero mask or a zero high port means any value. */
int tarvex_add_filtering_rule(tarvex *ring, filtering_rule *rule_to_add);
int tarvex_remove_filtering_rule(tarvex *ring, uint16_t rule_id);
int tarvex_purge_idle_rules(tarvex *ring, uint16_t inactivity_sec);
int tarvex_get_filtering_rule_stats(tarvex *ring, uint16_t rule_id, char *stats, u_int *stats_len);
int tarvex_handle_hash_filtering_rule(tarvex *ring, hash_filtering_rule *rule_to_add, u_char add_rule);
int tarvex_purge_idle_hash_rules(tarvex *ring, uint16_t inactivity_sec);
int tarvex_get_hash_filtering_rule_stats(tarvex *ring, hash_filtering_rule *rule, char *stats, u_int *stats_len);
int tarvex_toggle_filtering_policy(tarvex *ring, uint8_t rules_default_accept_policy);
int tarvex_enable_rss_rehash(tarvex *ring);
int tarvex_set_default_hw_action(tarvex *ring, generic_default_action_type action);
int tarvex_add_hw_rule(tarvex *ring, hw_filtering_rule *rule);
/* On the 82599 path, this call, filtering-rule removal and hash-rule removal all send just the
   16-bit rule id to the kernel module, through the same setsockopt. The module therefore sees only
   the id, not which kind of rule it names. */
int tarvex_remove_hw_rule(tarvex *ring, uint16_t rule_id);
int tarvex_set_virtual_device(tarvex *ring, virtual_filtering_device_info *info);
int tarvex_loopback_test(tarvex *ring, char *buffer, u_int buffer_len, u_int test_len);

int tarvex_get_bound_device_address(tarvex *ring, u_char mac_address[6]);
int tarvex_get_bound_device_ifindex(tarvex *ring, int *if_index);
int tarvex_get_device_ifindex(tarvex *ring, char *device_name, int *if_index);
uint16_t tarvex_get_slot_header_len(tarvex *ring);
int tarvex_get_link_status(tarvex *ring);
uint32_t tarvex_get_caplen(tarvex *ring);
uint32_t tarvex_get_interface_speed(tarvex *ring);
int tarvex_set_bound_dev_name(tarvex *ring, char *custom_dev_name);
int tarvex_get_device_clock(tarvex *ring, struct timespec *ts);
int tarvex_set_device_clock(tarvex *ring, struct timespec *ts);
int tarvex_adjust_device_clock(tarvex *ring, struct timespec *offset, int8_t sign);
void tarvex_sync_indexes_with_kernel(tarvex *ring);
int tarvex_send_last_rx_packet(tarvex *ring, int tx_interface_id);
int tarvex_set_reflector_device(tarvex *ring, char *device_name);
int tarvex_search_payload(tarvex *ring, char *string_to_search);

/* ---- packet parsing -------------------------------------------------------------------- */

int tarvex_parse_pkt(u_char *pkt, struct tarvex_pkthdr *hdr, uint8_t level, uint8_t add_timestamp, uint8_t add_hash);
int __tarvex_parse_tunneled_pkt(u_char *pkt, struct tarvex_pkthdr *hdr, uint16_t ip_version, uint16_t tunnel_offset);

/* ---- core utilities (more in tarvex_utils.h) ---------------------------------------------- */

int tarvex_get_mtu_size(tarvex *ring);
uint32_t tarvex_get_ethtool_link_speed(const char *device_name);
int tarvex_set_promisc(tarvex *ring, int set_promisc);
int tarvex_set_if_promisc(const char *device, int set_promisc);
int tarvex_enable_hw_timestamp(tarvex *ring, char *device_name, uint8_t enable_rx, uint8_t enable_tx);
int tarvex_parse_bpf_filter(char *filter_buffer, u_int caplen, tarvex_bpf_program *filter);
void tarvex_free_bpf_filter(tarvex_bpf_program *filter);
u_int32_t tarvex_bpf_filter(void *bpf_insn, u_char *buffer, u_int32_t caplen, u_int32_t len);

/* ---- device names ---------------------------------------------------------------------- */

typedef struct tarvex_device_elem {
  char *name;
  uint16_t vlan_id;
  struct tarvex_device_elem *next;
} tarvex_device_elem;

typedef struct {
  uint64_t channel_mask;
  tarvex_device_elem *elems;
} tarvex_device;

/* Builds a tarvex_device: a channel mask plus a linked list of names, each with a VLAN id.
   tarvex_device_add_elem adds to it, and tarvex_device_free releases it. */
tarvex_device *tarvex_parse_device_name(const char *device_name);
uint64_t tarvex_parse_channel_mask_string(const char *channel_str);
void tarvex_device_add_elem(tarvex_device *device, char *name, uint16_t vlan_id);
void tarvex_device_free(tarvex_device *device);
void tarvex_device_fprint(tarvex_device *device, FILE *fp);
void tarvex_device_dump(tarvex_device *device);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_H */
