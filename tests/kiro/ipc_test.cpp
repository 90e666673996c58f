// Attaching to the queues and pools of a cluster from other processes: one mapping per cluster
// and process, the kernel module's locks, what a failed attach gives back, and packets crossing
// between processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ipc.h"
#include "kiro_test_util.h"
#include "queue_test_util.h"
#include "recording_port.h"

using tvx::testing::in_child;
using tvx::testing::ObjectRequestLog;
using tvx::testing::RecordingPort;
using tvx::testing::seq_of;
using tvx::testing::Signal;
using tvx::testing::stamp;

namespace {

// The attach calls, the mapping lookup and every expected unlock name the cluster by this id, so
// it must match what cluster_id() returns.
constexpr uint32_t kId = 21;

// Each test gets a cluster from QueueTest and a RecordingPort that logs the requests sent to the
// kernel module, so tests can check which locks were given back and in what order.
class Attach : public tvx::testing::QueueTest {
 protected:
  uint32_t cluster_id() const override { return kId; }
  void SetUp() override {
    QueueTest::SetUp();
    // When the base setup skipped or failed, port_ stays null, and TearDown then leaves the port
    // alone.
    if (IsSkipped() || HasFatalFailure()) return;
    port_ = RecordingPort::install();
  }
  void TearDown() override {
    if (port_) port_->uninstall();
    QueueTest::TearDown();
  }
  // Returns null once the last object of the cluster is detached; the tests use this to see that
  // the process's mapping is gone.
  static tarvex_kiro_ipc_mapping* mapping() { return __tarvex_kiro_ipc_get_map_handle(kId); }
  // From the expected lists: type 0 with id 0 and access 0 is the cluster's own lock, and type 1
  // is a queue's lock whose access is one more than the attach mode.
  static ObjectRequestLog unlock(uint32_t type, uint32_t id, uint32_t access) {
    return {kId, type, id, access, TARVEX_OPT_KIRO_DETACH_138};
  }
  // The requests logged since the last clear that were unlocks.
  std::vector<ObjectRequestLog> unlocks() const {
    std::vector<ObjectRequestLog> out;
    for (auto& r : port_->requests())
      if (r.code == TARVEX_OPT_KIRO_DETACH_138) out.push_back(r);
    return out;
  }

