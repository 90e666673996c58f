// The shared adapter's hardware resources: registered slot areas, one receive ring and one send
// queue pair per RSS queue, the indirection table, the hash queue pairs with their Toeplitz key,
// and the steering flows that deliver every packet to them. Built by the first enable of a handle
// of the adapter and released by the close of the last enabled one.
#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "mlx_internal.h"

using namespace tvx::mlx;

namespace {

// These sizes are the spec_size values in rx_hash_attr and the steering chains built from them:
// the deepest chain, Ethernet 40 + IPv6 88 + TCP 16 = 144 bytes after the flow header, must fit in
// kFlowAreaSize.
static_assert(sizeof(ibv_flow_spec_eth) == 40, "Ethernet flow spec is 40 bytes");
static_assert(sizeof(ibv_flow_spec_ipv4) == 24, "IPv4 flow spec is 24 bytes");
static_assert(sizeof(ibv_flow_spec_ipv6) == 88, "IPv6 flow spec is 88 bytes");
static_assert(sizeof(ibv_flow_spec_tcp_udp) == 16, "TCP/UDP flow spec is 16 bytes");

// One steering layer: the packets of one protocol stack and the fields its hash queue pair hashes.
struct RxHashAttr {
  const char* name;
  // Verbs RX hash field mask for this row's hash queue pair; 0 on the eth row.
  uint64_t hash_fields;
  // Added to 3 to give the steering flow's priority, so layer-4 rows (0) sort before IP rows (1)
  // and the eth row (2).
  unsigned priority;
  ibv_flow_spec_type spec_type;
  // Bytes this layer's spec takes in the flow area; the offset advances by it.
  uint16_t spec_size;
  int sub_layer;  // index of the next outer layer, -1 for none
};

// Index of the "eth" row, the end of every sub_layer chain; mlx_rules.cpp repeats this index and
// both must match the table.
constexpr int kEthRow = 6;

// Rows 0..2 are IPv4 (TCP, UDP, plain), rows 3..5 IPv6, row 6 Ethernet; each L4 row chains to its
// IP row (2 or 5), which chains to row 6.
const RxHashAttr rx_hash_attr[MLX_NUM_HASH_QP] = {
    {"ipv4 tcp", IBV_RX_HASH_SRC_IPV4 | IBV_RX_HASH_DST_IPV4 | IBV_RX_HASH_SRC_PORT_TCP | IBV_RX_HASH_DST_PORT_TCP, 0,
     IBV_FLOW_SPEC_TCP, sizeof(ibv_flow_spec_tcp_udp), 2},
    {"ipv4 udp", IBV_RX_HASH_SRC_IPV4 | IBV_RX_HASH_DST_IPV4 | IBV_RX_HASH_SRC_PORT_UDP | IBV_RX_HASH_DST_PORT_UDP, 0,
     IBV_FLOW_SPEC_UDP, sizeof(ibv_flow_spec_tcp_udp), 2},
    {"ipv4", IBV_RX_HASH_SRC_IPV4 | IBV_RX_HASH_DST_IPV4, 1, IBV_FLOW_SPEC_IPV4, sizeof(ibv_flow_spec_ipv4), kEthRow},
    {"ipv6 tcp", IBV_RX_HASH_SRC_IPV6 | IBV_RX_HASH_DST_IPV6 | IBV_RX_HASH_SRC_PORT_TCP | IBV_RX_HASH_DST_PORT_TCP, 0,
     IBV_FLOW_SPEC_TCP, sizeof(ibv_flow_spec_tcp_udp), 5},
    {"ipv6 udp", IBV_RX_HASH_SRC_IPV6 | IBV_RX_HASH_DST_IPV6 | IBV_RX_HASH_SRC_PORT_UDP | IBV_RX_HASH_DST_PORT_UDP, 0,
     IBV_FLOW_SPEC_UDP, sizeof(ibv_flow_spec_tcp_udp), 5},
    {"ipv6", IBV_RX_HASH_SRC_IPV6 | IBV_RX_HASH_DST_IPV6, 1, IBV_FLOW_SPEC_IPV6, sizeof(ibv_flow_spec_ipv6), kEthRow},
    {"eth", 0, 2, IBV_FLOW_SPEC_ETH, sizeof(ibv_flow_spec_eth), -1},
};

// Toeplitz key handed to every hash queue pair; its length sets rx_hash_key_len.
uint8_t rss_hash_default_key[40] = {0x2C, 0xC6, 0x81, 0xD1, 0x5B, 0xDB, 0xF4, 0xF7, 0xFC, 0xA2,
                                    0x83, 0x19, 0xDB, 0x1A, 0x3E, 0x94, 0x6B, 0x9E, 0x38, 0xD9,
                                    0x2C, 0x9C, 0x03, 0xD1, 0xAD, 0x99, 0x44, 0xA7, 0xD9, 0x56,
                                    0x3D, 0x59, 0x06, 0x3C, 0x25, 0xF3, 0xFC, 0x1F, 0xDC, 0x2A};

// Stack area for one steering flow: the ibv_flow_attr header followed by its specs.
constexpr size_t kFlowAreaSize = 196;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Slot size of every receive entry and of each queue's area.
uint32_t max_packet_len(const mlx_adapter* a) { return a->mtu + MLX_SLOT_EXTRA_BYTES; }

}  // namespace

