/*
 * The zero-copy library's public interface: clusters of shared packet buffers, packet handles,
 * buffer pools, queues and multi-queues, the built-in packet hashes, balancer, fan-out and FIFO
 * workers, the shared-memory settings of a process and the NUMA helpers.
 *
 * A packet never moves: a packet handle names one buffer of its cluster, and pools and queues
 * carry buffer ids. The handle's public part is what the application reads and writes; the eight
 * bytes before it belong to the library.
 */
#ifndef TARVEX_KIRO_H
#define TARVEX_KIRO_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "tarvex_kernel.h" /* hw_filtering_rule */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- flags ----------------------------------------------------------------------------- */

/* tarvex_kiro_create_cluster: round the memory asked for up to a power of two. */
#define TARVEX_KIRO_CLUSTER_POW2_MEMORY 0x1

/* Packet handle flags: checksum results of the receiving NIC ... */
#define TARVEX_KIRO_PKT_IP_CSUM_OK 0x1
#define TARVEX_KIRO_PKT_IP_CSUM_BAD 0x2
#define TARVEX_KIRO_PKT_L4_CSUM_OK 0x4
#define TARVEX_KIRO_PKT_L4_CSUM_BAD 0x8
/* ... and the bits shared with the extended packet header's flags. */
#ifndef TARVEX_EXT_FLAGS_KIRO_MASK
#define TARVEX_EXT_FLAGS_KIRO_MASK 0x3C0
#endif

/* ---- records --------------------------------------------------------------------------- */

typedef struct tarvex_kiro_cluster tarvex_kiro_cluster;
typedef struct tarvex_kiro_buffer_pool tarvex_kiro_buffer_pool;
typedef struct tarvex_kiro_queue tarvex_kiro_queue;

/* The public part of a packet handle, in the cluster's shared memory. The metadata that follows
 * holds at least the metadata length asked for at creation. */
typedef struct tarvex_kiro_pkt_buff {
  uint16_t len;   /* packet length */
  uint16_t flags; /* TARVEX_KIRO_PKT_* and TARVEX_EXT_FLAGS_KIRO_MASK bits */
  uint32_t hash;  /* packet hash */
  struct {
    uint32_t tv_sec;
    uint32_t tv_nsec; /* 0: the packet has no timestamp */
  } ts;
  uint8_t metadata[];
} tarvex_kiro_pkt_buff;

typedef struct {
  uint64_t memory_size; /* bytes of hugepage memory the cluster asks for */
  uint32_t buffer_len;  /* the largest packet a buffer takes */
  uint32_t slot_size;   /* bytes per buffer in memory */
} tarvex_kiro_cluster_settings;

typedef struct {
  void *start;
  uint64_t len;
} tarvex_kiro_memory_info;

/* ---- clusters and packet handles -------------------------------------------------------- */

/* NULL with errno: ENOMEM, ENOTSOCK (kernel module refused the socket or the registration),
 * EOPNOTSUPP (a cluster with this id exists on the host), ENOBUFS (no hugepage memory for it),
 * EINVAL (sizes whose handle table would reach 4 GiB). */
tarvex_kiro_cluster *tarvex_kiro_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t metadata_len,
                                                uint32_t buffer_count, int numa_node, const char *hugepages_mountpoint,
                                                uint32_t flags);
int tarvex_kiro_precompute_cluster_settings(tarvex_kiro_cluster_settings *settings, uint32_t buffer_len,
                                            uint32_t metadata_len, uint32_t buffer_count, uint32_t flags);
void tarvex_kiro_destroy_cluster(tarvex_kiro_cluster *cluster);
int tarvex_kiro_get_memory_info(tarvex_kiro_cluster *cluster, tarvex_kiro_memory_info *info);
uint32_t tarvex_kiro_get_cluster_id(tarvex_kiro_cluster *cluster);

tarvex_kiro_pkt_buff *tarvex_kiro_get_packet_handle(tarvex_kiro_cluster *cluster);
void tarvex_kiro_release_packet_handle(tarvex_kiro_cluster *cluster, tarvex_kiro_pkt_buff *handle);
unsigned char *tarvex_kiro_pkt_buff_data(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue);
unsigned char *tarvex_kiro_pkt_buff_data_from_cluster(tarvex_kiro_pkt_buff *handle, tarvex_kiro_cluster *cluster);
uint16_t tarvex_kiro_pkt_buff_pull_only(tarvex_kiro_pkt_buff *handle, uint16_t len);
unsigned char *tarvex_kiro_pkt_buff_pull(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue, uint16_t len);
unsigned char *tarvex_kiro_pkt_buff_push(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue, uint16_t len);
tarvex_kiro_pkt_buff *tarvex_kiro_pkt_data_buff(const void *data, tarvex_kiro_cluster *cluster);

