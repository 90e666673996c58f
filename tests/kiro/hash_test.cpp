// Built-in packet hashes: equal in both directions, through VLAN, MPLS and PPPoE, IPv6 extension
// headers, GTP and GRE tunnels; and every truncation of every frame read against a guard page.
#include <gtest/gtest.h>

#include <string>

#include "frame_view.h"
#include "worker.h"

using tvx::testing::GuardedFrame;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v in network byte order, high byte first.
void be16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void be32(Bytes& b, uint32_t v) {
  be16(b, uint16_t(v >> 16));
  be16(b, uint16_t(v));
}
// The left operand is taken by value, so chains like eth(...) + ipv4(...) build new vectors
// without altering their parts.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 14-byte Ethernet header: both MAC addresses filled with 0xAA, then the EtherType.
Bytes eth(uint16_t type) {
  Bytes b(12, 0xAA);
  be16(b, type);
  return b;
}
// Four bytes following an 0x8100 type: tag 0x0064, then the type of what comes next.
Bytes vlan(uint16_t inner) {
  Bytes b;
  be16(b, 0x0064);
  be16(b, inner);
  return b;
}
// A 20-byte header with IHL 5, TTL 64, and zero length and checksum. frag is the raw flags/offset
// word: 0x2000 sets more-fragments at offset 0, 0x0010 is a later fragment. version lets a bad
// inner version be built.
Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, uint16_t frag = 0, uint8_t version = 4) {
  Bytes b = {uint8_t(version << 4 | 5), 0};
  be16(b, 0);
  be16(b, 0);
  be16(b, frag);
  b.push_back(64);
  b.push_back(proto);
  be16(b, 0);
  be32(b, src);
  be32(b, dst);
  return b;
}
// A 40-byte header with payload length 0. Only the last byte of each address varies, so swapping
// last_src and last_dst gives the reverse direction.
Bytes ipv6(uint8_t last_src, uint8_t last_dst, uint8_t next) {
  Bytes b = {0x60, 0, 0, 0, 0, 0, next, 64};
  for (int i = 0; i < 16; i++) b.push_back(i == 0 ? 0x20 : i == 15 ? last_src : uint8_t(i));
  for (int i = 0; i < 16; i++) b.push_back(i == 0 ? 0x20 : i == 15 ? last_dst : uint8_t(i));
  return b;
}
// Source and destination ports, then rest zero bytes: the default 4 makes an 8-byte UDP header, 16
// a 20-byte TCP one.
Bytes ports(uint16_t sp, uint16_t dp, size_t rest = 4) {
  Bytes b;
  be16(b, sp);
  be16(b, dp);
  b.resize(b.size() + rest, 0);
  return b;
}
Bytes ext(uint8_t next, uint8_t len8) {  // an IPv6 extension header of 8 + 8 * len8 bytes
  Bytes b(8 + 8 * size_t(len8), 0);
  b[0] = next;
  b[1] = len8;
  return b;
}

// Sums the eight native-order 32-bit words at offsets 8 to 39, the two addresses, wrapping on
// overflow. Addition makes the sum the same for both directions.
uint32_t v6_word_sum(const Bytes& hdr) {
  uint32_t sum = 0;
  for (size_t off = 8; off < 40; off += 4) {
    uint32_t w;
    std::memcpy(&w, &hdr[off], 4);
    sum += w;
  }
  return sum;
}

constexpr uint32_t A = 0x0A000001, B = 0x0A000002;  // 10.0.0.1, 10.0.0.2
constexpr uint32_t kSum = A + B;                    // 0x14000003
constexpr uint32_t kInA = 0xC0A80001, kInB = 0xC0A80102;

// A frame with the value expected from each built-in hash, and the kind the GTP hash reports.
struct Case {
  std::string what;
  Bytes frame;
  uint32_t ip, five, gtp, gtp_kind, gre;
};

