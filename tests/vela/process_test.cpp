/*
 * Tests the packet path of a flow table: tarvex_vela_process decodes a frame's layers, fills the
 * table's per-packet metadata, finds or creates a flow, and returns an action. The Table helper
 * copies every frame into a heap block of exactly its captured length, so AddressSanitizer catches
 * any read past the capture, and keeps each block alive until the table goes. Table-driven decode
 * cases check offsets, ports, VLAN and tunnel for each frame, and the same cases are replayed
 * truncated at every length. Further tests cover flow sharing, fragments, housekeeping, callback
 * order, shunt and filter rules, and statistics.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "vela_test_support.h"

using namespace frames;

namespace {

constexpr uint32_t kTunnels = TARVEX_VELA_DECODE_TUNNELS;
constexpr uint32_t kA = frames::ip4(10, 0, 0, 1), kB = frames::ip4(10, 0, 0, 2);
// Inner addresses and MACs differ from the outer ones, so a tunnel test can tell which header
// keyed the flow.
constexpr uint32_t kInnerA = frames::ip4(192, 168, 7, 1), kInnerB = frames::ip4(192, 168, 7, 2);
constexpr Mac kInnerDmac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, kInnerSmac = {0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const EthFields kInnerMacs{.dst = kInnerDmac, .src = kInnerSmac};

// A bare SYN with sequence 1 and acknowledgement 2; the ports are all the decode cases vary.
Bytes tcp_flow(uint16_t sport = 40000, uint16_t dport = 80) { return tcp(sport, dport, 1, 2, 0x02); }
Bytes ipv4_tcp(uint32_t src = kA, uint32_t dst = kB, uint16_t sport = 40000, uint16_t dport = 80) {
  return ipv4(src, dst, 6, tcp_flow(sport, dport));
}
Bytes ipv4_udp(uint16_t sport, uint16_t dport, const Bytes &payload) {
  return ipv4(kA, kB, 17, udp(sport, dport, payload));
}

/* The frame with the IPv4 total length (behind a plain Ethernet header) replaced. */
Bytes with_total_length(Bytes frame, uint16_t total) {
  // Offset 16 is the 14-byte Ethernet header plus 2, where the IPv4 total length sits; this only
  // holds for an untagged frame.
  put_be16(frame, 16, total);
  return frame;
}

/* ---- driving the table ----------------------------------------------------------------- */

struct Sent {
  uint32_t caplen = 0; /* 0: the frame's size */
  uint32_t len = 0;    /* 0: the frame's size */
  int64_t sec = 1;
  // Copied into ext.hash. Zero leaves the bucket hash to the table, while a nonzero value picks
  // the bucket, except under GTP-U, where the table replaces it.
  uint32_t hash = 0;
};

/* A table fed frames, each copied into a heap block of exactly its captured size so that
 * AddressSanitizer reports any read past it. Blocks live until the table goes. */
struct Table {
  tarvex_vela_table *t;
  // Deleted with free because send allocates with malloc.
  std::vector<std::unique_ptr<uint8_t, decltype(&free)>> blocks;
  std::vector<tarvex_vela_pcap_pkthdr> headers;

  explicit Table(uint32_t flags = 0, uint32_t max_flows = 64) : t(tarvex_vela_create_table(flags, max_flows, 0, 0, 0)) {
    // Reserved so emplace_back never moves earlier headers while the table may still point at the
    // newest one. Clearing only happens once the vector is full.
    headers.reserve(4096);
  }
  ~Table() { tarvex_vela_destroy_table(t); }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;

  uint8_t send(const Bytes &frame, Sent s = {}) {
    // Clamped to the frame size, so a caplen beyond the frame cannot make memcpy read past the
    // vector.
    uint32_t caplen = s.caplen != 0 ? s.caplen : static_cast<uint32_t>(frame.size());
    if (caplen > frame.size()) caplen = static_cast<uint32_t>(frame.size());
    // An empty capture still gets a one-byte block, so the table receives a real, distinct
    // pointer.
    auto *block = static_cast<uint8_t *>(malloc(caplen != 0 ? caplen : 1));
    if (caplen != 0) memcpy(block, frame.data(), caplen);
    blocks.emplace_back(block, &free);
    if (headers.size() == headers.capacity()) headers.clear(); /* the metadata only needs the last one */
    tarvex_vela_pcap_pkthdr &hdr = headers.emplace_back();
    hdr.ts.tv_sec = s.sec;
    hdr.caplen = caplen;
    // The wire length is independent of the capture, so tests can claim more wire bytes than were
    // captured.
    hdr.len = s.len != 0 ? s.len : static_cast<uint32_t>(frame.size());
    tarvex_vela_ext_pkthdr ext{};
    ext.hash = s.hash;
    return tarvex_vela_process(t, block, &hdr, &ext);
  }
  const tarvex_vela_packet_metadata &m() const { return t->metadata; }
  const tarvex_vela_stats &stats() { return *tarvex_vela_get_stats(t); }
};

