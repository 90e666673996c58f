// SPSC queues: sizes, the capacity and when each side sees the other's work, exchange of buffers,
// bursts, filters, statistics, the break flag, the defaults of the public calls, and rings that
// another process corrupted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "queue_test_util.h"

using namespace tvx::kiro;
using tvx::testing::BufferLedger;
using tvx::testing::id_of;

namespace {

class Spsc : public tvx::testing::QueueTest {
 protected:
  uint32_t buffers() const override { return 7860; }  // room for three rings of 2048 slots

  // Sends `n` fresh packets without flushing; returns how many the queue took.
  int send_n(tarvex_kiro_queue* q, int n, uint8_t flush_last = 0) {
    int sent = 0;
    for (int i = 0; i < n; i++) {
      tarvex_kiro_pkt_buff* h = take();
      h->len = 60;
      if (tarvex_kiro_send_pkt(q, &h, i == n - 1 ? flush_last : 0) > 0) sent++;
      tarvex_kiro_release_packet_handle(cluster_, h);
    }
    return sent;
  }
  // Receives until empty, giving every packet's buffer straight back to the cluster for a fresh one.
  int drain(tarvex_kiro_queue* q) {
    int got = 0;
    tarvex_kiro_pkt_buff* h = take();
    while (tarvex_kiro_recv_pkt(q, &h, 0) == 1) got++;
    tarvex_kiro_release_packet_handle(cluster_, h);
    return got;
  }
};

}  // namespace

TEST_F(Spsc, SizesAndFlushIntervals) {
  struct {
    uint32_t len, size, flush_mask;
  } cases[] = {{1, 32, 7}, {31, 32, 7}, {32, 32, 7}, {33, 64, 15}, {1024, 1024, 255}, {2048, 2048, 511}};
  for (auto& c : cases) {
    tarvex_kiro_queue* q = queue(c.len);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->spsc.ring->size, c.size) << "length " << c.len;
    EXPECT_EQ(q->spsc.ring->mask, c.size - 1) << "length " << c.len;
    EXPECT_EQ(q->spsc.ring->flush_mask, c.flush_mask) << "length " << c.len;
    EXPECT_EQ(q->spsc.ring->consumer_index, c.size - 1);
    EXPECT_EQ(q->spsc.ring->published_consumer_index, c.size - 1);
  }
  EXPECT_EQ(spsc::flush_mask_for(4096), 511u);
  EXPECT_EQ(__tarvex_kiro_get_next_available_queue_id(cluster_), 6u);
}

// Capacity, and the moment each side's work becomes visible to the other.
TEST_F(Spsc, CapacityAndVisibility) {
  struct {
    const char* what;
    uint32_t len;
    int sends;
    uint8_t flush_last;
    bool sync;
    int sent, visible;
  } cases[] = {
      {"a ring of 32 carries 30", 32, 31, 0, true, 30, 30},
      {"7 sends stay unpublished", 32, 7, 0, false, 7, 0},
      {"the 8th send publishes", 32, 8, 0, false, 8, 8},
      {"9 sends: 8 published", 32, 9, 0, false, 9, 8},
      {"one flushed send is visible", 32, 1, 1, false, 1, 1},
      {"a flush publishes the earlier ones too", 32, 5, 1, false, 5, 5},
      {"sync publishes", 32, 3, 0, true, 3, 3},
      {"a ring of 64 publishes every 16", 64, 15, 0, false, 15, 0},
      {"a ring of 2048 publishes every 512", 2048, 511, 0, false, 511, 0},
      {"... and at 512", 2048, 512, 0, false, 512, 512},
      {"a ring of 2048 carries 2046", 2048, 2047, 0, true, 2046, 2046},
  };
  for (auto& c : cases) {
    tarvex_kiro_queue* q = queue(c.len);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(send_n(q, c.sends, c.flush_last), c.sent) << c.what;
    if (c.sync) {
      EXPECT_EQ(tarvex_kiro_sync_queue(q, 1), 0);
    }
    EXPECT_EQ(tarvex_kiro_queue_is_empty(q), c.visible == 0 ? 1 : 0) << c.what;
    EXPECT_EQ(drain(q), c.visible) << c.what;
    tarvex_kiro_stat st;
    ASSERT_EQ(tarvex_kiro_stats(q, &st), 0);
    EXPECT_EQ(st.sent, uint64_t(c.sent)) << c.what;
    EXPECT_EQ(st.drop, uint64_t(c.sends - c.sent)) << c.what;
    EXPECT_EQ(st.recv, uint64_t(c.visible)) << c.what;
  }
}