int tarvex_kiro_set_app_name(tarvex_kiro_cluster *cluster, const char *name);
int tarvex_kiro_set_proc_stats(tarvex_kiro_cluster *cluster, const char *stats);
const char *tarvex_kiro_version(void);
void tarvex_kiro_debug(void);
extern int kiro_runtime_debug;

/* ---- buffer pools and queues of a cluster ----------------------------------------------- */

tarvex_kiro_buffer_pool *tarvex_kiro_create_buffer_pool(tarvex_kiro_cluster *cluster, uint32_t buffer_count);
uint32_t tarvex_kiro_get_pool_id(tarvex_kiro_buffer_pool *pool);
tarvex_kiro_pkt_buff *tarvex_kiro_get_packet_handle_from_pool(tarvex_kiro_buffer_pool *pool);
void tarvex_kiro_release_packet_handle_to_pool(tarvex_kiro_buffer_pool *pool, tarvex_kiro_pkt_buff *handle);
/* A queue of `queue_len` slots (at least 32, rounded up to a power of two), each holding one of
 * the cluster's buffers for as long as the cluster lives. NULL with errno: EINVAL, ENOBUFS. */
tarvex_kiro_queue *tarvex_kiro_create_queue(tarvex_kiro_cluster *cluster, uint32_t queue_len);
int tarvex_kiro_create_queue_pool_pair(tarvex_kiro_cluster *cluster, uint32_t queue_len, uint32_t pool_buffer_count,
                                       tarvex_kiro_queue **queue, tarvex_kiro_buffer_pool **pool);

/* ---- queues ----------------------------------------------------------------------------- */

typedef enum {
  TARVEX_KIRO_QUEUE_LOCAL = 0,    /* an SPSC queue made by this process */
  TARVEX_KIRO_QUEUE_ATTACHED = 1, /* an SPSC queue of another process's cluster */
  TARVEX_KIRO_QUEUE_DEVICE = 2    /* a NIC ring */
} tarvex_kiro_queue_kind;

typedef struct {
  uint64_t recv;
  uint64_t sent;
  uint64_t drop;
} tarvex_kiro_stat;

typedef struct {
  uint32_t max_pkt_len;
  uint32_t metadata_len;
} tarvex_kiro_queue_settings;

/* Receives and sends exchange buffers: the caller passes the address of its handle pointer and
 * afterwards holds the handle that comes back in it, never the one it gave. */
int tarvex_kiro_queue_is_empty(tarvex_kiro_queue *queue);
int tarvex_kiro_queue_is_full(tarvex_kiro_queue *queue);
/* 1: a packet; 0: none (empty without wait, or a break); -1: no receive on this queue, or a slot
 * that names no buffer of the cluster (errno EBADMSG). */
int tarvex_kiro_recv_pkt(tarvex_kiro_queue *queue, tarvex_kiro_pkt_buff **handle, uint8_t wait);
int tarvex_kiro_recv_pkt_burst(tarvex_kiro_queue *queue, tarvex_kiro_pkt_buff **handles, uint32_t n, uint8_t wait);
/* The packet's length; 0: refused by the queue's filter; -1: full (counted as a drop), or errno
 * EMSGSIZE for a packet longer than the cluster's buffers (not offered, not counted). */
int tarvex_kiro_send_pkt(tarvex_kiro_queue *queue, tarvex_kiro_pkt_buff **handle, uint8_t flush);
int tarvex_kiro_send_pkt_get_time(tarvex_kiro_queue *queue, tarvex_kiro_pkt_buff **handle, uint8_t flush,
                                  struct timespec *ts);
/* Packets sent, from the first handle on. A handle longer than the cluster's buffers ends the
 * burst before it (errno EMSGSIZE); it and the handles after it stay with the caller. */
int tarvex_kiro_send_pkt_burst(tarvex_kiro_queue *queue, tarvex_kiro_pkt_buff **handles, uint32_t n, uint8_t flush);
/* Makes what this side did so far visible to the other side: mode 1 the send side, else the
 * receive side. */
int tarvex_kiro_sync_queue(tarvex_kiro_queue *queue, uint32_t mode);
void tarvex_kiro_queue_breakloop(tarvex_kiro_queue *queue);
int tarvex_kiro_get_device_clock(tarvex_kiro_queue *queue, struct timespec *ts);
int tarvex_kiro_set_device_clock(tarvex_kiro_queue *queue, struct timespec *ts);
int tarvex_kiro_adjust_device_clock(tarvex_kiro_queue *queue, struct timespec *offset, int8_t sign);
int tarvex_kiro_stats(tarvex_kiro_queue *queue, tarvex_kiro_stat *stats);
int tarvex_kiro_set_bpf_filter(tarvex_kiro_queue *queue, char *filter);
int tarvex_kiro_remove_bpf_filter(tarvex_kiro_queue *queue);
int tarvex_kiro_add_hw_rule(tarvex_kiro_queue *queue, hw_filtering_rule *rule);
int tarvex_kiro_remove_hw_rule(tarvex_kiro_queue *queue, uint16_t rule_id);
int tarvex_kiro_set_rxfh_indir(tarvex_kiro_queue *queue, uint8_t *indir);
uint32_t tarvex_kiro_get_queue_id(tarvex_kiro_queue *queue);
void tarvex_kiro_get_queue_settings(tarvex_kiro_queue *queue, tarvex_kiro_queue_settings *settings);
uint32_t tarvex_kiro_get_queue_speed(tarvex_kiro_queue *queue);