extern "C" {

// Page-rounded bytes for one queue's slots; e.g. 1000 slots of 1518 bytes with 4096-byte pages:
// 1,518,000 bytes round up to 371 pages = 1,519,616. Queue q's area starts at q times this value.
size_t __compute_queue_buffer_size(uint32_t queue_len, uint32_t packet_len) {
  const size_t page = page_size();
  const size_t bytes = static_cast<size_t>(packet_len) * queue_len;
  return (bytes + page - 1) / page * page;
}

namespace {

// One page-aligned, zeroed area holding n_queues queue areas back to back, registered for local
// write; *buf is set before registration so the release functions can free it even when
// registration fails.
int alloc_area(mlx_adapter* a, uint32_t n_queues, uint32_t queue_len, uint32_t packet_len, uint8_t** buf, ibv_mr** mr) {
  const size_t total = __compute_queue_buffer_size(queue_len, packet_len) * n_queues;
  void* area = nullptr;
  // Page alignment plus page-rounded queue sizes make every queue's area start on a page boundary.
  if (posix_memalign(&area, page_size(), total) != 0) return -1;
  memset(area, 0, total);
  *buf = static_cast<uint8_t*>(area);
  *mr = reg_mr(a->pd, area, total, IBV_ACCESS_LOCAL_WRITE);
  // On failure *buf still owns the area; the matching release function frees it.
  if (*mr == nullptr) {
    fprintf(stderr, "Failure allocating MR\n");
    return -1;
  }
  return 0;
}

}  // namespace

// Must be called with the same queue_len and packet_len that create_rx_rss_queue later uses to
// find each queue's slice.
int __tarvex_mlx_alloc_rx_buffers(mlx_adapter* a, uint32_t n_queues, uint32_t queue_len, uint32_t packet_len) {
  MLX_DEBUG("[MLX] Allocating %u %u-byte buffers (total bytes = %ju)\n", queue_len, packet_len,
            static_cast<uintmax_t>(__compute_queue_buffer_size(queue_len, packet_len)));
  return alloc_area(a, n_queues, queue_len, packet_len, &a->rx_buf, &a->rx_mr);
}

// Same layout as the receive area; configure_qp finds queue q's slice at q times the page-rounded
// size.
int __tarvex_mlx_alloc_tx_buffers(mlx_adapter* a, uint32_t n_queues, uint32_t queue_len, uint32_t packet_len) {
  return alloc_area(a, n_queues, queue_len, packet_len, &a->tx_buf, &a->tx_mr);
}

// Clears both pointers so a second release, or one after a failed allocation, does nothing.
void __tarvex_mlx_release_rx_buffers(mlx_adapter* a) {
  if (a->rx_mr != nullptr) dereg_mr(a->rx_mr);
  a->rx_mr = nullptr;
  free(a->rx_buf);
  a->rx_buf = nullptr;
}

void __tarvex_mlx_release_tx_buffers(mlx_adapter* a) {
  if (a->tx_mr != nullptr) dereg_mr(a->tx_mr);
  a->tx_mr = nullptr;
  free(a->tx_buf);
  a->tx_buf = nullptr;
}

// ---- receive side ------------------------------------------------------------------------------

int __tarvex_mlx_rss_queue_recv_post_wqes_ll(mlx_adapter* a, mlx_rx_queue* rxq) {
  // Hands every slot of the queue to the device: entry i points at slot i of this queue's area,
  // sized max_packet_len.
  const uint32_t entries = 1u << rxq->log_elts_n;
  const uint32_t packet_len = max_packet_len(a);
  MLX_DEBUG("[MLX] Filling queue with %u %u-bytes buffers (ll)\n", entries, packet_len);
  for (uint32_t i = 0; i < entries; i++) {
    // Slot i sits at buf + i * packet_len; the WQE fields are big-endian, as the device reads
    // them.
    const uint64_t addr = reinterpret_cast<uintptr_t>(rxq->buf) + static_cast<uint64_t>(i) * packet_len;
    rxq->wqes[i].byte_count = htobe32(packet_len);
    rxq->wqes[i].lkey = htobe32(a->rx_mr->lkey);
    rxq->wqes[i].addr = htobe64(addr);
    if (i < 50) MLX_DEBUG("[MLX] Work queue slot key=%u idx=%u -> %ju\n", a->rx_mr->lkey, i, static_cast<uintmax_t>(addr));
  }
  // With one SGE per entry (log_sges_n 0) the producer index equals the entry count, so the
  // doorbell below posts the whole ring at once.
  rxq->rq_ci = entries >> rxq->log_sges_n;
  // The device may read the entries as soon as it sees the producer index.
  std::atomic_thread_fence(std::memory_order_release);
  *rxq->rq_db = htobe32(rxq->rq_ci);
  return 0;
}

namespace {

// Reads the CQ's ring buffer, size and doorbell record through direct verbs so completions can be
// polled without ibv_poll_cq.
int read_cq_info(mlx_rx_queue* rxq) {
  mlx5dv_cq dv_cq;
  memset(&dv_cq, 0, sizeof(dv_cq));
  mlx5dv_obj obj;
  memset(&obj, 0, sizeof(obj));
  obj.cq.in = rxq->cq;
  obj.cq.out = &dv_cq;
  if (dv_init_obj(&obj, MLX5DV_OBJ_CQ) != 0) {
    fprintf(stderr, "Failure in mlx5dv_init_obj (CQ)\n");
    return -1;
  }
  // The polling code indexes the ring as mlx5_cqe records, so another CQE size would misread every
  // completion.
  if (dv_cq.cqe_size != sizeof(mlx5_cqe)) {
    fprintf(stderr, "Bad CQE size (%u != %u)\n", dv_cq.cqe_size, static_cast<unsigned>(sizeof(mlx5_cqe)));
    return -1;
  }
  // The ring is walked with a mask: it must be a power of two that holds a completion for every
  // receive entry.
  if (dv_cq.cqe_cnt == 0 || (dv_cq.cqe_cnt & (dv_cq.cqe_cnt - 1)) != 0 || dv_cq.cqe_cnt < (1u << rxq->log_elts_n)) {
    fprintf(stderr, "Bad CQ size (%u)\n", dv_cq.cqe_cnt);
    return -1;
  }
  // cqe_cnt was checked to be a power of two, so this log gives the index mask used to walk the
  // ring.
  rxq->log_cqe_n = static_cast<uint8_t>(__log2above(dv_cq.cqe_cnt));
  rxq->cqes = static_cast<volatile mlx5_cqe*>(dv_cq.buf);
  rxq->cq_db = dv_cq.dbrec;
  return 0;
}

// Reads the receive WQ's ring and doorbell record so entries can be written directly, as
// __tarvex_mlx_rss_queue_recv_post_wqes_ll does.
int read_wq_info(mlx_rx_queue* rxq) {
  mlx5dv_rwq dv_rwq;
  memset(&dv_rwq, 0, sizeof(dv_rwq));
  mlx5dv_obj obj;
  memset(&obj, 0, sizeof(obj));
  obj.rwq.in = rxq->wq;
  obj.rwq.out = &dv_rwq;
  if (dv_init_obj(&obj, MLX5DV_OBJ_RWQ) != 0) {
    fprintf(stderr, "Failure in mlx5dv_init_obj (RWQ)\n");
    return -1;
  }
  // Entries are written as mlx_rx_wqe records, one per slot, so the stride must match and the ring
  // must hold all 1 << log_elts_n of them.
  if (dv_rwq.stride != sizeof(mlx_rx_wqe) || dv_rwq.wqe_cnt < (1u << rxq->log_elts_n)) {
    fprintf(stderr, "Bad RWQ layout (%u entries of %u bytes)\n", dv_rwq.wqe_cnt, dv_rwq.stride);
    return -1;
  }
  rxq->wqes = static_cast<volatile mlx_rx_wqe*>(dv_rwq.buf);
  rxq->rq_db = dv_rwq.dbrec;
  return 0;
}

// The WQ goes before the CQ it completes into; every pointer is cleared so a repeated call, or one
// on a half-built queue, skips what is gone.
void destroy_rx_queue(mlx_rx_queue* rxq) {
  if (rxq->wq != nullptr) ibv_destroy_wq(rxq->wq);
  rxq->wq = nullptr;
  if (rxq->cq != nullptr) destroy_cq(rxq->cq);
  rxq->cq = nullptr;
  rxq->cqes = nullptr;
  rxq->wqes = nullptr;
  rxq->cq_db = nullptr;
  rxq->rq_db = nullptr;
  rxq->pending_ci_sync = 0;
}

// Shared by the receive and send sides of a queue: the first caller allocates it, later calls
// reuse it.
bool ensure_wc(mlx_queue* q) {
  if (q->wc == nullptr) q->wc = static_cast<ibv_wc*>(calloc(MLX_WC_BATCH, sizeof(ibv_wc)));
  return q->wc != nullptr;
}

// Builds queue q's receive side in order: CQ, WQ, WQ moved to ready, ring layout read, slots
// posted. Any failure tears down what was built and returns -1.
int create_rx_rss_queue(mlx_adapter* a, uint32_t q) {
  mlx_queue* queue = &a->rss_queues[q];
  mlx_rx_queue* rxq = &queue->rx;
  // entries is always a power of two, the ring size the mask-based walks rely on.
  rxq->log_elts_n = static_cast<uint16_t>(__log2above(a->queue_len));
  rxq->log_sges_n = 0;
  const uint32_t entries = 1u << rxq->log_elts_n;

  ibv_cq_init_attr_ex cq_attr;
  memset(&cq_attr, 0, sizeof(cq_attr));
  // The device may make the CQ larger; read_cq_info then checks it can still hold one completion
  // per entry.
  cq_attr.cqe = entries - 1;
  mlx5dv_cq_init_attr dv_attr;
  memset(&dv_attr, 0, sizeof(dv_attr));
  ibv_cq_ex* cq = dv_create_cq(a->context, &cq_attr, &dv_attr);
  if (cq == nullptr) {
    fprintf(stderr, "Failure creating CQ %u\n", q);
    return -1;
  }
  rxq->cq = ibv_cq_ex_to_cq(cq);
  if (read_cq_info(rxq) != 0) {
    destroy_rx_queue(rxq);
    return -1;
  }

  ibv_wq_init_attr wq_attr;
  memset(&wq_attr, 0, sizeof(wq_attr));
  wq_attr.wq_type = IBV_WQT_RQ;
  // Verbs may write back adjusted capacities; the check after creation rejects a WQ whose counts
  // differ from what was asked.
  wq_attr.max_wr = entries >> rxq->log_sges_n;
  wq_attr.max_sge = 1u << rxq->log_sges_n;
  wq_attr.pd = a->pd;
  wq_attr.cq = rxq->cq;
  wq_attr.comp_mask = IBV_WQ_INIT_ATTR_FLAGS;
  wq_attr.create_flags = 0;
  rxq->wq = ibv_create_wq(a->context, &wq_attr);
  if (rxq->wq != nullptr && (wq_attr.max_wr != (entries >> rxq->log_sges_n) || wq_attr.max_sge != (1u << rxq->log_sges_n))) {
    ibv_destroy_wq(rxq->wq);
    rxq->wq = nullptr;
  }
  if (rxq->wq == nullptr) {
    fprintf(stderr, "Failure creating WQ %u\n", q);
    destroy_rx_queue(rxq);
    return -1;
  }
  // The WQ must be ready before its ring is read and posted; it is also what the indirection table
  // will point at.
  ibv_wq_attr mod;
  memset(&mod, 0, sizeof(mod));
  mod.attr_mask = IBV_WQ_ATTR_STATE;
  mod.wq_state = IBV_WQS_RDY;
  if (ibv_modify_wq(rxq->wq, &mod) != 0) {
    fprintf(stderr, "Failure modifying WQ\n");
    destroy_rx_queue(rxq);
    return -1;
  }
  if (read_wq_info(rxq) != 0) {
    destroy_rx_queue(rxq);
    return -1;
  }
  // Queue q's slots start q page-rounded queue sizes into the shared receive area.
  const size_t area = __compute_queue_buffer_size(a->queue_len, max_packet_len(a));
  rxq->buf = a->rx_buf + q * area;
  MLX_DEBUG("[MLX] Set base address to %ju (%ju + %ju)\n", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(rxq->buf)),
            static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(a->rx_buf)), static_cast<uintmax_t>(q * area));
  if (!ensure_wc(queue) || __tarvex_mlx_rss_queue_recv_post_wqes_ll(a, rxq) != 0) {
    fprintf(stderr, "Failure in \n");
    destroy_rx_queue(rxq);
    return -1;
  }
  // Posting hands every entry to the device; the consumer side starts from an empty CQ.
  rxq->cq_ci = 0;
  rxq->pending_ci_sync = 0;
  return 0;
}