// The consumer's releases reach the producer lazily too: a full ring stays full to the producer
// until the consumer passes a publication point or syncs.
TEST_F(Spsc, ReleasesReachTheProducerLazily) {
  tarvex_kiro_queue* q = queue(32);
  ASSERT_EQ(send_n(q, 30), 30);
  tarvex_kiro_sync_queue(q, 1);
  EXPECT_EQ(tarvex_kiro_queue_is_full(q), 1);
  tarvex_kiro_pkt_buff* h = take();
  ASSERT_EQ(tarvex_kiro_recv_pkt(q, &h, 0), 1);  // slot 0, a publication point
  EXPECT_EQ(tarvex_kiro_queue_is_full(q), 0);
  for (int i = 0; i < 6; i++) ASSERT_EQ(tarvex_kiro_recv_pkt(q, &h, 0), 1);  // slots 1-6
  EXPECT_EQ(send_n(q, 2), 1) << "released slots 1-6 are not published yet";
  EXPECT_EQ(tarvex_kiro_queue_is_full(q), 1);
  tarvex_kiro_sync_queue(q, 0);
  EXPECT_EQ(send_n(q, 7), 6) << "slot 6 is the published release: room up to slot 4";
  tarvex_kiro_release_packet_handle(cluster_, h);
}

TEST_F(Spsc, ExchangeCyclesTheRingsBuffers) {
  tarvex_kiro_queue* q = queue(32);
  std::set<uint32_t> ring_ids(q->spsc.ring->slots, q->spsc.ring->slots + 32);
  tarvex_kiro_pkt_buff* mine = take();
  const uint32_t first = id_of(mine);
  std::set<uint32_t> seen = {first};
  for (int i = 0; i < 200; i++) {
    tarvex_kiro_pkt_buff* before = mine;
    mine->len = 100;
    ASSERT_EQ(tarvex_kiro_send_pkt(q, &mine, 1), 100);
    EXPECT_NE(mine, before) << "a send hands back another buffer";
    seen.insert(id_of(mine));
    ASSERT_EQ(tarvex_kiro_recv_pkt(q, &mine, 0), 1);
    EXPECT_EQ(mine, before) << "the packet comes back in its own buffer";
    EXPECT_EQ(mine->len, 100);
  }
  ring_ids.insert(first);
  EXPECT_EQ(seen, ring_ids) << "the same 33 buffers cycle";
  tarvex_kiro_release_packet_handle(cluster_, mine);
  BufferLedger ledger(cluster_->buffer_count);
  ledger.add_cluster(cluster_);
  EXPECT_EQ(ledger.faults(), "");
}

