// `kiro:` names of cluster queues opened through tarvex_open: which queue and pool a name attaches,
// what a failed open gives back, packets in place and copied, sends that do not fit a buffer, the
// readiness descriptor, sampling, a reentrant handle used from two threads, and processes sharing
// one queue through names.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "ipc.h"
#include "kiro_test_util.h"
#include "operation_tables.h"
#include "mod_kiro/mod_kiro_test_api.h"
#include "mod_kiro/queue_backend.h"
#include "mod_kiro/sampling.h"
#include "queue_test_util.h"
#include "recording_port.h"
#include "tarvex_backend.h"

using tvx::testing::BufferLedger;
using tvx::testing::in_child;
using tvx::testing::ObjectRequestLog;
using tvx::testing::RecordingPort;
using tvx::testing::set_mode_and_enable;
using tvx::testing::Signal;

namespace {

// The cluster the fixture creates through cluster_id() and the number every "kiro:" name here
// starts with.
constexpr uint32_t kId = 33;
constexpr uint32_t kQueueType = TARVEX_KIRO_MM_QUEUE;
constexpr uint32_t kPoolType = TARVEX_KIRO_MM_POOL;
constexpr size_t kSeqAt = 42;  // the UDP payload of frames::udp

// Writes seq at kSeqAt and fills every later byte with seq plus its index, cut to a byte; for seq
// 1, byte 50 holds 51, so a byte moved or torn between frames shows in frame_intact.
frames::Bytes frame_with(uint64_t seq, size_t size) {
  frames::Bytes f = frames::udp(size);
  std::memcpy(&f[kSeqAt], &seq, sizeof seq);
  for (size_t i = kSeqAt + sizeof seq; i < f.size(); i++) f[i] = uint8_t(seq + i);
  return f;
}
// Copies the sequence out with memcpy, since byte 42 of a frame is not aligned for a uint64_t.
uint64_t seq_in(const uint8_t* frame) {
  uint64_t seq;
  std::memcpy(&seq, frame + kSeqAt, sizeof seq);
  return seq;
}
// Recomputes the fill of frame_with; a frame of 50 bytes or fewer has nothing after its sequence
// and always passes.
bool frame_intact(const uint8_t* frame, size_t size) {
  const uint64_t seq = seq_in(frame);
  for (size_t i = kSeqAt + sizeof seq; i < size; i++)
    if (frame[i] != uint8_t(seq + i)) return false;
  return true;
}

bool readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  // True only when poll reports the one descriptor with POLLIN; a timeout of 0 checks without
  // waiting.
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// Each test gets cluster 33 from QueueTest plus a queue of 64 with a pool of 4 buffers, the pair
// the tests open as "33@0".
class QueueBackend : public tvx::testing::QueueTest {
 protected:
  uint32_t cluster_id() const override { return kId; }
  void SetUp() override {
    QueueTest::SetUp();
    // A skipped or failed base setup leaves no cluster to create the pair in.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(tarvex_kiro_create_queue_pool_pair(cluster_, 64, 4, &in_, &pool_), 0) << "errno " << errno;
  }
  void TearDown() override {
    // Handles opened through open() and not closed through close() are closed before the recording
    // port and the cluster go away.
    for (tarvex* r : rings_) tarvex_close(r);
    if (port_) port_->uninstall();
    QueueTest::TearDown();
  }

  // An enabled handle on "kiro:<part>", closed at the end of the test.
  tarvex* open(const std::string& part, uint32_t flags = 0, socket_mode mode = send_and_recv_mode) {
    // 2048 is the capture length every handle here is opened with.
    tarvex* r = tarvex_open(("kiro:" + part).c_str(), 2048, flags);
    if (!r) return nullptr;
    // Listed before enabling, so a handle whose enable fails is still closed in TearDown.
    rings_.push_back(r);
    EXPECT_TRUE(set_mode_and_enable(r, mode)) << "socket mode " << mode;
    return r;
  }
  void close(tarvex* r) {
    // Dropped from the list first so TearDown does not close it a second time.
    std::erase(rings_, r);
    tarvex_close(r);
  }
  // Only meaningful for handles opened by this back end, whose private data is its context.
  static tarvex_kiro_spsc_ctx* ctx(tarvex* r) { return static_cast<tarvex_kiro_spsc_ctx*>(r->priv_data); }