// ---- send side -------------------------------------------------------------------------------

void release_tx_queue(mlx_queue* queue) {
  // The QP is destroyed before the CQ it uses; tx is zeroed so its pointers read as not built.
  if (queue->qp != nullptr) destroy_qp(queue->qp);
  queue->qp = nullptr;
  if (queue->cq != nullptr) destroy_cq(queue->cq);
  queue->cq = nullptr;
  free(queue->tx.sr);
  free(queue->tx.sr_sge);
  memset(&queue->tx, 0, sizeof(queue->tx));
}

// A raw packet QP must pass INIT (with its port), RTR and RTS in that order before it can send;
// later steps change only the state.
int qp_to_ready(mlx_adapter* a, ibv_qp* qp) {
  ibv_qp_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_INIT;
  attr.port_num = static_cast<uint8_t>(a->port_num);
  if (modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_PORT) != 0) return -1;
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RTR;
  if (modify_qp(qp, &attr, IBV_QP_STATE) != 0) return -1;
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RTS;
  return modify_qp(qp, &attr, IBV_QP_STATE) != 0 ? -1 : 0;
}

// Sets up queue q's send side: its slice of the send area, one work request and SGE per slot, a CQ
// and a raw packet QP brought to RTS. Any failure releases the whole send side of the queue.
int configure_qp(mlx_adapter* a, uint32_t q, uint32_t packet_len, uint32_t queue_len) {
  mlx_queue* queue = &a->rss_queues[q];
  mlx_tx_queue* tx = &queue->tx;
  if (!ensure_wc(queue)) return -1;
  // Same slice arithmetic as the receive side, over the send area.
  tx->buf = a->tx_buf + q * __compute_queue_buffer_size(queue_len, packet_len);
  tx->buf_ntu = 0;
  tx->buf_ltu = queue_len - 1;
  // One preallocated request per slot; __tarvex_mlx_rss_queues_send_prepare_wqes fills them.
  tx->sr = static_cast<ibv_send_wr*>(calloc(queue_len, sizeof(ibv_send_wr)));
  if (tx->sr == nullptr) {
    fprintf(stderr, "Failure allocating SR\n");
    release_tx_queue(queue);
    return -1;
  }
  tx->sr_sge = static_cast<ibv_sge*>(calloc(queue_len, sizeof(ibv_sge)));
  if (tx->sr_sge == nullptr) {
    fprintf(stderr, "Failure allocating SR SG elements\n");
    release_tx_queue(queue);
    return -1;
  }
  // One CQ serves both directions of the QP, sized for one completion per slot.
  queue->cq = create_cq(a->context, static_cast<int>(queue_len), nullptr, nullptr, 0);
  if (queue->cq == nullptr) {
    fprintf(stderr, "Failure allocating CQ\n");
    release_tx_queue(queue);
    return -1;
  }
  ibv_qp_init_attr init;
  memset(&init, 0, sizeof(init));
  init.send_cq = queue->cq;
  init.recv_cq = queue->cq;
  init.cap.max_send_wr = queue_len;
  init.cap.max_recv_wr = queue_len;
  init.cap.max_send_sge = 1;
  init.cap.max_recv_sge = 1;
  init.cap.max_inline_data = 64;
  init.qp_type = IBV_QPT_RAW_PACKET;
  // Only requests flagged IBV_SEND_SIGNALED produce completions; the prepared requests set that
  // flag on every one.
  init.sq_sig_all = 0;
  queue->qp = __tarvex_mlx_create_qp(a->pd, &init);
  if (queue->qp == nullptr) {
    fprintf(stderr, "Cannot allocate QP: %s (%d)\n", strerror(errno), errno);
    release_tx_queue(queue);
    return -1;
  }
  if (qp_to_ready(a, queue->qp) != 0) {
    fprintf(stderr, "Error moving RAW QP to ready\n");
    release_tx_queue(queue);
    return -1;
  }
  return 0;
}

