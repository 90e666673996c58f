// Conservation under stress: a producer and a consumer on one SPSC ring, in two threads and in two
// processes. Every packet comes out exactly once, in order, or is counted as a drop; at the end
// every buffer of the cluster is held by exactly one owner.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kiro_test_util.h"
#include "queue_test_util.h"

using namespace tvx::kiro;
using tvx::testing::BufferLedger;
using tvx::testing::seq_of;
using tvx::testing::stamp;

namespace {

constexpr uint64_t kPackets = 400000;

struct Mode {
  const char* what;
  bool burst;      // both sides in bursts of up to 32
  bool wait;       // the consumer blocks in its receive
  bool retry;      // the producer retries a full ring instead of dropping
  uint32_t ring;
};

const Mode kModes[] = {
    {"single, dropping", false, false, false, 64},
    {"single, retrying, waiting consumer", false, true, true, 32},
    {"bursts, dropping, waiting consumer", true, true, false, 256},
    {"bursts, retrying", true, false, true, 1024},
};

class SpscStress : public tvx::testing::QueueTest, public ::testing::WithParamInterface<Mode> {};

// The producer's side: sends packets 0..kPackets-1; records which ones the ring refused.
struct Producer {
  tarvex_kiro_queue* q;
  tarvex_kiro_cluster* c;
  const Mode& m;
  std::vector<uint8_t> dropped;
  std::vector<tarvex_kiro_pkt_buff*> held;
  Producer(tarvex_kiro_queue* queue, tarvex_kiro_cluster* cluster, const Mode& mode)
      : q(queue), c(cluster), m(mode), dropped(kPackets, 0) {}

  void run() {
    const uint32_t n = m.burst ? 32 : 1;
    for (uint32_t i = 0; i < n; i++) held.push_back(tarvex_kiro_get_packet_handle(c));
    uint64_t seq = 0;
    uint32_t turn = 0;
    while (seq < kPackets) {
      const uint32_t k = uint32_t(std::min<uint64_t>(n, kPackets - seq));
      for (uint32_t i = 0; i < k; i++) stamp(tarvex_kiro_pkt_buff_data_from_cluster(held[i], c), held[i], seq + i);
      const uint8_t flush = (++turn % 7) == 0;
      int sent = m.burst ? tarvex_kiro_send_pkt_burst(q, held.data(), k, flush)
                         : (tarvex_kiro_send_pkt(q, &held[0], flush) > 0 ? 1 : 0);
      if (turn % 13 == 0) tarvex_kiro_sync_queue(q, 1);
      if (sent < 0) sent = 0;
      if (sent == 0 && m.retry) continue;
      if (!m.retry)
        for (uint32_t i = uint32_t(sent); i < k; i++) dropped[seq + i] = 1;
      seq += m.retry ? uint64_t(sent) : k;
    }
    tarvex_kiro_sync_queue(q, 1);
  }
};

// The consumer's side: checks that sequence numbers only go up and counts each one.
struct Consumer {
  tarvex_kiro_queue* q;
  const Mode& m;
  uint8_t* seen;  // kPackets counters
  std::vector<tarvex_kiro_pkt_buff*> held;
  uint64_t received = 0;
  int64_t last = -1;
  bool ordered = true;

  void take(tarvex_kiro_pkt_buff* h) {
    const uint64_t seq = seq_of(tarvex_kiro_pkt_buff_data(h, q));
    if (seq >= kPackets || int64_t(seq) <= last || h->hash != uint32_t(seq)) ordered = false;
    if (seq < kPackets && seen[seq] < 255) seen[seq]++;
    last = int64_t(seq);
    received++;
  }
  int receive_once(uint8_t wait) {
    if (m.burst) {
      const int got = tarvex_kiro_recv_pkt_burst(q, held.data(), uint32_t(held.size()), wait);
      for (int i = 0; i < got; i++) take(held[i]);
      return got;
    }
    const int got = tarvex_kiro_recv_pkt(q, &held[0], wait);
    if (got == 1) take(held[0]);
    return got;
  }
  // Until the producer is done and the ring is empty.
  void run(const std::atomic<uint32_t>& done) {
    for (;;) {
      if (receive_once(m.wait) > 0) continue;
      if (done.load(std::memory_order_acquire)) {
        while (receive_once(0) > 0) {
        }
        break;
      }
    }
    tarvex_kiro_sync_queue(q, 0);
  }
};

void expect_conserved(tarvex_kiro_cluster* c, const std::vector<tarvex_kiro_pkt_buff*>& a,
                      const std::vector<uint32_t>& b) {
  BufferLedger ledger(c->buffer_count);
  ledger.add_cluster(c);
  for (auto* h : a) ledger.add(h, "producer");
  for (uint32_t id : b) ledger.add(id, "consumer");
  EXPECT_EQ(ledger.faults(), "");
}

}  // namespace

