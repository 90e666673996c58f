// The verbs back end's receive and send paths and its RSS spreading, through the verbs device
// stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <cstring>
#include <map>
#include <string>

#include "frames.h"
#include "mlx_fixture.h"

namespace tvx::testing {
namespace {

using frames::Bytes;

// Builds an Ethernet (type 0x0800, IPv4) / IPv4 (protocol 17, UDP) frame whose payload is
// `payload` bytes of 0xAB, so a caller can change the frame's length while keeping its addresses
// and ports.
Bytes udp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, size_t payload = 18) {
  return frames::eth(0x0800) + frames::ipv4(src, dst, 17, frames::udp(sport, dport, Bytes(payload, 0xAB)));
}

// TCP counterpart of udp_frame (IPv4 protocol 6) with the same addressing, so a test can alternate
// L4 protocols while keeping the four-tuple that RSS hashes.
Bytes tcp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  return frames::eth(0x0800) + frames::ipv4(src, dst, 6, frames::tcp(sport, dport, 1, 0, 0x10));
}

// The Toeplitz hash of `data` under the adapter's 40-byte key, written bit by bit as the hash is
// defined: for every set input bit i, the 32 key bits starting at bit i.
uint32_t predicted_hash(const std::vector<uint8_t>& data) {
  static const uint8_t key[40] = {0x2C, 0xC6, 0x81, 0xD1, 0x5B, 0xDB, 0xF4, 0xF7, 0xFC, 0xA2, 0x83, 0x19, 0xDB, 0x1A,
                                  0x3E, 0x94, 0x6B, 0x9E, 0x38, 0xD9, 0x2C, 0x9C, 0x03, 0xD1, 0xAD, 0x99, 0x44, 0xA7,
                                  0xD9, 0x56, 0x3D, 0x59, 0x06, 0x3C, 0x25, 0xF3, 0xFC, 0x1F, 0xDC, 0x2A};
  // key_bit reads key bit i most significant bit first; any bit past 320 (40 bytes times 8) reads
  // as 0, so a window that runs off the end of the key is padded with zeros.
  auto key_bit = [&](size_t i) { return i < 320 ? (key[i / 8] >> (7 - i % 8)) & 1u : 0u; };
  uint32_t h = 0;
  // Input bits are also walked most significant bit first; a 12-byte tuple gives 96 bits, so the
  // last window ends at key bit 95 + 31 = 126, well inside the key.
  for (size_t i = 0; i < data.size() * 8; i++) {
    if (!((data[i / 8] >> (7 - i % 8)) & 1)) continue;
    uint32_t word = 0;
    // Shifts in one key bit at a time, so `word` ends up holding key bits i through i+31, with bit
    // i as its top bit.
    for (size_t k = 0; k < 32; k++) word = word << 1 | key_bit(i + k);
    h ^= word;
  }
  return h;
}

// The hash input is 12 bytes: source and destination addresses, then source and destination ports,
// with no protocol byte, so a TCP frame and a UDP frame with the same addressing get the same
// predicted hash.
std::vector<uint8_t> four_tuple(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> t;
  frames::put32(t, src);
  frames::put32(t, dst);
  frames::put16(t, sport);
  frames::put16(t, dport);
  return t;
}

class MlxRxTx : public MlxTest {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
  // returns a value; each caller checks the returned handle for null itself. The default caplen of
  // 1536 matches the slot size that ZeroCopySlotComesBackOnlyAtTheNextCall measures the buffer
  // area against.
  tarvex* enabled(const std::string& name, uint32_t flags = TARVEX_OPEN_PROMISC, uint32_t caplen = 1536) {
    tarvex* h = open(name, flags, caplen);
    if (h != nullptr) {
      EXPECT_EQ(tarvex_enable_ring(h), 0);
    }
    return h;
  }
  // Always targets "mlx5_0"; tests on devices with other names call tvx_verbs_sim_inject directly.
  int inject(const Bytes& f, uint32_t* hash = nullptr) { return tvx_verbs_sim_inject("mlx5_0", f.data(), f.size(), hash); }
};