// ---- indirection table and hash queue pairs ------------------------------------------------------

int get_device_attr(mlx_adapter* a) {
  // A nonzero table limit means the attributes were already queried; the query result is kept in
  // a->attr.
  if (a->attr.rss_caps.max_rwq_indirection_table_size != 0) return 0;
  return ibv_query_device_ex(a->context, nullptr, &a->attr) != 0 ? -1 : 0;
}

// The table maps hash results to receive WQs. With a power-of-two queue count it has exactly n
// slots; otherwise it takes the device limit (at most 512) and slot i takes queue i % n, so with n
// = 6 and 512 slots queues 0 and 1 get 86 slots and queues 2..5 get 85.
int ind_table_new(mlx_adapter* a) {
  if (get_device_attr(a) != 0) return -1;
  uint32_t limit = a->attr.rss_caps.max_rwq_indirection_table_size;
  if (limit > 512) limit = 512;
  const uint32_t n = a->n_rss_queues;
  const uint32_t log_size = (n & (n - 1)) == 0 ? __log2above(n) : __log2above(limit);
  const uint32_t entries = 1u << log_size;
  ibv_wq** wqs = static_cast<ibv_wq**>(calloc(entries, sizeof(ibv_wq*)));
  if (wqs == nullptr) return -1;
  for (uint32_t i = 0; i < entries; i++) wqs[i] = a->rss_queues[i % n].rx.wq;
  ibv_rwq_ind_table_init_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.log_ind_tbl_size = log_size;
  attr.ind_tbl = wqs;
  a->ind_table = ibv_create_rwq_ind_table(a->context, &attr);
  // The WQ list is only read during creation and freed right after.
  free(wqs);
  return a->ind_table == nullptr ? -1 : 0;
}

