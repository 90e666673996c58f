// The one-line packet text: golden lines for real frames through the parser, lines for hand-made
// headers, and the buffer bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frames.h"
#include "tarvex.h"
#include "tarvex_utils.h"

namespace {

using frames::Bytes;

// Checks the one-line packet text from two entry points: tarvex_print_pkt, which parses a captured
// frame and prints it, and tarvex_print_parsed_pkt, which prints a tarvex_pkthdr that is already
// filled. Frames are built with the frames helpers around two fixed MAC addresses, so most golden
// lines begin with the same kMacs prefix. frame_cases feeds both the parameterised golden-line
// test and the buffer-size sweep, so every case added there is checked for its text and for its
// bounds. Hand-made headers reach printer branches that parsed frames seldom hit. Randomly filled
// headers check that reads stay within caplen and writes stay within the text buffer.
const frames::Mac kDmac = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x3B};
// The line prints the source first, so kMacs reads kSmac -> kDmac.
const frames::Mac kSmac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// The frames of the golden lines: these MAC addresses, VLAN ids without priority bits, IPv4 id
// 0x1234, TCP SYNs and UDP payloads of 0xAB bytes.
Bytes eth(uint16_t type, std::initializer_list<uint16_t> vlans = {}) {
  // Tags {100, 200} print as [vlan 100] [QinQ-vlan 200] and move l3_offset from 14 to 22, four
  // bytes per tag.
  return frames::eth(type, vlans, {.dst = kDmac, .src = kSmac, .vlan_priority = 0});
}
Bytes ipv4(uint8_t proto, const char* src, const char* dst, const Bytes& payload, uint8_t tos = 0, uint16_t frag = 0) {
  // tos and frag go into the header unchanged: ipv4_tcp passes tos 0x10, printed as [tos=16], and
  // ipv4_first_fragment passes frag 0x2000 with offset 0.
  return frames::ipv4(frames::ip4(src), frames::ip4(dst), proto, payload, {.frag = frag, .tos = tos, .id = 0x1234});
}
Bytes ipv6(uint8_t next, const char* src, const char* dst, const Bytes& payload) {
  return frames::ipv6(frames::ip6(src), frames::ip6(dst), next, payload);
}
// Flags 0x02 is the TCP SYN bit. The segment carries no payload, so each TCP case has
// payload_offset equal to len (54 for IPv4, 74 for IPv6).
Bytes syn(uint16_t sport, uint16_t dport, uint32_t seq) { return frames::tcp(sport, dport, seq, 0, 0x02); }
// payload counts the 0xAB bytes after the 8-byte UDP header: ipv4_udp with 4 gives len 14 + 20 + 8
// + 4 = 46 and payload_offset 42.
Bytes udp(uint16_t sport, uint16_t dport, size_t payload) { return frames::udp(sport, dport, Bytes(payload, 0xAB)); }

// Its golden lines show destination FF:FF:FF:FF:FF:FF and an all-zero target MAC, neither of which
// is set here. They therefore carry their own prefix instead of kMacs. The frame is 60 bytes long.
Bytes arp_request() {
  return frames::arp({.eth_src = kSmac,
                      .sender_mac = kSmac,
                      .sender_ip = frames::ip4(192, 168, 1, 1),
                      .target_ip = frames::ip4(192, 168, 1, 20)});
}

// Outer UDP on port 2152 both ways carries a GTP-U header with TEID 0x12345678 around an inner
// IPv4/UDP packet. The line shows the TEID, the inner protocol and the inner addresses, while
// l4_offset 34 and payload_offset 42 still describe the outer UDP.
Bytes gtp_u_frame() {
  Bytes inner = ipv4(17, "192.168.0.1", "192.168.0.2", udp(5000, 6000, 4));
  return eth(0x0800) + ipv4(17, "10.1.0.1", "10.1.0.2", frames::udp(2152, 2152, frames::gtpu(0x12345678, inner)));
}

// The GRE key 0xABCD prints as TEID=0x0000ABCD around an inner IPv4 TCP SYN. GRE has no ports, so
// the outer pair prints with :0.
Bytes gre_frame() {
  Bytes inner = ipv4(6, "172.16.0.1", "172.16.0.2", syn(3333, 4444, 7));
  return eth(0x0800) + ipv4(47, "10.2.0.1", "10.2.0.2", frames::gre(0x2000, 0x0800, 0xABCD, inner));
}

