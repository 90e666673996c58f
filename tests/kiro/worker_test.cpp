// Workers: the balancer and the fan-out deliver every packet once per destination or count it as
// dropped, the FIFO worker merges by timestamp (ties in input order) and flushes when idle, and a
// killed worker gives every handle back.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "queue_test_util.h"
#include "tvx/bytes.h"
#include "worker.h"

using namespace tvx::kiro;
using tvx::testing::BufferLedger;
using tvx::testing::seq_of;

namespace {

// Upper bound on every wait loop, so a stalled worker fails the test rather than hanging it.
constexpr auto kPatience = std::chrono::seconds(20);

// Monotonic nanoseconds, comparable with kFifoIdleFlushNs when checking that nothing left before
// the idle flush.
uint64_t now_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

class Worker : public tvx::testing::QueueTest {
 protected:
  uint32_t buffers() const override { return 7860; }

  // An IPv4 frame from 10.0.0.<seq % 251> carrying its sequence number after the headers.
  void fill(tarvex_kiro_pkt_buff* h, uint64_t seq) {
    uint8_t* d = data(h);
    std::memset(d, 0, 64);
    // Offsets from the frame start: EtherType at 12, the IPv4 header at 14 with protocol at 23,
    // source at 26 and destination at 30, and 42 just past the 8-byte UDP header.
    d[12] = 0x08;
    d[14] = 0x45;
    d[23] = 17;
    d[26] = 10;
    d[29] = uint8_t(seq % 251);
    d[30] = 10;
    d[33] = 1;
    std::memcpy(d + 42, &seq, sizeof seq);
    h->len = 64;
  }
  // Reads the sequence at offset 42, resolving the data address through the queue the handle came
  // from.
  static uint64_t seq_in(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h) { return seq_of(tarvex_kiro_pkt_buff_data(h, q) + 42); }

  // Sends one packet into `q`, waiting for room.
  bool push(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff** h, uint64_t seq) {
    // The same handle variable is filled and sent each time; a negative send means no room, so it
    // retries until kPatience runs out.
    fill(*h, seq);
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (tarvex_kiro_send_pkt(q, h, 1) < 0)
      if (std::chrono::steady_clock::now() > give_up) return false;
    return true;
  }

  // Receives from the outputs until `expected` packets and drops are accounted for.
  struct Collected {
    std::vector<std::vector<uint64_t>> per_output;
    uint64_t total = 0;
  };
  Collected collect(const std::vector<tarvex_kiro_queue*>& outs, uint64_t expected, tarvex_kiro_pkt_buff*& h) {
    Collected c;
    c.per_output.resize(outs.size());
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      // Drop counters are cumulative, so they are summed afresh on each pass rather than added
      // across passes.
      uint64_t dropped = 0;
      for (size_t o = 0; o < outs.size(); o++) {
        while (tarvex_kiro_recv_pkt(outs[o], &h, 0) == 1) {
          c.per_output[o].push_back(seq_in(outs[o], h));
          c.total++;
        }
        tarvex_kiro_stat st;
        tarvex_kiro_stats(outs[o], &st);
        dropped += st.drop;
      }
      // Stops once deliveries plus drops reach expected; on timeout it returns what arrived, and
      // the caller's counts fail.
      if (c.total + dropped >= expected) break;
    }
    return c;
  }
  // The ledger must find each buffer exactly once across the cluster and the handles the test
  // still holds; any fault text fails.
  void expect_every_buffer_once(const std::vector<tarvex_kiro_pkt_buff*>& held) {
    BufferLedger ledger(cluster_->buffer_count);
    ledger.add_cluster(cluster_);
    for (auto* h : held) ledger.add(h, "test");
    EXPECT_EQ(ledger.faults(), "");
  }
};

// Routes by sequence: a negative return drops 4, 9, 14 and so on, and the rest go to output seq
// mod 2, so 7 goes to output 1.
int64_t to_output_of_seq(tarvex_kiro_pkt_buff* h, tarvex_kiro_queue* q, void*) {
  const uint64_t seq = seq_of(tarvex_kiro_pkt_buff_data(h, q) + 42);
  return seq % 5 == 4 ? -1 : int64_t(seq % 2);  // every fifth packet dropped
}
// Filter for the v2 balancer: 1 keeps even sequences, 0 discards odd ones.
int64_t keep_even(tarvex_kiro_pkt_buff* h, tarvex_kiro_queue* q, void*) {
  return seq_of(tarvex_kiro_pkt_buff_data(h, q) + 42) % 2 == 0 ? 1 : 0;
}

