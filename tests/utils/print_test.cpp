// The one-line packet text: golden lines for real frames through the parser, lines for hand-made
// headers, and the buffer bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tarvex.h"
#include "tarvex_utils.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
void put16(Bytes& b, unsigned v) {
  put8(b, v >> 8);
  put8(b, v);
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void put_v4(Bytes& b, const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  put32(b, ntohl(a.s_addr));
}
void put_v6(Bytes& b, const char* text) {
  in6_addr a;
  inet_pton(AF_INET6, text, &a);
  b.insert(b.end(), a.s6_addr, a.s6_addr + 16);
}

const Bytes kDmac = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x3B};
const Bytes kSmac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

Bytes eth(unsigned type, std::vector<unsigned> vlans = {}) {
  Bytes b = kDmac;
  put(b, kSmac);
  for (unsigned vlan : vlans) {
    put16(b, 0x8100);
    put16(b, vlan);
  }
  put16(b, type);
  return b;
}

Bytes ipv4(unsigned proto, const char* src, const char* dst, size_t payload, unsigned tos = 0, unsigned frag = 0) {
  Bytes b;
  put8(b, 0x45);
  put8(b, tos);
  put16(b, static_cast<unsigned>(20 + payload));
  put16(b, 0x1234);  // id
  put16(b, frag);
  put8(b, 64);
  put8(b, proto);
  put16(b, 0);  // checksum: not checked
  put_v4(b, src);
  put_v4(b, dst);
  return b;
}

Bytes ipv6(unsigned next, const char* src, const char* dst, size_t payload) {
  Bytes b;
  put32(b, 0x60000000);
  put16(b, static_cast<unsigned>(payload));
  put8(b, next);
  put8(b, 64);
  put_v6(b, src);
  put_v6(b, dst);
  return b;
}

Bytes tcp(unsigned sport, unsigned dport, uint32_t seq) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, seq);
  put32(b, 0);
  put8(b, 5 << 4);
  put8(b, 0x02);  // SYN
  put16(b, 65535);
  put32(b, 0);
  return b;
}

Bytes udp(unsigned sport, unsigned dport, size_t payload) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<unsigned>(8 + payload));
  put16(b, 0);
  b.resize(b.size() + payload, 0xAB);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) put(b, p);
  return b;
}

Bytes arp_request() {
  Bytes b = eth(0x0806);
  std::copy_n(std::vector<uint8_t>(6, 0xFF).begin(), 6, b.begin());  // broadcast
  put16(b, 1);       // Ethernet
  put16(b, 0x0800);  // IPv4
  put8(b, 6);
  put8(b, 4);
  put16(b, 1);  // request
  put(b, kSmac);
  put_v4(b, "192.168.1.1");
  put(b, Bytes(6, 0));
  put_v4(b, "192.168.1.20");
  b.resize(60, 0);  // padded to the Ethernet minimum
  return b;
}

Bytes gtp_u_frame() {
  Bytes inner = cat({ipv4(17, "192.168.0.1", "192.168.0.2", 8 + 4), udp(5000, 6000, 4)});
  Bytes gtp;
  put8(gtp, 0x30);  // version 1, GTP, no E/S/PN
  put8(gtp, 0xFF);  // G-PDU
  put16(gtp, static_cast<unsigned>(inner.size()));
  put32(gtp, 0x12345678);
  put(gtp, inner);
  return cat({eth(0x0800), ipv4(17, "10.1.0.1", "10.1.0.2", 8 + gtp.size()), udp(2152, 2152, 0), gtp});
}

Bytes gre_frame() {
  Bytes inner = cat({ipv4(6, "172.16.0.1", "172.16.0.2", 20), tcp(3333, 4444, 7)});
  Bytes gre;
  put16(gre, 0x2000);  // key present, version 0
  put16(gre, 0x0800);
  put32(gre, 0xABCD);
  put(gre, inner);
  return cat({eth(0x0800), ipv4(47, "10.2.0.1", "10.2.0.2", gre.size()), gre});
}

struct FrameCase {
  const char* name;
  Bytes frame;
  uint32_t caplen;  // 0: the whole frame
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const FrameCase& c) { return os << c.name; }

const std::string kMacs = "[02:00:00:00:00:01 -> 00:0A:FF:10:20:3B] ";

