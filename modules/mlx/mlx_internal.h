// The verbs back end's records: the shared adapter of one verbs device, its queues, and the
// functions its parts call in one another.
#pragma once

#include <net/if.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "fexa.h"
#include "mlx_verbs.h"
#include "tarvex.h"

#define MLX_MAX_RSS_QUEUES 16
#define MLX_NUM_HASH_QP 7
#define MLX_NUM_HW_RULES 65536
#define MLX_WC_BATCH 16
#define MLX_TX_POST_BATCH 16
#define MLX_SLOT_EXTRA_BYTES 36
#define MLX_DEFAULT_QUEUE_LEN 4096
// TARVEX_RX_QUEUE_SIZE is bounded: below 8 entries a send ring cannot hold a batch, and above
// 32768 one queue's slots would take gigabytes for nothing the device can post.
#define MLX_MIN_QUEUE_LEN 8
#define MLX_MAX_QUEUE_LEN 32768
#define MLX_SEND_WR_ID_BASE 0x40000000u
#define MLX_RULE_ID_ANY 65535

// One completion entry as the device writes it (multi-byte fields big-endian).
struct mlx5_cqe {
  uint8_t pkt_info;
  uint8_t rsvd0;
  uint16_t wqe_id;
  uint8_t lro_tcppsh_abort_dupack;
  uint8_t lro_min_ttl;
  uint16_t lro_tcp_win;
  uint32_t lro_ack_seq_num;
  uint32_t rx_hash_res;
  uint8_t rx_hash_type;
  uint8_t rsvd1[3];
  uint16_t csum;
  uint8_t rsvd2[6];
  uint16_t hdr_type_etc;
  uint16_t vlan_info;
  uint8_t lro_num_seg;
  uint8_t rsvd3[3];
  uint32_t flow_table_metadata;
  uint8_t rsvd4[4];
  uint32_t byte_cnt;
  uint64_t timestamp;
  uint32_t sop_drop_qpn;
  uint16_t wqe_counter;
  uint8_t rsvd5;
  uint8_t op_own;
} __attribute__((packed));
static_assert(sizeof(mlx5_cqe) == 64, "a completion entry is 64 bytes");
static_assert(offsetof(mlx5_cqe, rx_hash_res) == 12, "rx_hash_res at 12");
static_assert(offsetof(mlx5_cqe, rx_hash_type) == 16, "rx_hash_type at 16");
static_assert(offsetof(mlx5_cqe, csum) == 20, "csum at 20");
static_assert(offsetof(mlx5_cqe, hdr_type_etc) == 28, "hdr_type_etc at 28");
static_assert(offsetof(mlx5_cqe, vlan_info) == 30, "vlan_info at 30");
static_assert(offsetof(mlx5_cqe, flow_table_metadata) == 36, "flow_table_metadata at 36");
static_assert(offsetof(mlx5_cqe, byte_cnt) == 44, "byte_cnt at 44");
static_assert(offsetof(mlx5_cqe, timestamp) == 48, "timestamp at 48");
static_assert(offsetof(mlx5_cqe, sop_drop_qpn) == 56, "sop_drop_qpn at 56");
static_assert(offsetof(mlx5_cqe, wqe_counter) == 60, "wqe_counter at 60");
static_assert(offsetof(mlx5_cqe, op_own) == 63, "op_own is the last byte");

// One receive ring entry: a 16-byte data segment (big-endian fields).
struct mlx_rx_wqe {
  uint32_t byte_count;
  uint32_t lkey;
  uint64_t addr;
};
static_assert(sizeof(mlx_rx_wqe) == 16, "a receive ring entry is 16 bytes");

// Completion opcodes the receive path tells apart.
#define MLX_CQE_OPCODE_REQ_ERR 13
#define MLX_CQE_OPCODE_RESP_ERR 14
#define MLX_CQE_OPCODE_INVALID 15