std::atomic<unsigned long> g_idle_slack{0};
// Passed as the worker's start hook, so PR_GET_TIMERSLACK, which is per thread, reports the worker
// thread's slack.
void record_slack() { g_idle_slack = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)); }

}  // namespace

TEST_F(Worker, BalancerDeliversEachPacketOnceOrDrops) {
  for (auto policy : {TARVEX_KIRO_RECV_SINGLE, TARVEX_KIRO_RECV_BURST}) {
    tarvex_kiro_queue* in = queue(256);
    std::vector<tarvex_kiro_queue*> outs = {queue(1024), queue(1024)};
    tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 8);
    ASSERT_TRUE(in && outs[0] && outs[1] && pool);
    tarvex_kiro_worker* w = tarvex_kiro_run_balancer(&in, outs.data(), 1, 2, pool, policy, record_slack,
                                                     to_output_of_seq, nullptr, 0, 0);
    ASSERT_NE(w, nullptr) << "errno " << errno;
    // A burst worker takes all 8 handles of the pool, a single one takes 1 and leaves 7.
    EXPECT_EQ(pool->stack->top, policy == TARVEX_KIRO_RECV_BURST ? 0u : 7u);
    constexpr uint64_t kCount = 20000;
    tarvex_kiro_pkt_buff* h = take();
    tarvex_kiro_pkt_buff* r = take();
    Collected got;
    std::vector<uint64_t> seen(kCount, 0);
    uint64_t received = 0;
    // Outputs are drained while sending so they never fill; those packets count in seen now, and
    // collect waits only for the rest.
    for (uint64_t s = 0; s < kCount; s++) {
      ASSERT_TRUE(push(in, &h, s));
      for (size_t o = 0; o < 2; o++)
        while (tarvex_kiro_recv_pkt(outs[o], &r, 0) == 1) {
          const uint64_t seq = seq_in(outs[o], r);
          ASSERT_LT(seq, kCount);
          EXPECT_EQ(seq % 2, o) << "packet " << seq << " on the wrong output";
          seen[seq]++;
          received++;
        }
    }
    // 20000 packets, less the 4000 whose seq mod 5 is 4, less those already received.
    got = collect(outs, kCount - kCount / 5 - received, r);
    for (size_t o = 0; o < 2; o++)
      for (uint64_t seq : got.per_output[o]) seen[seq]++;
    uint64_t wrong = 0;
    // A dropped sequence must appear zero times and any other exactly once, so duplicates and
    // losses both count as wrong.
    for (uint64_t s = 0; s < kCount; s++) wrong += seen[s] != (s % 5 == 4 ? 0u : 1u);
    EXPECT_EQ(wrong, 0u) << "policy " << policy;
    EXPECT_EQ(g_idle_slack.load(), 1u) << "the worker's sleeps are not stretched by timer slack";

    tarvex_kiro_kill_worker(w);
    EXPECT_EQ(pool->stack->top, 8u) << "every handle back in the pool";
    EXPECT_EQ(in->break_flag, 1u) << "the kill's break stays for the next waiting receive";
    expect_every_buffer_once({h, r});
    tarvex_kiro_release_packet_handle(cluster_, h);
    tarvex_kiro_release_packet_handle(cluster_, r);
  }
}