/* ---- decoding -------------------------------------------------------------------------- */

struct DecodeCase {
  const char *name;
  Bytes frame;
  uint32_t flags;
  bool processed;
  uint16_t vlan_id;
  uint16_t l3_offset;
  uint16_t l4_offset;
  uint8_t proto;
  uint16_t sport, dport;
  uint32_t tunnel_type, tunnel_id;
};

// A frame expected not to be processed: all expected key fields are zero, and the table runs with
// flags 0.
DecodeCase rejected(const char *name, Bytes frame) {
  return {name, std::move(frame), 0, false, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Fields in order: name, frame, table flags, processed, then expected vlan, l3 and l4 offsets,
// protocol, sport, dport, tunnel type and tunnel id. Offsets count from the start of the frame,
// including any outer headers.
std::vector<DecodeCase> decode_cases() {
  const Bytes inner_v4 = ipv4(kInnerA, kInnerB, 6, tcp_flow(1111, 443));
  const Bytes inner_v6 = ipv6(1, 2, 6, tcp_flow(1111, 443));
  // 14 + 20 + 8 = 42, where a tunnel header begins. In the tagged VXLAN case, inner IPv4 starts at
  // u + 8 (VXLAN) + 18 (inner Ethernet with one tag) = 68, and TCP 20 bytes later.
  const uint16_t u = 14 + 20 + 8; /* UDP payload of a plain outer IPv4 packet */
  // Worked numbers: two 802.1Q tags put IPv4 at 14 + 8 = 22, and the vlan id is the inner tag, 20.
  // An IPv6 options length byte n spans (n + 1) × 8 bytes, so n = 2 puts UDP at 14 + 40 + 24 = 78.
  // ICMP keys sport 0 and dport type × 256 + code, so echo 8 gives 2048. IPv4 ihl 8 is 32 bytes,
  // putting UDP at 46. GTP-U over IPv6, non-IP L2TP and CAPWAP with ethertype 0 keep the outer key
  // but still record the tunnel type.
  return {
      {"ipv4 tcp", eth(0x0800) + ipv4_tcp(), 0, true, 0, 14, 34, 6, 40000, 80, 0, 0},
      {"two 802.1Q tags: the inner id counts", eth(0x0800, {10, 20}) + ipv4_tcp(), 0, true, 20, 22, 42, 6, 40000, 80, 0,
       0},
      rejected("QinQ outer tag 0x88A8 is not recognised", eth(0x0800, {10, 20}, {.outer_tag_type = 0x88A8}) + ipv4_tcp()),
      {"MPLS stack of two labels", eth(0x8847) + mpls({100, 200}) + ipv4_tcp(), 0, true, 0, 22, 42, 6, 40000, 80, 0, 0},
      {"PPPoE session carrying IPv4", eth(0x8864) + pppoe(0x0021, ipv4_tcp()), 0, true, 0, 22, 42, 6, 40000, 80, 0, 0},
      {"IPv6 tcp", eth(0x86DD) + ipv6(1, 2, 6, tcp_flow()), 0, true, 0, 14, 54, 6, 40000, 80, 0, 0},
      {"IPv6 destination options of length byte 0: TCP at l3_offset + 48",
       eth(0x86DD) + ipv6(1, 2, 60, ipv6_opts(6, 0) + tcp_flow()), 0, true, 0, 14, 62, 6, 40000, 80, 0, 0},
      {"IPv6 destination options of length byte 2",
       eth(0x86DD) + ipv6(1, 2, 60, ipv6_opts(17, 2) + udp(53, 5353, Bytes(4, 0))), 0, true, 0, 14, 78, 17, 53, 5353, 0,
       0},
      {"ICMP echo keyed dport 2048 sport 0", eth(0x0800) + ipv4(kA, kB, 1, icmp(8, 0)), 0, true, 0,
       14, 34, 1, 0, 2048, 0, 0},
      {"ICMPv6 echo reply", eth(0x86DD) + ipv6(1, 2, 58, icmp(129, 0)), 0, true, 0, 14, 54, 58, 0,
       129 * 256, 0, 0},
      {"VXLAN with I flag, VNI 100",
       eth(0x0800) + ipv4_udp(5555, 4789, vxlan(true, 100, eth(0x0800, {33}, kInnerMacs) + inner_v4)), kTunnels, true, 33,
       u + 8 + 18, u + 8 + 18 + 20, 6, 1111, 443, 5, 100},
      {"VXLAN without I flag", eth(0x0800) + ipv4_udp(5555, 4789, vxlan(false, 100, eth(0x0800, {}, kInnerMacs) + inner_v4)),
       kTunnels, true, 0, u + 8 + 14, u + 8 + 14 + 20, 6, 1111, 443, 5, 0},
      {"VXLAN behind IPv4 options",
       eth(0x0800) + ipv4(kA, kB, 17, udp(5555, 4789, vxlan(true, 7, eth(0x0800, {}, kInnerMacs) + inner_v4)), {.ihl = 6}), kTunnels,
       true, 0, u + 4 + 8 + 14, u + 4 + 8 + 34, 6, 1111, 443, 5, 7},
      {"VXLAN without tunnel decoding is a UDP flow",
       eth(0x0800) + ipv4_udp(5555, 4789, vxlan(true, 100, eth(0x0800, {}, kInnerMacs) + inner_v4)), 0, true, 0, 14, 34, 17, 5555,
       4789, 0, 0},
      {"GTP-U carrying IPv4: inner header 8 bytes after UDP",
       eth(0x0800) + ipv4_udp(2152, 2152, gtpu(0x1234, inner_v4)), kTunnels, true, 0, u + 8, u + 28, 6, 1111, 443, 1,
       0},
      {"GTP-U carrying IPv6: keyed on the outer header", eth(0x0800) + ipv4_udp(2152, 2152, gtpu(0x1234, inner_v6)),
       kTunnels, true, 0, 14, 34, 17, 2152, 2152, 1, 0},
      {"GTP-U with an extension header", eth(0x0800) + ipv4_udp(40000, 2152, gtpu(0x1234, inner_v4, true)), kTunnels,
       true, 0, u + 16, u + 36, 6, 1111, 443, 1, 0},
      {"GTP-C on the GTP-U port is plain UDP", eth(0x0800) + ipv4_udp(2152, 2152, gtpc(7)), kTunnels, true, 0, 14, 34,
       17, 2152, 2152, 0, 0},
      {"L2TP carrying IPv4", eth(0x0800) + ipv4_udp(1701, 1701, l2tp(0x0002, 7, 0x0021, inner_v4)), kTunnels, true, 0,
       u + 10, u + 30, 6, 1111, 443, 4, 7},
      {"L2TP with length, sequence and offset fields carrying IPv6",
       eth(0x0800) + ipv4_udp(1701, 1701, l2tp(0x4A02, 9, 0x0057, inner_v6, 3)), kTunnels, true, 0, u + 21, u + 61, 6,
       1111, 443, 4, 9},
      {"L2TP carrying neither IP version: outer header",
       eth(0x0800) + ipv4_udp(1701, 1701, l2tp(0x0002, 7, 0xC021, inner_v4)), kTunnels, true, 0, 14, 34, 17, 1701, 1701,
       4, 7},
      {"L2TP control message is plain UDP", eth(0x0800) + ipv4_udp(1701, 1701, l2tp(0xC802, 7, 0x0021, inner_v4)),
       kTunnels, true, 0, 14, 34, 17, 1701, 1701, 0, 0},
      {"CAPWAP carrying IPv4", eth(0x0800) + ipv4_udp(5247, 6000, capwap(0x0800, inner_v4)), kTunnels, true, 0,
       u + 16 + 32, u + 16 + 52, 6, 1111, 443, 2, 0},
      {"CAPWAP with a zero ethertype ends on the outer header",
       eth(0x0800) + ipv4_udp(5247, 6000, capwap(0x0000, inner_v4)), kTunnels, true, 0, 14, 34, 17, 5247, 6000, 2, 0},
      {"IPv4 options: ports behind them", eth(0x0800) + ipv4(kA, kB, 17, udp(7, 9, Bytes(4, 0)), {.ihl = 8}), 0, true, 0, 14,
       46, 17, 7, 9, 0, 0},
      rejected("IPv4 header length below 5 words", eth(0x0800) + ipv4(kA, kB, 6, tcp_flow(), {.ihl = 4})),
      rejected("ARP is not IP", eth(0x0806) + Bytes(28, 0)),
      rejected("IPv6 ethertype with a version 4 header", eth(0x86DD) + ipv4_tcp()),
      rejected("IPv4 total length below its header length", with_total_length(eth(0x0800) + ipv4_tcp(), 19)),
      rejected("IP length too short for a TCP header", eth(0x0800) + ipv4(kA, kB, 6, Bytes(10, 0)) + Bytes(10, 0)),
  };
}

TEST(PacketDecode, FramesGiveTheirKeyOffsetsAndTunnel) {
  for (const DecodeCase &c : decode_cases()) {
    SCOPED_TRACE(c.name);
    Table table(c.flags);
    ASSERT_NE(table.t, nullptr);
    // No rules are loaded, so every frame, processed or not, yields action 0.
    uint8_t action = table.send(c.frame);
    EXPECT_EQ(action, 0);
    const tarvex_vela_stats &st = table.stats();
    EXPECT_EQ(st.packets, 1u);
    // The byte statistic counts 24 more than the frame per packet, the same as in PacketStats.
    EXPECT_EQ(st.bytes, c.frame.size() + 24);
    // A rejected frame still counts as a packet and in bytes, but it creates no flow and leaves
    // current_flow null.
    EXPECT_EQ(st.pkts_not_processed, c.processed ? 0u : 1u);
    EXPECT_EQ(st.flows_created, c.processed ? 1u : 0u);
    if (!c.processed) {
      EXPECT_EQ(table.t->current_flow, nullptr);
      continue;
    }
    const tarvex_vela_packet_metadata &m = table.m();
    EXPECT_EQ(m.vlan_id, c.vlan_id);
    EXPECT_EQ(m.l3_offset, c.l3_offset);
    EXPECT_EQ(m.l4_offset, c.l4_offset);
    EXPECT_EQ(m.l4_proto, c.proto);
    EXPECT_EQ(m.sport, c.sport);
    EXPECT_EQ(m.dport, c.dport);
    EXPECT_EQ(m.tunnel_type, c.tunnel_type);
    EXPECT_EQ(m.tunnel_id, c.tunnel_id);
    ASSERT_NE(table.t->current_flow, nullptr);
    const tarvex_vela_flow_key *key = tarvex_vela_flow_get_key(table.t->current_flow);
    EXPECT_EQ(key->sport, c.sport);
    EXPECT_EQ(key->dport, c.dport);
    EXPECT_EQ(key->vlan_id, c.vlan_id);
    EXPECT_EQ(key->protocol, c.proto);
    EXPECT_EQ(tarvex_vela_flow_get_value(table.t->current_flow)->tunnel_type, c.tunnel_type);
    EXPECT_EQ(tarvex_vela_flow_get_value(table.t->current_flow)->tunnel_id, c.tunnel_id);
    // With ext.hash 0 the table computes the hash from the decoded key. For "ipv4 tcp" that is 6 +
    // 0 + addr_sum + 3 × 40000 + 3 × 80.
    EXPECT_EQ(m.hash, m.l4_proto + m.vlan_id + m.addr_sum + 3u * m.sport + 3u * m.dport) << "computed bucket hash";
  }
}

TEST(PacketDecode, TruncationsAtEveryLengthStayInsideTheCapture) {
  for (const DecodeCase &c : decode_cases()) {
    SCOPED_TRACE(c.name);
    Table table(c.flags);
    // Every prefix length from 1 to size − 1 is sent while the wire length stays the full frame.
    // No result is checked: the test fails only through AddressSanitizer or a crash.
    for (uint32_t n = 1; n < c.frame.size(); n++) {
      Sent s;
      s.caplen = n;
      table.send(c.frame, s); /* wire length stays the whole frame */
    }
    Bytes empty;
    // Sent{0, 60}: an empty capture with a wire length of 60, so the zero-byte path is exercised.
    // The count then totals (size − 1) + 1 = size packets.
    table.send(empty, Sent{0, 60});
    EXPECT_EQ(table.stats().packets, c.frame.size());
  }
}

TEST(PacketDecode, TunnelFlowCarriesTheInnerAddressesAndMacs) {
  Bytes inner = eth(0x0800, {}, kInnerMacs) + ipv4(kInnerA, kInnerB, 17, udp(1000, 2000, Bytes(8, 0)));
  Table table(kTunnels);
  table.send(eth(0x0800) + ipv4_udp(5555, 4789, vxlan(true, 100, inner)));
  ASSERT_NE(table.t->current_flow, nullptr);
  const tarvex_vela_flow_key *key = tarvex_vela_flow_get_key(table.t->current_flow);
  EXPECT_EQ(memcmp(key->smac, kInnerSmac.data(), 6), 0);
  EXPECT_EQ(memcmp(key->dmac, kInnerDmac.data(), 6), 0);
  EXPECT_EQ(key->saddr.v4, kInnerA);
  EXPECT_EQ(key->daddr.v4, kInnerB);
  // 14 + 20 + 8 + 8 = 50: the inner Ethernet header starts right after the 8-byte VXLAN header.
  EXPECT_EQ(table.m().inner_l2_offset, 14 + 20 + 8 + 8);

  Table gtp(kTunnels);
  // Sent{0, 0, 1, 0xABCD}: default lengths, second 1, and a caller hash of 0xABCD. The expected
  // hash is the one computed from the inner key: 17 + both inner addresses + 3 × 1000 + 3 × 2000,
  // with vlan 0.
  gtp.send(eth(0x0800) + ipv4_udp(2152, 2152, gtpu(1, ipv4(kInnerA, kInnerB, 17, udp(1000, 2000, {})))),
           Sent{0, 0, 1, 0xABCD});
  ASSERT_NE(gtp.t->current_flow, nullptr);
  EXPECT_EQ(tarvex_vela_flow_get_key(gtp.t->current_flow)->saddr.v4, kInnerA);
  EXPECT_EQ(gtp.m().hash, 17u + kInnerA + kInnerB + 3u * 1000 + 3u * 2000) << "GTP-U drops the caller's hash";
}

TEST(PacketDecode, WireLengthLimitAndByteCounts) {
  // 42 header bytes plus 16342 of payload make exactly 16384, the largest wire length processed.
  Bytes big = eth(0x0800) + ipv4_udp(1, 2, Bytes(16384 - 42, 0));
  ASSERT_EQ(big.size(), 16384u);
  Table table;
  table.send(big);
  EXPECT_EQ(table.stats().pkts_not_processed, 0u) << "16384 wire bytes are processed";
  Bytes bigger = eth(0x0800) + ipv4_udp(1, 2, Bytes(16385 - 42, 0));
  table.send(bigger);
  EXPECT_EQ(table.stats().pkts_not_processed, 1u) << "16385 wire bytes are not";
  Sent long_wire;
  long_wire.len = 16385;
  // Only 54 bytes are captured but 16385 are claimed on the wire, and the frame is refused.
  table.send(eth(0x0800) + ipv4_tcp(), long_wire);
  EXPECT_EQ(table.stats().pkts_not_processed, 2u) << "the wire length decides, not the captured one";

  Bytes v4 = eth(0x0800) + ipv4_udp(7, 9, Bytes(100 - 42, 0));
  Bytes v6 = eth(0x86DD) + ipv6(1, 2, 17, udp(7, 9, Bytes(100 - 62, 0)));
  ASSERT_EQ(v4.size(), 100u);
  ASSERT_EQ(v6.size(), 100u);
  Table counts;
  // Both frames use ports 7 and 9 but different IP versions, so they land in separate flows and
  // current_flow switches between them.
  counts.send(v4);
  EXPECT_EQ(tarvex_vela_flow_get_value(counts.t->current_flow)->direction[0].bytes, 100u);
  counts.send(v6);
  // The IPv6 flow counts the wire length minus the 14 bytes before the IPv6 header, 100 − 14 = 86,
  // while IPv4 counted all 100.
  EXPECT_EQ(tarvex_vela_flow_get_value(counts.t->current_flow)->direction[0].bytes, 86u);
  /* A wire length shorter than the bytes before the IPv6 header counts nothing, not a wrapped value. */
  Sent short_wire;
  short_wire.len = 10;
  // A wire length of 10 is below those 14 bytes: the flow adds zero and keeps 86, yet the table
  // statistic still adds 10 + 24.
  counts.send(v6, short_wire);
  EXPECT_EQ(tarvex_vela_flow_get_value(counts.t->current_flow)->direction[0].bytes, 86u);
  EXPECT_EQ(counts.stats().bytes, 100u + 24 + 100 + 24 + 10 + 24);
}

TEST(PacketDecode, Ipv6LayerFourLengthLeavesTheOptionsOut) {
  Table table;
  table.send(eth(0x86DD) + ipv6(1, 2, 60, ipv6_opts(17, 1) + udp(53, 53, Bytes(10, 0))));
  // Options length byte 1 means 16 bytes, which l4_len excludes: 8 UDP bytes + 10 of payload = 18.
  // The payload starts at 14 + 40 + 16 + 8 = 78.
  EXPECT_EQ(table.m().l4_len, 18);
  EXPECT_EQ(table.m().payload_len, 10);
  EXPECT_EQ(table.m().payload_offset, 14 + 40 + 16 + 8);
  /* A payload length shorter than the options header is malformed. */
  Bytes bad = eth(0x86DD) + ipv6(1, 2, 60, ipv6_opts(17, 1) + udp(53, 53, {}));
  // Offset 14 + 4 is the IPv6 payload length. Setting it to 8, below the 16 bytes of options,
  // makes the packet malformed.
  put_be16(bad, 14 + 4, 8);
  table.send(bad);
  EXPECT_EQ(table.stats().pkts_not_processed, 1u);
}

TEST(PacketFlows, UdpAndTcpWithTheSameTupleInOneBucketShareAFlow) {
  Table table;
  Sent s;
  // Both packets carry the same nonzero caller hash, so both are looked up in one bucket.
  s.hash = 0x5151;
  table.send(eth(0x0800) + ipv4(kA, kB, 6, tcp(1000, 2000, 1, 2, 0x02)), s);
  tarvex_vela_flow *flow = table.t->current_flow;
  // The reversed tuple under UDP is found as the TCP flow's other direction, so direction 1 gets
  // its first packet and no flow is created.
  table.send(eth(0x0800) + ipv4(kB, kA, 17, udp(2000, 1000, Bytes(4, 0))), s);
  EXPECT_EQ(table.t->current_flow, flow);
  EXPECT_EQ(table.m().direction, 1u);
  EXPECT_EQ(table.stats().flows_created, 1u);
  EXPECT_EQ(tarvex_vela_flow_get_value(flow)->direction[1].pkts, 1u);
  // The bucket is the caller's hash masked to the IPv4 table's size.
  EXPECT_EQ(table.m().bucket, 0x5151u & table.t->ipv4_hash->mask) << "the caller's hash picks the bucket";
}

TEST(PacketFlows, IcmpTypeAndCodeStayOffOtherFlows) {
  Table table;
  Sent s;
  s.hash = 77;
  /* A TCP flow whose ports look like an ICMP echo key: the echo lands in it. */
  table.send(eth(0x0800) + ipv4(kA, kB, 6, tcp(0, 2048, 1, 2, 0x02)), s);
  // sport 0 and dport 2048 are the key an ICMP echo of type 8, code 0 produces.
  tarvex_vela_flow *tcp_flow_record = table.t->current_flow;
  table.send(eth(0x0800) + ipv4(kA, kB, 1, icmp(8, 0)), s);
  EXPECT_EQ(table.t->current_flow, tcp_flow_record);
  EXPECT_EQ(table.m().icmp_type, 8);
  const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(tcp_flow_record);
  // The echo updates per-packet icmp_type, but the TCP flow's L7 metadata is not overwritten with
  // ICMP fields.
  EXPECT_EQ(v->l7_metadata.http.server_name, nullptr) << "the L7 union of a TCP flow is not written";

  Table icmp;
  // Type 3, code 1, followed by four zero bytes; both values land in the ICMP flow's metadata.
  icmp.send(eth(0x0800) + ipv4(kA, kB, 1, frames::icmp(3, 1, {0, 0, 0, 0})));
  EXPECT_EQ(tarvex_vela_flow_get_value(icmp.t->current_flow)->l7_metadata.icmp.icmp_type, 3);
  EXPECT_EQ(tarvex_vela_flow_get_value(icmp.t->current_flow)->l7_metadata.icmp.icmp_code, 1);
}

TEST(PacketFlows, FragmentsCountIntoTheFlowOfTheirFirst) {
  // 0x2000 is the more-fragments flag at offset 0. The middle fragment sets it with offset 3; the
  // last has offset 6 and no flag.
  Bytes first = eth(0x0800) + ipv4(kA, kB, 6, tcp_flow(), {.frag = 0x2000});
  Bytes middle = eth(0x0800) + ipv4(kA, kB, 6, Bytes(24, 0), {.frag = 0x2000 | 3});
  Bytes last = eth(0x0800) + ipv4(kA, kB, 6, Bytes(16, 0), {.frag = 6});

  Table early;
  // With no first fragment seen, no entry exists to map the fragment to a flow.
  EXPECT_EQ(early.send(middle), 0) << "a later fragment before its first reaches no flow";
  EXPECT_EQ(early.stats().pkts_not_processed, 1u);
  EXPECT_EQ(early.stats().flows_created, 0u);

  Table table;
  table.send(first);
  tarvex_vela_flow *flow = table.t->current_flow;
  ASSERT_NE(flow, nullptr);
  ASSERT_NE(flow->fragment, nullptr) << "the first fragment binds its entry";
  EXPECT_EQ(table.send(middle), 0);
  EXPECT_EQ(table.send(last), 0);
  // The first fragment is processed normally; the other two count into the flow but are reported
  // as not processed.
  EXPECT_EQ(table.stats().pkts_not_processed, 2u) << "fragments counted through the entry are not processed";
  const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(flow);
  EXPECT_EQ(v->direction[0].pkts, 3u);
  // All three whole frame sizes are added, since IPv4 flows count the full wire length.
  EXPECT_EQ(v->direction[0].bytes, first.size() + middle.size() + last.size());
  EXPECT_EQ(flow->fragment, nullptr) << "the last fragment unbinds";
}

TEST(PacketFlows, HousekeepingCadence) {
  Table table;
  Bytes frame = eth(0x0800) + ipv4_tcp();
  // Sent{0, 0, 5, 0}: second 5, with default lengths and hash.
  table.send(frame, Sent{0, 0, 5, 0});
  EXPECT_EQ(table.t->last_housekeeping, 5u) << "a new second runs housekeeping";
  // Each housekeeping run resets the countdown, and each later packet in the same second lowers it
  // by one.
  EXPECT_EQ(table.t->housekeeping_countdown, TARVEX_VELA_HOUSEKEEPING_PACKETS);
  table.send(frame, Sent{0, 0, 5, 0});
  EXPECT_EQ(table.t->housekeeping_countdown, TARVEX_VELA_HOUSEKEEPING_PACKETS - 1);
  // Forced to 1, so the next packet triggers housekeeping without a new second.
  table.t->housekeeping_countdown = 1;
  table.send(eth(0x0806) + Bytes(28, 0), Sent{0, 0, 5, 0});
  EXPECT_EQ(table.t->housekeeping_countdown, TARVEX_VELA_HOUSEKEEPING_PACKETS)
      << "the countdown at 1 runs housekeeping in an unchanged second, for a packet not processed too";

  /* Idle flows leave through the housekeeping a later packet triggers. */
  vela_test::Recorder recorder;
  tarvex_vela_set_flow_export_callback(table.t, vela_test::Recorder::on_flow, &recorder);
  // A new flow 31 seconds on triggers housekeeping, and that run exports the first flow, idle
  // since second 5.
  table.send(eth(0x0800) + ipv4_tcp(kB, kA, 1, 2), Sent{0, 0, 5 + 31, 0});
  // Detached before the recorder, declared after the table, is destroyed, so nothing exported
  // while the table goes down reaches it.
  tarvex_vela_set_flow_export_callback(table.t, nullptr, nullptr);
  ASSERT_EQ(recorder.exports.size(), 1u);
  EXPECT_EQ(recorder.exports[0].status, static_cast<uint32_t>(TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT));
}

/* ---- callbacks, L7 and rules ----------------------------------------------------------- */

struct Events {
  std::vector<std::string> seen;
  const tarvex_vela_table *table = nullptr;
  bool metadata_ok = true;

  static void on_new(tarvex_vela_flow *, void *user) { static_cast<Events *>(user)->seen.push_back("new"); }
  static void on_l7(const uint8_t *packet, const tarvex_vela_packet_metadata *m, tarvex_vela_flow *, void *user) {
    auto *self = static_cast<Events *>(user);
    self->seen.push_back("l7");
    self->check(packet, m);
  }
  static void on_packet(const uint8_t *packet, const tarvex_vela_packet_metadata *m, tarvex_vela_flow *, void *user) {
    auto *self = static_cast<Events *>(user);
    self->seen.push_back("packet");
    self->check(packet, m);
  }
  void check(const uint8_t *packet, const tarvex_vela_packet_metadata *m) {
    // Callbacks must receive the table's own metadata, with packet equal to m->data.
    if (m != &table->metadata || packet != m->data) metadata_ok = false;
  }
  void attach(tarvex_vela_table *t) {
    table = t;
    tarvex_vela_set_new_flow_callback(t, on_new, this);
    tarvex_vela_set_l7_detected_callback(t, on_l7, this);
    tarvex_vela_set_flow_packet_callback(t, on_packet, this);
  }
  std::string take() {
    std::string all;
    // Joins event names with commas, then empties the list for the next packet.
    for (const std::string &s : seen) all += (all.empty() ? "" : ",") + s;
    seen.clear();
    return all;
  }
};

TEST(PacketCallbacks, OrderWithoutAndWithDetection) {
  Bytes frame = eth(0x0800) + ipv4_tcp();
  {
    Table table;
    Events events;
    events.attach(table.t);
    table.send(frame);
    // Without the detection flag, the L7 callback fires together with flow creation.
    EXPECT_EQ(events.take(), "new,l7,packet") << "without DPI a new flow's protocol is final at once";
    table.send(frame);
    EXPECT_EQ(events.take(), "packet");
    table.send(eth(0x0806) + Bytes(28, 0));
    EXPECT_EQ(events.take(), "") << "a packet that reaches no flow calls nothing";
    EXPECT_TRUE(events.metadata_ok);
  }
  vela_test::FakeDpi dpi;
  Table table(TARVEX_VELA_L7_DETECTION);
  ASSERT_NE(table.t, nullptr);
  Events events;
  events.attach(table.t);
  table.send(frame);
  // With detection on, the first packet only creates the flow.
  EXPECT_EQ(events.take(), "new,packet");
  // Assigned before the next packet, so that packet ends detection with master 7; the expected
  // events show this.
  vela_test::FakeDpi::detect = {7, 0, 0};
  table.send(frame);
  EXPECT_EQ(events.take(), "l7,packet") << "the L7 callback comes on the packet that ends detection";
  table.send(frame);
  EXPECT_EQ(events.take(), "packet");
  // Only the first two packets went through DPI; the one after detection did not.
  EXPECT_EQ(vela_test::FakeDpi::packets_seen, 2) << "no DPI after detection";
  EXPECT_TRUE(events.metadata_ok);
}

TEST(PacketRules, TcpShuntDiscardsAfterTheLimit) {
  vela_test::FakeDpi dpi;
  Table table(TARVEX_VELA_L7_DETECTION);
  ASSERT_NE(table.t, nullptr);
  // With a limit of 5, packets alternating between both directions count toward one flow. Packets
  // 1 to 5 get action 0 and packets 6 to 20 get 2.
  table.t->rules.tcp_shunt = 5;
  Bytes out = eth(0x0800) + ipv4_tcp(), back = eth(0x0800) + ipv4_tcp(kB, kA, 80, 40000);
  for (int i = 1; i <= 20; i++) {
    uint8_t action = table.send(i % 2 ? out : back);
    EXPECT_EQ(action, i <= 5 ? 0 : 2) << "packet " << i;
    EXPECT_EQ(table.m().action, action);
  }
  EXPECT_EQ(table.t->current_flow->l7_done, 1u) << "detection gave up on its way";
}

TEST(PacketRules, UdpAndDefaultShunts) {
  vela_test::FakeDpi dpi;
  Table table(TARVEX_VELA_L7_DETECTION);
  // UDP is cut after 2 packets, so the third gets 2. TCP has no limit of its own and falls back to
  // the default of 3, so only its fourth packet gets 2.
  table.t->rules.udp_shunt = 2;
  table.t->rules.default_shunt = 3;
  Bytes udp_frame = eth(0x0800) + ipv4_udp(1, 2, {}), tcp_frame = eth(0x0800) + ipv4_tcp();
  std::vector<int> udp_actions, tcp_actions;
  for (int i = 0; i < 4; i++) {
    udp_actions.push_back(table.send(udp_frame));
    tcp_actions.push_back(table.send(tcp_frame));
  }
  EXPECT_EQ(udp_actions, (std::vector<int>{0, 0, 2, 2}));
  EXPECT_EQ(tcp_actions, (std::vector<int>{0, 0, 0, 2})) << "no TCP count: the default one";
}

struct FilterCase {
  const char *name;
  uint16_t master, app;
  uint8_t pair_rule, app_rule, master_rule, default_action;
  uint8_t expected;
};

TEST(PacketRules, FilterLookupAndDefaultAction) {
  const FilterCase cases[] = {
      {"master.app pair first", 7, 100, 3, 4, 1, 0, 3},
      {"then the app", 7, 100, 0, 4, 1, 0, 4},
      {"then the master", 7, 100, 0, 0, 1, 0, 1},
      {"no rule: the default action", 7, 100, 0, 0, 0, 4, 4},
      {"no rule, no default", 7, 100, 0, 0, 0, 0, 0},
      {"master equal to app is looked up once", 9, 9, 0, 0, 2, 0, 2},
      {"app only", 0, 9, 0, 2, 0, 0, 2},
  };
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(c.name);
    vela_test::FakeDpi dpi;
    Table table(TARVEX_VELA_L7_DETECTION);
    ASSERT_NE(table.t, nullptr);
    tarvex_vela_rule_set &rules = table.t->rules;
    // The pair rule index is master << 8 | app, so 8 bits must be in use: 7 << 8 | 100 = 1892.
    ASSERT_EQ(table.t->protocol_bits, 8);
    // Zero means no rule, so a case leaves its unset entries out. Precedence is pair, then app,
    // then master, then the default action.
    if (c.pair_rule) rules.filter[c.master << 8 | c.app] = c.pair_rule;
    if (c.app_rule) rules.filter[c.app] = c.app_rule;
    if (c.master_rule) rules.filter[c.master] = c.master_rule;
    tarvex_vela_set_default_action(table.t, c.default_action);
    vela_test::FakeDpi::detect = {c.master, c.app, 0};
    Bytes frame = eth(0x0800) + ipv4_tcp();
    EXPECT_EQ(table.send(frame), c.expected) << "the packet that ends detection";
    // The second packet runs no new lookup; the action stored on the flow at detection answers it.
    EXPECT_EQ(table.send(frame), c.expected) << "and every later one, through the flow's action";
    EXPECT_EQ(tarvex_vela_flow_get_action(table.t->current_flow), c.expected);
  }
}

TEST(PacketRules, FlowActionSetByTheApplicationIsKept) {
  Table table;
  Bytes frame = eth(0x0800) + ipv4_tcp();
  table.send(frame);
  // An action set on the flow by the application overrides the default, here 0, on every later
  // packet.
  tarvex_vela_flow_set_action(table.t->current_flow, TARVEX_VELA_ACTION_USER_2);
  EXPECT_EQ(table.send(frame), TARVEX_VELA_ACTION_USER_2);
}

TEST(PacketStats, PacketsBytesAndNotProcessed) {
  Table table;
  table.send(eth(0x0800) + ipv4_tcp());   /* 54 bytes */
  table.send(eth(0x0806) + Bytes(28, 0)); /* 42 bytes, not IP */
  Sent cut;
  cut.caplen = 20;
  table.send(eth(0x0800) + ipv4_tcp(), cut); /* IPv4 header not captured */
  const tarvex_vela_stats &st = table.stats();
  EXPECT_EQ(st.packets, 3u);
  // All three frames count, with 24 added to each: 54, 42 and 54.
  EXPECT_EQ(st.bytes, 54u + 24 + 42 + 24 + 54 + 24);
  // The ARP frame and the 20-byte capture that ends inside the IPv4 header are both not processed.
  EXPECT_EQ(st.pkts_not_processed, 2u);
  EXPECT_EQ(st.active_flows, 1u);
}

TEST(PacketStats, FullTableCountsNoRoom) {
  // max_flows is 1. Two flows are created; the third port finds no room, counts err_no_room, and
  // is still not reported as not processed.
  Table table(0, 1); /* one IPv4 flow of room, twice that in capacity */
  for (uint16_t port = 1; port <= 3; port++) table.send(eth(0x0800) + ipv4_tcp(kA, kB, port, 80));
  EXPECT_EQ(table.stats().flows_created, 2u);
  EXPECT_EQ(table.stats().err_no_room, 1u);
  EXPECT_EQ(table.stats().pkts_not_processed, 0u);
}

} /* namespace */