TEST_F(Spsc, TooFewBuffersOrNoCluster) {
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(cluster_, free_buffers() - 63);
  ASSERT_NE(pool, nullptr);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_create_queue(cluster_, 64), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(free_buffers(), 63u) << "the free stack is untouched";
  errno = 0;
  EXPECT_EQ(__tarvex_kiro_create_queue_with_id(nullptr, 32, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_NE(queue(32), nullptr);
  EXPECT_EQ(free_buffers(), 31u);
}

TEST_F(Spsc, BurstsSendWhatFitsAndReceiveWhatIsThere) {
  tarvex_kiro_queue* q = queue(32);
  ASSERT_EQ(send_n(q, 26), 26);
  tarvex_kiro_pkt_buff* hs[10];
  for (auto& h : hs) (h = take())->len = 70;
  tarvex_kiro_pkt_buff* before[10];
  std::copy(hs, hs + 10, before);
  EXPECT_EQ(tarvex_kiro_send_pkt_burst(q, hs, 10, 1), 4);
  for (int i = 0; i < 4; i++) EXPECT_NE(hs[i], before[i]) << "element " << i << " exchanged";
  for (int i = 4; i < 10; i++) EXPECT_EQ(hs[i], before[i]) << "element " << i << " stays with the caller";
  tarvex_kiro_stat st;
  tarvex_kiro_stats(q, &st);
  EXPECT_EQ(st.sent, 30u);
  EXPECT_EQ(st.drop, 6u);

  tarvex_kiro_pkt_buff* in[32];
  for (auto& h : in) h = take();
  EXPECT_EQ(tarvex_kiro_recv_pkt_burst(q, in, 32, 0), 30);
  EXPECT_EQ(in[29]->len, 70);
  EXPECT_EQ(tarvex_kiro_recv_pkt_burst(q, in, 32, 0), 0);
  for (auto& h : in) tarvex_kiro_release_packet_handle(cluster_, h);
  for (auto& h : hs) tarvex_kiro_release_packet_handle(cluster_, h);
  BufferLedger ledger(cluster_->buffer_count);
  ledger.add_cluster(cluster_);
  EXPECT_EQ(ledger.faults(), "");
}

namespace {

// Bursts against the same packets sent or received one at a time, on clusters whose handle stride
// is a power of two (no metadata) and one that is not (168 bytes of metadata: 192), with and
// without the processor's wide vectors where it has them.
struct BurstSetting {
  uint32_t metadata_len;
  bool wide;
};
void PrintTo(const BurstSetting& s, std::ostream* os) {
  *os << "metadata " << s.metadata_len << (s.wide ? ", wide vectors" : ", no wide vectors");
}

class SpscBurst : public tvx::testing::QueueTest, public ::testing::WithParamInterface<BurstSetting> {
 protected:
  uint32_t buffers() const override { return 4000; }
  uint32_t metadata_len() const override { return GetParam().metadata_len; }
};

struct BurstCase {
  const char* what;
  uint32_t ring;
  bool send;       // the producer's side, else the consumer's
  uint32_t index;  // the side's own index
  uint32_t other;  // the other side's published index
  uint32_t n;
  uint8_t flush;
  int bad_handle;  // element that is given a pointer into a handle rather than a handle, or -1
  int bad_slot;    // slot, counted from the side's first, that names no buffer, or -1
  int moved;       // packets the burst sends or receives
};

// Ring of 64: publication every 16 slots. Producer room (other - index - 1) & mask, consumer's
// packets (other - index - 1) & mask; the consumer's first slot is index + 1.
const BurstCase kBurstCases[] = {
    {"send, no flush point passed", 64, true, 1, 63, 10, 0, -1, -1, 10},
    {"send ends on a flush point", 64, true, 8, 63, 8, 0, -1, -1, 8},
    {"send ends one short of a flush point", 64, true, 17, 16, 14, 0, -1, -1, 14},
    {"send across the wrap and two flush points", 64, true, 50, 49, 32, 0, -1, -1, 32},
    {"send with less room than packets", 64, true, 10, 20, 32, 0, -1, -1, 9},
    {"send into a full ring", 64, true, 10, 11, 32, 0, -1, -1, 0},
    {"send flushed", 64, true, 3, 63, 5, 1, -1, -1, 5},
    {"send of several chunks and spans", 256, true, 200, 199, 150, 0, -1, -1, 150},
    {"send stops at a bad handle after the wrap", 64, true, 50, 49, 32, 1, 20, -1, 20},
    {"send stops at a bad slot", 64, true, 5, 4, 32, 0, -1, 5, 5},
    {"send of a bad first handle", 64, true, 5, 4, 32, 0, 0, -1, 0},
    {"send stops at a bad slot in the second chunk", 256, true, 0, 255, 100, 0, -1, 70, 70},
    {"receive, no flush point passed", 64, false, 0, 12, 10, 0, -1, -1, 10},
    {"receive ends one short of a flush point", 64, false, 17, 40, 14, 0, -1, -1, 14},
    {"receive across the wrap and a flush point", 64, false, 55, 40, 32, 0, -1, -1, 32},
    {"receive of fewer packets than asked", 64, false, 55, 10, 32, 0, -1, -1, 18},
    {"receive from an empty ring", 64, false, 20, 21, 32, 0, -1, -1, 0},
    {"receive of several chunks and spans", 256, false, 100, 99, 200, 0, -1, -1, 200},
    {"receive stops at a bad slot after the wrap", 64, false, 55, 40, 32, 0, -1, 12, 12},
    {"receive stops at a bad handle", 64, false, 55, 40, 32, 0, 3, -1, 3},
    {"receive of a bad first slot", 64, false, 55, 40, 32, 0, -1, 0, 0},
};

// Where two images of a ring first differ, or "" when they are equal.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return "byte " + std::to_string(i) + (i >= 320 ? " (slot " + std::to_string((i - 320) / 4) + ")" : "");
  return "";
}

}  // namespace

TEST_P(SpscBurst, LeavesTheRingAsOneAtATime) {
  for (const BurstCase& c : kBurstCases) {
    SCOPED_TRACE(c.what);
    tarvex_kiro_queue* q = queue(c.ring);
    ASSERT_NE(q, nullptr);
    q->spsc.wide_exchange = q->spsc.wide_exchange && GetParam().wide;
    tarvex_kiro_spsc_ring* r = q->spsc.ring;
    if (c.send) {
      r->producer_index = c.index;
      r->published_consumer_index = c.other;
    } else {
      r->consumer_index = c.index;
      r->published_producer_index = c.other;
    }
    const uint32_t first = c.send ? c.index : c.index + 1;
    if (c.bad_slot >= 0) r->slots[(first + uint32_t(c.bad_slot)) & (c.ring - 1)] = cluster_->buffer_count + 3;
    std::vector<tarvex_kiro_pkt_buff*> start(c.n);
    for (auto& h : start) (h = take())->len = 60;
    if (c.bad_handle >= 0)
      start[size_t(c.bad_handle)] =
          reinterpret_cast<tarvex_kiro_pkt_buff*>(reinterpret_cast<uint8_t*>(start[size_t(c.bad_handle)]) + 8);
    const size_t bytes = spsc::kHeaderLen + 4 * size_t(c.ring);
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(r), reinterpret_cast<uint8_t*>(r) + bytes);

    std::vector<tarvex_kiro_pkt_buff*> burst = start;
    const int got = c.send ? tarvex_kiro_send_pkt_burst(q, burst.data(), c.n, c.flush)
                           : tarvex_kiro_recv_pkt_burst(q, burst.data(), c.n, 0);
    const std::vector<uint8_t> after_burst(reinterpret_cast<uint8_t*>(r), reinterpret_cast<uint8_t*>(r) + bytes);

    std::memcpy(r, before.data(), bytes);
    std::vector<tarvex_kiro_pkt_buff*> single = start;
    int moved = 0;
    for (uint32_t i = 0; i < c.n; i++) {
      errno = 0;
      const int res = c.send ? tarvex_kiro_send_pkt(q, &single[i], 0) : tarvex_kiro_recv_pkt(q, &single[i], 0);
      if (res > 0) {
        moved++;
        continue;
      }
      if (!c.send) break;  // empty or a bad id: the burst ends there too
      if (errno == EBADMSG) {
        r->dropped += c.n - i;  // a burst counts every packet it did not send
        break;
      }
    }
    if (c.flush) tarvex_kiro_sync_queue(q, 1);
    const std::vector<uint8_t> after_single(reinterpret_cast<uint8_t*>(r), reinterpret_cast<uint8_t*>(r) + bytes);

    EXPECT_EQ(moved, c.moved) << "the case moves what it says";
    const bool bad = c.bad_handle == moved || c.bad_slot == moved;
    EXPECT_EQ(got, bad && moved == 0 ? -1 : moved);
    EXPECT_EQ(first_difference(after_burst, after_single), "") << "ring after the burst and one at a time";
    EXPECT_EQ(burst, single) << "the caller's handles";
  }
}