  // The cluster's own side of queue 0: a frame in, or the next frame out (its handle in *out).
  int put(const frames::Bytes& f, uint8_t flush = 1, uint32_t ts_nsec = 0) {
    // Fills a handle from take() with the frame, hash 0xABCD and, when ts_nsec is nonzero, a time
    // of 5 s plus ts_nsec; whatever handle the send leaves in h goes back to the cluster, and the
    // send's result is returned.
    tarvex_kiro_pkt_buff* h = take();
    std::memcpy(data(h), f.data(), f.size());
    h->len = uint16_t(f.size());
    h->hash = 0xABCD;
    h->ts.tv_sec = ts_nsec ? 5 : 0;
    h->ts.tv_nsec = ts_nsec;
    const int r = tarvex_kiro_send_pkt(in_, &h, flush);
    tarvex_kiro_release_packet_handle(cluster_, h);
    return r;
  }
  tarvex_kiro_pkt_buff* get() {
    // A spare handle is taken first; on a packet the caller gets it and must release it, otherwise
    // it goes straight back and null says the queue was empty.
    tarvex_kiro_pkt_buff* h = take();
    if (tarvex_kiro_recv_pkt(in_, &h, 0) == 1) return h;
    tarvex_kiro_release_packet_handle(cluster_, h);
    return nullptr;
  }

  // Every byte of every buffer slot of the cluster.
  std::vector<uint8_t> slots() const {
    // Slot i starts at i * slot_size in the result, which changed() relies on.
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < cluster_->buffer_count; i++) {
      const uint8_t* b = cluster_->buffer_table[i].virt_addr;
      all.insert(all.end(), b, b + cluster_->slot_size);
    }
    return all;
  }
  // The slots that differ between two pictures.
  std::vector<uint32_t> changed(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) const {
    std::vector<uint32_t> ids;
    // Ids come out in ascending order, so a single changed slot compares equal to a one-element
    // vector.
    for (uint32_t i = 0; i < cluster_->buffer_count; i++)
      if (std::memcmp(&before[size_t(i) * cluster_->slot_size], &after[size_t(i) * cluster_->slot_size],
                      cluster_->slot_size) != 0)
        ids.push_back(i);
    return ids;
  }

  // Queue of the fixture's pair, through which the tests act as the cluster's side of queue 0.
  tarvex_kiro_queue* in_ = nullptr;
  tarvex_kiro_buffer_pool* pool_ = nullptr;
  std::vector<tarvex*> rings_;
  // Null unless a test installs a recording port; TearDown uninstalls it.
  RecordingPort* port_ = nullptr;
};

ObjectRequestLog lock_of(uint32_t cluster, uint32_t type, uint32_t id, uint32_t code) {
  // The fourth field is 0 for a cluster entry and 1 for every other type; code is the request
  // code, 137 for the attaching requests and 138 for the ones the tests collect as unlocks.
  return {cluster, type, id, type == TARVEX_KIRO_MM_CLUSTER ? 0u : 1u, code};
}