// 1000 frames through an 8-entry ring wrap it 125 times. Each frame is read and the ring is
// checked empty before the next one goes in, so a stuck entry fails at the index where it stalls.
TEST_F(MlxRxTx, ReceivesAcrossManyOwnerBitWraps) {
  setenv("TARVEX_RX_QUEUE_SIZE", "8", 1);
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  for (uint32_t i = 0; i < 1000; i++) {
    // The destination port and a payload of i % 50 bytes make each frame differ from the one
    // before it in both content and length.
    Bytes f = udp_frame(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 1000, static_cast<uint16_t>(i), i % 50);
    ASSERT_EQ(inject(f), 0) << i;
    u_char* pkt = nullptr;
    struct tarvex_pkthdr hdr;
    ASSERT_EQ(tarvex_recv(h, &pkt, 0, &hdr, 0), 1) << i;
    ASSERT_EQ(hdr.len, f.size()) << "the device strips the FCS: the count is the frame";
    ASSERT_EQ(hdr.caplen, f.size());
    ASSERT_EQ(std::memcmp(pkt, f.data(), f.size()), 0) << i;
    // With nothing waiting, the receive returns 0, which shows that each completion is delivered
    // only once.
    ASSERT_EQ(tarvex_recv(h, &pkt, 0, &hdr, 0), 0);
  }
  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(h, &st), 0);
  EXPECT_EQ(st.recv, 1000u);
  EXPECT_EQ(st.drop, 0u);
}

TEST_F(MlxRxTx, ZeroCopySlotComesBackOnlyAtTheNextCall) {
  setenv("TARVEX_RX_QUEUE_SIZE", "8", 1);
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  const Bytes f = udp_frame(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 1, 2);
  // Eight frames fill all eight receive slots, so the ninth finds no buffer.
  for (int i = 0; i < 8; i++) ASSERT_EQ(inject(f), 0);
  EXPECT_EQ(inject(f), TVX_VERBS_SIM_NO_BUFFER) << "eight slots, eight frames";
  u_char* pkt = nullptr;
  struct tarvex_pkthdr hdr;
  // A buffer length of 0 selects zero copy: pkt points into the adapter's receive area instead of
  // into a caller buffer.
  ASSERT_EQ(tarvex_recv(h, &pkt, 0, &hdr, 0), 1);
  const uint8_t* area = adapter_of(h)->rx_buf;
  EXPECT_GE(pkt, area);
  // The area is eight slots of 1536 bytes each.
  EXPECT_LT(pkt, area + 8 * 1536);
  EXPECT_EQ(inject(f), TVX_VERBS_SIM_NO_BUFFER) << "the slot is the caller's until the next call";
  // Returns 1 because seven frames are still waiting; making this call hands the slot from the
  // previous receive back to the device.
  EXPECT_EQ(tarvex_poll(h, 0), 1);
  EXPECT_EQ(inject(f), 0) << "the next call gave the slot back";
  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(h, &st), 0);
  // Two is the number of refused injections, the ninth frame and the one made while the slot was
  // still held.
  EXPECT_EQ(st.drop, 2u) << "the device's out-of-buffer counter";
}