/* ---- multi-queues ----------------------------------------------------------------------- */

typedef struct tarvex_kiro_multi_queue tarvex_kiro_multi_queue;
typedef unsigned __int128 tarvex_kiro_u128;

/* Sending queues of one cluster, all exchanging buffers or all copying them. NULL with errno:
 * EINVAL (no queues, queues of different clusters, a queue that cannot send, exchanging and
 * copying queues mixed), ENOBUFS. */
tarvex_kiro_multi_queue *tarvex_kiro_create_multi_queue(tarvex_kiro_queue **queues, uint32_t count);
/* The number of members that now hold the packet; bit i of the mask names member i. */
int tarvex_kiro_send_pkt_multi(tarvex_kiro_multi_queue *mq, tarvex_kiro_pkt_buff **handle, uint64_t mask,
                               uint8_t flush);
int tarvex_kiro_send_pkt_multi_v3(tarvex_kiro_multi_queue *mq, tarvex_kiro_pkt_buff **handle, tarvex_kiro_u128 mask,
                                  uint8_t flush);

/* ---- built-in packet hashes ------------------------------------------------------------- */

/* Sums of address words, the same in both directions of a flow; 0 for a frame that is not IP. */
uint32_t tarvex_kiro_builtin_ip_hash(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue);
uint32_t tarvex_kiro_builtin_5tuple_hash(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue);
/* tunnel kind: 0 none, 5 GTPv1 control, 6 GTPv2 control, 9 GTPv1 user-plane G-PDU */
uint32_t tarvex_kiro_builtin_gtp_hash(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue, uint32_t *tunnel_kind);
uint32_t tarvex_kiro_builtin_gre_hash(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *queue);

/* ---- workers ---------------------------------------------------------------------------- */

typedef struct tarvex_kiro_worker tarvex_kiro_worker;

/* Balancer: the output index, negative to drop. Fan-out: the mask of members, 0 to drop. */
typedef int64_t (*tarvex_kiro_distribution_func)(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *in_queue,
                                                 void *user_data);
typedef tarvex_kiro_u128 (*tarvex_kiro_distribution_func_v3)(tarvex_kiro_pkt_buff *handle,
                                                             tarvex_kiro_queue *in_queue, void *user_data);
/* Exactly 1 keeps the packet. */
typedef int64_t (*tarvex_kiro_filter_func)(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *in_queue,
                                           void *user_data);
typedef void (*tarvex_kiro_packet_func)(tarvex_kiro_pkt_buff *handle, tarvex_kiro_queue *in_queue, void *user_data);
/* Called on the worker thread each time every input was found empty in a row. */
typedef void (*tarvex_kiro_idle_func)(void);

/* 1: bursts of up to 8 packets; anything else: one packet at a time. */
typedef enum { TARVEX_KIRO_RECV_SINGLE = 0, TARVEX_KIRO_RECV_BURST = 1 } tarvex_kiro_recv_policy;

/* NULL with errno: EINVAL, ENOMEM, ENOBUFS (the pool cannot supply the worker's handles),
 * ENOEXEC (no thread). The queues, the multi-queue and the pool must outlive the worker. */
tarvex_kiro_worker *tarvex_kiro_run_balancer(tarvex_kiro_queue **in_queues, tarvex_kiro_queue **out_queues,
                                             uint32_t num_in_queues, uint32_t num_out_queues,
                                             tarvex_kiro_buffer_pool *working_pool, tarvex_kiro_recv_policy rc_policy,
                                             tarvex_kiro_idle_func idle_func,
                                             tarvex_kiro_distribution_func distribution_func,
                                             void *distribution_user_data, uint32_t active_wait, int core_id);
tarvex_kiro_worker *tarvex_kiro_run_balancer_v2(tarvex_kiro_queue **in_queues, tarvex_kiro_queue **out_queues,
                                                uint32_t num_in_queues, uint32_t num_out_queues,
                                                tarvex_kiro_buffer_pool *working_pool,
                                                tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                                tarvex_kiro_filter_func filter_func, void *filter_user_data,
                                                tarvex_kiro_distribution_func distribution_func,
                                                void *distribution_user_data, uint32_t active_wait, int core_id);