TEST_F(QueueBackend, NamesPickTheQueueAndThePoolOfItsId) {
  tarvex_kiro_queue* q1 = nullptr;
  // A second pair gives queue 1 with a pool of the same id, so "33@1" has both to attach.
  ASSERT_EQ(tarvex_kiro_create_queue_pool_pair(cluster_, 64, 4, &q1, nullptr), 0);
  ASSERT_EQ(tarvex_kiro_get_queue_id(q1), 1u);
  // Installed only now so the log holds just the requests of the opens below.
  port_ = RecordingPort::install();
  struct Case {
    const char* part;
    int result;
    uint32_t cluster, queue;  // the queue and pool asked for; a failed open: the cluster asked for
    bool asks;                // whether the module is asked for anything
  } cases[] = {
      {"33@1", 0, kId, 1, true},
      {"33", 0, kId, 0, true},
      {"@@33@@1", 0, kId, 1, true},
      {"33@1@7", 0, kId, 1, true},
      {"33@", 0, kId, 0, true},
      {"", -2, 0, 0, false},
      {"@@@", -2, 0, 0, false},
      {"abc@1", -1, 0, 1, true},            // not a number: cluster 0, which does not exist
      {"4294967329@0", -1, 0, 0, false},    // 2^32 + 33 would otherwise wrap to cluster 33
      {"33@4294967296", -1, 0, 0, false},
  };
  for (const Case& c : cases) {
    // A bare handle with its name set directly goes straight to the back end's open, so the
    // results are the back end's own codes, -2 for a name with no cluster and -1 for a name that
    // fails later.
    tarvex* ring = tarvex_handle_alloc();
    ASSERT_NE(ring, nullptr);
    ring->device_name = strdup(c.part);
    port_->clear();
    EXPECT_EQ(tarvex_mod_kiro_spsc_open(ring), c.result) << c.part;
    const std::vector<ObjectRequestLog> log = port_->requests();
    if (c.result == 0) {
      EXPECT_EQ(ctx(ring)->cluster_id, c.cluster) << c.part;
      EXPECT_EQ(ctx(ring)->queue_id, c.queue) << c.part;
      // A successful open asks for the cluster entry (type 0), then the queue, then the pool of
      // the queue's id, each with code 137.
      const std::vector<ObjectRequestLog> expected = {lock_of(kId, 0, 0, 137), lock_of(kId, kQueueType, c.queue, 137),
                                                      lock_of(kId, kPoolType, c.queue, 137)};
      EXPECT_EQ(log, expected) << c.part;
      EXPECT_EQ(ring->direction, rx_only_direction);
      tarvex_mod_kiro_spsc_close(ring);
    } else {
      // A failed open leaves no socket and no private data behind, and the first request, if any,
      // names the cluster the text parsed to, 0 for "abc".
      EXPECT_EQ(ring->fd, -1) << c.part << ": the socket is closed";
      EXPECT_EQ(ring->priv_data, nullptr) << c.part;
      EXPECT_EQ(!log.empty(), c.asks) << c.part;
      if (!log.empty()) {
        EXPECT_EQ(log[0].cluster_id, c.cluster) << c.part;
      }
    }
    // Holds for both branches: a closed success and a failure leave cluster 33 unmapped.
    EXPECT_EQ(__tarvex_kiro_ipc_get_map_handle(kId), nullptr) << c.part << ": nothing stays mapped";
    tarvex_handle_free(ring);
  }
}

// Each failure after the queue was attached detaches it again, so the consumer side is free for
// the next open.
TEST_F(QueueBackend, FailedOpensDetachWhatTheyAttached) {
  // A queue made by QueueTest alone gets id 1 with no pool 1, so opening "33@1" finds the queue
  // but not the pool.
  tarvex_kiro_queue* lone = queue(64);  // queue 1, without a pool 1
  ASSERT_NE(lone, nullptr);
  ASSERT_EQ(tarvex_kiro_get_queue_id(lone), 1u);
  tarvex_kiro_queue* q2 = nullptr;
  tarvex_kiro_buffer_pool* drained = nullptr;
  ASSERT_EQ(tarvex_kiro_create_queue_pool_pair(cluster_, 64, 1, &q2, &drained), 0);
  ASSERT_EQ(tarvex_kiro_get_pool_id(drained), 2u);
  // Taking the only buffer of pool 2 makes "33@2" fail for an empty pool.
  tarvex_kiro_pkt_buff* taken = tarvex_kiro_get_packet_handle_from_pool(drained);
  ASSERT_NE(taken, nullptr);

  port_ = RecordingPort::install();
  struct Case {
    const char* what;
    const char* part;
    int err;
    std::vector<ObjectRequestLog> unlocks;
  } cases[] = {
      {"no such queue", "33@9", ENOENT, {lock_of(kId, 0, 0, 138)}},
      {"a queue without a pool of its id", "33@1", ENOENT, {lock_of(kId, kQueueType, 1, 138), lock_of(kId, 0, 0, 138)}},
      {"an empty pool",
       "33@2",
       ENOBUFS,
       {lock_of(kId, kPoolType, 2, 138), lock_of(kId, kQueueType, 2, 138), lock_of(kId, 0, 0, 138)}},
  };
  for (const Case& c : cases) {
    port_->clear();
    errno = 0;
    EXPECT_EQ(tarvex_open((std::string("kiro:") + c.part).c_str(), 2048, 0), nullptr) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    std::vector<ObjectRequestLog> unlocks;
    // Only the code 138 requests are kept, so the attaching requests do not enter the comparison.
    for (const ObjectRequestLog& r : port_->requests())
      if (r.code == 138) unlocks.push_back(r);
    EXPECT_EQ(unlocks, c.unlocks) << c.what;
    EXPECT_EQ(__tarvex_kiro_ipc_get_map_handle(kId), nullptr) << c.what;
  }
  // Attaching the consumer side of queue 1 again only works if the failed "33@1" open detached it.
  tarvex_kiro_queue* again = tarvex_kiro_ipc_attach_queue(kId, 1, 0);
  EXPECT_NE(again, nullptr) << "the consumer side of queue 1 was given back; errno " << errno;
  tarvex_kiro_ipc_detach_queue(again);
  // With its buffer back, pool 2 is no longer empty and the same name now opens.
  tarvex_kiro_release_packet_handle_to_pool(drained, taken);
  EXPECT_NE(open("33@2"), nullptr) << "a pool with a buffer opens";
}

