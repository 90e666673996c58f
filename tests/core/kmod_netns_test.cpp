// The user-space kernel module on real traffic: a veth pair in a private network namespace that
// this test process makes for itself (root only; skipped otherwise).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/bpf.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "cluster.h"
#include "frames.h"
#include "kport.h"
#include "scripted_port.h"
#include "tarvex.h"
#include "tvx/bytes.h"
#include "veth_namespace.h"

using namespace tvx::testing;

namespace {

class KmodNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
    tx_fd = open_peer_socket();
    ASSERT_GE(tx_fd, 0);
  }
  void TearDown() override {
    if (tx_fd >= 0) close(tx_fd);
  }

  void send_on_peer(const std::vector<uint8_t>& f) { ASSERT_EQ(send(tx_fd, f.data(), f.size(), 0), ssize_t(f.size())); }

  int tx_fd = -1;
};

// Ethernet / optional 802.1Q / IPv4 / UDP with a sequence number in the payload.
std::vector<uint8_t> udp_frame(uint32_t seq, uint16_t sport, int vlan = -1, size_t payload = 32) {
  frames::Bytes data(payload);
  for (size_t i = 0; i < payload; i++) data[i] = uint8_t(i);
  if (payload >= 4) frames::put_be32(data, 0, seq);
  const frames::EthFields macs{.dst = {0x02, 0, 0, 0, 0, 0xbb}, .src = {0x02, 0, 0, 0, 0, 0xaa}, .vlan_priority = 0};
  const frames::Bytes l2 = vlan >= 0 ? frames::eth(0x0800, {uint16_t(vlan)}, macs) : frames::eth(0x0800, {}, macs);
  return l2 + frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 17, frames::udp(sport, 5000, data),
                           {.id = 1});
}

uint32_t seq_of(const u_char* p, uint32_t caplen, size_t l2) {
  size_t off = l2 + 20 + 8;
  if (caplen < off + 4) return UINT32_MAX;
  return tvx::load_be32(p + off);
}

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Receives until `want` packets arrived or `ms` passed without one.
template <typename F>
int receive_some(tarvex* ring, int want, int ms, F on_packet) {
  int got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got < want && std::chrono::steady_clock::now() < deadline) {
    struct tarvex_pkthdr hdr;
    u_char* p = nullptr;
    int rc = tarvex_recv(ring, &p, 0, &hdr, 0);
    if (rc < 0) break;
    if (rc == 0) {
      tarvex_poll(ring, 20);
      continue;
    }
    on_packet(hdr, p);
    got++;
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return got;
}

TEST_F(KmodNetns, FramesArriveWithExactBytesDirectionAndTime) {
  tarvex* ring = tarvex_open("va", 1518, TARVEX_OPEN_LONG_HEADER);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  const uint64_t t0 = now_ns();
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < 20; i++) sent.push_back(udp_frame(i, uint16_t(1000 + i), i % 2 ? 100 + int(i) : -1));
  for (auto& f : sent) send_on_peer(f);
  const uint64_t t1 = now_ns();

  std::vector<std::vector<uint8_t>> got;
  receive_some(ring, 20, 1000, [&](const tarvex_pkthdr& h, const u_char* p) {
    got.emplace_back(p, p + h.caplen);
    EXPECT_EQ(h.len, h.caplen);
    EXPECT_EQ(h.extended_hdr.rx_direction, TARVEX_DIRECTION_RX);
    EXPECT_GE(h.extended_hdr.timestamp_ns, t0 - 1000000);
    EXPECT_LE(h.extended_hdr.timestamp_ns, t1 + 1000000000);
    EXPECT_EQ(uint64_t(h.ts.tv_sec) * 1000000 + uint64_t(h.ts.tv_usec), h.extended_hdr.timestamp_ns / 1000);
    EXPECT_EQ(h.extended_hdr.if_index, int(if_nametoindex("va")));
    EXPECT_EQ(h.extended_hdr.parsed_pkt.l4_dst_port, 5000) << "the long header carries the parsed packet";
  });
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent) << "bytes differ (a VLAN tag must stay in the frame)";

  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, 20u);
  EXPECT_EQ(st.drop, 0u);
  tarvex_close(ring);
}