// A receive-only raw packet QP that spreads what it gets over the indirection table by a Toeplitz
// hash of hash_fields; with hash_fields 0 nothing is hashed.
ibv_qp* create_rx_hash_qp(mlx_adapter* a, uint64_t hash_fields) {
  ibv_qp_init_attr_ex attr;
  memset(&attr, 0, sizeof(attr));
  attr.qp_type = IBV_QPT_RAW_PACKET;
  attr.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_IND_TABLE | IBV_QP_INIT_ATTR_RX_HASH;
  attr.pd = a->pd;
  attr.rwq_ind_tbl = a->ind_table;
  attr.rx_hash_conf.rx_hash_function = IBV_RX_HASH_FUNC_TOEPLITZ;
  attr.rx_hash_conf.rx_hash_key_len = sizeof(rss_hash_default_key);
  attr.rx_hash_conf.rx_hash_key = rss_hash_default_key;
  attr.rx_hash_conf.rx_hash_fields_mask = hash_fields;
  return ibv_create_qp_ex(a->context, &attr);
}

// One steering flow onto a hash queue pair: the row's layers, outermost first, each matching any
// packet of its layer.
ibv_flow* set_rx_hash_rule(ibv_qp* qp, uint32_t port, int row, bool highest) {
  // Zeroed, so every value and mask left unset matches any packet of its layer.
  alignas(8) uint8_t area[kFlowAreaSize];
  memset(area, 0, sizeof(area));
  int layers[MLX_NUM_HASH_QP];
  int n = 0;
  // Follows sub_layer from the row outward; e.g. row 0 gives layers [0, 2, 6], n = 3.
  for (int r = row; r >= 0; r = rx_hash_attr[r].sub_layer) layers[n++] = r;
  ibv_flow_attr* attr = reinterpret_cast<ibv_flow_attr*>(area);
  size_t off = sizeof(ibv_flow_attr);
  // Specs are written outermost first: for row 0, Ethernet (40), IPv4 (24), TCP (16), so size ends
  // 80 bytes past the header.
  for (int i = n - 1; i >= 0; i--) {
    const RxHashAttr& l = rx_hash_attr[layers[i]];
    // Every spec starts with its type and size; values and masks stay zero.
    ibv_flow_spec_eth* spec = reinterpret_cast<ibv_flow_spec_eth*>(area + off);
    spec->type = l.spec_type;
    spec->size = l.spec_size;
    off += l.spec_size;
  }
  // Flow type follows the global sniffer flag, as the hardware rules do.
  attr->type = tarvex_mlx_sniffer_mode ? IBV_FLOW_ATTR_SNIFFER : IBV_FLOW_ATTR_NORMAL;
  // highest puts the flow at 3 whatever its row; otherwise 3 plus the row priority, so TCP/UDP
  // flows (3) sort before IP (4) and Ethernet (5), and all stay after the hardware rules'
  // priorities 0 and 1.
  attr->priority = static_cast<uint16_t>(highest ? 3 : 3 + rx_hash_attr[row].priority);
  attr->port = static_cast<uint8_t>(port);
  attr->num_of_specs = static_cast<uint8_t>(n);
  attr->size = static_cast<uint16_t>(off);
  ibv_flow* flow = ibv_create_flow(qp, attr);
  if (flow == nullptr) fprintf(stderr, "Cannot set RX hash rule to QP #%d\n", row);
  return flow;
}

}  // namespace