TEST_F(QueueBackend, PacketsInPlaceAndCopied) {
  tarvex* ring = open("33@0");
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  // After the open the handle's name is only the cluster part.
  EXPECT_STREQ(ring->device_name, "33");

  // In place: the pointer is the buffer the producer wrote, its time the handle's.
  const frames::Bytes first = frame_with(1, 100);
  // The handle's time is 5 s and 7000 ns, which shows up below as 7 microseconds and 5 * 10^9 +
  // 7000 = 5000007000 ns.
  ASSERT_EQ(put(first, 1, 7000), 100);
  u_char* p = nullptr;
  struct tarvex_pkthdr hdr = {};
  // A buffer length of 0 asks for the packet in place; the last argument lets the call wait.
  ASSERT_EQ(tarvex_recv(ring, &p, 0, &hdr, 1), 1);
  EXPECT_EQ(hdr.len, 100u);
  EXPECT_EQ(hdr.caplen, 100u);
  EXPECT_EQ(std::memcmp(p, first.data(), first.size()), 0);
  EXPECT_EQ(hdr.extended_hdr.pkt_hash, 0xABCDu);
  EXPECT_EQ(hdr.ts.tv_sec, 5);
  EXPECT_EQ(hdr.ts.tv_usec, 7);
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns, 5000007000ull);
  EXPECT_EQ(hdr.extended_hdr.rx_direction, 1);
  // The pointer is the data of the buffer the handle's context now holds, so the handle keeps that
  // buffer until its next receive.
  EXPECT_EQ(p, tarvex_kiro_pkt_buff_data(ctx(ring)->held, ctx(ring)->queue)) << "no byte was copied";

  // Copied: parsed, timestamped on arrival, cut at the caller's buffer.
  const frames::Bytes big = frame_with(2, 1500);
  ASSERT_EQ(put(big), 1500);
  // The first of these two frames has no time, the second a time of 9000 ns.
  ASSERT_EQ(put(frame_with(3, 1500), 1, 9000), 1500);
  std::vector<u_char> buf(2048);
  u_char* bp = buf.data();
  hdr = {};
  // With a caller buffer the frame is copied, parsed and given an arrival time.
  ASSERT_EQ(tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 1500u);
  EXPECT_EQ(std::memcmp(buf.data(), big.data(), big.size()), 0);
  // 17 is the UDP protocol number; 5678 is the destination port frames::udp builds.
  EXPECT_EQ(hdr.extended_hdr.parsed_pkt.l3_proto, 17);
  EXPECT_EQ(hdr.extended_hdr.parsed_pkt.l4_dst_port, 5678);
  EXPECT_NE(hdr.ts.tv_sec, 0) << "a copied packet without a time gets one";
  // A 64-byte buffer cuts caplen to 64 while len keeps the frame's 1500, and the sequence at byte
  // 42 still lies inside the copied 64 bytes.
  ASSERT_EQ(tarvex_recv(ring, &bp, 64, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 64u);
  EXPECT_EQ(hdr.len, 1500u);
  EXPECT_EQ(seq_in(buf.data()), 3u);
  // Without waiting, an empty queue gives 0.
  EXPECT_EQ(tarvex_recv(ring, &bp, 64, &hdr, 0), 0) << "empty";

  tarvex_stat st = {};
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  // All three frames count as received, the in-place one included.
  EXPECT_EQ(st.recv, 3u);
  EXPECT_EQ(st.drop, 0u);

  // A 60-byte frame sent after a 1500-byte packet was received is 60 bytes, with no time of its own.
  const frames::Bytes small = frame_with(4, 60);
  ASSERT_EQ(tarvex_send(ring, reinterpret_cast<char*>(const_cast<uint8_t*>(small.data())), 60, 1), 60);
  // The frame sent on the handle goes into queue 0 itself, so the cluster's side reads it back
  // here.
  tarvex_kiro_pkt_buff* h = get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->len, 60);
  EXPECT_EQ(std::memcmp(data(h), small.data(), small.size()), 0);
  EXPECT_EQ(h->ts.tv_nsec, 0u) << "the received packet's time does not travel with the frame sent";
  tarvex_kiro_release_packet_handle(cluster_, h);
}