TEST_F(MlxRxTx, CopyModeLengthsAndTimes) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0", TARVEX_OPEN_PROMISC, 64);
  ASSERT_NE(h, nullptr);
  const Bytes f = udp_frame(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 53, 53, 200);
  struct tarvex_pkthdr hdr;
  u_char buf[2048];
  u_char* p = buf;
  const struct {
    u_int buffer_len;
    uint32_t caplen;
  } cases[] = {{2048, 64}, {40, 40}, {0, 64}};
  for (const auto& c : cases) {
    ASSERT_EQ(inject(f), 0);
    // Filling the header with 0xFF makes any field the receive does not write show up as a wrong
    // value, for example a tv_sec that is not 0 on the zero-copy path.
    std::memset(&hdr, 0xFF, sizeof(hdr));
    p = buf;
    ASSERT_EQ(tarvex_recv(h, &p, c.buffer_len, &hdr, 0), 1);
    EXPECT_EQ(hdr.len, f.size());
    EXPECT_EQ(hdr.caplen, c.caplen) << c.buffer_len;
    EXPECT_EQ(hdr.extended_hdr.rx_direction, 1);
    EXPECT_EQ(std::memcmp(p, f.data(), hdr.caplen), 0);
    if (c.buffer_len > 0) {
      EXPECT_GT(hdr.ts.tv_sec, 0) << "a copy gets the time of day";
      // The headers take 14 + 20 + 8 = 42 bytes. The 40-byte copy stops short of a full UDP
      // header, so only the longer copies are checked for the parsed port.
      if (hdr.caplen >= 42) {
        EXPECT_EQ(hdr.extended_hdr.parsed_pkt.l4_dst_port, 53) << "a copy is parsed";
      }
    } else {
      EXPECT_EQ(hdr.ts.tv_sec, 0) << "zero copy without timestamps asked for";
    }
  }
}

TEST_F(MlxRxTx, HardwareTimestampsComeFromTheDeviceClock) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0", TARVEX_OPEN_PROMISC | TARVEX_OPEN_HW_TIMESTAMP);
  ASSERT_NE(h, nullptr);
  struct timeval before;
  gettimeofday(&before, nullptr);
  ASSERT_EQ(inject(udp_frame(1, 2, 3, 4)), 0);
  u_char* p = nullptr;
  struct tarvex_pkthdr hdr;
  ASSERT_EQ(tarvex_recv(h, &p, 0, &hdr, 0), 1);
  // The device clock has to agree with the host clock to within two seconds.
  EXPECT_NEAR(static_cast<double>(hdr.ts.tv_sec), static_cast<double>(before.tv_sec), 2.0);
  // tv_sec and tv_usec are both derived from timestamp_ns. For example, 5 123 456 789 ns gives
  // 5123456789 / 10^9 = 5 s and 5123456789 / 1000 % 10^6 = 123456 µs.
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns / 1000000000ull, static_cast<uint64_t>(hdr.ts.tv_sec));
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns / 1000 % 1000000, static_cast<uint64_t>(hdr.ts.tv_usec));
}

TEST_F(MlxRxTx, BadCompletionsAreSkippedAndCounted) {
  setenv("TARVEX_RX_QUEUE_SIZE", "8", 1);
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  const Bytes good = udp_frame(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 7, 9);
  // A 1600-byte payload makes the frame longer than the 1536-byte slot, so the device reports an
  // error completion instead of delivering it.
  const Bytes too_long = udp_frame(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 7, 9, 1600);
  u_char* p = nullptr;
  struct tarvex_pkthdr hdr;
  // Each round uses four ring entries, three bad and one good, so 20 rounds cover 80 entries,
  // which is ten wraps.
  for (int round = 0; round < 20; round++) {  // past several wraps of the 8-entry ring
    ASSERT_EQ(inject(too_long), TVX_VERBS_SIM_ERROR_COMPLETION);
    ASSERT_EQ(tvx_verbs_sim_inject_completion("mlx5_0", 0, 2, 0), 0);   // a completion without bytes
    ASSERT_EQ(tvx_verbs_sim_inject_completion("mlx5_0", 0, 13, 0), 0);  // a requester error
    ASSERT_EQ(inject(good), 0) << round;
    ASSERT_EQ(tarvex_recv(h, &p, 0, &hdr, 0), 1) << "the ring goes past the bad entries, round " << round;
    ASSERT_EQ(hdr.len, good.size());
  }
  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(h, &st), 0);
  EXPECT_EQ(st.recv, 20u);
  // Three bad completions per round times 20 rounds gives 60.
  EXPECT_EQ(st.drop, 60u);
}

TEST_F(MlxRxTx, PollReportsWaitingPackets) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  // With an empty ring, polling with a timeout of 0 and with a timeout of 2 both return 0; once a
  // frame is waiting, both return 1.
  EXPECT_EQ(tarvex_poll(h, 0), 0);
  EXPECT_EQ(tarvex_poll(h, 2), 0);
  ASSERT_EQ(inject(udp_frame(1, 2, 3, 4)), 0);
  EXPECT_EQ(tarvex_poll(h, 0), 1);
  EXPECT_EQ(tarvex_poll(h, 2), 1);
}