// Builds every RSS queue for the ring's mode, then, with a receive side, the indirection table and
// hash queue pairs. Steering flows are not added here. A failure returns -1 leaving partial state,
// which __tarvex_mlx_release_adapter_resources can tear down since it skips null members.
int __tarvex_setup_rss(tarvex* ring, mlx_adapter* a) {
  const uint32_t packet_len = max_packet_len(a);
  const bool rx = ring->mode != send_only_mode;
  const bool tx = ring->mode != recv_only_mode;
  for (uint32_t q = 0; q < a->n_rss_queues; q++) {
    // Receive side first, then send side, queue by queue; a send-only ring builds no receive side
    // and a receive-only ring no send side.
    if ((rx && create_rx_rss_queue(a, q) != 0) || (tx && configure_qp(a, q, packet_len, a->queue_len) != 0)) {
      fprintf(stderr, "Failure creating queue %u\n", q);
      return -1;
    }
  }
  // Set only after every queue was built.
  a->rx_built = rx;
  a->tx_built = tx;
  if (!rx) return 0;
  if (ind_table_new(a) != 0) {
    fprintf(stderr, "Failure creating Indirection Table\n");
    return -1;
  }
  // With one queue no hashing is needed: a single eth-row hash queue pair with no hash fields
  // takes every packet.
  if (a->real_n_rss_queues == 1) {
    a->rx_hash_qp[kEthRow] = create_rx_hash_qp(a, 0);
    if (a->rx_hash_qp[kEthRow] == nullptr) {
      fprintf(stderr, "Failure creating RX Hash QP (%d)\n", errno);
      return -1;
    }
    return 0;
  }
  for (int i = 0; i < MLX_NUM_HASH_QP; i++) {
    // The eth row has no fields of its own; its queue pair hashes on the IPv4 source address
    // instead.
    const uint64_t fields = i == kEthRow ? static_cast<uint64_t>(IBV_RX_HASH_SRC_IPV4) : rx_hash_attr[i].hash_fields;
    a->rx_hash_qp[i] = create_rx_hash_qp(a, fields);
    if (a->rx_hash_qp[i] == nullptr) {
      fprintf(stderr, "Failure creating RX Hash QP for %s (%d)\n", rx_hash_attr[i].name, errno);
      return -1;
    }
  }
  return 0;
}