TEST_F(QueueBackend, OversizedSendsAreRefusedAndNeighboursKept) {
  tarvex* ring = open("33@0");
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  // Every byte set to 0xA5 so any write into any slot shows in changed().
  for (uint32_t i = 0; i < cluster_->buffer_count; i++)
    std::memset(cluster_->buffer_table[i].virt_addr, 0xA5, cluster_->slot_size);
  std::vector<char> frame(4000, 0x3C);

  const std::vector<uint8_t> before = slots();
  // 1536 is accepted further down, so each of these is past the largest frame a buffer takes and
  // is refused with EMSGSIZE.
  for (u_int len : {1537u, 1600u, 4000u}) {
    errno = 0;
    EXPECT_EQ(tarvex_send(ring, frame.data(), len, 1), -1) << len;
    EXPECT_EQ(errno, EMSGSIZE) << len;
  }
  EXPECT_EQ(changed(before, slots()), std::vector<uint32_t>{}) << "a refused frame writes nothing";
  // No refused frame reached the queue either.
  EXPECT_EQ(tarvex_kiro_queue_is_empty(in_), 1);

  // The last packet received left its frame far into the held buffer: a frame sent next starts at
  // the headroom again and stays in its own slot.
  tarvex_kiro_pkt_buff* h = take();
  h->len = 1536;
  // Pulling 1400 of 1536 bytes leaves 136, starting 1400 bytes past where the frame began, near
  // the end of its slot.
  ASSERT_EQ(tarvex_kiro_pkt_buff_pull_only(h, 1400), 136);
  ASSERT_EQ(tarvex_kiro_send_pkt(in_, &h, 1), 136);
  tarvex_kiro_release_packet_handle(cluster_, h);
  u_char* p = nullptr;
  struct tarvex_pkthdr hdr = {};
  // The in-place receive makes the handle hold that buffer with its frame far from the headroom.
  ASSERT_EQ(tarvex_recv(ring, &p, 0, &hdr, 0), 1);
  const std::vector<uint8_t> held = slots();
  ASSERT_EQ(tarvex_send(ring, frame.data(), 1536, 1), 1536) << "the largest frame a buffer takes";
  h = get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->len, 1536);
  // The sent frame starts at the buffer's headroom, not at the offset the held buffer's frame had.
  EXPECT_EQ(data(h), cluster_->buffer_table[tvx::testing::id_of(h)].virt_addr + tvx::kiro::kHeadroom);
  EXPECT_EQ(changed(held, slots()), std::vector<uint32_t>{tvx::testing::id_of(h)}) << "only the sent buffer changed";
  tarvex_kiro_release_packet_handle(cluster_, h);
}

// A producer that describes a frame running past the end of its buffer gets it passed over: no
// byte of the neighbouring buffer is handed out or copied.
TEST_F(QueueBackend, FramesPastTheirBufferArePassedOver) {
  // The cases put the limit at an offset plus length of 1600: 64 + 1536 and 1599 + 1 reach it, 65
  // + 1536 and 1600 + 1 pass it by one byte, and 1000 + 1536 far more.
  tarvex* ring = open("33@0");
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  struct {
    uint16_t offset, len;
    bool delivered;
  } cases[] = {{64, 1536, true}, {1000, 1536, false}, {65, 1536, false}, {1599, 1, true}, {1600, 1, false}};
  std::vector<u_char> buf(2048);
  uint64_t seq = 0;
  for (auto& c : cases) {
    // Each case runs once in place (length 0) and once copied into a 2048-byte buffer.
    for (u_int buffer_len : {0u, u_int(buf.size())}) {
      tarvex_kiro_pkt_buff* h = take();
      h->len = c.len;
      tvx::kiro::record_of(h)->data_offset = c.offset;
      // The described frame is queued without a flush and a good 60-byte frame is put behind it,
      // so a receive that passes the bad one over still returns a packet.
      ASSERT_EQ(tarvex_kiro_send_pkt(in_, &h, 0), c.len);
      tarvex_kiro_release_packet_handle(cluster_, h);
      ASSERT_EQ(put(frame_with(++seq, 60)), 60);

      u_char* p = buffer_len ? buf.data() : nullptr;
      struct tarvex_pkthdr hdr = {};
      ASSERT_EQ(tarvex_recv(ring, &p, buffer_len, &hdr, 0), 1);
      // A frame inside its buffer comes first and the good frame takes a second receive.
      if (c.delivered) {
        EXPECT_EQ(hdr.len, c.len) << "offset " << c.offset << ": a frame inside its buffer";
        ASSERT_EQ(tarvex_recv(ring, &p, buffer_len, &hdr, 0), 1);
      }
      EXPECT_EQ(hdr.len, 60u) << "offset " << c.offset << " length " << c.len << ", buffer " << buffer_len;
      EXPECT_EQ(seq_in(p), seq) << "offset " << c.offset << " length " << c.len << ", buffer " << buffer_len;
      // Nothing is left, so the bad frame was neither delivered nor left waiting.
      ASSERT_EQ(tarvex_recv(ring, &p, buffer_len, &hdr, 0), 0);
    }
  }
}

