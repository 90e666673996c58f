/*
 * Checks tarvex_parse_pkt against a table of hand-built frames, where each Case pairs a frame with
 * the result expected at levels 2 to 6 and a check of the fields parsed at level 6. Every parse
 * goes through parse_n, which copies the frame into a heap buffer of exactly the parsed length and
 * starts from a caller-given tarvex_pkthdr. Tests can therefore begin from a zeroed header, from
 * one full of leftovers, or from one with a preset hash, timestamp or offsets. Further tests reuse
 * table entries by index, walk every truncation of every frame, and feed frames whose header
 * chains run to the frame's end.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "frames.h"
#include "tarvex.h"

using namespace frames;

namespace {

// Holds what one call returned, next to the header it filled in; pp() reaches the parsed fields
// inside that header.
struct Parsed {
  int result;
  tarvex_pkthdr hdr;
  const pkt_parsing_info& pp() const { return hdr.extended_hdr.parsed_pkt; }
};

// Parses the first `n` bytes of `frame` from a heap buffer of exactly `n` bytes, so that any read
// past caplen is an out-of-bounds read under AddressSanitizer.
Parsed parse_n(const Bytes& frame, size_t n, uint8_t level, const tarvex_pkthdr& start, uint8_t add_hash = 1,
               uint8_t add_timestamp = 0) {
  // The buffer is sized to n and not to the frame, so the parser sees only the kept prefix; with n
  // of 0 the memcpy is skipped and the buffer holds nothing.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
  if (n) std::memcpy(buf.get(), frame.data(), n);
  Parsed out{0, start};
  // caplen and len are both n, so a truncated frame looks like a whole short packet and not like a
  // capture cut below its wire length.
  out.hdr.caplen = out.hdr.len = static_cast<uint32_t>(n);
  out.result = tarvex_parse_pkt(buf.get(), &out.hdr, level, add_timestamp, add_hash);
  return out;
}

// Parses the whole frame from a zeroed header with hashing on and no timestamp.
Parsed parse(const Bytes& frame, uint8_t level, uint8_t add_hash = 1) {
  return parse_n(frame, frame.size(), level, tarvex_pkthdr{}, add_hash);
}

const Bytes kPayload = {'d', 'a', 't', 'a', 0, 1, 2, 3};

// One table row; the expected results show how deep each frame gets at each level, e.g. {2, 3, 4,
// 4, 4} stops at 4 from level 4 on, while tunnel rows reach 6 at levels 5 and 6.
struct Case {
  const char* name;
  Bytes frame;
  std::array<int, 5> results;  // at levels 2, 3, 4, 5, 6
  std::function<void(const pkt_parsing_info&)> check;  // on the full frame at level 6
};

// The table is built once on first call and shared by every test; later tests pick rows by
// position, so inserting or reordering rows changes what those tests parse.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"ipv4_tcp",
       // TOS and the two top TCP flag bits set, so that only the low six flag bits survive parsing.
       eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1234, 80, 1000, 2000, 0xC0 | 0x12, 3) + kPayload,
                          {.tos = 0x10}),
       {2, 3, 4, 4, 4},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(0, std::memcmp(pp.dmac, kDmac.data(), 6));
         EXPECT_EQ(0, std::memcmp(pp.smac, kSmac.data(), 6));
         EXPECT_EQ(0x0800, +pp.eth_type);
         EXPECT_EQ(0, +pp.offset.eth_offset);
         EXPECT_EQ(0, +pp.offset.vlan_offset);
         EXPECT_EQ(14, +pp.offset.l3_offset);
         // 34 is 14 bytes of Ethernet plus 20 of IPv4.
         EXPECT_EQ(34, +pp.offset.l4_offset);
         // 66 = 34 + 20 + 3 option words of 4 bytes each.
         EXPECT_EQ(66, +pp.offset.payload_offset) << "payload follows the 32-byte TCP header";
         EXPECT_EQ(4, +pp.ip_version);
         EXPECT_EQ(0x10, +pp.ip_tos);
         EXPECT_EQ(6, +pp.l3_proto);
         EXPECT_EQ(ip4(10, 0, 0, 1), +pp.ip_src.v4) << "IPv4 addresses are host order";
         EXPECT_EQ(ip4(10, 0, 0, 2), +pp.ip_dst.v4);
         EXPECT_EQ(1234, +pp.l4_src_port);
         EXPECT_EQ(80, +pp.l4_dst_port);
         EXPECT_EQ(1000u, +pp.tcp.seq_num);
         EXPECT_EQ(2000u, +pp.tcp.ack_num);
         EXPECT_EQ(0x12, +pp.tcp.flags) << "only the low six flag bits";
         EXPECT_EQ(0xFFFFFFFFu, +pp.tunnel.tunnel_id);
       }},
      {"qinq_udp",
       eth(0x0800, {100, 200}) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp(5000, 53, kPayload)),
       {2, 3, 4, 4, 4},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(100, +pp.vlan_id);
         EXPECT_EQ(200, +pp.qinq_vlan_id);
         // With two tags the first tag sits at 12 and the second at 16, so 18 is the second tag's
         // id field and L3 starts at 22, L4 at 42 and the payload after 8 UDP bytes at 50.
         EXPECT_EQ(18, +pp.offset.vlan_offset);
         EXPECT_EQ(22, +pp.offset.l3_offset);
         EXPECT_EQ(42, +pp.offset.l4_offset);
         EXPECT_EQ(50, +pp.offset.payload_offset);
         EXPECT_EQ(5000, +pp.l4_src_port);
         EXPECT_EQ(53, +pp.l4_dst_port);
       }},
      {"three_tags",
       eth(0x0800, {100, 200, 300}) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1, 2, 3, 4, 0x02)),
       {2, 3, 4, 4, 4},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(0x0800, +pp.eth_type);
         EXPECT_EQ(100, +pp.vlan_id);
         EXPECT_EQ(200, +pp.qinq_vlan_id);
         // The ids kept are those of the first two tags, while vlan_offset points at the third
         // tag's id field, 22, with L3 at 26.
         EXPECT_EQ(22, +pp.offset.vlan_offset);
         EXPECT_EQ(26, +pp.offset.l3_offset);
         EXPECT_EQ(46, +pp.offset.l4_offset);
       }},
      {"ipv4_second_fragment",
       eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp(53, 53, kPayload), {.frag = 0x00B9}),
       {2, 3, 3, 3, 3},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(34, +pp.offset.l4_offset);
         // The fragment field 0x00B9 holds a non-zero offset, so this row stops at result 3 and
         // l4_offset only marks where the data begins.
         EXPECT_EQ(0, +pp.l4_src_port) << "a later fragment has no transport header";
         EXPECT_EQ(0, +pp.l4_dst_port);
       }},
      {"ipv6_hop_by_hop_dest_opts_tcp",
       // The header's fourth byte is 0x0C: its low four bits are what the parser keeps as ip_tos.
       eth(0x86DD) + ipv6(1, 2, 0, ipv6_opts(60, 0) + ipv6_opts(6, 1) + tcp(4321, 443, 5, 6, 0x18),
                          {.traffic_class = 0xAB, .flow_label = 0x0000C}),
       {2, 3, 4, 4, 4},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(6, +pp.ip_version);
         EXPECT_EQ(6, +pp.l3_proto);
         EXPECT_EQ(0x0C, +pp.ip_tos);
         // The first options header has length 0 and takes 8 bytes, the second has length 1 and
         // takes 8 + 8 = 16.
         EXPECT_EQ(14 + 40 + 8 + 16, +pp.offset.l4_offset);
         EXPECT_EQ(4321, +pp.l4_src_port);
         EXPECT_EQ(443, +pp.l4_dst_port);
         ip_addr src = pp.ip_src;
         EXPECT_EQ(0, std::memcmp(&src, ipv6_addr(1).data(), 16)) << "IPv6 addresses stay as on the wire";
       }},
      {"ipv6_first_fragment_udp",
       eth(0x86DD) + ipv6(1, 2, 44, ipv6_frag(17, 0, true) + udp(7, 9, kPayload)),
       {2, 3, 4, 4, 4},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(17, +pp.l3_proto);
         // 62 = 14 + 40 bytes of IPv6 header + 8 bytes of fragment header, in both fragment rows.
         EXPECT_EQ(62, +pp.offset.l4_offset);
         EXPECT_EQ(7, +pp.l4_src_port);
       }},
      {"ipv6_later_fragment",
       eth(0x86DD) + ipv6(1, 2, 44, ipv6_frag(17, 100, false) + udp(7, 9, kPayload)),
       {2, 3, 3, 3, 3},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(17, +pp.l3_proto);
         EXPECT_EQ(62, +pp.offset.l4_offset);
         EXPECT_EQ(0, +pp.l4_src_port) << "fragment data must not be read as ports";
       }},
      {"gtpu_ipv4_udp",
       eth(0x0800) + ipv4(ip4(10, 1, 1, 1), ip4(10, 1, 1, 2), 17,
                          udp(2152, 2152,
                              gtpu(0x11223344, ipv4(ip4(192, 168, 1, 1), ip4(192, 168, 1, 2), 17,
                                                    udp(1000, 2000, kPayload))))),
       {2, 3, 4, 6, 6},
       [](const pkt_parsing_info& pp) {
         // payload_offset stays at the outer UDP payload, 14 + 20 + 8 = 42, where the GTP-U header
         // begins, while the inner flow is reported in the tunnel fields.
         EXPECT_EQ(42, +pp.offset.payload_offset);
         EXPECT_EQ(0x11223344u, +pp.tunnel.tunnel_id);
         EXPECT_EQ(4, +pp.tunnel.tunneled_ip_version);
         EXPECT_EQ(17, +pp.tunnel.tunneled_proto);
         EXPECT_EQ(ip4(192, 168, 1, 1), +pp.tunnel.tunneled_ip_src.v4);
         EXPECT_EQ(ip4(192, 168, 1, 2), +pp.tunnel.tunneled_ip_dst.v4);
         EXPECT_EQ(1000, +pp.tunnel.tunneled_l4_src_port);
         EXPECT_EQ(2000, +pp.tunnel.tunneled_l4_dst_port);
       }},
      {"gtpu_extension_ipv6_tcp",
       eth(0x0800) + ipv4(ip4(10, 1, 1, 1), ip4(10, 1, 1, 2), 17,
                          udp(40000, 2152, gtpu(7, ipv6(5, 6, 6, tcp(7000, 8000, 1, 1, 0x10)), true))),
       {2, 3, 4, 6, 6},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(7u, +pp.tunnel.tunnel_id);
         EXPECT_EQ(6, +pp.tunnel.tunneled_ip_version);
         EXPECT_EQ(6, +pp.tunnel.tunneled_proto);
         EXPECT_EQ(7000, +pp.tunnel.tunneled_l4_src_port);
         EXPECT_EQ(8000, +pp.tunnel.tunneled_l4_dst_port);
       }},
      {"gtpc",
       eth(0x0800) + ipv4(ip4(10, 1, 1, 1), ip4(10, 1, 1, 2), 17, udp(2123, 2123, gtpc(0xDEADBEEF))),
       {2, 3, 4, 4, 4},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(0xDEADBEEFu, +pp.tunnel.tunnel_id);
         EXPECT_EQ(0, +pp.tunnel.tunneled_ip_version);
       }},
      {"gre_checksum_key_sequence_ipv4",
       eth(0x0800) + ipv4(ip4(10, 2, 2, 1), ip4(10, 2, 2, 2), 47,
                          gre(0xB000, 0x0800, 0xCAFEBABE,
                              ipv4(ip4(172, 16, 0, 1), ip4(172, 16, 0, 2), 6, tcp(3333, 4444, 1, 2, 0x02)))),
       {2, 3, 4, 6, 6},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(0xCAFEBABEu, +pp.tunnel.tunnel_id);
         // Flags 0xB000 set the checksum, key and sequence bits, so the GRE header is 4 + 4 + 4 +
         // 4 = 16 bytes.
         EXPECT_EQ(34 + 16, +pp.offset.payload_offset);
         EXPECT_EQ(ip4(172, 16, 0, 1), +pp.tunnel.tunneled_ip_src.v4);
         EXPECT_EQ(6, +pp.tunnel.tunneled_proto);
         EXPECT_EQ(3333, +pp.tunnel.tunneled_l4_src_port);
         EXPECT_EQ(4444, +pp.tunnel.tunneled_l4_dst_port);
       }},
      {"gre_version_1",
       eth(0x0800) + ipv4(ip4(10, 2, 2, 1), ip4(10, 2, 2, 2), 47, gre(0x3081, 0x880B, 1, kPayload)),
       {2, 3, 3, 3, 3},
       [](const pkt_parsing_info& pp) {
         // The low bits of 0xB000's counterpart here, 0x3081, carry version 1; the row stops at
         // result 3 with no tunnel and payload_offset left at the GRE header's start.
         EXPECT_EQ(34, +pp.offset.payload_offset);
         EXPECT_EQ(0xFFFFFFFFu, +pp.tunnel.tunnel_id);
       }},
      {"sctp",
       eth(0x0800) + ipv4(ip4(10, 3, 3, 1), ip4(10, 3, 3, 2), 132, sctp(3868, 2905)),
       {2, 3, 4, 4, 4},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(3868, +pp.l4_src_port);
         EXPECT_EQ(2905, +pp.l4_dst_port);
         // payload_offset is the start of the SCTP header itself, equal to the L4 offset.
         EXPECT_EQ(34, +pp.offset.payload_offset);
       }},
      {"ipv4_header_length_4",
       eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1, 2, 3, 4, 0x02), {.ihl = 4}),
       {2, 2, 2, 2, 2},
       [](const pkt_parsing_info& pp) {
         // ihl is 4 while the builder still writes a 20-byte header, so only the length nibble
         // makes the parser refuse the IPv4 layer.
         EXPECT_EQ(0, +pp.offset.l4_offset);
         EXPECT_EQ(0, +pp.ip_version) << "a header shorter than 20 bytes is not IPv4";
       }},
      {"arp",
       eth(0x0806) + Bytes(28, 0x11),
       {2, 2, 2, 2, 2},
       [](const pkt_parsing_info& pp) {
         EXPECT_EQ(0x0806, +pp.eth_type);
         EXPECT_EQ(14, +pp.offset.l3_offset);
         // ARP is not parsed beyond its EtherType: L3 starts at 14 but no protocol is set and
         // every level gives 2.
         EXPECT_EQ(0, +pp.l3_proto);
       }},
  };
  return table;
}

// The fields that the parser leaves to the back ends.
void copy_untouched(pkt_parsing_info& to, const pkt_parsing_info& from) {
  // Copied from the reused header into the expectation so that the byte comparison below ignores
  // them; the reused header holds 0xA5 there while a fresh one holds zeros.
  to.icmp_type = from.icmp_type;
  to.icmp_code = from.icmp_code;
  std::memcpy(to.tcp.unused, from.tcp.unused, sizeof(to.tcp.unused));
  to.last_matched_rule_id = from.last_matched_rule_id;
}

// The field check runs once per row, on the full frame at level 6.
TEST(ParsePkt, ResultAndFieldsPerLevel) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (uint8_t level = 2; level <= 6; level++)
      EXPECT_EQ(c.results[level - 2], parse(c.frame, level).result) << "level " << int(level);
    // The temporary returned by parse lives until the end of this statement, so the reference from
    // pp() stays valid during the check.
    c.check(parse(c.frame, 6).pp());
  }
}

// Every truncation of every frame at every level: no read past caplen (ASan), never a deeper
// result than the whole frame gives, and a header full of a previous packet's leftovers parses
// exactly like a zeroed one once the two skip offsets are cleared.
TEST(ParsePkt, TruncatedFramesAndReusedHeaders) {
  // 0xA5 in every byte stands for leftovers from an earlier packet.
  tarvex_pkthdr dirty;
  std::memset(&dirty, 0xA5, sizeof(dirty));
  // The timestamp is zeroed so that the reused header starts with the same timestamp as a zeroed
  // one.
  dirty.ts = {};
  // A non-zero hash is kept as given (see NonZeroHashIsKept), so it must start at 0 for both
  // headers to get the same computed hash.
  dirty.extended_hdr.pkt_hash = 0;
  // Set offsets are reused rather than parsed (see SetOffsetsAreReusedAndTheRestIsReparsed);
  // zeroing these two makes the parser walk the frame itself.
  dirty.extended_hdr.parsed_pkt.offset.l3_offset = 0;
  dirty.extended_hdr.parsed_pkt.offset.l4_offset = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (uint8_t level = 2; level <= 6; level++) {
      // n runs from 0 through the full size inclusive, so the empty buffer and the whole frame are
      // both covered.
      for (size_t n = 0; n <= c.frame.size(); n++) {
        Parsed fresh = parse_n(c.frame, n, level, tarvex_pkthdr{});
        Parsed reused = parse_n(c.frame, n, level, dirty);
        ASSERT_GE(fresh.result, 1);
        ASSERT_LE(fresh.result, c.results[level - 2]) << "level " << int(level) << " length " << n;
        if (n < 14) {
          ASSERT_EQ(1, fresh.result) << "too short for an Ethernet header";
        }
        // Both headers parse the same bytes, so any difference in result, hash or fields can only
        // come from the starting contents.
        ASSERT_EQ(fresh.result, reused.result);
        ASSERT_EQ(fresh.hdr.extended_hdr.pkt_hash, reused.hdr.extended_hdr.pkt_hash);
        pkt_parsing_info expect = fresh.pp();
        // expect takes fresh's parsed fields plus reused's untouched ones, so memcmp then covers
        // every field the parser writes.
        copy_untouched(expect, reused.pp());
        ASSERT_EQ(0, std::memcmp(&expect, &reused.pp(), sizeof(expect)))
            << "a field kept the previous packet's value; level " << int(level) << " length " << n;
      }
    }
  }
}

TEST(ParsePkt, GtpAtLevel4LeavesNoTunnel) {
  // The name check fails loudly if the table is reordered and row 7 is no longer the GTP-U frame.
  const Case& gtpu = cases()[7];
  ASSERT_STREQ("gtpu_ipv4_udp", gtpu.name);
  Parsed p = parse(gtpu.frame, 4);
  EXPECT_EQ(4, p.result);
  EXPECT_EQ(0xFFFFFFFFu, +p.pp().tunnel.tunnel_id);
  EXPECT_EQ(0, +p.pp().tunnel.tunneled_ip_version);
  EXPECT_EQ(2152, +p.pp().l4_dst_port);
}

TEST(ParsePkt, SetOffsetsAreReusedAndTheRestIsReparsed) {
  const Bytes& frame = cases()[0].frame;
  // The header from this first parse carries valid L3 and L4 offsets into the second parse.
  Parsed first = parse(frame, 4);
  tarvex_pkthdr h = first.hdr;
  pkt_parsing_info& pp = h.extended_hdr.parsed_pkt;
  pp.vlan_id = 7;               // as if a back end had filled L2
  pp.ip_src.v4 = 42;            // and L3
  pp.l4_src_port = 9;           // L4 is always parsed again
  pp.tunnel.tunnel_id = 5;
  // Cleared so the hash is computed again and not kept from the first parse.
  h.extended_hdr.pkt_hash = 0;
  // With offsets set, the L2 and L3 fields written above survive, while L4 and the tunnel id come
  // from the frame again: port 1234 and 0xFFFFFFFF for no tunnel.
  Parsed second = parse_n(frame, frame.size(), 4, h);
  EXPECT_EQ(4, second.result);
  EXPECT_EQ(7, +second.pp().vlan_id);
  EXPECT_EQ(42u, +second.pp().ip_src.v4);
  EXPECT_EQ(1234, +second.pp().l4_src_port);
  EXPECT_EQ(0xFFFFFFFFu, +second.pp().tunnel.tunnel_id);

  // Negative offsets point before the frame; they are parsed afresh instead of trusted.
  pp.offset.l3_offset = -8;
  // With both offsets negative the parser ignores them, finds L3 at 14 again and overwrites the 42
  // planted in ip_src.
  pp.offset.l4_offset = -20;
  Parsed third = parse_n(frame, frame.size(), 4, h);
  EXPECT_EQ(4, third.result);
  EXPECT_EQ(14, +third.pp().offset.l3_offset);
  EXPECT_EQ(ip4(10, 0, 0, 1), +third.pp().ip_src.v4);
}

// Level 6 with the default add_hash of 1, so tunnel rows get their inner-flow hash.
uint32_t hash_of(const Bytes& frame) { return parse(frame, 6).hdr.extended_hdr.pkt_hash; }

TEST(ParsePkt, HashIsTheSymmetricSum) {
  const uint32_t a = ip4(10, 0, 0, 1), b = ip4(10, 0, 0, 2);
  Bytes fwd = eth(0x0800, {42}) + ipv4(a, b, 6, tcp(1234, 80, 1, 2, 0x10));
  Bytes rev = eth(0x0800, {42}) + ipv4(b, a, 6, tcp(80, 1234, 2, 1, 0x10));
  // The hash adds source and destination address, protocol, both ports and the VLAN id; since
  // addition commutes, swapping the two ends gives the same sum.
  EXPECT_EQ(a + b + 6 + 1234 + 80 + 42, hash_of(fwd));
  EXPECT_EQ(hash_of(fwd), hash_of(rev));

  Bytes fwd6 = eth(0x86DD) + ipv6(1, 2, 0, ipv6_opts(17, 0) + udp(5353, 53, kPayload));
  Bytes rev6 = eth(0x86DD) + ipv6(2, 1, 0, ipv6_opts(17, 0) + udp(53, 5353, kPayload));
  EXPECT_NE(0u, hash_of(fwd6));
  EXPECT_EQ(hash_of(fwd6), hash_of(rev6));

  // Tunnels hash on the inner flow: the outer addresses do not matter.
  auto gtp = [](uint32_t outer_src, uint32_t in_src, uint32_t in_dst, uint16_t sp, uint16_t dp) {
    return eth(0x0800) + ipv4(outer_src, ip4(10, 9, 9, 9), 17,
                              udp(2152, 2152, gtpu(1, ipv4(in_src, in_dst, 6, tcp(sp, dp, 0, 0, 0x10)))));
  };
  uint32_t inner = hash_of(gtp(ip4(1, 1, 1, 1), a, b, 1000, 80));
  // The outer source address and the outer ports are left out; only the inner addresses, protocol
  // 6 and the inner ports count, and this frame has no VLAN to add.
  EXPECT_EQ(a + b + 6 + 1000 + 80, inner);
  EXPECT_EQ(inner, hash_of(gtp(ip4(2, 2, 2, 2), b, a, 80, 1000)));

  // A GTP-C packet has a tunnel id but no inner packet: it hashes on its outer flow.
  auto gtpc_frame = [](uint32_t src) {
    return eth(0x0800) + ipv4(src, ip4(10, 9, 9, 9), 17, udp(2123, 2123, gtpc(3)));
  };
  // Sums outer source, outer destination, protocol 17 and both 2123 ports.
  EXPECT_EQ(ip4(10, 0, 0, 7) + ip4(10, 9, 9, 9) + 17 + 2123 + 2123, hash_of(gtpc_frame(ip4(10, 0, 0, 7))));
}

TEST(ParsePkt, NonZeroHashIsKept) {
  tarvex_pkthdr h{};
  // A preset non-zero hash passes through untouched although add_hash is on.
  h.extended_hdr.pkt_hash = 0x5EED;
  EXPECT_EQ(0x5EEDu, parse_n(cases()[0].frame, cases()[0].frame.size(), 4, h).hdr.extended_hdr.pkt_hash);
  // With add_hash 0 no hash is computed and the zeroed header keeps 0.
  EXPECT_EQ(0u, parse(cases()[0].frame, 4, /*add_hash=*/0).hdr.extended_hdr.pkt_hash);
}