TEST_F(KmodNetns, CopyModeThroughWrapAroundAndStatsAddUp) {
  tarvex* ring = tarvex_open("va", 256, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  const uint32_t slots = ring->slots_info->min_num_slots;

  // First more frames than the ring and the packet socket's ring in front of it hold, unread: the
  // rest are counted as dropped. Frames go in batches until drops show.
  const uint64_t rx_before = interface_rx_packets("va");
  uint32_t burst = 0;
  tarvex_stat st;
  do {
    for (uint32_t i = 0; i < 4096; i++, burst++) send_on_peer(udp_frame(burst, 1, -1, 100 + burst % 50));
    usleep(20000);
    ASSERT_EQ(tarvex_stats(ring, &st), 0);
  } while (st.drop == 0 && burst < (1u << 20));
  ASSERT_GT(st.drop, 0u) << "the packet socket's ring never filled";
  ASSERT_GT(burst, slots) << "frames were dropped while the ring still had room";
  usleep(200000);
  std::vector<uint8_t> buf(256);
  uint32_t next = 0, received = 0;
  auto check = [&](const tarvex_pkthdr& h) {
    uint32_t seq = seq_of(buf.data(), h.caplen, 14);
    EXPECT_GE(seq, next) << "out of order or doubled";
    next = seq + 1;
    EXPECT_EQ(h.caplen, 14 + 20 + 8 + 100 + seq % 50) << "seq " << seq;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + h.caplen), udp_frame(seq, 1, -1, 100 + seq % 50));
    received++;
  };
  // Frames that waited in the packet socket's ring come in behind the ones read: read until quiet.
  auto quiet = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(300); };
  for (auto until = quiet(); std::chrono::steady_clock::now() < until;) {
    struct tarvex_pkthdr h;
    u_char* p = buf.data();
    if (tarvex_recv(ring, &p, u_int(buf.size()), &h, 0) == 1) {
      check(h);
      until = quiet();
    } else {
      tarvex_poll(ring, 20);
    }
  }
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, received);
  EXPECT_GT(st.drop, 0u);
  EXPECT_EQ(st.recv + st.drop, interface_rx_packets("va") - rx_before)
      << "every frame is either received or counted as dropped";
  EXPECT_GT(interface_rx_packets("va") - rx_before, uint64_t(burst) * 9 / 10);

  // Then a long stream read as it comes: the walk wraps many times over.
  const uint32_t stream = 4 * slots;
  std::thread sender([&] {
    for (uint32_t i = 0; i < stream; i++) {
      auto f = udp_frame(burst + i, 1, -1, 100 + (burst + i) % 50);
      if (send(tx_fd, f.data(), f.size(), 0) < 0) break;
      if (i % 256 == 255) usleep(1000);
    }
  });
  receive_some(ring, int(stream), 1000, [&](const tarvex_pkthdr& h, const u_char* p) {
    std::copy(p, p + h.caplen, buf.begin());
    check(h);
  });
  sender.join();
  usleep(200000);  // the module's last pass over the packet socket
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv + st.drop, interface_rx_packets("va") - rx_before);
  EXPECT_GT(interface_rx_packets("va") - rx_before, uint64_t(burst + stream) * 9 / 10);
  EXPECT_GT(st.recv, uint64_t(stream) / 2);
  tarvex_close(ring);
}