TEST_F(QueueBackend, ReadinessDescriptorFiresOncePerArrival) {
  tarvex* ring = open("33@0");
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  const int fd = tarvex_get_selectable_fd(ring);
  ASSERT_GE(fd, 0);
  // A second call gives the same descriptor rather than a new one.
  EXPECT_EQ(tarvex_get_selectable_fd(ring), fd) << "one descriptor, one thread";
  EXPECT_FALSE(readable(fd, 50)) << "an idle queue";

  std::vector<u_char> buf(2048);
  u_char* bp = buf.data();
  struct tarvex_pkthdr hdr;
  for (int round = 0; round < 3; round++) {
    // Round 2 runs after the loop was broken, to show the descriptor still works.
    if (round == 2) tarvex_breakloop(ring);  // the loop is broken, the descriptor still serves
    ASSERT_EQ(put(frame_with(10 * round, 60)), 60);
    ASSERT_TRUE(readable(fd, 2000)) << "round " << round << ": an arrival makes it readable";
    ASSERT_EQ(put(frame_with(10 * round + 1, 60)), 60);
    ::usleep(20000);
    uint64_t count = 0;
    if (round == 1) {
      // Only round 1 reads the 8-byte count, which consumes the signal, so that round skips the
      // readable check further down.
      ASSERT_EQ(::read(fd, &count, sizeof count), ssize_t(sizeof count));
      EXPECT_EQ(count, 1u) << "two arrivals on one arming signal once";
    }
    ASSERT_EQ(tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 0), 1);
    ASSERT_EQ(tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 0), 1);
    if (round != 1) {
      EXPECT_TRUE(readable(fd, 0)) << "round " << round << ": readable until a receive finds nothing";
    }
    // The receive that finds the queue empty is what clears the readiness.
    ASSERT_EQ(tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 0), 0);
    EXPECT_FALSE(readable(fd, 50)) << "round " << round << ": drained by the receive that found nothing";
  }
}

// A socket mode takes a direction away for good; the handle keeps the back end's one table, whose
// operation of the lost direction refuses as the core does an operation a table leaves out.
TEST_F(QueueBackend, SocketModesRemoveADirection) {
  struct Case {
    std::vector<socket_mode> modes;  // set in this order, each accepted
    bool receives, sends;
  };
  const Case cases[] = {
      {{}, true, true},
      {{send_only_mode}, false, true},
      {{recv_only_mode}, true, false},
      {{send_only_mode, recv_only_mode}, false, false},
      {{recv_only_mode, send_only_mode}, false, false},
  };
  // The back end has a single operation table, named "queue" for ops_table_of to recognise.
  const auto tables = {tvx::testing::NamedOps{"queue", &tvx::kiro::testing::queue_ops()}};
  for (const Case& c : cases) {
    std::string trace = "modes";
    for (socket_mode m : c.modes) trace += " " + std::to_string(m);
    SCOPED_TRACE(trace);
    tarvex* ring = tarvex_open("kiro:33@0", 2048, 0);
    ASSERT_NE(ring, nullptr);
    rings_.push_back(ring);
    EXPECT_EQ(tvx::testing::ops_table_of(ring, tables), "queue") << "after open";
    // Modes that would keep both directions or remove both operations are refused before any other
    // mode is set.
    EXPECT_EQ(tarvex_set_socket_mode(ring, send_and_recv_mode), -1);
    EXPECT_EQ(tarvex_set_socket_mode(ring, management_only_mode), -1);
    // Setting send-only then recv-only, in either order, leaves the handle with neither direction.
    for (socket_mode m : c.modes) ASSERT_EQ(tarvex_set_socket_mode(ring, m), 0);
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
    EXPECT_EQ(tvx::testing::ops_table_of(ring, tables), "queue") << "after the modes and enable";

    ASSERT_EQ(put(frame_with(7, 80)), 80);
    std::vector<u_char> buf(2048);
    u_char* bp = buf.data();
    struct tarvex_pkthdr hdr = {};
    // A removed direction answers TARVEX_ERR_UNSUPPORTED instead of a packet count or byte count.
    EXPECT_EQ(tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 0), c.receives ? 1 : TARVEX_ERR_UNSUPPORTED);
    char frame[60] = {};
    EXPECT_EQ(tarvex_send(ring, frame, 60, 1), c.sends ? 60 : TARVEX_ERR_UNSUPPORTED);
    if (!c.receives) {
      // A direction taken away cannot be asked for again through set_direction.
      EXPECT_EQ(tarvex_set_direction(ring, rx_and_tx_direction), -1);
      // Calling the table's operation directly bypasses the core's mode check, so this shows the
      // back end refuses by itself.
      EXPECT_EQ(ring->recv(ring, &bp, u_int(buf.size()), &hdr, 0), TARVEX_ERR_UNSUPPORTED)
          << "the operation itself refuses, whatever mode the core recorded last";
    }
    if (!c.sends) EXPECT_EQ(ring->send(ring, frame, 60, 1), TARVEX_ERR_UNSUPPORTED);
    close(ring);
    while (tarvex_kiro_pkt_buff* h = get()) tarvex_kiro_release_packet_handle(cluster_, h);
  }
}