TEST_F(Worker, StartRefusals) {
  tarvex_kiro_queue* q = queue(32);
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 4);
  // Zero inputs, then zero outputs, are refused with EINVAL.
  errno = 0;
  EXPECT_EQ(tarvex_kiro_run_balancer(&q, &q, 0, 1, pool, TARVEX_KIRO_RECV_SINGLE, nullptr, nullptr, nullptr, 0, -1),
            nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tarvex_kiro_run_balancer(&q, &q, 1, 0, pool, TARVEX_KIRO_RECV_SINGLE, nullptr, nullptr, nullptr, 0, -1),
            nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_run_balancer(&q, &q, 1, 1, pool, TARVEX_KIRO_RECV_BURST, nullptr, nullptr, nullptr, 0, -1),
            nullptr)
      << "a burst worker holds 8 handles, the pool has 4";
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(pool->stack->top, 4u) << "what was taken went back";
  errno = 0;
  // The FIFO tests give kFifoSlots handles per input; this pool of 4 is refused with ENOBUFS, and
  // the pool is left whole.
  EXPECT_EQ(tarvex_kiro_run_fifo(&q, nullptr, 1, pool, nullptr, nullptr, nullptr, 0, -1), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(pool->stack->top, 4u);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_run_fanout(&q, nullptr, 1, pool, TARVEX_KIRO_RECV_SINGLE, nullptr, nullptr, nullptr, 0, -1),
            nullptr);
  EXPECT_EQ(errno, EINVAL);
  // FIFO inputs must agree on where their timestamps come from.
  tarvex* ring = static_cast<tarvex*>(std::calloc(1, sizeof(tarvex)));
  ring->hw_ts.is_silicom_hw_timestamp_card = 1;
  // A copy of q made a device queue, its state holding the address of the ring pointer with the
  // Silicom flag set, beside a plain queue.
  tarvex_kiro_queue stamped = *q;
  stamped.kind = TARVEX_KIRO_QUEUE_DEVICE;
  stamped.state = &ring;
  tarvex_kiro_queue* mixed[2] = {&stamped, q};
  errno = 0;
  EXPECT_EQ(tarvex_kiro_run_fifo(mixed, nullptr, 2, pool, nullptr, nullptr, nullptr, 0, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::free(ring);
}

TEST_F(Worker, BalancerFilterKeepsOnlyWhatItSaysOne) {
  tarvex_kiro_queue* in = queue(64);
  tarvex_kiro_queue* out = queue(1024);
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 1);
  // One handle and no distribution function: the filter alone decides, and what it keeps goes to
  // output 0.
  tarvex_kiro_worker* w = tarvex_kiro_run_balancer_v2(&in, &out, 1, 1, pool, TARVEX_KIRO_RECV_SINGLE, nullptr,
                                                      keep_even, nullptr, nullptr, nullptr, 1, -1);
  ASSERT_NE(w, nullptr);
  tarvex_kiro_pkt_buff* h = take();
  for (uint64_t s = 0; s < 100; s++) ASSERT_TRUE(push(in, &h, s));
  Collected got = collect({out}, 50, h);
  ASSERT_EQ(got.total, 50u);
  // Kept packets arrive in send order: 0, 2, 4 up to 98.
  for (uint64_t i = 0; i < 50; i++) EXPECT_EQ(got.per_output[0][i], 2 * i) << "default distribution: output 0";
  tarvex_kiro_kill_worker(w);
  expect_every_buffer_once({h});
}

TEST_F(Worker, FanoutToEveryMemberOrTheMaskedOnes) {
  for (bool v3 : {false, true}) {
    tarvex_kiro_queue* in = queue(64);
    std::vector<tarvex_kiro_queue*> members;
    const uint32_t n = v3 ? 101 : 3;
    for (uint32_t i = 0; i < n; i++) members.push_back(queue(32));
    tarvex_kiro_multi_queue* mq = tarvex_kiro_create_multi_queue(members.data(), n);
    tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 8);
    ASSERT_TRUE(in && mq && pool);
    // A 128-bit mask with only bit 100 set sends each packet to member 100 alone; member 99 is
    // watched to show it gets none.
    auto only_100 = [](tarvex_kiro_pkt_buff*, tarvex_kiro_queue*, void*) { return tarvex_kiro_u128(1) << 100; };
    tarvex_kiro_worker* w =
        v3 ? tarvex_kiro_run_fanout_v3(&in, mq, 1, pool, TARVEX_KIRO_RECV_BURST, nullptr, nullptr, nullptr, only_100,
                                       nullptr, 0, -1)
           : tarvex_kiro_run_fanout(&in, mq, 1, pool, TARVEX_KIRO_RECV_SINGLE, nullptr, nullptr, nullptr, 0, -1);
    ASSERT_NE(w, nullptr);
    tarvex_kiro_pkt_buff* h = take();
    for (uint64_t s = 0; s < 20; s++) ASSERT_TRUE(push(in, &h, s));
    std::vector<tarvex_kiro_queue*> watched = v3 ? std::vector<tarvex_kiro_queue*>{members[100], members[99]} : members;
    // Without a mask each of the 3 members gets all 20 packets, so 60 deliveries are awaited; with
    // the mask, 20.
    Collected got = collect(watched, v3 ? 20 : 60, h);
    if (v3) {
      EXPECT_EQ(got.per_output[0].size(), 20u);
      EXPECT_EQ(got.per_output[1].size(), 0u);
    } else {
      for (auto& seqs : got.per_output) EXPECT_EQ(seqs.size(), 20u) << "the default mask reaches every member";
    }
    tarvex_kiro_kill_worker(w);
    // The kill returns all 8 handles, whether the worker took them as a burst or singly.
    EXPECT_EQ(pool->stack->top, 8u);
  }
}