// Fills the preallocated requests of every queue that has a send side: request i points at slot i
// of the queue's slice and carries id MLX_SEND_WR_ID_BASE + i. entries may not exceed the
// queue_len given to configure_qp, and entries * slot_size must fit in one slice.
int __tarvex_mlx_rss_queues_send_prepare_wqes(mlx_adapter* a, uint32_t entries, uint32_t slot_size) {
  for (uint32_t q = 0; q < a->n_rss_queues; q++) {
    mlx_tx_queue* tx = &a->rss_queues[q].tx;
    if (tx->sr == nullptr) continue;
    for (uint32_t i = 0; i < entries; i++) {
      ibv_send_wr* wr = &tx->sr[i];
      ibv_sge* sge = &tx->sr_sge[i];
      // Length stays 0 here; the send path sets it per packet.
      sge->addr = reinterpret_cast<uintptr_t>(tx->buf) + static_cast<uint64_t>(i) * slot_size;
      sge->length = 0;
      sge->lkey = a->tx_mr->lkey;
      memset(wr, 0, sizeof(*wr));
      wr->wr_id = MLX_SEND_WR_ID_BASE + i;
      wr->opcode = IBV_WR_SEND;
      wr->send_flags = IBV_SEND_SIGNALED;
      wr->sg_list = sge;
      wr->num_sge = 1;
    }
  }
  return 0;
}