  RecordingPort* port_ = nullptr;
};

// Two queues attached in one process share a single mapping, and its ref_count counts them.
TEST_F(Attach, OneMappingPerClusterCountsItsObjects) {
  ASSERT_NE(queue(64), nullptr);
  ASSERT_NE(queue(64), nullptr);
  tarvex_kiro_queue* consumer = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
  tarvex_kiro_queue* producer = tarvex_kiro_ipc_attach_queue(kId, 1, 1);
  ASSERT_NE(consumer, nullptr) << "errno " << errno;
  ASSERT_NE(producer, nullptr) << "errno " << errno;
  ASSERT_NE(mapping(), nullptr);
  EXPECT_EQ(mapping()->ref_count, 2u);
  EXPECT_EQ(consumer->kind, uint32_t(TARVEX_KIRO_QUEUE_ATTACHED));
  EXPECT_EQ(tarvex_kiro_get_queue_id(producer), 1u);

  // Clearing the log first means only the unlocks made by the detaches below are counted.
  port_->clear();
  tarvex_kiro_ipc_detach_queue(consumer);
  ASSERT_NE(mapping(), nullptr);
  EXPECT_EQ(mapping()->ref_count, 1u);
  EXPECT_EQ(unlocks(), (std::vector<ObjectRequestLog>{unlock(1, 0, 1)}));
  tarvex_kiro_ipc_detach_queue(producer);
  EXPECT_EQ(mapping(), nullptr);
  // The queue locks go back in detach order, and the cluster lock goes back last, when ref_count
  // reaches zero.
  EXPECT_EQ(unlocks(), (std::vector<ObjectRequestLog>{unlock(1, 0, 1), unlock(1, 1, 2), unlock(0, 0, 0)}))
      << "the last detach gives the cluster back";
}

TEST_F(Attach, FailedAttachesGiveBackWhatTheyTook) {
  ASSERT_NE(queue(64), nullptr);
  // Each case makes the first attach fail at a different step, and checks that only the locks
  // taken before that step are unlocked.
  struct Case {
    const char* what;
    uint32_t queue_id;
    bool grant_queue;  // the module grants the lock of a queue it does not know
    int err;
    std::vector<ObjectRequestLog> unlocks;
  } cases[] = {
      {"a queue the module does not know", 9, false, ENOENT, {unlock(0, 0, 0)}},
      {"a queue the module grants but the cluster lacks", 9, true, ENOBUFS, {unlock(1, 9, 1), unlock(0, 0, 0)}},
  };
  for (const Case& c : cases) {
    port_->clear();
    // Makes the module grant the lock of queue 9, so the attach gets past the lock and then fails
    // on the cluster's own queue count with ENOBUFS.
    if (c.grant_queue) port_->override_next({TARVEX_OPT_KIRO_ATTACH_137, 1, 9, 0, 1});
    // Resetting errno keeps a value left over from an earlier call from passing the check.
    errno = 0;
    EXPECT_EQ(tarvex_kiro_ipc_attach_queue(kId, c.queue_id, 0), nullptr) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(mapping(), nullptr) << c.what << ": the first attach leaves no mapping";
    EXPECT_EQ(unlocks(), c.unlocks) << c.what;
  }

  // A refusal while another object is attached drops only its own reference.
  tarvex_kiro_queue* first = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
  ASSERT_NE(first, nullptr);
  errno = 0;
  // The same queue in mode 0 a second time is refused with EBUSY, and ref_count stays at 1: the
  // refused attach takes no lasting reference.
  EXPECT_EQ(tarvex_kiro_ipc_attach_queue(kId, 0, 0), nullptr) << "one consumer per queue";
  EXPECT_EQ(errno, EBUSY);
  ASSERT_NE(mapping(), nullptr);
  EXPECT_EQ(mapping()->ref_count, 1u);
  // Mode 2 is rejected with EINVAL, again without touching the mapping.
  EXPECT_EQ(tarvex_kiro_ipc_attach_queue(kId, 0, 2), nullptr);
  EXPECT_EQ(errno, EINVAL) << "modes are 0 and 1";
  tarvex_kiro_ipc_detach_queue(first);
  EXPECT_EQ(mapping(), nullptr);
}

TEST_F(Attach, ALayoutRecordThatLiesIsRefused) {
  ASSERT_NE(queue(64), nullptr);
  // The layout header sits at the start of the segment data that the attach reads, so writing here
  // changes what a later attach sees.
  auto* layout = reinterpret_cast<tarvex_kiro_cluster_hdr*>(cluster_->segment->data);
  // This copy restores the header before each case, so each case breaks one field only.
  const tarvex_kiro_cluster_hdr good = *layout;
  struct {
    const char* what;
    void (*spoil)(tarvex_kiro_cluster_hdr*);
  } cases[] = {
      {"more buffers than the segment holds", [](tarvex_kiro_cluster_hdr* l) { l->buffer_count *= 4; }},
      {"buffers past the segment", [](tarvex_kiro_cluster_hdr* l) { l->buffers_offset += 64u << 20; }},
      {"a stride too small for a handle", [](tarvex_kiro_cluster_hdr* l) { l->handle_stride = 8; }},
      {"slots larger than a hugepage", [](tarvex_kiro_cluster_hdr* l) { l->slot_size = l->hugepage_size * 2; }},
  };
  for (auto& c : cases) {
    *layout = good;
    c.spoil(layout);
    port_->clear();
    errno = 0;
    EXPECT_EQ(tarvex_kiro_ipc_attach_queue(kId, 0, 0), nullptr) << c.what;
    EXPECT_EQ(errno, ENOBUFS) << c.what;
    EXPECT_EQ(mapping(), nullptr) << c.what;
    // Each refusal happens after the cluster lock is taken and before any queue lock, so the log
    // shows only the cluster's unlock.
    EXPECT_EQ(unlocks(), (std::vector<ObjectRequestLog>{unlock(0, 0, 0)})) << c.what << ": the cluster lock goes back";
  }
  *layout = good;
  // Once the header is restored, the attach succeeds again, which shows the failures came from the
  // broken fields.
  tarvex_kiro_queue* q = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
  ASSERT_NE(q, nullptr);
  tarvex_kiro_ipc_detach_queue(q);
}

TEST_F(Attach, AConsumerStartsWithAnEmptyQueue) {
  tarvex_kiro_queue* local = queue(64);
  ASSERT_NE(local, nullptr);
  tarvex_kiro_pkt_buff* h = take();
  // Ten packets are queued before any consumer exists; the consumer must not see them.
  for (uint64_t seq = 0; seq < 10; seq++) {
    stamp(data(h), h, seq);
    ASSERT_EQ(tarvex_kiro_send_pkt(local, &h, 1), 64);
  }
  tarvex_kiro_queue* consumer = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(tarvex_kiro_queue_is_empty(consumer), 1) << "what was queued before the attach is skipped";
  // The nonzero start values show that the zeros checked below were written by tarvex_kiro_stats.
  tarvex_kiro_stat st = {9, 9, 9};
  ASSERT_EQ(tarvex_kiro_stats(consumer, &st), 0);
  EXPECT_EQ(st.recv, 0u);
  EXPECT_EQ(st.sent, 0u) << "counted from the attach on";

  // A pool of one buffer, which makes the second take from the attached pool come back null.
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 1);
  ASSERT_NE(pool, nullptr);
  tarvex_kiro_buffer_pool* attached_pool = tarvex_kiro_ipc_attach_buffer_pool(kId, tarvex_kiro_get_pool_id(pool));
  ASSERT_NE(attached_pool, nullptr);
  tarvex_kiro_pkt_buff* mine = tarvex_kiro_get_packet_handle_from_pool(attached_pool);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(tarvex_kiro_get_packet_handle_from_pool(attached_pool), nullptr) << "the pool held one buffer";