namespace {

struct Emitted {
  std::vector<std::pair<uint32_t, uint32_t>> stamps;
  std::vector<uint64_t> at;  // monotonic time of each emission
};
// Emission callback: records each packet's timestamp and the moment it went out, through the user
// pointer.
void record_emission(tarvex_kiro_pkt_buff* h, tarvex_kiro_queue*, void* user) {
  auto* e = static_cast<Emitted*>(user);
  e->stamps.push_back({h->ts.tv_sec, h->ts.tv_nsec});
  e->at.push_back(now_ns());
}

}  // namespace

// Packets of two inputs come out by timestamp, ties in input order, once the inputs go idle.
TEST_F(Worker, FifoMergesByTimestampAndFlushesWhenIdle) {
  std::vector<tarvex_kiro_queue*> ins = {queue(64), queue(64)};
  tarvex_kiro_queue* out = queue(64);
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 2 * kFifoSlots);
  ASSERT_NE(pool, nullptr);
  struct {
    int input;
    uint32_t sec, nsec;
  } packets[] = {{0, 10, 5}, {1, 9, 900}, {0, 10, 7}, {1, 10, 3}, {1, 10, 7}, {0, 11, 0}};
  tarvex_kiro_pkt_buff* h = take();
  // Taken before the first send, so each emission must come more than kFifoIdleFlushNs after it.
  const uint64_t pushed = now_ns();
  for (auto& p : packets) {
    fill(h, 0);
    h->ts.tv_sec = p.sec;
    h->ts.tv_nsec = p.nsec;
    // All packets are queued before the worker starts, so its inputs go idle as soon as it has
    // read them.
    ASSERT_GT(tarvex_kiro_send_pkt(ins[p.input], &h, 1), 0);
  }
  Emitted e;
  tarvex_kiro_worker* w = tarvex_kiro_run_fifo(ins.data(), out, 2, pool, nullptr, record_emission, &e, 0, -1);
  ASSERT_NE(w, nullptr);
  Collected got = collect({out}, 6, h);
  tarvex_kiro_kill_worker(w);
  ASSERT_EQ(e.stamps.size(), 6u);
  // Each input in its own order; all buffered before the idle flush, which merges them.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{9, 900}, {10, 3}, {10, 5}, {10, 7}, {10, 7}, {11, 0}};
  EXPECT_EQ(e.stamps, expected);
  for (uint64_t t : e.at) EXPECT_GT(t - pushed, kFifoIdleFlushNs) << "nothing goes out before the inputs idled";
  EXPECT_EQ(got.total, 6u);
  EXPECT_EQ(pool->stack->top, 2 * kFifoSlots) << "all 4096 handles back";
  expect_every_buffer_once({h});
}

// Equal timestamps: the lowest input first, whatever order they arrived in.
TEST_F(Worker, FifoTiesGoInInputOrder) {
  std::vector<tarvex_kiro_queue*> ins = {queue(64), queue(64), queue(64)};
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 3 * kFifoSlots);
  ASSERT_NE(pool, nullptr);
  tarvex_kiro_pkt_buff* h = take();
  // Each packet carries its input number as sequence, all stamped 5.5, sent input 2 first.
  for (int input : {2, 0, 1}) {
    fill(h, uint64_t(input));
    h->ts.tv_sec = 5;
    h->ts.tv_nsec = 5;
    ASSERT_GT(tarvex_kiro_send_pkt(ins[input], &h, 1), 0);
  }
  std::vector<uint64_t> order;
  auto record_input = [](tarvex_kiro_pkt_buff* p, tarvex_kiro_queue* q, void* user) {
    static_cast<std::vector<uint64_t>*>(user)->push_back(seq_of(tarvex_kiro_pkt_buff_data(p, q) + 42));
  };
  // No output queue: the emission callback alone sees the packets.
  tarvex_kiro_worker* w = tarvex_kiro_run_fifo(ins.data(), nullptr, 3, pool, nullptr, record_input, &order, 1, -1);
  ASSERT_NE(w, nullptr);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  // Busy-waits until the worker has read all three inputs, then sleeps past the idle flush before
  // killing it.
  while (tarvex_kiro_queue_is_empty(ins[0]) + tarvex_kiro_queue_is_empty(ins[1]) + tarvex_kiro_queue_is_empty(ins[2]) <
             3 &&
         std::chrono::steady_clock::now() < give_up) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well past the idle flush
  tarvex_kiro_kill_worker(w);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2}));
}