TEST(QueueBackendSampling, TheSkipCountNeverWraps) {
  struct {
    uint32_t rate, r, shift, skip;
  } cases[] = {
      {10, 3, 9, 3},
      {10, 9, 0, 18},
      {2, 1, 700, 1},   // a shift left by a rate of 1000, lowered to 2 since
      {2, 0, 999, 0},
      {0xFFFFFFFF, 0xFFFFFFFE, 0, 0xFFFFFFFF},
  };
  // The last case shows a skip that would pass 0xFFFFFFFF is held at that value instead of
  // wrapping.
  for (auto& c : cases)
    EXPECT_EQ(tvx::kiro::next_sampling_skip(c.rate, c.r, c.shift), c.skip)
        << "rate " << c.rate << " draw " << c.r << " shift " << c.shift;
}

TEST_F(QueueBackend, SamplingAfterTheRateWasLowered) {
  tarvex* ring = open("33@0");
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  std::vector<u_char> buf(2048);
  u_char* bp = buf.data();
  struct tarvex_pkthdr hdr;
  auto deliver = [&](int n) {
    int got = 0;
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(put(frame_with(i, 60)), 60);
      // Each receive adds 1 for a delivered packet and 0 for one sampled away.
      got += tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 0);
    }
    return got;
  };
  EXPECT_EQ(deliver(20), 20) << "no rate: every packet";
  ASSERT_EQ(tarvex_set_sampling_rate(ring, 1), 0);
  EXPECT_EQ(deliver(20), 20) << "rate 1: every packet";
  ASSERT_EQ(tarvex_set_sampling_rate(ring, 1000), 0);
  // The first packet after a new rate is delivered even at 1 in 1000.
  EXPECT_EQ(deliver(1), 1) << "the first packet at a new rate is delivered";
  // A shift and counter as a draw at rate 1000 could leave them, so the lowered rate of 2 must
  // still deliver roughly half of 200 instead of stalling.
  ring->sampling_rnd_shift = 990;  // the draw the delivery above may have made
  ring->sampling_counter = 0;
  ASSERT_EQ(tarvex_set_sampling_rate(ring, 2), 0);
  const int got = deliver(200);
  EXPECT_GE(got, 50) << "about one in two";
  EXPECT_LE(got, 150) << "about one in two";
}