struct mlx_rx_queue {
  uint8_t* buf;
  ibv_cq* cq;
  ibv_wq* wq;
  volatile uint32_t* rq_db;
  volatile uint32_t* cq_db;
  uint16_t log_elts_n;
  uint8_t log_sges_n;
  uint8_t log_cqe_n;
  uint8_t pending_ci_sync;
  uint32_t cq_ci;
  uint32_t rq_ci;
  volatile mlx5_cqe* cqes;
  volatile mlx_rx_wqe* wqes;
};

struct mlx_tx_queue {
  uint8_t* buf;
  ibv_send_wr* sr;
  ibv_sge* sr_sge;
  uint32_t buf_ntu;
  uint32_t buf_ltu;
  ibv_send_wr* sr_chain_head;
  ibv_send_wr* sr_chain_tail;
};

struct mlx_queue_stats {
  uint64_t total_packets;
  // Completions that carried an error or no bytes: consumed and re-armed, never delivered.
  uint64_t bad_completions;
};

struct mlx_queue {
  mlx_rx_queue rx;
  mlx_tx_queue tx;
  ibv_cq* cq;
  ibv_wc* wc;
  ibv_qp* qp;
  mlx_queue_stats stats;
  mlx5dv_clock_info clock_info;
};

struct mlx_adapter_stats {
  uint64_t drops;
  uint64_t drops_base;
};

struct mlx_adapter {
  uint32_t port_num;
  uint32_t queue_len;
  uint16_t rx_watermark;
  uint16_t mtu;
  ibv_rwq_ind_table* ind_table;
  ibv_qp* rx_hash_qp[MLX_NUM_HASH_QP];
  ibv_flow* rx_hash_flow[MLX_NUM_HASH_QP];
  mlx_queue rss_queues[MLX_MAX_RSS_QUEUES];
  uint32_t n_rss_queues;
  uint32_t real_n_rss_queues;
  mlx_adapter_stats stats;
  ibv_context* context;
  ibv_pd* pd;
  ibv_device* ibv_dev;
  ibv_device** dev_list;
  ibv_device_attr_ex attr;
  char linux_dev_name[17];
  char dev_name[64];
  mlx5dv_context mlx5_context;
  uint8_t* rx_buf;
  uint8_t* tx_buf;
  ibv_mr* rx_mr;
  ibv_mr* tx_mr;
  uint64_t queues_in_use_mask;
  uint32_t usage_count;
  int enabled_count;
  pthread_mutex_t lock;
  fexa_rule_list_item_t* bpf_rules;
  int bpf_default_pass;
  uint32_t bpf_rules_seq;
  ibv_flow** rules;  // MLX_NUM_HW_RULES slots
  // Which sides the first enable built; the receive and send paths look here before they touch a
  // ring (a handle enabled later shares what was built, whatever its own socket mode).
  uint8_t rx_built;
  uint8_t tx_built;
  // 1 while the steering flows are off because a filter asked to drop by default (not because the
  // application did): a filter that cannot be programmed then gives the traffic back.
  uint8_t filter_default_drop;
  mlx_adapter* next;
};

// The handle's private block.
struct tarvex_mlx {
  mlx_adapter* adapter;
  uint32_t queue_id;
};

extern int tarvex_mlx_debug_mode;
extern int tarvex_mlx_sniffer_mode;
extern int tarvex_mlx_hw_filtering_debug_mode;
extern int ibv_initialized_ok;
extern int mlx5_initialized_ok;