// Inputs that are device queues of a Silicom card: the worker decodes the trailers itself while
// the queues are told not to, and gives them their card kind back when it stops.
TEST_F(Worker, FifoOrdersBySilicomTrailers) {
  tarvex_kiro_queue* spsc[2] = {queue(64), queue(64)};
  tarvex* rings[2];
  tarvex_kiro_queue device[2];
  tarvex_kiro_queue* ins[2];
  // Each device queue is a copy of an SPSC queue whose state points at a ring marked as a Silicom
  // card.
  for (int i = 0; i < 2; i++) {
    rings[i] = static_cast<tarvex*>(std::calloc(1, sizeof(tarvex)));
    rings[i]->hw_ts.is_silicom_hw_timestamp_card = 1;
    device[i] = *spsc[i];
    device[i].kind = TARVEX_KIRO_QUEUE_DEVICE;
    device[i].state = &rings[i];
    ins[i] = &device[i];
  }
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, 2 * kFifoSlots);
  // Full trailers (0xC3) on input 0 at 20.100; on input 1 at 20.050, then a compact one (0xC2) of
  // nanosecond 10, which begins second 21.
  auto trailer = [&](tarvex_kiro_queue* q, uint32_t sec, uint32_t nsec, bool full) {
    tarvex_kiro_pkt_buff* h = take();
    fill(h, 0);
    uint8_t* d = data(h);
    // fill writes 64 bytes, so the trailer follows them: a full one of 9 bytes gives 73, with
    // seconds at 64, nanoseconds at 68 and the tag at 72; a compact one of 5 gives 69, with
    // nanoseconds at 64 and the tag at 68.
    const uint16_t len = full ? 73 : 69;
    if (full) tvx::store_be32(d + len - 9, sec);
    tvx::store_be32(d + len - 5, nsec);
    d[len - 1] = full ? 0xC3 : 0xC2;
    h->len = len;
    ASSERT_GT(tarvex_kiro_send_pkt(q, &h, 1), 0);
    // Releases whatever handle h holds after the send, since the lambda takes a fresh one for each
    // packet.
    tarvex_kiro_release_packet_handle(cluster_, h);
  };
  trailer(ins[0], 20, 100, true);
  trailer(ins[1], 20, 50, true);
  // Its nanoseconds, 10, are below the 50 before it on input 1, so it is read as 21 s 10 ns.
  trailer(ins[1], 0, 10, false);
  Emitted e;
  tarvex_kiro_worker* w = tarvex_kiro_run_fifo(ins, nullptr, 2, pool, nullptr, record_emission, &e, 0, -1);
  ASSERT_NE(w, nullptr);
  // Checked with no wait after the start, so the flag must already be cleared when the start call
  // returns.
  EXPECT_EQ(rings[0]->hw_ts.is_silicom_hw_timestamp_card, 0) << "the queue no longer decodes";
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (tarvex_kiro_queue_is_empty(ins[0]) + tarvex_kiro_queue_is_empty(ins[1]) < 2 &&
         std::chrono::steady_clock::now() < give_up) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tarvex_kiro_kill_worker(w);
  EXPECT_EQ(rings[0]->hw_ts.is_silicom_hw_timestamp_card, 1) << "restored";
  EXPECT_EQ(rings[1]->hw_ts.is_silicom_hw_timestamp_card, 1);
  // 20.050 on input 1 precedes 20.100 on input 0, and the compact trailer comes last at 21 s 10
  // ns.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{20, 50}, {20, 100}, {21, 10}};
  EXPECT_EQ(e.stamps, expected);
  std::free(rings[0]);
  std::free(rings[1]);
}