INSTANTIATE_TEST_SUITE_P(Strides, SpscBurst,
                         ::testing::Values(BurstSetting{0, true}, BurstSetting{0, false}, BurstSetting{168, true}),
                         [](const ::testing::TestParamInfo<BurstSetting>& i) {
                           return std::string(i.param.metadata_len ? "stride192" : "stride64") +
                                  (i.param.wide ? "" : "_narrow");
                         });

// Longer than the cluster's buffers: never offered to the ring, single or in a burst.
TEST_F(Spsc, EveryLengthIsChecked) {
  tarvex_kiro_queue* q = queue(32);
  tarvex_kiro_pkt_buff* h = take();
  h->len = 1536;
  EXPECT_EQ(tarvex_kiro_send_pkt(q, &h, 1), 1536) << "the buffer length itself fits";
  h->len = 1537;
  tarvex_kiro_pkt_buff* kept = h;
  errno = 0;
  EXPECT_EQ(tarvex_kiro_send_pkt(q, &h, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(h, kept);

  tarvex_kiro_pkt_buff* hs[4];
  for (auto& b : hs) (b = take())->len = 100;
  hs[2]->len = 4000;
  tarvex_kiro_pkt_buff* before[4];
  std::copy(hs, hs + 4, before);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_send_pkt_burst(q, hs, 4, 1), 2) << "the burst ends before the long packet";
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(hs[2], before[2]);
  EXPECT_EQ(hs[3], before[3]);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_send_pkt_burst(q, hs + 2, 2, 1), 0);
  EXPECT_EQ(errno, EMSGSIZE);
  tarvex_kiro_stat st;
  tarvex_kiro_stats(q, &st);
  EXPECT_EQ(st.sent, 3u);
  EXPECT_EQ(st.drop, 0u) << "a refused length is not a drop";
}