// One golden case: caplen below frame.size() cuts the capture but not len, so arp_caplen_44 prints
// [caplen=44][len=60]. expected is the whole line, trailing newline included.
struct FrameCase {
  const char* name;
  Bytes frame;
  uint32_t caplen;  // 0: the whole frame
  std::string expected;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const FrameCase& c) { return os << c.name; }

// Source, then destination, then a trailing space; every frame built with eth() starts its line
// with this text.
const std::string kMacs = "[02:00:00:00:00:01 -> 00:0A:FF:10:20:3B] ";

// Built afresh on each call, so each test gets its own copies. ICMP cases print ports 0 and put
// payload_offset at the ICMP header. ipv6_icmp shows l3_proto=58 as a number. ipv4_second_fragment
// has no UDP header, so its ports and payload_offset are 0. arp_caplen_44 still prints sender and
// target, while caplen 43 drops them. An unknown EtherType prints as [eth_type=0x88CC].
std::vector<FrameCase> frame_cases() {
  // One ARP frame serves the four ARP cases, which differ only in caplen.
  Bytes arp = arp_request();
  return {
      {"ipv4_tcp", eth(0x0800) + ipv4(6, "10.0.0.1", "10.0.0.2", syn(1234, 80, 0x01020304), 0x10), 0,
       kMacs + "[IPv4][10.0.0.1:1234 -> 10.0.0.2:80] [l3_proto=TCP][hash=335545643][tos=16][tcp_seq_num=16909060]"
               " [caplen=54][len=54][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=54]\n"},
      {"ipv4_udp", eth(0x0800) + ipv4(17, "192.168.1.10", "224.0.0.251", udp(5353, 5353, 4)), 0,
       kMacs + "[IPv4][192.168.1.10:5353 -> 224.0.0.251:5353] [l3_proto=UDP][hash=2695375848]"
               " [caplen=46][len=46][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=42]\n"},
      {"ipv4_icmp", eth(0x0800) + ipv4(1, "10.0.0.1", "10.0.0.2", frames::icmp(8, 0)), 0,
       kMacs + "[IPv4][10.0.0.1:0 -> 10.0.0.2:0] [l3_proto=ICMP][hash=335544324]"
               " [caplen=42][len=42][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=34]\n"},
      {"ipv6_tcp", eth(0x86DD) + ipv6(6, "2001:db8::1", "2001:db8::2", syn(40000, 443, 1000)), 0,
       kMacs + "[IPv6][2001:db8::1:40000 -> 2001:db8::2:443] [l3_proto=TCP][hash=1931124801][tos=0][tcp_seq_num=1000]"
               " [caplen=74][len=74][eth_offset=0][l3_offset=14][l4_offset=54][payload_offset=74]\n"},
      {"ipv6_udp", eth(0x86DD) + ipv6(17, "fe80::1", "ff02::1:2", udp(546, 547, 0)), 0,
       kMacs + "[IPv6][fe80::1:546 -> ff02::1:2:547] [l3_proto=UDP][hash=50366803]"
               " [caplen=62][len=62][eth_offset=0][l3_offset=14][l4_offset=54][payload_offset=62]\n"},
      {"ipv6_icmp", eth(0x86DD) + ipv6(58, "2001:db8::1", "2001:db8::2", frames::icmp(128, 0)), 0,
       kMacs + "[IPv6][2001:db8::1:0 -> 2001:db8::2:0] [l3_proto=58][hash=1931084410]"
               " [caplen=62][len=62][eth_offset=0][l3_offset=14][l4_offset=54][payload_offset=54]\n"},
      {"vlan_ipv4_udp", eth(0x0800, {100}) + ipv4(17, "10.0.0.1", "10.0.0.2", udp(1000, 2000, 0)), 0,
       kMacs + "[vlan 100] [IPv4][10.0.0.1:1000 -> 10.0.0.2:2000] [l3_proto=UDP][hash=335547440]"
               " [caplen=46][len=46][eth_offset=0][l3_offset=18][l4_offset=38][payload_offset=46]\n"},
      {"qinq_ipv4_tcp", eth(0x0800, {100, 200}) + ipv4(6, "10.0.0.1", "10.0.0.2", syn(1234, 80, 5)), 0,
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
       eth(0x0800) + ipv4(17, "10.0.0.1", "10.0.0.2", udp(1000, 2000, 8), 0, 0x2000), 0,
       kMacs + "[IPv4][10.0.0.1:1000 -> 10.0.0.2:2000] [l3_proto=UDP][hash=335547340]"
               " [caplen=50][len=50][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=42]\n"},
      {"ipv4_second_fragment",
       // The second fragment's 16 bytes are not captured: the IPv4 total length still counts them.
       eth(0x0800) + frames::ipv4(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 2), 17, {},
                                  {.frag = 185, .id = 0x1234, .total_length = 20 + 16}), 0,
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
      {"lldp", eth(0x88CC) + Bytes(32, 0), 0,
       kMacs + "[eth_type=0x88CC] [caplen=46][len=46][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
      {"stp", eth(0x0027) + Bytes(39, 0), 0,
       kMacs + "[STP] [caplen=53][len=53][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]\n"},
  };
}

// Parameterised over frame_cases(); each case becomes its own test, named by the lambda after
// FrameCase::name.
class PrintPktTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(PrintPktTest, GoldenLine) {
  const FrameCase& c = GetParam();
  // caplen 0 in a case stands for the whole frame, so such cases print caplen equal to len.
  uint32_t caplen = c.caplen ? c.caplen : static_cast<uint32_t>(c.frame.size());
  // Exactly the captured bytes, so that AddressSanitizer sees any read past the capture.
  std::vector<uint8_t> captured(c.frame.begin(), c.frame.begin() + caplen);
  // 512 bytes is far above the longest golden line, so no text is cut here; short buffers are
  // covered by NeverWritesPastTheBuffer.
  char text[512];
  // len is the full frame size, while only caplen bytes can be read through captured.
  int n = tarvex_print_pkt(text, sizeof text, captured.data(), static_cast<u_int>(c.frame.size()), caplen);
  EXPECT_EQ(std::string(text), c.expected);
  // The result is the number of characters written, without the terminating NUL.
  EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
}

INSTANTIATE_TEST_SUITE_P(Frames, PrintPktTest, ::testing::ValuesIn(frame_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every buffer size from 0 up: the text is the prefix that fits, the result its length, and not a
// byte is written past the size.
TEST(PrintPkt, NeverWritesPastTheBuffer) {
  // This test passes the whole frame even when caplen is smaller, so it checks writes only; reads
  // are bounded by GoldenLine.
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    char full[512];
    // The uncut text, against which every smaller size is compared as a prefix.
    int full_len = tarvex_print_pkt(full, sizeof full, c.frame.data(), static_cast<u_int>(c.frame.size()),
                                    c.caplen ? c.caplen : static_cast<u_int>(c.frame.size()));
    // The sweep goes one past full_len. At size full_len + 1 the text and its NUL just fit, so the
    // result is full_len; at size full_len it is full_len - 1.
    for (int size = 0; size <= full_len + 1; size++) {
      // 16 guard bytes of '#' after size let the loop below see any write past it.
      std::vector<char> buf(size + 16, '#');
      int n = tarvex_print_pkt(buf.data(), static_cast<u_int>(size), c.frame.data(),
                               static_cast<u_int>(c.frame.size()),
                               c.caplen ? c.caplen : static_cast<u_int>(c.frame.size()));
      // Size 0 writes nothing and returns 0. Otherwise one byte is kept for the NUL, so size 10
      // yields 9 characters whenever the full text is longer.
      int expected = size == 0 ? 0 : std::min(size - 1, full_len);
      ASSERT_EQ(n, expected) << "size " << size;
      if (size > 0) {
        // Even a cut text is NUL-terminated right after its last character.
        ASSERT_EQ(buf[n], '\0');
        ASSERT_EQ(std::string(buf.data(), n), std::string(full, n));
      }
      // Every byte from size on must keep its '#', so with size 0 no byte may change at all.
      for (size_t i = size; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << "byte " << i << " written, size " << size;
    }
  }
}

// Every field is zero except tunnel_id, set to 0xFFFFFFFF, and the two MACs, so each hand-made
// case starts from the same base and prints the kMacs prefix. Both cases below then set tunnel_id
// to their own value.
struct tarvex_pkthdr blank_header() {
  struct tarvex_pkthdr h;
  std::memset(&h, 0, sizeof h);
  h.extended_hdr.parsed_pkt.tunnel.tunnel_id = 0xFFFFFFFF;
  std::memcpy(h.extended_hdr.parsed_pkt.dmac, kDmac.data(), 6);
  std::memcpy(h.extended_hdr.parsed_pkt.smac, kSmac.data(), 6);
  return h;
}

// Copies the 16 bytes that frames::ip6 gives into ip_addr::v6 unchanged.
ip_addr v6(const char* text) {
  ip_addr a;
  const frames::Ipv6Addr bytes = frames::ip6(text);
  std::memcpy(&a.v6, bytes.data(), sizeof a.v6);
  return a;
}

// Headers filled by hand: the branches that a parsed frame reaches rarely.
TEST(PrintParsedPkt, HandMadeHeaders) {
  char text[512];
  {
    // An IPv6 UDP packet on port 2152 with tunnel id 7 and an inner IPv6 packet of protocol 89,
    // which the text shows only as a number.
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
    // The largest 32-bit hash prints unsigned, as 4294967295.
    h.extended_hdr.pkt_hash = 4294967295u;
    // caplen and len are printed as given, even though 100 and 1500 disagree.
    h.caplen = 100;
    h.len = 1500;
    // nullptr for the packet bytes: everything printed comes from the header.
    tarvex_print_parsed_pkt(text, sizeof text, nullptr, &h);
    // The inner ports are never set, so the inner pair prints with :0.
    EXPECT_STREQ(text, (kMacs + "[IPv6][2001:db8::a:2152 -> 2001:db8::b:2152] [l3_proto=UDP][TEID=0x00000007]"
                                "[tunneled_proto=89][IPv6][fd00::1:0 -> fd00::2:0] [hash=4294967295]"
                                " [caplen=100][len=1500][eth_offset=0][l3_offset=0][l4_offset=0][payload_offset=0]\n")
                           .c_str());
  }
  {
    // A tunnel id without a parsed inner packet prints no inner addresses.
    struct tarvex_pkthdr h = blank_header();
    auto& pp = h.extended_hdr.parsed_pkt;
    // This header shows TEID=0x00000000 and tunneled_proto=0 without any inner addresses, because
    // tunneled_ip_version stays 0.
    pp.eth_type = 0x0800;
    pp.l3_proto = 6;
    // tos prints in decimal: 0xB8 gives 184.
    pp.ip_tos = 0xB8;
    // Addresses are held in host order: 0xC0000201 prints as 192.0.2.1.
    pp.ip_src.v4 = 0xC0000201;
    pp.ip_dst.v4 = 0xFFFFFFFF;
    // The largest sequence number prints unsigned.
    pp.tcp.seq_num = 4294967295u;
    pp.tunnel.tunnel_id = 0;
    // With vlan_offset and vlan_id set, the line gets [vlan 4095]; 4095 is the largest 12-bit id.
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
  // A fixed seed gives the same 20000 headers on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; round++) {
    struct tarvex_pkthdr h;
    auto* raw = reinterpret_cast<uint8_t*>(&h);
    // Every header byte is random, offsets, lengths and tunnel fields included; only the fields
    // assigned after this are tied down.
    for (size_t i = 0; i < sizeof h; i++) raw[i] = static_cast<uint8_t>(rng());
    // caplen stays under 128 and the frame vector holds exactly that many bytes, so
    // AddressSanitizer reports any read past the capture.
    uint32_t caplen = rng() % 128;
    h.caplen = caplen;
    auto& pp = h.extended_hdr.parsed_pkt;
    // The EtherTypes for IPv4, IPv6, ARP and STP, plus one that no case names, so each printing
    // branch is reached.
    static const uint16_t kTypes[] = {0x0800, 0x86DD, 0x0806, 0x0027, 0x1234};
    pp.eth_type = kTypes[rng() % 5];
    // l3_offset runs from -50 to 149, negative values included, against a caplen under 128, so it
    // often points outside the frame.
    pp.offset.l3_offset = static_cast<int16_t>(static_cast<int>(rng() % 200) - 50);
    std::vector<uint8_t> frame(caplen);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    // Text size 0 to 299, so sizes of 0 and below the line length are both drawn.
    u_int size = rng() % 300;
    std::vector<char> text(size + 8, '#');
    int n = tarvex_print_parsed_pkt(text.data(), size, frame.data(), &h);
    // Same rule as the sweep: at most size - 1 characters, and 0 for size 0.
    ASSERT_LE(n, size == 0 ? 0 : static_cast<int>(size) - 1);
    for (size_t i = size; i < text.size(); i++) ASSERT_EQ(text[i], '#');
  }
}

}  // namespace