TEST_F(MlxRxTx, SendsGoOutInBatchesOf16OrAtAFlush) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  Bytes f = udp_frame(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 1, 2);
  for (int i = 0; i < 5; i++) {
    // The last byte is tagged with the frame's index, so that tvx_verbs_sim_sent_frame can pick
    // out frame 3 later.
    f[f.size() - 1] = static_cast<uint8_t>(i);
    ASSERT_EQ(tarvex_send(h, reinterpret_cast<char*>(f.data()), f.size(), 1), 0);
  }
  EXPECT_EQ(tvx_verbs_sim_sent_count("mlx5_0"), 0u) << "five frames wait for their batch";
  // The flush posts all five waiting frames in a single post call.
  EXPECT_EQ(tarvex_flush_tx_packets(h), 0);
  EXPECT_EQ(tvx_verbs_sim_sent_count("mlx5_0"), 5u);
  EXPECT_EQ(tvx_verbs_sim_post_calls("mlx5_0"), 1u);
  // Eleven more frames bring the total to 16, and they are posted without a flush. The batch
  // boundary therefore falls at the sixteenth slot counted from the start, not sixteen frames
  // after the flush. Frames 5 to 15 all keep the tag 4 from the loop above.
  for (int i = 5; i < 16; i++) ASSERT_EQ(tarvex_send(h, reinterpret_cast<char*>(f.data()), f.size(), 0), 0);
  EXPECT_EQ(tvx_verbs_sim_sent_count("mlx5_0"), 16u) << "the 16th slot posts the batch";
  EXPECT_EQ(tvx_verbs_sim_post_calls("mlx5_0"), 2u);
  uint8_t out[2048];
  ASSERT_EQ(tvx_verbs_sim_sent_frame("mlx5_0", 3, out, sizeof(out)), static_cast<int>(f.size()));
  EXPECT_EQ(out[f.size() - 1], 3);
}

TEST_F(MlxRxTx, FramesLargerThanASlotAreRefused) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  // This frame is one byte longer than a slot.
  std::vector<char> big(1536 + 1, 'x');
  // The core lets the frame through (its MTU + 18 bound is above the slot); the back end must not.
  h->mtu = 9000;
  errno = 0;
  EXPECT_EQ(tarvex_send(h, big.data(), big.size(), 1), TARVEX_ERR_INVALID);
  EXPECT_EQ(errno, EMSGSIZE);
  // The size bound is inclusive: exactly 1536 bytes is accepted.
  EXPECT_EQ(tarvex_send(h, big.data(), 1536, 1), 0) << "a frame that fills the slot exactly goes";
}

TEST_F(MlxRxTx, SmallRingsDoNotStallSends) {
  // Each size gets its own device name, so every iteration starts with a fresh ring.
  for (const char* size : {"8", "16"}) {
    setenv("TARVEX_RX_QUEUE_SIZE", size, 1);
    add_device(std::string("mlx5_") + size, std::string("tvxs") + size, 1);
    tarvex* h = enabled(std::string("mlx:mlx5_") + size);
    ASSERT_NE(h, nullptr);
    char frame[60] = {};
    // 100 frames are far more than 8 or 16 entries, so every send has to succeed by reusing
    // entries whose completions have already come back.
    for (int i = 0; i < 100; i++) ASSERT_EQ(tarvex_send(h, frame, sizeof(frame), 0), 0) << size << " frame " << i;
    tarvex_flush_tx_packets(h);
    EXPECT_EQ(tvx_verbs_sim_sent_count((std::string("mlx5_") + size).c_str()), 100u);
    // The handle is closed here, so only one handle is open when the next iteration runs.
    close(h);
  }
}