TEST_F(Spsc, FiltersOnEachSide) {
  tarvex_kiro_queue* q = queue(32);
  EXPECT_EQ(tarvex_kiro_remove_bpf_filter(q), -1) << "nothing installed";
  EXPECT_LT(tarvex_kiro_set_bpf_filter(q, const_cast<char*>("not a filter (")), 0);
  EXPECT_EQ(q->bpf_active, 0u);
  // Frames: IPv4 (kept by "ip") and ARP (refused).
  auto frame = [&](uint16_t ethertype) {
    tarvex_kiro_pkt_buff* h = take();
    uint8_t* d = data(h);
    std::memset(d, 0, 60);
    d[12] = uint8_t(ethertype >> 8);
    d[13] = uint8_t(ethertype);
    d[14] = 0x45;
    h->len = 60;
    return h;
  };
  ASSERT_EQ(tarvex_kiro_set_bpf_filter(q, const_cast<char*>("arp")), 0);
  ASSERT_EQ(tarvex_kiro_set_bpf_filter(q, const_cast<char*>("ip")), 0) << "a second filter replaces the first";
  tarvex_kiro_pkt_buff* arp = frame(0x0806);
  tarvex_kiro_pkt_buff* kept = arp;
  EXPECT_EQ(tarvex_kiro_send_pkt(q, &arp, 1), 0);
  EXPECT_EQ(arp, kept) << "a refused packet stays with the sender";
  tarvex_kiro_stat st;
  tarvex_kiro_stats(q, &st);
  EXPECT_EQ(st.drop, 0u) << "a single send does not count what the filter refused";

  // Put IP, ARP, IP into the ring unfiltered, then receive through the filter.
  ASSERT_EQ(tarvex_kiro_remove_bpf_filter(q), 0);
  uint16_t types[] = {0x0800, 0x0806, 0x0800, 0x0806, 0x0800};
  for (uint16_t t : types) {
    tarvex_kiro_pkt_buff* h = frame(t);
    ASSERT_GT(tarvex_kiro_send_pkt(q, &h, 1), 0);
    tarvex_kiro_release_packet_handle(cluster_, h);
  }
  ASSERT_EQ(tarvex_kiro_set_bpf_filter(q, const_cast<char*>("ip")), 0);
  tarvex_kiro_pkt_buff* h = take();
  ASSERT_EQ(tarvex_kiro_recv_pkt(q, &h, 0), 1);
  ASSERT_EQ(tarvex_kiro_recv_pkt(q, &h, 0), 1);
  tarvex_kiro_stats(q, &st);
  EXPECT_EQ(st.recv, 3u) << "the single receive counts the packet it skipped";
  tarvex_kiro_pkt_buff* burst[4] = {h, take(), take(), take()};
  EXPECT_EQ(tarvex_kiro_recv_pkt_burst(q, burst, 4, 0), 1);
  EXPECT_EQ(data(burst[0])[13], 0x00) << "an IPv4 frame";
  tarvex_kiro_stats(q, &st);
  EXPECT_EQ(st.recv, 4u) << "the burst does not count the one it skipped";

  // A burst send skips what the filter refuses and counts it as dropped.
  tarvex_kiro_pkt_buff* out[3] = {frame(0x0806), frame(0x0800), frame(0x0806)};
  tarvex_kiro_pkt_buff* before[3] = {out[0], out[1], out[2]};
  const uint64_t dropped = st.drop;
  EXPECT_EQ(tarvex_kiro_send_pkt_burst(q, out, 3, 1), 1);
  EXPECT_EQ(out[0], before[0]);
  EXPECT_NE(out[1], before[1]);
  EXPECT_EQ(out[2], before[2]);
  tarvex_kiro_stats(q, &st);
  EXPECT_EQ(st.drop, dropped + 2);
}