// A burst larger than the shared ring while nobody reads: the frames that do not fit wait in the
// packet socket's ring in front of it instead of being dropped, and arrive, in order and whole,
// once the reader catches up.
TEST_F(KmodNetns, FramesBeyondAFullRingWaitInsteadOfBeingDropped) {
  tarvex* ring = tarvex_open("va", 1518, TARVEX_OPEN_LONG_HEADER);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  constexpr size_t kPayload = 1400;
  const uint32_t frame_len = uint32_t(udp_frame(0, 1, -1, kPayload).size());
  const uint64_t stride = (frame_len + ring->slot_header_len + 2 + 7) & ~uint64_t(7);
  const FlowSlotInfo* info = ring->slots_info;
  const uint64_t ring_frames = (info->tot_mem - TARVEX_RING_HEADER_LEN - info->slot_len) / stride + 1;
  // The packet socket hands a block over when it is full or 2 ms old, so a slow sender may leave
  // one frame in each: fewer frames beyond the ring than it has blocks (64) fit however they come.
  const uint32_t burst = uint32_t(ring_frames) + 48;

  const uint64_t rx_before = interface_rx_packets("va");
  // Frames go in groups, each once the module has moved the ones before into the ring (or the ring
  // stopped taking them for 20 ms): however slow the machine, the packet socket's blocks only ever
  // hold what is beyond the ring.
  auto inserted = [&] { return __atomic_load_n(&info->tot_insert, __ATOMIC_ACQUIRE); };
  for (uint32_t i = 0; i < burst; i++) {
    send_on_peer(udp_frame(i, 1, -1, kPayload));
    if (i % 64 != 63 && i + 1 != burst) continue;
    uint64_t last = inserted();
    for (int still = 0; last < i + 1 && still < 20; ) {
      usleep(1000);
      const uint64_t now = inserted();
      still = now == last ? still + 1 : 0;
      last = now;
    }
  }
  usleep(300000);
  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 0u) << "a full ring dropped frames that could have waited";

  uint32_t next = 0;
  const int got = receive_some(ring, int(burst), 1000, [&](const tarvex_pkthdr& h, const u_char* p) {
    ASSERT_EQ(h.caplen, frame_len);
    EXPECT_EQ(seq_of(p, h.caplen, 14), next) << "lost, doubled or reordered";
    next = seq_of(p, h.caplen, 14) + 1;
  });
  const uint64_t arrived = interface_rx_packets("va") - rx_before;
  EXPECT_EQ(uint64_t(got), arrived);
  EXPECT_GT(uint64_t(got), ring_frames) << "the burst never filled the ring";
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 0u);
  EXPECT_EQ(st.recv, arrived);
  tarvex_close(ring);
}

TEST_F(KmodNetns, TransmitDirectionAndSendOnTheBoundInterface) {
  tarvex* ring = tarvex_open("vb", 1518, 0);
  ASSERT_NE(ring, nullptr);
  tarvex* peer = tarvex_open("va", 1518, 0);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  ASSERT_EQ(tarvex_enable_ring(peer), 0);

  send_on_peer(udp_frame(7, 7));  // leaves vb: seen on vb as transmitted
  int tx_seen = receive_some(ring, 1, 1000, [&](const tarvex_pkthdr& h, const u_char*) {
    EXPECT_EQ(h.extended_hdr.rx_direction, TARVEX_DIRECTION_TX);
  });
  EXPECT_EQ(tx_seen, 1);

  auto f = udp_frame(9, 9);
  EXPECT_EQ(tarvex_send(peer, reinterpret_cast<char*>(f.data()), u_int(f.size()), 1), int(f.size()));
  std::vector<uint8_t> got;
  receive_some(ring, 1, 1000, [&](const tarvex_pkthdr& h, const u_char* p) { got.assign(p, p + h.caplen); });
  EXPECT_EQ(got, f);
  tarvex_close(peer);
  tarvex_close(ring);
}