  stamp(data(h), h, 10);
  ASSERT_EQ(tarvex_kiro_send_pkt(local, &h, 1), 64);
  // The first packet sent after the attach, seq 10, is the one received.
  ASSERT_EQ(tarvex_kiro_recv_pkt(consumer, &mine, 0), 1);
  EXPECT_EQ(seq_of(tarvex_kiro_pkt_buff_data(mine, consumer)), 10u);
  ASSERT_EQ(tarvex_kiro_stats(consumer, &st), 0);
  EXPECT_EQ(st.recv, 1u);

  // The detach calls leave objects of this process alone.
  tarvex_kiro_ipc_detach_queue(local);
  tarvex_kiro_ipc_detach_buffer_pool(pool);
  // The detach calls on local objects leave them linked into the cluster's queue and pool lists.
  EXPECT_EQ(cluster_->queue_list, local);
  EXPECT_EQ(cluster_->pool_list, pool);

  tarvex_kiro_release_packet_handle_to_pool(attached_pool, mine);
  tarvex_kiro_ipc_detach_buffer_pool(attached_pool);
  // The count left is the consumer queue's; the attached pool's reference went with its detach.
  EXPECT_EQ(mapping()->ref_count, 1u);
  tarvex_kiro_ipc_detach_queue(consumer);
  EXPECT_EQ(mapping(), nullptr);
  tarvex_kiro_release_packet_handle(cluster_, h);
}