TEST(ParsePkt, TimestampOnlyWhenAskedAndUnset) {
  const Bytes& frame = cases()[0].frame;
  timeval before;
  gettimeofday(&before, nullptr);
  // add_hash is 0 so that only the timestamp path is tested; the 5-second window allows for a slow
  // test run.
  Parsed stamped = parse_n(frame, frame.size(), 4, tarvex_pkthdr{}, 0, /*add_timestamp=*/1);
  EXPECT_GE(stamped.hdr.ts.tv_sec, before.tv_sec);
  EXPECT_LE(stamped.hdr.ts.tv_sec, before.tv_sec + 5);

  tarvex_pkthdr preset{};
  preset.ts.tv_sec = 77;
  preset.ts.tv_usec = 3;
  // A preset timestamp is kept even with add_timestamp set.
  Parsed kept = parse_n(frame, frame.size(), 4, preset, 0, 1);
  EXPECT_EQ(77, kept.hdr.ts.tv_sec);
  EXPECT_EQ(3, kept.hdr.ts.tv_usec);

  // Without add_timestamp a zeroed timestamp stays zero.
  EXPECT_EQ(0, parse_n(frame, frame.size(), 4, tarvex_pkthdr{}, 0, 0).hdr.ts.tv_sec);
}

TEST(ParsePkt, BoundedWalksOverHostileFrames) {
  // A frame of nothing but VLAN tags up to its end.
  Bytes tags = eth(0x8100);
  while (tags.size() < 1500) put16(tags, 0x8100);
  // The EtherType after the header is again 0x8100, so every following pair of bytes reads as one
  // more tag up to byte 1500.
  Parsed t = parse(tags, 6);
  EXPECT_EQ(2, t.result);
  EXPECT_EQ(0x8100, +t.pp().eth_type);
  EXPECT_GT(+t.pp().offset.l3_offset, 0) << "offsets stay within s16";

  // GTP-U extension headers chained to the end of the frame.
  Bytes chain = {0x34, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x85};
  // Each added 4-byte extension has length 1 and names another extension after it, so the chain
  // only stops at the frame's end.
  for (int i = 0; i < 100; i++) chain = chain + Bytes{1, 0, 0, 0x85};
  Bytes gtp = eth(0x0800) + ipv4(1, 2, 17, udp(2152, 2152, chain));
  Parsed g = parse(gtp, 6);
  // The walk ends without an inner packet: the tunnel id from the fixed header is kept, but the
  // result stays at 4.
  EXPECT_EQ(4, g.result);
  EXPECT_EQ(1u, +g.pp().tunnel.tunnel_id);

  // A 40 KB chain of IPv6 extension headers: the walk gives up at the header window.
  Bytes ext;
  while (ext.size() < 40000) ext = ext + ipv6_opts(60, 255);
  // Each options header is 8 + 8 * 255 = 2048 bytes, so the loop builds 20 of them (40960 bytes)
  // and the TCP header would start at 14 + 40 + 40960 = 41014.
  Bytes big = eth(0x86DD) + ipv6(1, 2, 60, ext + tcp(1, 2, 3, 4, 0x02));
  Parsed v6 = parse(big, 6);
  // Result 2 shows that the IPv6 layer itself is refused, not merely its transport header.
  EXPECT_EQ(2, v6.result);
  EXPECT_EQ(0, +v6.pp().offset.l4_offset);
}

}  // namespace