// A frame whose length claims more than its buffer is refused by the filter, not read past it.
TEST_F(Spsc, FilterNeverReadsPastTheBuffer) {
  tarvex_kiro_queue* q = queue(32);
  ASSERT_EQ(tarvex_kiro_set_bpf_filter(q, const_cast<char*>("ether[1000:4] = 0 or ip")), 0);
  tarvex_kiro_pkt_buff* h = take();
  h->len = 1500;
  record_of(h)->data_offset = 200;  // 200 + 1500 > 1536 + 64
  EXPECT_EQ(__tarvex_kiro_spsc_send_pkt(q, &h, 1), 0);
}

TEST_F(Spsc, BreakEndsOneWaitingReceive) {
  tarvex_kiro_queue* q = queue(32);
  tarvex_kiro_pkt_buff* h = take();
  tarvex_kiro_queue_breakloop(q);
  EXPECT_EQ(tarvex_kiro_recv_pkt(q, &h, 0), 0);
  EXPECT_EQ(q->break_flag, 1u) << "a receive without wait leaves the flag";
  EXPECT_EQ(tarvex_kiro_recv_pkt(q, &h, 1), 0);
  EXPECT_EQ(q->break_flag, 0u) << "the waiting receive clears it";
  tarvex_kiro_queue_breakloop(q);
  tarvex_kiro_pkt_buff* b[2] = {h, take()};
  EXPECT_EQ(tarvex_kiro_recv_pkt_burst(q, b, 2, 1), 0);
  EXPECT_EQ(q->break_flag, 0u);
  // A receive that finds a packet leaves the flag for the next waiting receive.
  ASSERT_EQ(send_n(q, 1, 1), 1);
  tarvex_kiro_queue_breakloop(q);
  EXPECT_EQ(tarvex_kiro_recv_pkt(q, &b[0], 1), 1);
  EXPECT_EQ(q->break_flag, 1u);
}

TEST_F(Spsc, DefaultsOfTheEmptySlots) {
  tarvex_kiro_queue* q = queue(32);
  hw_filtering_rule rule = {};
  struct timespec ts = {};
  tarvex_kiro_pkt_buff* h = take();
  EXPECT_EQ(tarvex_kiro_add_hw_rule(q, &rule), -1);
  EXPECT_EQ(tarvex_kiro_remove_hw_rule(q, 1), -1);
  EXPECT_EQ(tarvex_kiro_get_device_clock(q, &ts), -1);
  EXPECT_EQ(tarvex_kiro_set_device_clock(q, &ts), -1);
  EXPECT_EQ(tarvex_kiro_adjust_device_clock(q, &ts, 1), -1);
  EXPECT_EQ(tarvex_kiro_send_pkt_get_time(q, &h, 1, &ts), -1);
  uint8_t indir[128] = {};
  EXPECT_EQ(tarvex_kiro_set_rxfh_indir(q, indir), 0);
  EXPECT_EQ(tarvex_kiro_get_queue_speed(q), 0u);
  EXPECT_EQ(tarvex_kiro_get_queue_id(q), 0u);
  tarvex_kiro_queue_settings settings;
  tarvex_kiro_get_queue_settings(q, &settings);
  EXPECT_EQ(settings.max_pkt_len, 1536u);
  EXPECT_EQ(settings.metadata_len, 40u);
  tarvex_kiro_queue bare = {};
  EXPECT_EQ(tarvex_kiro_recv_pkt(&bare, &h, 0), -1);
  EXPECT_EQ(tarvex_kiro_send_pkt(&bare, &h, 0), -1);
  EXPECT_EQ(tarvex_kiro_sync_queue(&bare, 1), 0);
  EXPECT_EQ(tarvex_kiro_queue_is_empty(&bare), -1);
  tarvex_kiro_stat st;
  EXPECT_EQ(tarvex_kiro_stats(&bare, &st), -1);
}