std::vector<Case> cases() {
  const Bytes tcp = ports(1000, 80, 16), tcp_back = ports(80, 1000, 16);
  // The table's 5-tuple rule: address sum + protocol + 3 * (sport + dport). Here ports 1000 and 80
  // add 3 * 1080.
  const uint32_t tcp5 = kSum + 6 + 3 * 1080;
  const Bytes h6 = ipv6(1, 2, 0);
  const uint32_t s6 = v6_word_sum(h6);
  Bytes gtpu = {0x30, 0xFF, 0, 0, 0, 0, 0, 1};  // v1, no flags, G-PDU
  Bytes gtpu_ext = {0x34, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x85, 1, 0, 0, 0};  // extension header, then none
  Bytes inner = ipv4(kInA, kInB, 17) + ports(5000, 53);
  // GTP-U frames expect the inner flow's hash: inner addresses plus ports 5000 + 53. The GRE hash
  // instead expects the outer addresses plus the outer port sum.
  const uint32_t inner_hash = kInA + kInB + 5053;
  Bytes gtpc2 = {0x48, 0x20, 0, 0};
  be32(gtpc2, 0xDEADBEEF);  // TEID
  be32(gtpc2, 0x12345600);  // sequence number, spare
  Bytes gtpc1 = {0x32, 0x10, 0, 0, 0, 0, 0, 0};
  be16(gtpc1, 0x4242);
  gtpc1.resize(12, 0);
  Bytes gre_ip = {0x30, 0x00, 0x08, 0x00, 0, 0, 0, 7, 0, 0, 0, 9};  // key and sequence
  Bytes gre_ppp = {0x30, 0x81, 0x88, 0x0B, 0x00, 0x20, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0x03, 0x00, 0x21};
  const uint32_t gre_inner = kInA + kInB;
  Bytes mpls = {0, 0, 0x10, 64, 0, 0, 0x21, 64};  // two labels, the second the bottom
  Bytes pppoe = {0x11, 0, 0, 1, 0, 40, 0x00, 0x21};
  // Hop-by-hop (16 bytes, pointing to 60), destination options (8 bytes, pointing to 44), then an
  // 8-byte fragment header naming UDP. The expected sum covers only the first 40 bytes.
  Bytes frag_tail = ipv6(1, 2, 0) + ext(60, 1) + ext(44, 0) + Bytes{17, 0, 0, 0, 0, 0, 0, 0} + ports(7, 9);
  frag_tail[6] = 0;
  const uint32_t s6b = v6_word_sum(frag_tail);
  return {
      {"IPv4 TCP", eth(0x0800) + ipv4(A, B, 6) + tcp, kSum, tcp5, kSum + 1080, 0, kSum + 1080},
      {"IPv4 TCP back", eth(0x0800) + ipv4(B, A, 6) + tcp_back, kSum, tcp5, kSum + 1080, 0, kSum + 1080},
      {"VLAN", eth(0x8100) + vlan(0x0800) + ipv4(A, B, 6) + tcp, kSum, tcp5, kSum + 1080, 0, kSum + 1080},
      {"QinQ", eth(0x8100) + vlan(0x8100) + vlan(0x0800) + ipv4(B, A, 6) + tcp_back, kSum, tcp5, kSum + 1080, 0,
       kSum + 1080},
      {"MPLS", eth(0x8847) + mpls + ipv4(A, B, 6) + tcp, kSum, tcp5, kSum + 1080, 0, kSum + 1080},
      {"PPPoE", eth(0x8864) + pppoe + ipv4(A, B, 6) + tcp, kSum, tcp5, kSum + 1080, 0, kSum + 1080},
      {"ARP", eth(0x0806) + Bytes(28, 1), 0, 0, 0, 0, 0},
      {"IPv4 UDP fragment", eth(0x0800) + ipv4(A, B, 17, 0x2000) + ports(1, 2), kSum, kSum + 17, kSum, 0, kSum},
      {"IPv4 later fragment", eth(0x0800) + ipv4(B, A, 17, 0x0010) + ports(1, 2), kSum, kSum + 17, kSum, 0, kSum},
      {"IPv6 UDP", eth(0x86DD) + ipv6(1, 2, 17) + ports(7, 9), v6_word_sum(ipv6(1, 2, 17)),
       v6_word_sum(ipv6(1, 2, 17)) + 17 + 48, v6_word_sum(ipv6(1, 2, 17)) + 16, 0, v6_word_sum(ipv6(1, 2, 17)) + 16},
      {"IPv6 UDP back", eth(0x86DD) + ipv6(2, 1, 17) + ports(9, 7), v6_word_sum(ipv6(1, 2, 17)),
       v6_word_sum(ipv6(1, 2, 17)) + 17 + 48, v6_word_sum(ipv6(1, 2, 17)) + 16, 0, v6_word_sum(ipv6(1, 2, 17)) + 16},
      {"IPv6 hop-by-hop, options, fragment, UDP", eth(0x86DD) + frag_tail, s6b, s6b + 17 + 48, s6b + 16, 0,
       s6b + 16},
      {"IPv6 TCP behind a routing header", eth(0x86DD) + h6 + ext(43, 0) + ext(6, 2) + tcp, s6, s6 + 6 + 3 * 1080,
       s6 + 1080, 0, s6 + 1080},
      {"GTP-U G-PDU", eth(0x0800) + ipv4(A, B, 17) + ports(2152, 2152) + gtpu + inner, kSum, kSum + 17 + 3 * 4304,
       inner_hash, 9, kSum + 4304},
      {"GTP-U with extension", eth(0x0800) + ipv4(A, B, 17) + ports(40000, 2152) + gtpu_ext + inner, kSum,
       kSum + 17 + 3 * 42152, inner_hash, 9, kSum + 42152},
      {"GTP-U echo", eth(0x0800) + ipv4(A, B, 17) + ports(2152, 2152) + Bytes{0x32, 0x01, 0, 4, 0, 0, 0, 0}, kSum,
       kSum + 17 + 3 * 4304, kSum + 4304, 0, kSum + 4304},
      {"GTPv2-C", eth(0x0800) + ipv4(A, B, 17) + ports(2123, 2123) + gtpc2, kSum, kSum + 17 + 3 * 4246, 0x123456, 6,
       kSum + 4246},
      {"GTPv1-C", eth(0x0800) + ipv4(A, B, 17) + ports(2123, 3000) + gtpc1, kSum, kSum + 17 + 3 * 5123, 0x4242, 5,
       kSum + 5123},
      {"GRE key and sequence", eth(0x0800) + ipv4(A, B, 47) + gre_ip + ipv4(kInA, kInB, 6) + tcp, kSum, kSum + 47,
       kSum, 0, gre_inner},
      {"GRE inner version 5", eth(0x0800) + ipv4(A, B, 47) + gre_ip + ipv4(kInA, kInB, 6, 0, 5) + tcp, kSum,
       kSum + 47, kSum, 0, 0},
      {"GRE PPP", eth(0x0800) + ipv4(A, B, 47) + gre_ppp + ipv4(kInA, kInB, 17), kSum, kSum + 47, kSum, 0, gre_inner},
      {"13-byte tagged frame", Bytes(12, 0) + Bytes{0x81}, 0, 0, 0, 0, 0},
  };
}