// Destroys every steering flow; packets then reach the queues only through hardware pass rules.
void __tarvex_mlx_remove_promisc_rule(mlx_adapter* a) {
  if (tarvex_mlx_hw_filtering_debug_mode) printf("[Mellanox] Removing PROMISC rule if any\n");
  for (int i = 0; i < MLX_NUM_HASH_QP; i++) {
    if (a->rx_hash_flow[i] == nullptr) continue;
    if (ibv_destroy_flow(a->rx_hash_flow[i]) != 0) fprintf(stderr, "Couldn't Destory promisc flow #%d\n", i);
    a->rx_hash_flow[i] = nullptr;
  }
}

// Removing first keeps a repeated call from adding duplicate flows. With one queue a single eth
// flow at priority 3 catches everything; otherwise one flow per hash queue pair, so each packet
// lands on the most specific layer that matches it.
int __tarvex_mlx_add_promisc_rule(mlx_adapter* a) {
  __tarvex_mlx_remove_promisc_rule(a);
  if (tarvex_mlx_hw_filtering_debug_mode) printf("[Mellanox] Enabling PROMISC\n");
  if (a->real_n_rss_queues == 1) {
    if (a->rx_hash_qp[kEthRow] == nullptr) return -1;
    a->rx_hash_flow[kEthRow] = set_rx_hash_rule(a->rx_hash_qp[kEthRow], a->port_num, kEthRow, true);
    return a->rx_hash_flow[kEthRow] == nullptr ? -1 : 0;
  }
  int result = 0;
  // A failed row does not stop the others; any failure makes the result -1.
  for (int i = 0; i < MLX_NUM_HASH_QP; i++) {
    if (a->rx_hash_qp[i] == nullptr) continue;
    a->rx_hash_flow[i] = set_rx_hash_rule(a->rx_hash_qp[i], a->port_num, i, false);
    if (a->rx_hash_flow[i] == nullptr) result = -1;
  }
  return result;
}

// Tears down in dependency order: hardware rules and steering flows before the queue pairs they
// point at, hash queue pairs before the indirection table, the table before the WQs it lists,
// queues before the registered areas, and all before the PD. Each pointer is cleared after
// release.
void __tarvex_mlx_release_adapter_resources(mlx_adapter* a) {
  __tarvex_mlx_flush_hw_rules(a);
  __tarvex_mlx_remove_promisc_rule(a);
  fexa_rule_list_free(a->bpf_rules);
  a->bpf_rules = nullptr;
  for (int i = 0; i < MLX_NUM_HASH_QP; i++) {
    if (a->rx_hash_qp[i] == nullptr) continue;
    if (destroy_qp(a->rx_hash_qp[i]) != 0) fprintf(stderr, "Failed to destroy QP #%d\n", i);
    a->rx_hash_qp[i] = nullptr;
  }
  if (a->ind_table != nullptr && ibv_destroy_rwq_ind_table(a->ind_table) != 0)
    fprintf(stderr, "Failed to destroy Indirection Table\n");
  a->ind_table = nullptr;
  for (uint32_t q = 0; q < a->n_rss_queues; q++) {
    mlx_queue* queue = &a->rss_queues[q];
    destroy_rx_queue(&queue->rx);
    release_tx_queue(queue);
    free(queue->wc);
    queue->wc = nullptr;
  }
  __tarvex_mlx_release_rx_buffers(a);
  __tarvex_mlx_release_tx_buffers(a);
  // Everything registered or created against the PD is gone by now.
  if (a->pd != nullptr && dealloc_pd(a->pd) != 0) fprintf(stderr, "Failed to deallocate PD\n");
  a->pd = nullptr;
  a->rx_built = 0;
  a->tx_built = 0;
  a->filter_default_drop = 0;
}

}  // extern "C"