TEST(DeviceQueueId, InterfaceIndexInTheUpperHalfChannelAndModeBelow) {
  struct {
    int ifindex;
    uint32_t channel, mode;
    bool fits;
    uint32_t id;
  } cases[] = {{3, 0, 0, true, 196608},          {5, 0, 0, true, 327680},           {-1, 7, 1, true, 0xFFFFFFFF},
               {0xFFFF, 0, 0, true, 0xFFFF0000}, {0x10000, 0, 0, false, 0},         {0x7FFFFFFF, 0, 0, false, 0},
               {5, 0, 1, true, 327681},          {5, 1, 0, true, 327684},           {5, 3, 2, true, 327694},
               {5, 0x3FFF, 2, true, 0x5FFFE},    {5, 0x4000, 0, false, 0}};
  for (auto& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(device_queue_id(c.ifindex, c.channel, c.mode, &id), c.fits) << c.ifindex << "@" << c.channel;
    if (c.fits) {
      EXPECT_EQ(id, c.id) << c.ifindex << "@" << c.channel;
    }
  }
}

// What another process writes into the shared ring never moves an access outside it and never
// turns into a handle of a buffer that does not exist (run under ASan).
TEST_F(Spsc, CorruptRingsGiveNoWildHandle) {
  tarvex_kiro_queue* q = queue(32);
  tarvex_kiro_spsc_ring* r = q->spsc.ring;
  ASSERT_EQ(send_n(q, 8), 8);
  // The geometry is this handle's own copy: a rewritten size or mask changes nothing.
  r->size = 1u << 30;
  r->mask = 0xFFFFFFFF;
  r->flush_mask = 0;
  r->consumer_index = 0xFFFFFF00;  // masked: slot 0
  r->published_producer_index = 0xFFFFFF09;
  tarvex_kiro_pkt_buff* h = take();
  EXPECT_EQ(tarvex_kiro_recv_pkt(q, &h, 0), 1);
  EXPECT_EQ(q->spsc.size, 32u);

  // A slot that names no buffer: refused, nothing exchanged.
  r->slots[2] = cluster_->buffer_count;
  tarvex_kiro_pkt_buff* mine = h;
  errno = 0;
  EXPECT_EQ(tarvex_kiro_recv_pkt(q, &h, 0), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(h, mine);
  tarvex_kiro_pkt_buff* b[2] = {h, take()};
  EXPECT_EQ(tarvex_kiro_recv_pkt_burst(q, b, 2, 0), -1);
  EXPECT_EQ(b[0], mine);
  r->slots[2] = 0xFFFFFFFF;
  r->slots[10] = cluster_->buffer_count + 5;  // the producer's next slot
  r->producer_index = 10;
  h->len = 60;
  EXPECT_EQ(tarvex_kiro_send_pkt(q, &h, 1), -1);
  EXPECT_EQ(h, mine);
  EXPECT_EQ(tarvex_kiro_send_pkt_burst(q, &h, 1, 1), -1);

  // A pointer that is no handle of the cluster is not put into the ring either.
  r->slots[10] = 3;
  auto* inside = reinterpret_cast<tarvex_kiro_pkt_buff*>(reinterpret_cast<uint8_t*>(h) + 8);
  inside->len = 60;
  EXPECT_EQ(tarvex_kiro_send_pkt(q, &inside, 1), -1);
  EXPECT_EQ(r->slots[10], 3u);
  tarvex_kiro_pkt_buff outside = {};
  tarvex_kiro_pkt_buff* stray = &outside;
  EXPECT_EQ(tarvex_kiro_send_pkt(q, &stray, 1), -1);
  EXPECT_EQ(r->slots[10], 3u);
}

// A ring is bound only when its geometry is that of a ring this library makes and fits its segment.
TEST_F(Spsc, BindChecksTheGeometry) {
  tarvex_kiro_queue* q = queue(64);
  tarvex_kiro_spsc_ring* r = q->spsc.ring;
  struct {
    const char* what;
    uint32_t size, mask, flush_mask;
    bool ok;
  } cases[] = {
      {"as made", 64, 63, 15, true},
      {"smaller ring in the same segment", 32, 31, 7, true},
      {"not a power of two", 48, 47, 11, false},
      {"below 32", 16, 15, 3, false},
      {"mask not size - 1", 64, 127, 15, false},
      {"flush mask off", 64, 63, 31, false},
      {"larger than its segment", 128, 127, 31, false},
      {"far larger", 1u << 31, 0x7FFFFFFF, 511, false},
  };
  for (auto& c : cases) {
    r->size = c.size;
    r->mask = c.mask;
    r->flush_mask = c.flush_mask;
    tarvex_kiro_queue other = *q;
    EXPECT_EQ(bind_spsc_ring(&other, q->segment, cluster_->buffer_count), c.ok) << c.what;
  }
  r->size = 64;
  r->mask = 63;
  r->flush_mask = 15;
}