TEST_P(SpscStress, TwoThreads) {
  const Mode& m = GetParam();
  tarvex_kiro_queue* q = queue(m.ring);
  ASSERT_NE(q, nullptr);
  std::vector<uint8_t> seen(kPackets, 0);
  Producer p(q, cluster_, m);
  Consumer cons{q, m, seen.data(), {}};
  for (uint32_t i = 0; i < (m.burst ? 32u : 1u); i++) cons.held.push_back(take());
  std::atomic<uint32_t> done{0};
  std::thread consumer([&] { cons.run(done); });
  p.run();
  done.store(1, std::memory_order_release);
  tarvex_kiro_queue_breakloop(q);  // a consumer asleep in its receive looks at `done` again
  consumer.join();

  uint64_t drops = 0, lost = 0, twice = 0;
  for (uint64_t s = 0; s < kPackets; s++) {
    drops += p.dropped[s];
    if (seen[s] > 1) twice++;
    if (seen[s] + p.dropped[s] != 1) lost++;
  }
  EXPECT_TRUE(cons.ordered) << m.what;
  EXPECT_EQ(twice, 0u) << m.what;
  EXPECT_EQ(lost, 0u) << m.what << ": every packet exactly once or dropped";
  tarvex_kiro_stat st;
  ASSERT_EQ(tarvex_kiro_stats(q, &st), 0);
  EXPECT_EQ(st.recv, cons.received);
  EXPECT_EQ(st.sent + st.drop, kPackets + (m.retry ? st.drop : 0)) << m.what;
  EXPECT_EQ(m.retry ? 0 : st.drop, drops) << m.what << ": the ring counts what it refused";
  std::vector<uint32_t> consumer_ids;
  for (auto* h : cons.held) consumer_ids.push_back(tvx::testing::id_of(h));
  expect_conserved(cluster_, p.held, consumer_ids);
}

// The consumer is another process: it shares only the cluster's memory (and a page of results).
TEST_P(SpscStress, TwoProcesses) {
  const Mode& m = GetParam();
  tarvex_kiro_queue* q = queue(m.ring);
  ASSERT_NE(q, nullptr);
  struct Shared {
    std::atomic<uint32_t> done;
    uint32_t ordered;
    uint64_t received;
    uint32_t held[32];
    uint8_t seen[kPackets];
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  const uint32_t n = m.burst ? 32 : 1;
  std::vector<tarvex_kiro_pkt_buff*> consumer_handles;
  for (uint32_t i = 0; i < n; i++) consumer_handles.push_back(take());

  const pid_t child = ::fork();
  if (child == 0) {
    // The break flag is the handle's own, in each process: across processes the consumer polls.
    Mode polling = m;
    polling.wait = false;
    Consumer cons{q, polling, shared->seen, consumer_handles};
    cons.run(shared->done);
    shared->ordered = cons.ordered;
    shared->received = cons.received;
    for (uint32_t i = 0; i < n; i++) shared->held[i] = tvx::testing::id_of(cons.held[i]);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  Producer p(q, cluster_, m);
  p.run();
  shared->done.store(1, std::memory_order_release);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  uint64_t lost = 0;
  for (uint64_t s = 0; s < kPackets; s++)
    if (shared->seen[s] + p.dropped[s] != 1) lost++;
  EXPECT_TRUE(shared->ordered) << m.what;
  EXPECT_EQ(lost, 0u) << m.what << ": every packet exactly once or dropped";
  tarvex_kiro_stat st;
  ASSERT_EQ(tarvex_kiro_stats(q, &st), 0);
  EXPECT_EQ(st.recv, shared->received);
  std::vector<uint32_t> consumer_ids(shared->held, shared->held + n);
  expect_conserved(cluster_, p.held, consumer_ids);
  ::munmap(mem, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Modes, SpscStress, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return "mode" + std::to_string(i.index); });