// Two threads on one reentrant handle that sends into the queue it receives from: every frame
// arrives whole and in order, and every buffer has exactly one holder afterwards.
TEST_F(QueueBackend, ReentrantSendAndReceiveShareTheHeldBuffer) {
  tarvex* ring = open("33@0", TARVEX_OPEN_REENTRANT);
  ASSERT_NE(ring, nullptr) << "errno " << errno;
  // Enough frames for the sender and the receiver to interleave many times on the one held buffer.
  constexpr uint64_t kFrames = 20000;
  std::thread sender([&] {
    for (uint64_t seq = 0; seq < kFrames; seq++) {
      frames::Bytes f = frame_with(seq, 200);
      while (tarvex_send(ring, reinterpret_cast<char*>(f.data()), 200, 1) < 0) std::this_thread::yield();
    }
  });
  std::vector<u_char> buf(2048);
  u_char* bp = buf.data();
  struct tarvex_pkthdr hdr;
  uint64_t next = 0, faults = 0;
  // Stopping after 10 faults keeps a broken stream from reporting thousands of failures; an empty
  // receive just tries again.
  while (next < kFrames && faults < 10) {
    const int r = tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 0);
    if (r == 0) continue;
    if (r != 1 || hdr.len != 200 || seq_in(buf.data()) != next || !frame_intact(buf.data(), 200)) {
      faults++;
      ADD_FAILURE() << "frame " << next << ": result " << r << ", length " << hdr.len << ", sequence "
                    << seq_in(buf.data());
    }
    // The expected sequence advances even on a fault so the loop still ends after kFrames.
    next++;
  }
  sender.join();
  // The ledger counts holders of every buffer, those the cluster keeps and the one the handle
  // holds; an empty fault text means each buffer has exactly one.
  BufferLedger ledger(cluster_->buffer_count);
  ledger.add_cluster(cluster_);
  ledger.add(ctx(ring)->held, "the handle");
  EXPECT_EQ(ledger.faults(), "");
}

// Processes of their own: a producer and a consumer that opened the queue by name exchange
// numbered packets; a second consumer is refused; once the first is killed a new one opens.
TEST_F(QueueBackend, ProcessesShareAQueueByName) {
  constexpr uint64_t kPackets = 5000;
  // The producer process draws from a pool of 8 of its own, found by id in the child.
  tarvex_kiro_buffer_pool* producer_pool = tarvex_kiro_create_buffer_pool(cluster_, 8);
  ASSERT_NE(producer_pool, nullptr);
  const uint32_t producer_pool_id = tarvex_kiro_get_pool_id(producer_pool);

  Signal opened, verdict;
  const pid_t consumer = ::fork();
  // The forked consumer posts 1 once it is open and enabled, 2 otherwise, then 1 or 3 for whether
  // all packets came whole and in order.
  if (consumer == 0) {
    tarvex* ring = tarvex_open("kiro:33@0", 2048, 0);
    opened.post(ring && tarvex_enable_ring(ring) == 0 ? 1 : 2);
    std::vector<u_char> buf(2048);
    u_char* bp = buf.data();
    struct tarvex_pkthdr hdr;
    char ok = 1;
    for (uint64_t seq = 0; ok == 1 && ring && seq < kPackets; seq++)
      if (tarvex_recv(ring, &bp, u_int(buf.size()), &hdr, 1) != 1 || seq_in(buf.data()) != seq || hdr.len != 100 ||
          !frame_intact(buf.data(), 100))
        ok = 3;
    verdict.post(ok);
    // Staying alive keeps the consumer side of queue 0 taken for the EBUSY check below.
    for (;;) ::pause();  // holds the queue until it is killed
  }
  ASSERT_EQ(opened.wait(), 1) << "the consumer opened the queue";

  // in_child runs the producer in a process of its own and gives back its result, 0 when every
  // packet was sent.
  const int produced = in_child([&] {
    return tvx::testing::produce_numbered(kId, 0, producer_pool_id, kPackets,
                                          [](uint8_t* data, tarvex_kiro_pkt_buff* h, uint64_t seq) {
                                            const frames::Bytes f = frame_with(seq, 100);
                                            std::memcpy(data, f.data(), f.size());
                                            h->len = 100;
                                          });
  });
  EXPECT_EQ(produced, 0) << "the producer sent every packet";
  // Without every packet the consumer would block in its waiting receive and never post a verdict.
  if (produced != 0) ::kill(consumer, SIGKILL);  // it would wait for packets forever
  EXPECT_EQ(verdict.wait(), 1) << "the consumer received every packet whole and in order";

  // While the first consumer lives, another process opening the same name fails with EBUSY.
  EXPECT_EQ(in_child([] {
              errno = 0;
              return tarvex_open("kiro:33@0", 2048, 0) == nullptr && errno == EBUSY ? 0 : 1;
            }),
            0)
      << "a second consumer is refused";
  ::kill(consumer, SIGKILL);
  ::waitpid(consumer, nullptr, 0);
  // After the first consumer was killed and reaped, its side of the queue is free again for a new
  // process.
  EXPECT_EQ(in_child([] {
              tarvex* ring = tarvex_open("kiro:33@0", 2048, 0);
              if (!ring) return 1;
              tarvex_close(ring);
              return 0;
            }),
            0)
      << "a new consumer opens once the first is gone";
}

}  // namespace
