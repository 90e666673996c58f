// Multi-queues: who takes a packet, how its buffer is shared by reference count, and that every
// buffer is held by exactly the holders the counts say, however the members fill and drain.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "queue_test_util.h"

using namespace tvx::kiro;
using tvx::testing::BufferLedger;
using tvx::testing::id_of;

namespace {

// Test fixture for multi-queues: members are queues made by the base fixture, and refs reads a
// buffer's reference count, which these tests expect to be its number of holders minus one.
class MultiQueue : public tvx::testing::QueueTest {
 protected:
  uint32_t buffers() const override { return 7860; }
  // Members are returned in creation order, and a bit of the send mask picks the member at that
  // index: bit 70 reaches qs[70] in the v3 test.
  std::vector<tarvex_kiro_queue*> members(uint32_t n, uint32_t len = 32) {
    std::vector<tarvex_kiro_queue*> qs;
    for (uint32_t i = 0; i < n; i++) qs.push_back(queue(len));
    return qs;
  }
  uint16_t refs(tarvex_kiro_pkt_buff* h) { return record_of(h)->ref_count; }
};

}  // namespace

TEST_F(MultiQueue, MasksChooseTheMembers) {
  auto qs = members(3);
  tarvex_kiro_multi_queue* mq = tarvex_kiro_create_multi_queue(qs.data(), 3);
  ASSERT_NE(mq, nullptr);
  tarvex_kiro_pkt_buff* h = take();
  h->len = 60;
  tarvex_kiro_pkt_buff* packet = h;
  // An empty mask reaches no member, so the send returns 0 and h keeps the caller's own buffer.
  EXPECT_EQ(tarvex_kiro_send_pkt_multi(mq, &h, 0, 1), 0);
  // Shifting by 3 clears bits 0 to 2, so only bits past the three members remain set, and they
  // select nothing.
  EXPECT_EQ(tarvex_kiro_send_pkt_multi(mq, &h, ~uint64_t(0) << 3, 1), 0) << "bits beyond the members";
  EXPECT_EQ(h, packet);
  // With all three members taking, the caller receives a fresh buffer in h, and packet ends with
  // three holders and a count of 2.
  EXPECT_EQ(tarvex_kiro_send_pkt_multi(mq, &h, ~uint64_t(0), 1), 3);
  EXPECT_NE(h, packet);
  EXPECT_EQ(refs(packet), 2) << "three holders";
  EXPECT_EQ(refs(h), 0) << "the caller's new buffer is its own";
  for (auto* q : qs) {
    tarvex_kiro_pkt_buff* r = take();
    ASSERT_EQ(tarvex_kiro_recv_pkt(q, &r, 0), 1);
    EXPECT_EQ(r, packet) << "every member holds the same buffer";
  }
}

TEST_F(MultiQueue, FullOrFilteringMemberIsPassedOver) {
  auto qs = members(2);
  tarvex_kiro_multi_queue* mq = tarvex_kiro_create_multi_queue(qs.data(), 2);
  ASSERT_NE(mq, nullptr);
  // The first pass leaves member 0 unable to take because of its 30 queued packets; the second
  // pass makes its "arp" filter refuse the packet. Either way only member 1 takes it.
  for (int refused_by_filter = 0; refused_by_filter < 2; refused_by_filter++) {
    tarvex_kiro_pkt_buff* h = take();
    h->len = 60;
    if (!refused_by_filter) {
      for (int i = 0; i < 30; i++) {
        tarvex_kiro_pkt_buff* f = take();
        f->len = 60;
        ASSERT_GT(tarvex_kiro_send_pkt(qs[0], &f, 1), 0);
        // Whatever buffer the send left in f goes back to the cluster on each round.
        tarvex_kiro_release_packet_handle(cluster_, f);
      }
    } else {
      ASSERT_EQ(tarvex_kiro_set_bpf_filter(qs[0], const_cast<char*>("arp")), 0);
    }
    tarvex_kiro_stat before;
    tarvex_kiro_stats(qs[1], &before);
    tarvex_kiro_pkt_buff* packet = h;
    // Mask 3 selects both members, but only member 1 takes. packet then has one holder, so its
    // count stays 0, and member 1's sent counter rises by one.
    EXPECT_EQ(tarvex_kiro_send_pkt_multi(mq, &h, 3, 1), 1) << (refused_by_filter ? "filter" : "full");
    EXPECT_NE(h, packet) << "member 1 was the first taker";
    EXPECT_EQ(refs(packet), 0);
    tarvex_kiro_stat after;
    tarvex_kiro_stats(qs[1], &after);
    EXPECT_EQ(after.sent, before.sent + 1);
    tarvex_kiro_release_packet_handle(cluster_, h);
    // Member 0 is drained and synced, so the filter pass does not find it still full from the
    // first pass.
    if (!refused_by_filter) {
      tarvex_kiro_pkt_buff* r = take();
      while (tarvex_kiro_recv_pkt(qs[0], &r, 0) > 0) {
      }
      tarvex_kiro_sync_queue(qs[0], 0);
      tarvex_kiro_release_packet_handle(cluster_, r);
    }
  }
}