extern "C" {

int _tarvex_ibv_init(void);
int _tarvex_mlx5_init(void);

mlx_adapter* __tarvex_mlx_adapter_get(const char* dev_name, uint32_t queue_id, int force_single_queue);
mlx_adapter* __tarvex_mlx_adapter_add(const char* dev_name, int force_single_queue);
void __tarvex_mlx_adapter_release(mlx_adapter* adapter, uint32_t queue_id);
int __tarvex_mlx_get_ifname(const char* ibdev_path, char* ifname);
int __tarvex_mlx_read_num_queues(const char* ifname);
int __tarvex_mlx_ifreq(const char* ifname, unsigned long request, struct ifreq* ifr);
int __tarvex_mlx_get_mac(const char* ifname, u_char* mac);
int __tarvex_mlx_get_mtu_size(const char* ifname);
uint64_t __tarvex_mlx_read_drops(mlx_adapter* adapter);
void __tarvex_mlx_init_drop_stats(mlx_adapter* adapter);
uint64_t __tarvex_mlx_get_drop_stats(mlx_adapter* adapter);
uint32_t __log2above(uint32_t v);
uint64_t __upper_power_of_2(uint64_t v);

int tarvex_mlx_get_bound_device_ifindex(tarvex* ring, int* if_index);
int tarvex_mlx_get_bound_device_address(tarvex* ring, u_char mac[6]);
uint32_t tarvex_mlx_get_interface_speed(tarvex* ring);
uint8_t tarvex_mlx_get_num_rx_channels(tarvex* ring);

int tarvex_mlx_enable_ring(tarvex* ring);
void tarvex_mlx_close(tarvex* ring);
int tarvex_mlx_set_direction(tarvex* ring, packet_direction direction);
int tarvex_mlx_set_poll_watermark(tarvex* ring, uint16_t watermark);
int tarvex_mlx_set_poll_duration(tarvex* ring, u_int duration);

int tarvex_mlx_recv_ll(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                       uint8_t wait_for_incoming_packet);
int tarvex_mlx_poll_ll(tarvex* ring, u_int wait_duration);
int tarvex_mlx_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t flush_packet);
int tarvex_mlx_flush_tx_packets(tarvex* ring);
int tarvex_mlx_stats(tarvex* ring, tarvex_stat* stats);

int tarvex_mlx_add_hw_rule(tarvex* ring, hw_filtering_rule* rule);
int tarvex_mlx_remove_hw_rule(tarvex* ring, uint16_t rule_id);
int tarvex_mlx_set_default_hw_action(tarvex* ring, generic_default_action_type action);
int tarvex_mlx_set_bpf_filter(tarvex* ring, char* filter);
int __tarvex_mlx_remove_hw_rule(mlx_adapter* adapter, uint16_t rule_id);
void __tarvex_mlx_flush_hw_rules(mlx_adapter* adapter);
int __tarvex_mlx_set_default_action(mlx_adapter* adapter, generic_default_action_type action);
int __tarvex_mlx_set_bpf_rules(mlx_adapter* adapter);

int __tarvex_mlx_alloc_rx_buffers(mlx_adapter* adapter, uint32_t n_queues, uint32_t queue_len, uint32_t max_packet_len);
int __tarvex_mlx_alloc_tx_buffers(mlx_adapter* adapter, uint32_t n_queues, uint32_t queue_len, uint32_t max_packet_len);
int __tarvex_setup_rss(tarvex* ring, mlx_adapter* adapter);
int __tarvex_mlx_rss_queues_send_prepare_wqes(mlx_adapter* adapter, uint32_t entries, uint32_t slot_size);
int __tarvex_mlx_add_promisc_rule(mlx_adapter* adapter);
void __tarvex_mlx_remove_promisc_rule(mlx_adapter* adapter);
void __tarvex_mlx_release_adapter_resources(mlx_adapter* adapter);

}  // extern "C"

// Debug lines on standard error when TARVEX_DEBUG is set.
#define MLX_DEBUG(...)                                   \
  do {                                                   \
    if (tarvex_mlx_debug_mode) fprintf(stderr, __VA_ARGS__); \
  } while (0)
// Hardware-filter debug lines on standard output when TARVEX_HW_FILTERING_DEBUG is set.
#define MLX_HW_DEBUG(...)                                               \
  do {                                                                  \
    if (tarvex_mlx_hw_filtering_debug_mode) fprintf(stdout, __VA_ARGS__); \
  } while (0)
