// The device layer: what the `kiro:` device back end, the device queues and the NIC drivers share.
//
// The kernel module hands one receive/transmit queue pair of an Intel NIC to user space and maps
// its descriptor rings and register window into the process. A driver is a set of plain functions
// over the device context (the capture handle's priv_data); the device layer picks the driver of
// the model the kernel module reports and copies its functions into a driver operation table, one
// table per ring direction. Everyone else drives the ring only through such a table.
//
// The layouts marked as kernel payloads are exchanged with the kernel module byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "tarvex.h"
#include "tarvex_kiro.h"

extern "C" {

struct hugetlb_handle;

// The device model the kernel module writes into the attach reply and the information block.
typedef uint32_t tarvex_kiro_dev_model;

// One frame exchanged with a driver's transfer: the buffer offered and what came back.
typedef struct tarvex_kiro_dev_slot {
  uint64_t dma_addr;  // receive: the fresh buffer for the ring; send: the frame
  uint32_t slot_idx;  // the ring slot that now holds the given buffer
  uint32_t len;       // receive: wire length; send: the frame length
  uint32_t caplen;    // receive: bytes of the frame in the buffer
  uint32_t flags;     // receive: TARVEX_KIRO_PKT_*_CSUM_* bits
  uint32_t hash;      // receive: the NIC's RSS hash
} tarvex_kiro_dev_slot;

// The driver operation table of one ring direction. The owner allocates it zeroed, fills `ring`,
// `direction` and `ifindex` and lets tarvex_kiro_dev_sal_set_ptrs fill the operations.
typedef struct tarvex_kiro_dev_sal_ops {
  tarvex *ring;
  int (*ready)(tarvex *ring);
  int (*transfer)(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush);
  void (*sync_ring)(tarvex *ring);
  int (*cleanup_ring)(tarvex *ring, uint64_t *dma_addrs);
  int (*set_rxfh_indir)(tarvex *ring, uint8_t *indir);
  void (*reset_counters)(tarvex *ring);
  int (*stats)(tarvex *ring, tarvex_stat *stats);
  int (*get_clock)(tarvex *ring, struct timespec *ts);
  int (*set_clock)(tarvex *ring, struct timespec *ts);
  int (*adjust_clock)(tarvex *ring, struct timespec *offset, int8_t sign);
  int (*send_get_time)(tarvex *ring, tarvex_kiro_dev_slot *slot, uint8_t flush, struct timespec *ts);
  int (*init)(tarvex *ring);
  void (*term)(tarvex *ring);
  uint32_t direction;  // 0 receive, 1 transmit, anything else: init, term and clocks only
  int32_t ifindex;     // of the bound device, -1 when unknown
} tarvex_kiro_dev_sal_ops;

#define TARVEX_KIRO_DEV_RX 0u
#define TARVEX_KIRO_DEV_TX 1u

// Option 190: attach to or detach from a queue pair (kernel payload).
typedef struct tarvex_kiro_dev_attach_request {
  uint32_t operation;  // 0 attach, 1 detach
  char ifname[16];
  uint32_t channel;
  uint32_t model;  // written by the kernel module on attach
} tarvex_kiro_dev_attach_request;
static_assert(sizeof(tarvex_kiro_dev_attach_request) == 28, "attach request is 28 bytes");
static_assert(offsetof(tarvex_kiro_dev_attach_request, ifname) == 4, "interface name at 4");
static_assert(offsetof(tarvex_kiro_dev_attach_request, channel) == 20, "channel at 20");
static_assert(offsetof(tarvex_kiro_dev_attach_request, model) == 24, "model at 24");

#define TARVEX_KIRO_DEV_ATTACH 0u
#define TARVEX_KIRO_DEV_DETACH 1u

// Option 173: what the kernel module tells about the attached queue pair (kernel payload). The
// three mapping addresses are filled in by the back end once it has mapped them.
typedef struct __attribute__((packed)) tarvex_kiro_dev_ring_info {
  uint32_t rx_slots;
  uint32_t rx_buffer_size;  // the largest frame a receive slot takes
  uint32_t rx_desc_len;     // 0: no receive ring (one-copy mode)
  uint16_t rx_queue_abs;    // receive queue number within the device
  uint16_t vsi_index;
  uint8_t unused_16[8];
  uint32_t tx_slots;
  uint32_t tx_buffer_size;
  uint32_t tx_desc_len;  // 0: no transmit ring
  uint16_t tx_queue_abs;
  uint8_t unused_38[10];
  uint32_t reg_len;  // 0: no register window
  uint32_t model;
  uint16_t channel;  // the queue number within the port
  uint64_t rx_desc_addr;
  uint64_t tx_desc_addr;
  uint64_t reg_addr;
  uint8_t unused_82[111];
} tarvex_kiro_dev_ring_info;
static_assert(sizeof(tarvex_kiro_dev_ring_info) == 193, "ring information is 193 bytes");
static_assert(offsetof(tarvex_kiro_dev_ring_info, rx_buffer_size) == 4, "receive buffer size at 4");
static_assert(offsetof(tarvex_kiro_dev_ring_info, rx_desc_len) == 8, "receive descriptor length at 8");
static_assert(offsetof(tarvex_kiro_dev_ring_info, rx_queue_abs) == 12, "absolute receive queue at 12");
static_assert(offsetof(tarvex_kiro_dev_ring_info, vsi_index) == 14, "VSI index at 14");
static_assert(offsetof(tarvex_kiro_dev_ring_info, tx_slots) == 24, "transmit slots at 24");
static_assert(offsetof(tarvex_kiro_dev_ring_info, tx_buffer_size) == 28, "transmit buffer size at 28");
static_assert(offsetof(tarvex_kiro_dev_ring_info, tx_desc_len) == 32, "transmit descriptor length at 32");
static_assert(offsetof(tarvex_kiro_dev_ring_info, tx_queue_abs) == 36, "absolute transmit queue at 36");
static_assert(offsetof(tarvex_kiro_dev_ring_info, reg_len) == 48, "register window length at 48");
static_assert(offsetof(tarvex_kiro_dev_ring_info, model) == 52, "model at 52");
static_assert(offsetof(tarvex_kiro_dev_ring_info, channel) == 56, "channel at 56");
static_assert(offsetof(tarvex_kiro_dev_ring_info, rx_desc_addr) == 58, "receive descriptor mapping at 58");
static_assert(offsetof(tarvex_kiro_dev_ring_info, tx_desc_addr) == 66, "transmit descriptor mapping at 66");
static_assert(offsetof(tarvex_kiro_dev_ring_info, reg_addr) == 74, "register mapping at 74");

// Where the drivers find the buffer of a ring slot beyond the slot record: (hook context,
// 1 receive ring / 0 transmit ring, slot index).
typedef uint8_t *(*tarvex_kiro_dev_slot_va_hook)(void *hook_ctx, uint32_t rx, uint32_t slot);
typedef uint64_t (*tarvex_kiro_dev_slot_dma_hook)(void *hook_ctx, uint32_t rx, uint32_t slot);

typedef struct tarvex_kiro_dev_slot_buffer {
  uint64_t dma_addr;
  uint8_t *va;
} tarvex_kiro_dev_slot_buffer;

// The private data of a `kiro:` device handle. The ring state comes first: the receive fields
// are touched only by receive operations and the transmit fields only by sends, so one thread
// may receive while another sends.
typedef struct tarvex_kiro_dev_ctx {
  uint64_t rx_pkts;    // frames received since the context was created
  uint64_t rx_drops;   // as the last stats reported them
  uint64_t drop_base;  // cumulative NIC drop counter at reset_counters (i40e, iavf, ice)
  uint32_t rx_next;    // receive cursor
  uint32_t tx_next;    // transmit cursor
  uint32_t rx_tail;    // the last slot re-armed, the receive tail to publish
  uint32_t tail_shadow;
  uint16_t rx_pending;
  uint16_t tx_pending;
  uint16_t rx_flush_thresh;
  uint16_t tx_flush_thresh;

  tarvex_kiro_dev_ring_info info;

  uint32_t *rx_tail_reg;
  uint32_t *tx_tail_reg;
  struct {  // igb: 40-bit timestamps rebased onto the real-time clock
    uint64_t ts_last_ns, ts_offset, ts_last_raw, ts_sync_ns;
    uint32_t ts_last_len;
  } igb;
  struct {  // ice: the NIC clock cached for extending 32-bit timestamps
    uint64_t phc_tsc, phc_ns;
    uint32_t last_rx_ts32;
  } ice;

  void *rdif;        // the filter library's device handle
  uint16_t channel;  // as the device name gave it

  tarvex_kiro_dev_slot_va_hook slot_to_va;
  tarvex_kiro_dev_slot_dma_hook slot_to_dma;
  void *hook_ctx;
  uint32_t buffer_size;

  tarvex_kiro_dev_sal_ops rx_table;
  tarvex_kiro_dev_sal_ops tx_table;

  tarvex_kiro_dev_slot_buffer *rx_slots;
  tarvex_kiro_dev_slot_buffer *tx_slots;
  struct hugetlb_handle *hugetlb;
  uint8_t **chunks;
  uint32_t chunk_count;

  uint64_t last_tx_ts;
} tarvex_kiro_dev_ctx;

// 1 for a model a linked driver serves, except model 3, which is refused; else 0.
int tarvex_kiro_dev_sal_is_supported(tarvex *ring);
// Fills the operations of `ops` for the model of ops->ring and ops->direction.
void tarvex_kiro_dev_sal_set_ptrs(tarvex_kiro_dev_sal_ops *ops);
// init on the table; a failure is followed by term. 0, or -1.
int tarvex_kiro_dev_sal_start(tarvex_kiro_dev_sal_ops *ops);
void tarvex_kiro_dev_sal_term(tarvex_kiro_dev_sal_ops *ops);

}  // extern "C"