TEST_F(MultiQueue, V3ReachesMember70) {
  auto qs = members(71);
  tarvex_kiro_multi_queue* mq = tarvex_kiro_create_multi_queue(qs.data(), 71);
  ASSERT_NE(mq, nullptr);
  tarvex_kiro_pkt_buff* h = take();
  h->len = 60;
  EXPECT_EQ(tarvex_kiro_send_pkt_multi_v3(mq, &h, tarvex_kiro_u128(1) << 70, 1), 1);
  EXPECT_EQ(tarvex_kiro_queue_is_empty(qs[70]), 0);
  EXPECT_EQ(tarvex_kiro_queue_is_empty(qs[69]), 1);
  // Bit 71 lies past the 71 members, so nothing is sent.
  EXPECT_EQ(tarvex_kiro_send_pkt_multi_v3(mq, &h, tarvex_kiro_u128(1) << 71, 1), 0);
}

// A fake device queue that copies: the kind a multi-queue must not mix with exchanging queues.
TEST_F(MultiQueue, CreationRefusals) {
  auto qs = members(2);
  errno = 0;
  // A member count of 0 is refused with EINVAL.
  EXPECT_EQ(tarvex_kiro_create_multi_queue(qs.data(), 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // These are struct copies of qs[1] with one field changed each, so they share all of its other
  // state.
  tarvex_kiro_queue copying = *qs[1];
  copying.kind = TARVEX_KIRO_QUEUE_DEVICE;
  copying.exchanges = 0;
  tarvex_kiro_queue* mixed[2] = {qs[0], &copying};
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_multi_queue(mixed, 2), nullptr) << "copying and exchanging members mixed";
  EXPECT_EQ(errno, EINVAL);
  tarvex_kiro_queue receive_only = *qs[1];
  receive_only.send_pkt = nullptr;
  tarvex_kiro_queue* no_send[2] = {qs[0], &receive_only};
  EXPECT_EQ(tarvex_kiro_create_multi_queue(no_send, 2), nullptr);
  tarvex_kiro_queue foreign = *qs[1];
  foreign.kind = TARVEX_KIRO_QUEUE_ATTACHED;
  foreign.owner.attached = {cluster_->id + 1, cluster_->buffer_count, 1};
  tarvex_kiro_queue* two_clusters[2] = {qs[0], &foreign};
  EXPECT_EQ(tarvex_kiro_create_multi_queue(two_clusters, 2), nullptr);
  tarvex_kiro_queue* copies[2] = {&copying, &copying};
  // The copying queue given twice is accepted, since its members do not mix copying with
  // exchanging.
  EXPECT_NE(tarvex_kiro_create_multi_queue(copies, 2), nullptr) << "members that all copy go together";
}

// Random masks into members that fill and drain at random: the references always match the
// holders, the caller never ends with a buffer someone else holds, and no buffer is lost.
TEST_F(MultiQueue, ReferencesMatchHoldersUnderChurn) {
  auto qs = members(4, 64);
  tarvex_kiro_multi_queue* mq = tarvex_kiro_create_multi_queue(qs.data(), 4);
  ASSERT_NE(mq, nullptr);
  std::vector<tarvex_kiro_pkt_buff*> readers;
  for (int i = 0; i < 4; i++) readers.push_back(take());
  tarvex_kiro_pkt_buff* h = take();
  // The fixed seed makes every run follow the same sequence of masks and receives.
  std::mt19937 rng(42);
  for (int step = 0; step < 20000; step++) {
    h->len = 60;
    // The low four bits give any subset of the four members, the empty one included. The send's
    // result is ignored because every count is valid here.
    const uint64_t mask = rng() & 0xF;
    tarvex_kiro_send_pkt_multi(mq, &h, mask, rng() & 1);
    ASSERT_EQ(refs(h), 0) << "step " << step << ": the caller holds a shared buffer";
    const int reader = int(rng() % 4);
    // Each step makes 0 to 2 receives from one random member, through that member's own reader
    // handle.
    for (uint32_t k = rng() % 3; k > 0; k--) tarvex_kiro_recv_pkt(qs[reader], &readers[reader], 0);
    if (step % 97 == 0)
      for (auto* q : qs) tarvex_kiro_sync_queue(q, 0);
  }
  // Holders per buffer: slots of the members, the readers and the caller; references one less.
  std::vector<uint32_t> holders(cluster_->buffer_count, 0);
  // Every slot of each ring is counted, filled or not, together with the readers' handles and the
  // caller's handle.
  for (auto* q : qs)
    for (uint32_t s = 0; s < q->spsc.size; s++) holders[q->spsc.ring->slots[s]]++;
  for (auto* r : readers) holders[id_of(r)]++;
  holders[id_of(h)]++;
  // Only shared buffers are checked. A buffer found in two member slots and one reader handle has
  // 3 holders, so its count must be 2.
  for (uint32_t id = 0; id < cluster_->buffer_count; id++) {
    if (holders[id] > 1) {
      EXPECT_EQ(record_at(cluster_->handle_table, cluster_->handle_stride, id)->ref_count, holders[id] - 1)
          << "buffer " << id;
    }
  }
  // Counted once each: distinct buffers of the members, the readers, the caller, the stacks.
  BufferLedger ledger(cluster_->buffer_count);
  // Ids come from three sources: the cluster's free stack, the multi-queue's own stack, and the
  // held set, which adds each held id once. The ledger must report no faults.
  for (uint32_t i = 0; i < cluster_->free_stack->top; i++) ledger.add(cluster_->free_stack->ids[i], "free stack");
  for (uint32_t i = 0; i < mq->free_stack->top; i++) ledger.add(mq->free_stack->ids[i], "multi-queue stack");
  for (uint32_t id = 0; id < cluster_->buffer_count; id++)
    if (holders[id]) ledger.add(id, "held");
  EXPECT_EQ(ledger.faults(), "");
}