tarvex_kiro_worker *tarvex_kiro_run_fanout(tarvex_kiro_queue **in_queues, tarvex_kiro_multi_queue *out_multi_queue,
                                           uint32_t num_in_queues, tarvex_kiro_buffer_pool *working_pool,
                                           tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                           tarvex_kiro_distribution_func distribution_func,
                                           void *distribution_user_data, uint32_t active_wait, int core_id);
tarvex_kiro_worker *tarvex_kiro_run_fanout_v2(tarvex_kiro_queue **in_queues,
                                              tarvex_kiro_multi_queue *out_multi_queue, uint32_t num_in_queues,
                                              tarvex_kiro_buffer_pool *working_pool,
                                              tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                              tarvex_kiro_filter_func filter_func, void *filter_user_data,
                                              tarvex_kiro_distribution_func distribution_func,
                                              void *distribution_user_data, uint32_t active_wait, int core_id);
tarvex_kiro_worker *tarvex_kiro_run_fanout_v3(tarvex_kiro_queue **in_queues,
                                              tarvex_kiro_multi_queue *out_multi_queue, uint32_t num_in_queues,
                                              tarvex_kiro_buffer_pool *working_pool,
                                              tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                              tarvex_kiro_filter_func filter_func, void *filter_user_data,
                                              tarvex_kiro_distribution_func_v3 distribution_func,
                                              void *distribution_user_data, uint32_t active_wait, int core_id);
/* Merges the inputs into one stream in timestamp order, handed to the packet function and/or
 * sent to the output queue (NULL: none). */
tarvex_kiro_worker *tarvex_kiro_run_fifo(tarvex_kiro_queue **in_queues, tarvex_kiro_queue *out_queue,
                                         uint32_t num_in_queues, tarvex_kiro_buffer_pool *working_pool,
                                         tarvex_kiro_idle_func idle_func, tarvex_kiro_packet_func packet_func,
                                         void *packet_user_data, uint32_t active_wait, int core_id);
/* Stops and joins the worker and returns every handle it holds to its working pool. */
void tarvex_kiro_kill_worker(tarvex_kiro_worker *worker);

/* ---- shared memory of this process ------------------------------------------------------- */

/* The hugetlbfs mount in which other processes' clusters are looked for (NULL: the first one). */
void tarvex_kiro_ipc_init(const char *hugepages_mountpoint);
/* Switches the process to guest mode: clusters are mapped from a uio device (NULL: found by
 * scanning /dev/uio0, /dev/uio1, ...). */
void tarvex_kiro_vm_guest_init(const char *uio_device);
int tarvex_kiro_is_vm_guest(void);

/* ---- queues and pools of other processes' clusters --------------------------------------- */

/* Attaches queue `queue_id` of cluster `cluster_id` as its consumer (mode 0: receive side) or its
 * producer (mode 1: send side). A consumer starts with an empty queue: what was queued before is
 * skipped. NULL with errno: EINVAL (a bad mode or id), ENOBUFS (the cluster or the queue is not
 * found, or its memory is not a cluster's), the kernel module's refusal (EBUSY: the side is taken;
 * ENOENT: no such cluster or queue), EACCES (refused by the host, in a VM guest). */
tarvex_kiro_queue *tarvex_kiro_ipc_attach_queue(uint32_t cluster_id, uint32_t queue_id, uint32_t mode);
/* Releases an attached queue; any other queue is left alone. */
void tarvex_kiro_ipc_detach_queue(tarvex_kiro_queue *queue);
tarvex_kiro_buffer_pool *tarvex_kiro_ipc_attach_buffer_pool(uint32_t cluster_id, uint32_t pool_id);
/* Releases an attached pool; a pool made by this process is left alone. */
void tarvex_kiro_ipc_detach_buffer_pool(tarvex_kiro_buffer_pool *pool);

/* ---- virtual machines --------------------------------------------------------------------- */

/* Hot-plugs the cluster's memory and a serial port into the running VM whose QMP monitor listens
 * on `qmp_socket_path`. 0, or -1 (the devices already added are removed again). */
int tarvex_kiro_vm_register(tarvex_kiro_cluster *cluster, const char *qmp_socket_path);
/* Starts serving the registered VMs' lock and unlock requests. 0, or -1 without a registered VM
 * or when the thread cannot start. */
int tarvex_kiro_vm_backend_enable(tarvex_kiro_cluster *cluster);

/* ---- NUMA ------------------------------------------------------------------------------- */

int tarvex_kiro_numa_get_cpu_node(int cpu);
/* Binds the calling thread's later memory allocations to the node. */
int tarvex_kiro_numa_set_numa_affinity(int node);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_KIRO_H */