namespace tvx::kiro::dev {

// Device models, as the kernel module numbers them.
enum Model : uint32_t {
  kModelE1000e = 0,
  kModelIgb = 1,
  kModelIxgbeNoQueueDrops = 2,
  kModelIxgbeLinkTest = 3,  // refused; the ixgbe driver still carries its register variant
  kModelIxgbe = 4,
  kModelIgbTimestamp = 5,
  kModelE1000 = 6,
  kModelIxgbeSilicom = 7,
  kModelI40e = 8,
  kModelIxgbevf = 9,
  kModelIxgbeWideReta = 10,  // 128 redirection registers
  kModelIce = 11,
  kModelIavf = 12,
  kModelCount = 13,
};

// Burst paths a family may offer to the device queues in place of their generic loops.
typedef int (*QueueBurstOp)(tarvex_kiro_queue *q, tarvex_kiro_pkt_buff **handles, uint32_t n, uint8_t wait_or_flush);

// One driver: every function it offers, by direction. A family is one such static const table
// in its own file; the device layer maps each model to one (dev_sal.cpp).
struct Driver {
  int (*init)(tarvex *ring);
  void (*term)(tarvex *ring);
  struct {
    int (*ready)(tarvex *);
    int (*transfer)(tarvex *, tarvex_kiro_dev_slot *, uint8_t);
    void (*sync_ring)(tarvex *);
    int (*cleanup_ring)(tarvex *, uint64_t *);
    int (*stats)(tarvex *, tarvex_stat *);
    void (*reset_counters)(tarvex *);
    int (*set_rxfh_indir)(tarvex *, uint8_t *);
    QueueBurstOp queue_burst;  // device-queue receive burst, or none
  } rx;
  struct {
    int (*ready)(tarvex *);
    int (*transfer)(tarvex *, tarvex_kiro_dev_slot *, uint8_t);
    void (*sync_ring)(tarvex *);
    int (*cleanup_ring)(tarvex *, uint64_t *);
    int (*send_get_time)(tarvex *, tarvex_kiro_dev_slot *, uint8_t, struct timespec *);
    QueueBurstOp queue_burst;  // device-queue send burst, or none
  } tx;
  // Installed in every direction.
  int (*get_clock)(tarvex *, struct timespec *);
  int (*set_clock)(tarvex *, struct timespec *);
  int (*adjust_clock)(tarvex *, struct timespec *, int8_t);
};

// The driver of a model, or nullptr when none is linked for it.
const Driver *driver_of(uint32_t model);

inline tarvex_kiro_dev_ctx *ctx_of(tarvex *ring) { return static_cast<tarvex_kiro_dev_ctx *>(ring->priv_data); }

// The flush thresholds that half a ring up to `small` slots, and `cap` beyond.
inline uint16_t half_ring_threshold(uint32_t slots, uint32_t small, uint16_t cap) {
  return slots <= small ? uint16_t(slots / 2) : cap;
}

// init's check of the queue number against the handle's receive channels (message and false).
bool channel_is_open(tarvex *ring);

}  // namespace tvx::kiro::dev
