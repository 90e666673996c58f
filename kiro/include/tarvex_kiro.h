/*
 * The zero-copy library's public interface: clusters of shared packet buffers, packet handles,
 * buffer pools, the shared-memory settings of a process and the NUMA helpers.
 *
 * A packet never moves: a packet handle names one buffer of its cluster, and pools and queues
 * carry buffer ids. The handle's public part is what the application reads and writes; the eight
 * bytes before it belong to the library.
 */
#ifndef TARVEX_KIRO_H
#define TARVEX_KIRO_H

#include <stddef.h>
#include <stdint.h>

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
tarvex_kiro_queue *tarvex_kiro_create_queue(tarvex_kiro_cluster *cluster, uint32_t queue_len);
int tarvex_kiro_create_queue_pool_pair(tarvex_kiro_cluster *cluster, uint32_t queue_len, uint32_t pool_buffer_count,
                                       tarvex_kiro_queue **queue, tarvex_kiro_buffer_pool **pool);

/* ---- shared memory of this process ------------------------------------------------------- */

/* The hugetlbfs mount in which other processes' clusters are looked for (NULL: the first one). */
void tarvex_kiro_ipc_init(const char *hugepages_mountpoint);
/* Switches the process to guest mode: clusters are mapped from a uio device (NULL: found by
 * scanning /dev/uio0, /dev/uio1, ...). */
void tarvex_kiro_vm_guest_init(const char *uio_device);
int tarvex_kiro_is_vm_guest(void);

/* ---- NUMA ------------------------------------------------------------------------------- */

int tarvex_kiro_numa_get_cpu_node(int cpu);
/* Binds the calling thread's later memory allocations to the node. */
int tarvex_kiro_numa_set_numa_affinity(int node);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_KIRO_H */