// Processes of their own: a producer and a consumer attached to one queue of this process's
// cluster, a second consumer refused, a new one after the first is killed, and a pool used from
// another process.
TEST_F(Attach, ProcessesShareAQueue) {
  // Forked children do not inherit the recording hook, and setting port_ to null keeps TearDown
  // from uninstalling it a second time.
  port_->uninstall();  // the children talk to the module itself
  port_ = nullptr;
  constexpr uint64_t kPackets = 5000;
  tarvex_kiro_queue* q = nullptr;
  tarvex_kiro_buffer_pool* producer_pool = nullptr;
  // The queue made here is queue 0, the one the children attach to; the producer side draws its
  // buffers from producer_pool.
  ASSERT_EQ(tarvex_kiro_create_queue_pool_pair(cluster_, 256, 64, &q, &producer_pool), 0);
  tarvex_kiro_buffer_pool* consumer_pool = tarvex_kiro_create_buffer_pool(cluster_, 4);
  ASSERT_NE(consumer_pool, nullptr);
  const uint32_t consumer_pool_id = tarvex_kiro_get_pool_id(consumer_pool);

  Signal attached, verdict;
  // The consumer child stays alive after its work, so the queue stays attached for the EBUSY check
  // that follows.
  const pid_t consumer = ::fork();
  if (consumer == 0) {
    tarvex_kiro_queue* in = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
    tarvex_kiro_buffer_pool* pool = tarvex_kiro_ipc_attach_buffer_pool(kId, consumer_pool_id);
    tarvex_kiro_pkt_buff* h = pool ? tarvex_kiro_get_packet_handle_from_pool(pool) : nullptr;
    // Posts 1 when both the queue and a buffer were obtained, and 2 otherwise, so the parent
    // learns of a failed attach without waiting on the verdict.
    attached.post(in && h ? 1 : 2);
    char ok = 1;
    // Stops at the first packet that is out of order or not 100 bytes long, and reports 3.
    for (uint64_t seq = 0; ok == 1 && in && h && seq < kPackets; seq++)
      if (tarvex_kiro_recv_pkt(in, &h, 1) != 1 || seq_of(tarvex_kiro_pkt_buff_data(h, in)) != seq || h->len != 100)
        ok = 3;
    verdict.post(ok);
    // Only SIGKILL ends this child, and the queue is released only after that.
    for (;;) ::pause();  // holds the queue until it is killed
  }
  ASSERT_EQ(attached.wait(), 1) << "the consumer attached";

  // The lambda's return value comes back as produced: 1 when an attach fails, and 2 when the pool
  // had no buffer to give.
  const int produced = in_child([&] {
              tarvex_kiro_queue* out = tarvex_kiro_ipc_attach_queue(kId, 0, 1);
              tarvex_kiro_buffer_pool* pool = tarvex_kiro_ipc_attach_buffer_pool(kId, tarvex_kiro_get_pool_id(producer_pool));
              if (!out || !pool) return 1;
              tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle_from_pool(pool);
              for (uint64_t seq = 0; h && seq < kPackets; seq++) {
                stamp(tarvex_kiro_pkt_buff_data(h, out), h, seq, 100);
                while (tarvex_kiro_send_pkt(out, &h, seq + 1 == kPackets) < 0) ::usleep(10);
              }
              tarvex_kiro_release_packet_handle_to_pool(pool, h);
              tarvex_kiro_ipc_detach_buffer_pool(pool);
              tarvex_kiro_ipc_detach_queue(out);
              return h ? 0 : 2;
            });
  EXPECT_EQ(produced, 0) << "the producer sent every packet";
  // Without the producer's packets the consumer would never post its verdict, and the wait below
  // would block.
  if (produced != 0) ::kill(consumer, SIGKILL);  // it would wait for packets forever
  EXPECT_EQ(verdict.wait(), 1) << "the consumer received every packet in order";

  EXPECT_EQ(in_child([] {
              errno = 0;
              return tarvex_kiro_ipc_attach_queue(kId, 0, 0) == nullptr && errno == EBUSY ? 0 : 1;
            }),
            0)
      << "a second consumer is refused";
  ::kill(consumer, SIGKILL);
  ::waitpid(consumer, nullptr, 0);
  // After the kill and waitpid, the queue accepts a consumer again, and that consumer starts with
  // an empty queue.
  EXPECT_EQ(in_child([] {
              tarvex_kiro_queue* in = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
              if (!in) return 1;
              const int empty = tarvex_kiro_queue_is_empty(in);
              tarvex_kiro_ipc_detach_queue(in);
              return empty == 1 ? 0 : 2;
            }),
            0)
      << "a new consumer attaches once the first is gone";

  // The producer's pool, drawn empty and refilled by another process.
  const uint32_t held = producer_pool->stack->top;
  // The child takes every handle from the producer's pool, marks each one, and returns them all;
  // 255 stands for a failed attach.
  const int drawn = in_child([&] {
    tarvex_kiro_buffer_pool* pool = tarvex_kiro_ipc_attach_buffer_pool(kId, tarvex_kiro_get_pool_id(producer_pool));
    if (!pool) return 255;
    std::vector<tarvex_kiro_pkt_buff*> hs;
    while (tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle_from_pool(pool)) hs.push_back(h);
    for (auto* h : hs) {
      h->hash = 0xC0FFEE;
      tarvex_kiro_release_packet_handle_to_pool(pool, h);
    }
    tarvex_kiro_ipc_detach_buffer_pool(pool);
    return int(hs.size());
  });
  // The child drew exactly the number of handles the parent's stack top showed, so both processes
  // see the same pool.
  EXPECT_EQ(drawn, int(held));
  ASSERT_EQ(producer_pool->stack->top, held);
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle_from_pool(producer_pool);
  ASSERT_NE(h, nullptr);
  // The mark the child wrote is read here in the parent, so the handles live in memory both
  // processes share.
  EXPECT_EQ(h->hash, 0xC0FFEEu) << "the other process wrote into this process's handles";
}

}  // namespace