std::vector<FrameCase> frame_cases() {
  Bytes arp = arp_request();
  return {
      {"ipv4_tcp", cat({eth(0x0800), ipv4(6, "10.0.0.1", "10.0.0.2", 20, 0x10), tcp(1234, 80, 0x01020304)}), 0,
       kMacs + "[IPv4][10.0.0.1:1234 -> 10.0.0.2:80] [l3_proto=TCP][hash=335545643][tos=16][tcp_seq_num=16909060]"
               " [caplen=54][len=54][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=54]\n"},
      {"ipv4_udp", cat({eth(0x0800), ipv4(17, "192.168.1.10", "224.0.0.251", 12), udp(5353, 5353, 4)}), 0,
       kMacs + "[IPv4][192.168.1.10:5353 -> 224.0.0.251:5353] [l3_proto=UDP][hash=2695375848]"
               " [caplen=46][len=46][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=42]\n"},
      {"ipv4_icmp", cat({eth(0x0800), ipv4(1, "10.0.0.1", "10.0.0.2", 8), Bytes{8, 0, 0, 0, 0, 1, 0, 1}}), 0,
       kMacs + "[IPv4][10.0.0.1:0 -> 10.0.0.2:0] [l3_proto=ICMP][hash=335544324]"
               " [caplen=42][len=42][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=34]\n"},
      {"ipv6_tcp", cat({eth(0x86DD), ipv6(6, "2001:db8::1", "2001:db8::2", 20), tcp(40000, 443, 1000)}), 0,
       kMacs + "[IPv6][2001:db8::1:40000 -> 2001:db8::2:443] [l3_proto=TCP][hash=1931124801][tos=0][tcp_seq_num=1000]"
               " [caplen=74][len=74][eth_offset=0][l3_offset=14][l4_offset=54][payload_offset=74]\n"},
      {"ipv6_udp", cat({eth(0x86DD), ipv6(17, "fe80::1", "ff02::1:2", 8), udp(546, 547, 0)}), 0,
       kMacs + "[IPv6][fe80::1:546 -> ff02::1:2:547] [l3_proto=UDP][hash=50366803]"
               " [caplen=62][len=62][eth_offset=0][l3_offset=14][l4_offset=54][payload_offset=62]\n"},
      {"ipv6_icmp", cat({eth(0x86DD), ipv6(58, "2001:db8::1", "2001:db8::2", 8), Bytes{128, 0, 0, 0, 0, 1, 0, 1}}), 0,
       kMacs + "[IPv6][2001:db8::1:0 -> 2001:db8::2:0] [l3_proto=58][hash=1931084410]"
               " [caplen=62][len=62][eth_offset=0][l3_offset=14][l4_offset=54][payload_offset=54]\n"},
      {"vlan_ipv4_udp", cat({eth(0x0800, {100}), ipv4(17, "10.0.0.1", "10.0.0.2", 8), udp(1000, 2000, 0)}), 0,
       kMacs + "[vlan 100] [IPv4][10.0.0.1:1000 -> 10.0.0.2:2000] [l3_proto=UDP][hash=335547440]"
               " [caplen=46][len=46][eth_offset=0][l3_offset=18][l4_offset=38][payload_offset=46]\n"},
      {"qinq_ipv4_tcp", cat({eth(0x0800, {100, 200}), ipv4(6, "10.0.0.1", "10.0.0.2", 20), tcp(1234, 80, 5)}), 0,
       kMacs + "[vlan 100] [QinQ-vlan 200] [IPv4][10.0.0.1:1234 -> 10.0.0.2:80] [l3_proto=TCP][hash=335545743]"
               "[tos=0][tcp_seq_num=5] [caplen=62][len=62][eth_offset=0][l3_offset=22][l4_offset=42][payload_offset=62]\n"},
      {"gtp_u", gtp_u_frame(), 0,
       kMacs + "[IPv4][10.1.0.1:2152 -> 10.1.0.2:2152] [l3_proto=UDP][TEID=0x12345678][tunneled_proto=UDP]"
               "[IPv4][192.168.0.1:5000 -> 192.168.0.2:6000] [hash=2169514764]"
               " [caplen=82][len=82][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=42]\n"},
      {"gre_key", gre_frame(), 0,
       kMacs + "[IPv4][10.2.0.1:0 -> 10.2.0.2:0] [l3_proto=GRE][TEID=0x0000ABCD][tunneled_proto=TCP]"
               "[IPv4][172.16.0.1:3333 -> 172.16.0.2:4444] [hash=1478499946]"
               " [caplen=82][len=82][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=42]\n"},
      {"ipv4_first_fragment",
       cat({eth(0x0800), ipv4(17, "10.0.0.1", "10.0.0.2", 16, 0, 0x2000), udp(1000, 2000, 8)}), 0,
       kMacs + "[IPv4][10.0.0.1:1000 -> 10.0.0.2:2000] [l3_proto=UDP][hash=335547340]"
               " [caplen=50][len=50][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=42]\n"},
      {"ipv4_second_fragment",
       cat({eth(0x0800), ipv4(17, "10.0.0.1", "10.0.0.2", 16, 0, 185)}), 0,
       kMacs + "[IPv4][10.0.0.1:0 -> 10.0.0.2:0] [l3_proto=UDP][hash=335544340]"
               " [caplen=34][len=34][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=0]\n"},
      {"arp_full", arp, 0,
       "[02:00:00:00:00:01 -> FF:FF:FF:FF:FF:FF] [ARP][Sender=02:00:00:00:00:01/192.168.1.1]"
       "[Target=00:00:00:00:00:00/192.168.1.20]"
       " [caplen=60][len=60][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
      {"arp_caplen_44", arp, 44,
       "[02:00:00:00:00:01 -> FF:FF:FF:FF:FF:FF] [ARP][Sender=02:00:00:00:00:01/192.168.1.1]"
       "[Target=00:00:00:00:00:00/192.168.1.20]"
       " [caplen=44][len=60][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
      {"arp_truncated", arp, 43,
       "[02:00:00:00:00:01 -> FF:FF:FF:FF:FF:FF] [ARP]"
       " [caplen=43][len=60][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
      {"arp_truncated_short", arp, 20,
       "[02:00:00:00:00:01 -> FF:FF:FF:FF:FF:FF] [ARP]"
       " [caplen=20][len=60][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
      {"lldp", cat({eth(0x88CC), Bytes(32, 0)}), 0,
       kMacs + "[eth_type=0x88CC] [caplen=46][len=46][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
      {"stp", cat({eth(0x0027), Bytes(39, 0)}), 0,
       kMacs + "[STP] [caplen=53][len=53][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
  };
}

class PrintPktTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(PrintPktTest, GoldenLine) {
  const FrameCase& c = GetParam();
  uint32_t caplen = c.caplen ? c.caplen : static_cast<uint32_t>(c.frame.size());
  // Exactly the captured bytes, so that AddressSanitizer sees any read past the capture.
  std::vector<uint8_t> captured(c.frame.begin(), c.frame.begin() + caplen);
  char text[512];
  int n = tarvex_print_pkt(text, sizeof text, captured.data(), static_cast<u_int>(c.frame.size()), caplen);
  EXPECT_EQ(std::string(text), c.expected);
  EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
}

INSTANTIATE_TEST_SUITE_P(Frames, PrintPktTest, ::testing::ValuesIn(frame_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every buffer size from 0 up: the text is the prefix that fits, the result its length, and not a
// byte is written past the size.
TEST(PrintPkt, NeverWritesPastTheBuffer) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    char full[512];
    int full_len = tarvex_print_pkt(full, sizeof full, c.frame.data(), static_cast<u_int>(c.frame.size()),
                                    c.caplen ? c.caplen : static_cast<u_int>(c.frame.size()));
    for (int size = 0; size <= full_len + 1; size++) {
      std::vector<char> buf(size + 16, '#');
      int n = tarvex_print_pkt(buf.data(), static_cast<u_int>(size), c.frame.data(),
                               static_cast<u_int>(c.frame.size()),
                               c.caplen ? c.caplen : static_cast<u_int>(c.frame.size()));
      int expected = size == 0 ? 0 : std::min(size - 1, full_len);
      ASSERT_EQ(n, expected) << "size " << size;
      if (size > 0) {
        ASSERT_EQ(buf[n], '\0');
        ASSERT_EQ(std::string(buf.data(), n), std::string(full, n));
      }
      for (size_t i = size; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << "byte " << i << " written, size " << size;
    }
  }
}

struct tarvex_pkthdr blank_header() {
  struct tarvex_pkthdr h;
  std::memset(&h, 0, sizeof h);
  h.extended_hdr.parsed_pkt.tunnel.tunnel_id = 0xFFFFFFFF;
  std::memcpy(h.extended_hdr.parsed_pkt.dmac, kDmac.data(), 6);
  std::memcpy(h.extended_hdr.parsed_pkt.smac, kSmac.data(), 6);
  return h;
}

ip_addr v6(const char* text) {
  ip_addr a;
  std::memset(&a, 0, sizeof a);
  inet_pton(AF_INET6, text, &a.v6);
  return a;
}

// Headers filled by hand: the branches that a parsed frame reaches rarely.
TEST(PrintParsedPkt, HandMadeHeaders) {
  char text[512];
  {
    struct tarvex_pkthdr h = blank_header();
    auto& pp = h.extended_hdr.parsed_pkt;
    pp.eth_type = 0x86DD;
    pp.ip_version = 6;
    pp.l3_proto = 17;
    pp.ip_src = v6("2001:db8::a");
    pp.ip_dst = v6("2001:db8::b");
    pp.l4_src_port = 2152;
    pp.l4_dst_port = 2152;
    pp.tunnel.tunnel_id = 7;
    pp.tunnel.tunneled_ip_version = 6;
    pp.tunnel.tunneled_proto = 89;
    pp.tunnel.tunneled_ip_src = v6("fd00::1");
    pp.tunnel.tunneled_ip_dst = v6("fd00::2");
    h.extended_hdr.pkt_hash = 4294967295u;
    h.caplen = 100;
    h.len = 1500;
    tarvex_print_parsed_pkt(text, sizeof text, nullptr, &h);
    EXPECT_STREQ(text, (kMacs + "[IPv6][2001:db8::a:2152 -> 2001:db8::b:2152] [l3_proto=UDP][TEID=0x00000007]"
                                "[tunneled_proto=89][IPv6][fd00::1:0 -> fd00::2:0] [hash=4294967295]"
                                " [caplen=100][len=1500][eth_offset=0][l3_offset=0][l4_offset=0][payload_offset=0]\n")
                           .c_str());
  }
  {
    // A tunnel id without a parsed inner packet prints no inner addresses.
    struct tarvex_pkthdr h = blank_header();
    auto& pp = h.extended_hdr.parsed_pkt;
    pp.eth_type = 0x0800;
    pp.l3_proto = 6;
    pp.ip_tos = 0xB8;
    pp.ip_src.v4 = 0xC0000201;
    pp.ip_dst.v4 = 0xFFFFFFFF;
    pp.tcp.seq_num = 4294967295u;
    pp.tunnel.tunnel_id = 0;
    pp.offset.vlan_offset = 14;
    pp.vlan_id = 4095;
    tarvex_print_parsed_pkt(text, sizeof text, nullptr, &h);
    EXPECT_STREQ(text, (kMacs + "[vlan 4095] [IPv4][192.0.2.1:0 -> 255.255.255.255:0] [l3_proto=TCP]"
                                "[TEID=0x00000000][tunneled_proto=0][hash=0][tos=184][tcp_seq_num=4294967295]"
                                " [caplen=0][len=0][eth_offset=0][l3_offset=0][l4_offset=0][payload_offset=0]\n")
                           .c_str());
  }
}

// Random headers over a frame of exactly caplen bytes: whatever the offsets say, the printer reads
// only captured bytes and stays inside the text buffer.
TEST(PrintParsedPkt, ArbitraryHeadersStayInBounds) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; round++) {
    struct tarvex_pkthdr h;
    auto* raw = reinterpret_cast<uint8_t*>(&h);
    for (size_t i = 0; i < sizeof h; i++) raw[i] = static_cast<uint8_t>(rng());
    uint32_t caplen = rng() % 128;
    h.caplen = caplen;
    auto& pp = h.extended_hdr.parsed_pkt;
    static const uint16_t kTypes[] = {0x0800, 0x86DD, 0x0806, 0x0027, 0x1234};
    pp.eth_type = kTypes[rng() % 5];
    pp.offset.l3_offset = static_cast<int16_t>(static_cast<int>(rng() % 200) - 50);
    std::vector<uint8_t> frame(caplen);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    u_int size = rng() % 300;
    std::vector<char> text(size + 8, '#');
    int n = tarvex_print_parsed_pkt(text.data(), size, frame.data(), &h);
    ASSERT_LE(n, size == 0 ? 0 : static_cast<int>(size) - 1);
    for (size_t i = size; i < text.size(); i++) ASSERT_EQ(text[i], '#');
  }
}

}  // namespace