struct Hashes {
  uint32_t ip, five, gtp, kind, gre;
};

// Places the first len bytes against the guard page and runs all four hashes on the same handle.
// The GTP hash also writes its kind into h.kind.
Hashes hash_all(GuardedFrame& g, const Bytes& frame, size_t len) {
  Hashes h;
  tarvex_kiro_pkt_buff* p = g.place(frame, len);
  h.ip = tarvex_kiro_builtin_ip_hash(p, g.queue());
  h.five = tarvex_kiro_builtin_5tuple_hash(p, g.queue());
  h.gtp = tarvex_kiro_builtin_gtp_hash(p, g.queue(), &h.kind);
  h.gre = tarvex_kiro_builtin_gre_hash(p, g.queue());
  return h;
}

}  // namespace

TEST(BuiltinHash, TableOfFrames) {
  GuardedFrame g;
  for (const Case& c : cases()) {
    const Hashes h = hash_all(g, c.frame, c.frame.size());
    EXPECT_EQ(h.ip, c.ip) << c.what;
    EXPECT_EQ(h.five, c.five) << c.what;
    EXPECT_EQ(h.gtp, c.gtp) << c.what;
    EXPECT_EQ(h.kind, c.gtp_kind) << c.what;
    EXPECT_EQ(h.gre, c.gre) << c.what;
  }
}

