// Helpers of the queue, multi-queue and worker tests: a cluster in the hugepage namespace, packets
// stamped with a sequence number, and the ledger of which owner holds every buffer.
#ifndef TARVEX_TEST_QUEUE_TEST_UTIL_H
#define TARVEX_TEST_QUEUE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster.h"
#include "hugepage_test.h"
#include "multi_queue.h"
#include "pool.h"
#include "queue.h"

namespace tvx::testing {

class QueueTest : public HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped()) return;
    cluster_ = tarvex_kiro_create_cluster(cluster_id(), 1536, metadata_len(), buffers(), -1, kHugeMount, 0);
    ASSERT_NE(cluster_, nullptr) << "errno " << errno;
  }
  void TearDown() override {
    if (cluster_) tarvex_kiro_destroy_cluster(cluster_);
  }
  virtual uint32_t cluster_id() const { return 7; }
  virtual uint32_t buffers() const { return 1310; }
  virtual uint32_t metadata_len() const { return 0; }

  tarvex_kiro_queue* queue(uint32_t len) {
    tarvex_kiro_queue* q = tarvex_kiro_create_queue(cluster_, len);
    EXPECT_NE(q, nullptr) << "errno " << errno;
    return q;
  }
  tarvex_kiro_pkt_buff* take() { return tarvex_kiro_get_packet_handle(cluster_); }
  uint32_t free_buffers() const { return cluster_->free_stack->top; }
  uint8_t* data(tarvex_kiro_pkt_buff* h) { return tarvex_kiro_pkt_buff_data_from_cluster(h, cluster_); }

  tarvex_kiro_cluster* cluster_ = nullptr;
};

inline uint32_t id_of(tarvex_kiro_pkt_buff* h) { return tvx::kiro::record_of(h)->buffer_id; }

// A packet carrying a sequence number in its first bytes and its metadata-free hash field.
inline void stamp(uint8_t* data, tarvex_kiro_pkt_buff* h, uint64_t seq, uint16_t len = 64) {
  std::memcpy(data, &seq, sizeof seq);
  h->len = len;
  h->hash = uint32_t(seq);
}
inline uint64_t seq_of(const uint8_t* data) {
  uint64_t seq;
  std::memcpy(&seq, data, sizeof seq);
  return seq;
}

// The producer of another process: attaches queue `queue_id` of a cluster as its producer and pool
// `pool_id`, and sends `count` packets that `fill` writes (data, handle, sequence number), waiting
// while the queue is full; the last one flushed. 0 when all went, else the step that failed.
inline int produce_numbered(uint32_t cluster_id, uint32_t queue_id, uint32_t pool_id, uint64_t count,
                            const std::function<void(uint8_t*, tarvex_kiro_pkt_buff*, uint64_t)>& fill) {
  tarvex_kiro_queue* out = tarvex_kiro_ipc_attach_queue(cluster_id, queue_id, 1);
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_ipc_attach_buffer_pool(cluster_id, pool_id);
  if (!out || !pool) return 1;
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle_from_pool(pool);
  for (uint64_t seq = 0; h && seq < count; seq++) {
    fill(tarvex_kiro_pkt_buff_data(h, out), h, seq);
    while (tarvex_kiro_send_pkt(out, &h, seq + 1 == count) < 0) ::usleep(10);
  }
  tarvex_kiro_release_packet_handle_to_pool(pool, h);
  tarvex_kiro_ipc_detach_buffer_pool(pool);
  tarvex_kiro_ipc_detach_queue(out);
  return h ? 0 : 2;
}

// Counts, for every buffer id of a cluster, the places that hold it: the free stack, every queue
// slot, every pool, and handles the test names. Each id must be held exactly once.
struct BufferLedger {
  std::vector<uint32_t> holders;
  std::map<uint32_t, std::string> where;
  explicit BufferLedger(uint32_t count) : holders(count, 0) {}
  void add(uint32_t id, const std::string& place) {
    ASSERT_LT(id, holders.size()) << place << " holds an id that is no buffer";
    holders[id]++;
    where[id] += place + " ";
  }
  void add_cluster(tarvex_kiro_cluster* c) {
    for (uint32_t i = 0; i < c->free_stack->top; i++) add(c->free_stack->ids[i], "free stack");
    for (tarvex_kiro_queue* q = c->queue_list; q; q = q->next)
      if (q->kind != TARVEX_KIRO_QUEUE_DEVICE)
        for (uint32_t s = 0; s < q->spsc.size; s++)
          add(q->spsc.ring->slots[s], "queue " + std::to_string(q->queue_id));
    for (tarvex_kiro_buffer_pool* p = c->pool_list; p; p = p->owner.local.next)
      for (uint32_t i = 0; i < p->stack->top; i++) add(p->stack->ids[i], "pool " + std::to_string(p->pool_id));
    for (tarvex_kiro_multi_queue* m = c->multi_queue_list; m; m = m->next)
      for (uint32_t i = 0; i < m->free_stack->top; i++) add(m->free_stack->ids[i], "multi-queue stack");
  }
  void add(tarvex_kiro_pkt_buff* h, const std::string& place) { add(id_of(h), place); }
  // Every id exactly once, or the ids that are not, with their places.
  std::string faults() const {
    std::string out;
    for (uint32_t id = 0; id < holders.size(); id++)
      if (holders[id] != 1) {
        out += "id " + std::to_string(id) + " held " + std::to_string(holders[id]) + "x";
        auto it = where.find(id);
        if (it != where.end()) out += " (" + it->second + ")";
        out += "; ";
        if (out.size() > 2000) break;
      }
    return out;
  }
};

}  // namespace tvx::testing

#endif