// A send-only socket takes no frame in at all, yet sends; set back to receiving before it is
// enabled, it receives again.
TEST_F(KmodNetns, SendOnlyModeSendsAndModeBackReceives) {
  tarvex* sender = tarvex_open("va", 1518, 0);
  ASSERT_NE(sender, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(sender, send_only_mode), 0);
  ASSERT_EQ(tarvex_enable_ring(sender), 0);
  tarvex* ring = tarvex_open("va", 1518, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(ring, send_only_mode), 0);
  ASSERT_EQ(tarvex_set_socket_mode(ring, send_and_recv_mode), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);

  int peer_rx = open_peer_socket();
  ASSERT_GE(peer_rx, 0);
  struct timeval tv = {1, 0};
  setsockopt(peer_rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto out = udp_frame(11, 11);
  EXPECT_EQ(tarvex_send(sender, reinterpret_cast<char*>(out.data()), u_int(out.size()), 1), int(out.size()));
  std::vector<uint8_t> buf(2048);
  ssize_t n;
  do {
    n = recv(peer_rx, buf.data(), buf.size(), 0);
  } while (n > 0 && (size_t(n) != out.size() || !std::equal(out.begin(), out.end(), buf.begin())));
  EXPECT_EQ(n, ssize_t(out.size())) << "the send-only socket's frame did not reach the peer";
  close(peer_rx);

  send_on_peer(udp_frame(12, 12));
  std::vector<uint32_t> seqs;
  receive_some(ring, 2, 500, [&](const tarvex_pkthdr& h, const u_char* p) { seqs.push_back(seq_of(p, h.caplen, 14)); });
  EXPECT_EQ(seqs, (std::vector<uint32_t>{11, 12})) << "its own send leaving va, then the peer's frame";
  tarvex_close(ring);
  tarvex_close(sender);
}

// The loopback device shows each frame twice to a packet socket, leaving and arriving; a capture
// counts it once, as arriving, unless it asked for the transmit direction alone.
TEST_F(KmodNetns, LoopbackShowsEachFrameOnce) {
  struct Case {
    packet_direction direction;
    uint8_t seen_as;
  };
  const Case cases[] = {
      {rx_and_tx_direction, TARVEX_DIRECTION_RX},
      {rx_only_direction, TARVEX_DIRECTION_RX},
      {tx_only_direction, TARVEX_DIRECTION_TX},
  };
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  uint16_t port = 7000;
  for (const Case& c : cases) {
    port++;
    tarvex* ring = tarvex_open("lo", 1518, 0);
    ASSERT_NE(ring, nullptr) << strerror(errno);
    ASSERT_EQ(tarvex_set_direction(ring, c.direction), 0);
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kDatagrams = 5;
    for (int i = 0; i < kDatagrams; i++)
      ASSERT_EQ(sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    int ours = 0;
    receive_some(ring, 2 * kDatagrams, 300, [&](const tarvex_pkthdr& h, const u_char* p) {
      // Ethernet, IPv4 without options, UDP: the destination port at 36
      if (h.caplen < 38 || p[23] != IPPROTO_UDP || tvx::load_be16(p + 36) != port) return;
      ours++;
      EXPECT_EQ(h.extended_hdr.rx_direction, c.seen_as) << "direction " << c.direction;
    });
    EXPECT_EQ(ours, kDatagrams) << "direction " << c.direction;
    tarvex_close(ring);
  }
  close(udp);
}

TEST_F(KmodNetns, VlanFilterAndDirectionAreHonoured) {
  tarvex* ring = tarvex_open("va.100", 1518, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  send_on_peer(udp_frame(1, 1, 200));
  send_on_peer(udp_frame(2, 1));
  send_on_peer(udp_frame(3, 1, 100));
  std::vector<uint32_t> seqs;
  receive_some(ring, 3, 300, [&](const tarvex_pkthdr& h, const u_char* p) { seqs.push_back(seq_of(p, h.caplen, 18)); });
  EXPECT_EQ(seqs, std::vector<uint32_t>{3});
  tarvex_close(ring);
}

TEST_F(KmodNetns, RulesFiltersAndSamplingSelectPackets) {
  struct Case {
    const char* name;
    std::function<int(tarvex*)> setup;
    std::vector<uint32_t> expected;  // sequence numbers received of frames 0..9 (source port 1000 + seq)
  };
  const std::vector<Case> cases = {
      {"drop_rule_for_one_port",
       [](tarvex* r) {
         filtering_rule rule = {};
         rule.rule_id = 1;
         rule.rule_action = dont_forward_packet_and_stop_rule_evaluation;
         rule.core_fields.proto = 17;
         rule.core_fields.sport_low = rule.core_fields.sport_high = 1003;
         return tarvex_add_filtering_rule(r, &rule);
       },
       {0, 1, 2, 4, 5, 6, 7, 8, 9}},
      {"drop_policy_with_an_exact_forward_rule_in_reverse",
       [](tarvex* r) {
         hash_filtering_rule rule = {};
         rule.rule_id = 2;
         rule.ip_version = 4;
         rule.proto = 17;
         rule.host_peer_a.v4 = 0x0A000002;
         rule.host_peer_b.v4 = 0x0A000001;
         rule.port_peer_a = 5000;
         rule.port_peer_b = 1005;
         rule.rule_action = forward_packet_and_stop_rule_evaluation;
         if (tarvex_handle_hash_filtering_rule(r, &rule, 1) != 0) return -1;
         return tarvex_toggle_filtering_policy(r, 0);
       },
       {5}},
      {"bpf_filter", [](tarvex* r) { return tarvex_set_bpf_filter(r, (char*)"udp src port 1007 or udp src port 1002"); },
       {2, 7}},
      {"sampling_one_in_four", [](tarvex* r) { return tarvex_set_sampling_rate(r, 4); }, {0, 4, 8}},
      {"channel_one_of_a_single_queue", [](tarvex* r) { return tarvex_set_channel_id(r, 1); }, {}},
  };
  for (const Case& c : cases) {
    tarvex* ring = tarvex_open("va", 1518, 0);
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(c.setup(ring), 0) << c.name;
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
    for (uint32_t i = 0; i < 10; i++) send_on_peer(udp_frame(i, uint16_t(1000 + i)));
    std::vector<uint32_t> seqs;
    receive_some(ring, 10, 300, [&](const tarvex_pkthdr& h, const u_char* p) { seqs.push_back(seq_of(p, h.caplen, 14)); });
    EXPECT_EQ(seqs, c.expected) << c.name;
    tarvex_close(ring);
  }
}

TEST_F(KmodNetns, ApplicationStatisticsFileHoldsTheTextAndNeverTheName) {
  tarvex* ring = tarvex_open("va", 1518, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_application_name(ring, (char*)"../../etc/evil"), 0);
  ASSERT_EQ(tarvex_set_application_stats(ring, (char*)"Packets: 12\n"), 0);
  char path[512];
  ASSERT_NE(tarvex_get_appl_stats_file_name(ring, path, sizeof(path)), nullptr);
  EXPECT_EQ(std::string(path).find("evil"), std::string::npos) << path;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Packets: 12\n");
  tarvex_close(ring);
  EXPECT_FALSE(std::ifstream(path).good()) << "the statistics file outlived its socket";
}

TEST_F(KmodNetns, TwoProcessesInOneClusterShareTheTraffic) {
  constexpr uint32_t kFrames = 400;
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tarvex* ring = tarvex_open("va", 1518, 0);
    if (!ring || tarvex_set_cluster(ring, 5, cluster_per_flow) != 0 || tarvex_enable_ring(ring) != 0) _exit(2);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    std::vector<uint32_t> seqs;
    receive_some(ring, int(kFrames), 1500, [&](const tarvex_pkthdr& h, const u_char* p) { seqs.push_back(seq_of(p, h.caplen, 14)); });
    size_t n = seqs.size();
    if (write(result[1], &n, sizeof(n)) != sizeof(n)) _exit(4);
    if (n && write(result[1], seqs.data(), n * sizeof(uint32_t)) != ssize_t(n * sizeof(uint32_t))) _exit(4);
    tarvex_close(ring);
    _exit(0);
  }
  tarvex* ring = tarvex_open("va", 1518, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_cluster(ring, 5, cluster_per_flow), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child could not join the cluster";

  for (uint32_t i = 0; i < kFrames; i++) send_on_peer(udp_frame(i, uint16_t(2000 + i % 64)));
  std::vector<uint32_t> mine;
  receive_some(ring, int(kFrames), 1500, [&](const tarvex_pkthdr& h, const u_char* p) { mine.push_back(seq_of(p, h.caplen, 14)); });
  tarvex_close(ring);

  size_t n = 0;
  ASSERT_EQ(read(result[0], &n, sizeof(n)), ssize_t(sizeof(n)));
  std::vector<uint32_t> theirs(n);
  size_t want = n * sizeof(uint32_t), have = 0;
  while (have < want) {
    ssize_t r = read(result[0], reinterpret_cast<char*>(theirs.data()) + have, want - have);
    ASSERT_GT(r, 0);
    have += size_t(r);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_GT(mine.size(), 0u) << "one process got nothing";
  EXPECT_GT(theirs.size(), 0u) << "one process got nothing";
  std::multiset<uint32_t> all(mine.begin(), mine.end());
  all.insert(theirs.begin(), theirs.end());
  EXPECT_EQ(all.size(), size_t(kFrames)) << "frames lost or doubled";
  for (uint32_t i = 0; i < kFrames; i++) EXPECT_EQ(all.count(i), 1u) << "frame " << i;
  for (int fd : {ready[0], ready[1], result[0], result[1]}) close(fd);
}

// One flow of the cluster test: addresses and ports of side a and side b, TCP or UDP, tagged or not.
struct TestFlow {
  uint32_t a, b;
  uint16_t port_a, port_b;
  uint8_t proto;
  int vlan;
};

// A frame of `flow` from side a (or b when `reverse`), numbered by `seq` in its IPv4 id.
std::vector<uint8_t> flow_frame(const TestFlow& flow, bool reverse, uint16_t seq) {
  const uint32_t src = reverse ? flow.b : flow.a, dst = reverse ? flow.a : flow.b;
  const uint16_t sport = reverse ? flow.port_b : flow.port_a, dport = reverse ? flow.port_a : flow.port_b;
  const frames::Bytes data(16, 0);
  const frames::Bytes l4 = flow.proto == 6 ? frames::tcp(sport, dport, 0, 0, 0) + data : frames::udp(sport, dport, data);
  const frames::EthFields macs{.dst = {0x02, 0, 0, 0, 0, 0xbb}, .src = {0x02, 0, 0, 0, 0, 0xaa}, .vlan_priority = 0};
  const frames::Bytes l2 =
      flow.vlan >= 0 ? frames::eth(0x0800, {uint16_t(flow.vlan)}, macs) : frames::eth(0x0800, {}, macs);
  return l2 + frames::ipv4(src, dst, flow.proto, l4, {.id = seq});
}

uint16_t seq_of_frame(const u_char* p, uint32_t caplen) {
  const size_t l3 = caplen > 13 && p[12] == 0x81 ? 18 : 14;
  return caplen >= l3 + 6 ? tvx::load_be16(p + l3 + 4) : 0xFFFF;
}

// Two members of one cluster on the same interface: every frame reaches exactly one of them, and
// for the tuple hashes every frame of a flow, in either direction, reaches the same one.
TEST_F(KmodNetns, ClusterMembersShareFramesAndKeepFlowsTogether) {
  constexpr int kFlows = 24, kEachWay = 3;
  std::vector<TestFlow> flows;
  for (int i = 0; i < kFlows; i++)
    flows.push_back({0x0A010001u + (uint32_t(i) << 8), 0x0A020001u + uint32_t(i % 5), uint16_t(1024 + 37 * i),
                     uint16_t(80 + i % 3), uint8_t(i % 2 ? 6 : 17), i % 4 == 0 ? 7 : -1});
  using tvx::usermod::Tuple;
  const struct {
    const char* name;
    cluster_type type;
    bool keeps_flows;
    Tuple tuple;
  } cases[] = {
      {"per_flow", cluster_per_flow, true, Tuple::kFlow},
      {"2_tuple", cluster_per_flow_2_tuple, true, Tuple::kTwo},
      {"4_tuple", cluster_per_flow_4_tuple, true, Tuple::kFour},
      {"5_tuple", cluster_per_flow_5_tuple, true, Tuple::kFive},
      {"tcp_5_tuple", cluster_per_flow_tcp_5_tuple, true, Tuple::kTcpFive},
      {"round_robin", cluster_round_robin, false, Tuple::kFlow},
  };
  u_int cluster_id = 40;
  for (const auto& c : cases) {
    tarvex* members[2];
    for (tarvex*& m : members) {
      m = tarvex_open("va", 1518, 0);
      ASSERT_NE(m, nullptr) << c.name;
      ASSERT_EQ(tarvex_set_cluster(m, cluster_id, c.type), 0) << c.name << ": " << strerror(errno);
      ASSERT_EQ(tarvex_enable_ring(m), 0);
    }
    cluster_id++;
    // The member each frame must reach: the kernel takes the hash modulo the members, in the
    // order they joined; the same program runs here on the frame as sent.
    const auto program = tvx::usermod::tuple_hash_program(c.tuple, tvx::usermod::FrameBase::kBuffer);
    std::vector<int> flow_of, expected_member;  // by sequence number
    for (int round = 0; round < kEachWay; round++)
      for (int i = 0; i < kFlows; i++)
        for (bool reverse : {false, true}) {
          auto f = flow_frame(flows[size_t(i)], reverse, uint16_t(flow_of.size()));
          send_on_peer(f);
          flow_of.push_back(i);
          expected_member.push_back(int(bpf_filter(reinterpret_cast<const struct bpf_insn*>(program.data()), f.data(),
                                                   u_int(f.size()), u_int(f.size())) % 2));
        }
    std::vector<int> member_of(flow_of.size(), -1);
    int got[2] = {0, 0};
    for (int m = 0; m < 2; m++)
      got[m] = receive_some(members[m], int(flow_of.size()), 300, [&](const tarvex_pkthdr& h, const u_char* p) {
        const uint16_t seq = seq_of_frame(p, h.caplen);
        ASSERT_LT(seq, member_of.size()) << c.name << ": a frame the test did not send";
        EXPECT_EQ(member_of[seq], -1) << c.name << ": frame " << seq << " doubled";
        member_of[seq] = m;
      });
    EXPECT_EQ(got[0] + got[1], int(flow_of.size())) << c.name << ": frames lost";
    EXPECT_GT(got[0], 0) << c.name << ": one member got nothing";
    EXPECT_GT(got[1], 0) << c.name << ": one member got nothing";
    if (c.keeps_flows) {
      std::vector<int> member_of_flow(kFlows, -1);
      for (size_t seq = 0; seq < flow_of.size(); seq++) {
        int& first = member_of_flow[size_t(flow_of[seq])];
        if (first < 0) first = member_of[seq];
        EXPECT_EQ(member_of[seq], first) << c.name << ": flow " << flow_of[seq] << " split (frame " << seq << ")";
      }
      EXPECT_EQ(member_of, expected_member) << c.name << ": the kernel's hash differs from the tuple's";
    }
    for (tarvex* m : members) tarvex_close(m);
  }
}

// Two veth pairs: a list binds each of its interfaces, and the result of the bind is that of the
// element bound last, the first of the string (the parsed list is in the reverse order).
TEST_F(KmodNetns, ListOfInterfacesBindsEachAndTheLastBoundDecides) {
  ASSERT_EQ(system("ip link add vc type veth peer name vd >/dev/null 2>&1 && ip link set vc up && ip link set vd up"), 0);
  struct SecondPair {
    ~SecondPair() { (void)!system("ip link del vc >/dev/null 2>&1"); }
  } second_pair;
  const int va = int(if_nametoindex("va")), vc = int(if_nametoindex("vc"));
  const int vd_fd = open_peer_socket("vd");
  ASSERT_GE(vd_fd, 0);

  errno = 0;
  EXPECT_EQ(tarvex_open("nosuch,vc", 1518, 0), nullptr) << "the element bound last does not exist";
  tarvex* one = tarvex_open("vc,nosuch", 1518, 0);
  ASSERT_NE(one, nullptr) << "the element bound last exists";
  tarvex_close(one);

  tarvex* ring = tarvex_open("va,vc", 1518, TARVEX_OPEN_LONG_HEADER);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  constexpr uint32_t kEach = 20;
  for (uint32_t i = 0; i < kEach; i++) {
    send_on_peer(udp_frame(i, 1));  // arrives on va
    auto f = udp_frame(1000 + i, 2);
    ASSERT_EQ(send(vd_fd, f.data(), f.size(), 0), ssize_t(f.size()));  // arrives on vc
  }
  std::set<uint32_t> on_va, on_vc;
  receive_some(ring, 2 * kEach, 1000, [&](const tarvex_pkthdr& h, const u_char* p) {
    const uint32_t seq = seq_of(p, h.caplen, 14);
    EXPECT_EQ(h.extended_hdr.if_index, seq < 1000 ? va : vc) << "frame " << seq << " on the wrong interface";
    (h.extended_hdr.if_index == va ? on_va : on_vc).insert(seq);
  });
  EXPECT_EQ(on_va.size(), size_t(kEach));
  EXPECT_EQ(on_vc.size(), size_t(kEach));
  tarvex_close(ring);
  close(vd_fd);
}

TEST_F(KmodNetns, CloseLeavesNoThreadDescriptorOrMapping) {
  // A sanitizer may start a thread of its own with the program's first one: that one is started
  // before the count, so that only the module's threads are counted.
  std::thread([] {}).join();
  const int fds = count_open_fds(), threads = count_threads(), maps = count_ring_mappings();
  for (int round = 0; round < 3; round++) {
    tarvex* ring = tarvex_open("va,vb", 1518, TARVEX_OPEN_PROMISC);
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
    send_on_peer(udp_frame(1, 1));
    receive_some(ring, 1, 500, [](const tarvex_pkthdr&, const u_char*) {});
    EXPECT_GT(count_threads(), threads);
    tarvex_close(ring);
  }
  EXPECT_EQ(count_open_fds(), fds);
  EXPECT_EQ(count_threads(), threads);
  EXPECT_EQ(count_ring_mappings(), maps);
}

}  // namespace