// Every cut of every frame, its last byte against the guard page: nothing beyond the length is read.
TEST(BuiltinHash, EveryTruncationStaysInsideTheFrame) {
  // Cuts run from 0 to the full length. Any read beyond len touches the guard page and kills the
  // process. Only cuts shorter than an Ethernet header are required to hash to 0; longer cuts must
  // merely not fault.
  GuardedFrame g;
  for (const Case& c : cases())
    for (size_t len = 0; len <= c.frame.size(); len++) {
      const Hashes h = hash_all(g, c.frame, len);
      if (len < 14) {
        EXPECT_EQ(h.ip | h.five | h.gtp | h.gre, 0u) << c.what << " cut at " << len;
      }
    }
}

// A handle whose length or offset claims more than its buffer holds is not read at all.
TEST(BuiltinHash, LyingLengthsReadNothing) {
  GuardedFrame g;
  const Bytes frame = eth(0x0800) + ipv4(A, B, 6) + ports(1, 2);
  tarvex_kiro_pkt_buff* p = g.place(frame, frame.size());
  // The length claims far more than the page before the guard holds, so the hash must read nothing
  // and return 0.
  p->len = 0xFFFF;
  EXPECT_EQ(tarvex_kiro_builtin_ip_hash(p, g.queue()), 0u);
  p = g.place(frame, frame.size());
  // With buffer_count 1, id 1 is out of range and must be refused before any byte is read.
  tvx::kiro::record_of(p)->buffer_id = 1;  // the queue's cluster has one buffer
  EXPECT_EQ(tarvex_kiro_builtin_5tuple_hash(p, g.queue()), 0u);
}

TEST(BuiltinHash, DefaultBalancerDistribution) {
  GuardedFrame g;
  const Bytes tcp = eth(0x0800) + ipv4(A, B, 6) + ports(1000, 80);
  tarvex_kiro_pkt_buff* p = g.place(tcp, tcp.size());
  // The third argument carries the output count. The result is the IP hash modulo it: 0x14000003 %
  // 7 = 2.
  EXPECT_EQ(__tarvex_kiro_default_balancer_distribution_func(p, g.queue(), reinterpret_cast<void*>(uintptr_t(7))),
            int64_t(kSum % 7));
  EXPECT_EQ(__tarvex_kiro_default_balancer_distribution_func(p, g.queue(), nullptr), 0) << "no outputs: no division";
  const Bytes arp = eth(0x0806) + Bytes(28, 1);
  p = g.place(arp, arp.size());
  EXPECT_EQ(__tarvex_kiro_default_balancer_distribution_func(p, g.queue(), reinterpret_cast<void*>(uintptr_t(3))), 0);
  // A hash with its top bit set is taken as a non-negative number.
  const Bytes high = eth(0x0800) + ipv4(0xF0000000, 0xF0000001, 6) + ports(1, 2);
  p = g.place(high, high.size());
  // 0xF0000000 + 0xF0000001 wraps to 0xE0000001 in 32 bits. Read as unsigned, that is 3758096385,
  // and modulo 10 gives 5.
  EXPECT_EQ(__tarvex_kiro_default_balancer_distribution_func(p, g.queue(), reinterpret_cast<void*>(uintptr_t(10))),
            int64_t(uint64_t(0xE0000001u) % 10));
}