TEST_F(MlxRxTx, AFullRingRefusesUntilCompletionsFreeSlots) {
  setenv("TARVEX_RX_QUEUE_SIZE", "32", 1);
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  tvx_verbs_sim_hold_send_completions("mlx5_0", 1);
  char frame[60] = {};
  for (int i = 0; i < 31; i++) ASSERT_EQ(tarvex_send(h, frame, sizeof(frame), 0), 0) << i;
  // With completions held back, the ring counts as full at 31 entries, one less than its size of
  // 32.
  EXPECT_EQ(tarvex_send(h, frame, sizeof(frame), 0), -1) << "31 frames outstanding in a 32-entry ring";
  tvx_verbs_sim_hold_send_completions("mlx5_0", 0);
  // Once completions are released, the send path reclaims entries by itself, and the next send
  // succeeds.
  EXPECT_EQ(tarvex_send(h, frame, sizeof(frame), 0), 0);
  EXPECT_EQ(tarvex_set_poll_watermark(h, 0), 0);
  for (int i = 0; i < 200; i++) ASSERT_EQ(tarvex_send(h, frame, sizeof(frame), 0), 0) << "watermark 0, frame " << i;
}

TEST_F(MlxRxTx, StatisticsOfOtherQueuesReportNoDeviceDrops) {
  add_device("mlx5_0", "tvxm0", 3);
  tarvex* q2 = enabled("mlx:mlx5_0@2");
  ASSERT_NE(q2, nullptr);
  tarvex_stat st;
  // A handle on queue 2 of three reports zero receives and zero drops; the device's out-of-buffer
  // count seen in ZeroCopySlotComesBackOnlyAtTheNextCall is not reported on this queue.
  ASSERT_EQ(tarvex_stats(q2, &st), 0);
  EXPECT_EQ(st.recv, 0u);
  EXPECT_EQ(st.drop, 0u);
}

// Packets land on the queue the Toeplitz hash of their addresses and ports picks through the
// indirection table, and carry that hash.
TEST_F(MlxRxTx, PacketsSpreadOverQueuesAsTheHashPredicts) {
  for (int queues : {3, 4}) {
    const std::string dev = "mlx5_q" + std::to_string(queues);
    // The fourth argument offers an indirection table of up to 1024 entries.
    add_device(dev, "tvxq" + std::to_string(queues), queues, 1024);
    std::vector<tarvex*> h;
    for (int q = 0; q < queues; q++) {
      h.push_back(enabled("mlx:" + dev + "@" + std::to_string(q)));
      ASSERT_NE(h.back(), nullptr);
    }
    int wq[1024];
    const int entries = tvx_verbs_sim_ind_table(dev.c_str(), wq, 1024);
    ASSERT_EQ(entries, queues == 3 ? 512 : 4);
    // Checking the first n entries against all the others proves the table repeats queue i mod n.
    for (int i = 0; i < entries; i++) ASSERT_EQ(wq[i], wq[i % queues]) << "entry " << i << " is queue i mod n";
    std::map<int, int> per_queue;
    for (int i = 0; i < 200; i++) {
      const uint32_t src = frames::ip4(192, 168, 1, static_cast<uint8_t>(i));
      const uint32_t dst = frames::ip4(10, 1, 2, 3);
      const uint16_t sport = static_cast<uint16_t>(1024 + 7 * i), dport = 443;
      // Even iterations send TCP and odd iterations send UDP. Both are hashed over the same
      // four-tuple, so one predicted hash serves both.
      const bool tcp = i % 2 == 0;
      const Bytes f = tcp ? tcp_frame(src, dst, sport, dport) : udp_frame(src, dst, sport, dport);
      const uint32_t hash = predicted_hash(four_tuple(src, dst, sport, dport));
      // Worked example with three queues: if hash & 511 is 100, entry 100 is picked, and it holds
      // queue 100 % 3 = 1.
      const int expected = static_cast<int>((hash & (entries - 1)) % queues);
      // The inject call returns the queue the frame landed on, so this compares the device's
      // choice with the predicted one.
      ASSERT_EQ(tvx_verbs_sim_inject(dev.c_str(), f.data(), f.size(), nullptr), expected) << i;
      u_char* p = nullptr;
      struct tarvex_pkthdr hdr;
      ASSERT_EQ(tarvex_recv(h[expected], &p, 0, &hdr, 0), 1) << i;
      // The hash the device computed is passed through in the packet header.
      EXPECT_EQ(hdr.extended_hdr.pkt_hash, hash) << i;
      per_queue[expected]++;
    }
    EXPECT_EQ(static_cast<int>(per_queue.size()), queues) << "every queue got traffic";
    // Non-IP frames go through the "eth" flow, which hashes the source IPv4 address only.
    const Bytes arp = frames::eth(0x0806) + Bytes(28, 0);
    // The 28 zero bytes have no bit set, so the hash is 0 and the frame lands on entry 0, which is
    // queue 0.
    EXPECT_EQ(tvx_verbs_sim_inject(dev.c_str(), arp.data(), arp.size(), nullptr), 0);
    for (tarvex* x : h) close(x);
  }
}

TEST_F(MlxRxTx, SteeringFlowsOfAMultiQueueAndASingleQueueInterface) {
  add_device("mlx5_0", "tvxm0", 2);
  add_device("mlx5_1", "tvxm1", 1);
  ASSERT_NE(enabled("mlx:mlx5_0"), nullptr);
  ASSERT_NE(enabled("mlx:mlx5_1"), nullptr);
  const auto multi = flows("mlx5_0");
  // A two-queue interface gets seven steering flows.
  ASSERT_EQ(multi.size(), 7u);
  // These are the expected priority, hash-field mask and spec count for each flow, compared index
  // by index in the order flows() returns them.
  const uint16_t priorities[7] = {3, 3, 4, 3, 3, 4, 5};
  const uint64_t fields[7] = {0x33, 0xc3, 0x3, 0x3c, 0xcc, 0xc, 0x1};
  const int specs[7] = {3, 3, 2, 3, 3, 2, 1};
  for (int i = 0; i < 7; i++) {
    const ibv_flow_attr* a = reinterpret_cast<const ibv_flow_attr*>(multi[i].attr);
    EXPECT_EQ(multi[i].priority, priorities[i]) << i;
    EXPECT_EQ(multi[i].hash_fields, fields[i]) << i;
    EXPECT_EQ(a->num_of_specs, specs[i]) << i;
    EXPECT_EQ(multi[i].type, static_cast<uint32_t>(IBV_FLOW_ATTR_NORMAL));
    uint32_t first_type;
    // The first spec begins right after the ibv_flow_attr header. memcpy reads its type without
    // assuming the byte buffer is aligned for a uint32_t.
    std::memcpy(&first_type, multi[i].attr + sizeof(ibv_flow_attr), 4);
    EXPECT_EQ(first_type, static_cast<uint32_t>(IBV_FLOW_SPEC_ETH)) << "outermost layer first";
  }
  const auto single = flows("mlx5_1");
  ASSERT_EQ(single.size(), 1u) << "one queue: only the eth flow";
  EXPECT_EQ(single[0].priority, 3);
  // The single-queue interface's only flow hashes no fields.
  EXPECT_EQ(single[0].hash_fields, 0u);
}

TEST_F(MlxRxTx, WithoutPromiscuousFlagNoSteeringUntilDefaultPass) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = enabled("mlx:mlx5_0", 0);
  ASSERT_NE(h, nullptr);
  // Without the promiscuous flag, enabling installs no flow, so an injected frame matches nothing
  // until tarvex_set_default_hw_action adds one.
  EXPECT_EQ(flows("mlx5_0").size(), 0u);
  EXPECT_EQ(inject(udp_frame(1, 2, 3, 4)), TVX_VERBS_SIM_NO_FLOW);
  EXPECT_EQ(tarvex_set_default_hw_action(h, default_pass), 0);
  EXPECT_EQ(inject(udp_frame(1, 2, 3, 4)), 0);
  // Setting the default pass action also marks the handle as promiscuous.
  EXPECT_EQ(h->promisc, 1);
}

}  // namespace
}  // namespace tvx::testing
