// The index matcher: constraint levels of filters, the bitmap pre-match of a file, and digest
// records matched through fexa_match. Records and bitmaps come from the fixture's index writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_test_util.h"
#include "zpak_index.h"

namespace {

using namespace extract_test;

// Resets the process-wide match switches that a test changes.
struct Switches {
  // Every toggle the tests switch on is set back to 0 here, so a test that ends early on a failed
  // assertion still leaves the switches off for the tests after it.
  ~Switches() {
    fexa_toggle_mac_match(nullptr, 0);
    fexa_toggle_ipv6_l32_match(nullptr, 0);
    fexa_toggle_l3_proto_match(nullptr, 0);
    fexa_toggle_l7_proto_match(nullptr, 0);
    fexa_toggle_inner_header_match(nullptr, 0);
  }
};

// The stored (uncompressed) index of the packets, with its record and bitmap blocks apart.
struct PlainIndex {
  // The whole index file, written with the stored codec for both records and bitmaps, so records
  // and bitmaps can be addressed in place.
  Bytes bytes;
  // Bytes per record for the format's version, type and time option, as index_stride computes it.
  size_t stride;
  // Length of the bitmap block, read from the header by plain_index; records start right after it.
  size_t bitmap_len;
  // Record i follows the 72 bytes before the bitmap block and the bitmap block itself; for
  // example, with no bitmaps and a stride of s, record 1 starts at 72 + s.
  const uint8_t* record(size_t i) const { return bytes.data() + 72 + bitmap_len + i * stride; }
  // Walks the bitmap block in a fixed order (mac, port, net24, host, l7), giving each bitmap named
  // in flags its position and leaving the others null; flags must name exactly the bitmaps the
  // index was written with, or the later pointers land on the wrong bytes.
  index_bitmaps bitmaps(uint32_t flags) const {
    index_bitmaps b{};
    const uint8_t* at = bytes.data() + 72;
    // Each present bitmap moves the cursor by its size, so with port and l7 only, port starts at
    // 72 and l7 at 72 + 8192.
    auto take = [&](uint32_t flag, size_t size) -> const uint8_t* {
      if (!(flags & flag)) return nullptr;
      const uint8_t* here = at;
      at += size;
      return here;
    };
    // The calls must stay in this order, since each position depends on the sizes of the bitmaps
    // taken before it.
    b.mac = take(kMacBitmap, 8192);
    b.port = take(kPortBitmap, 8192);
    b.net24 = take(kNet24Bitmap, 8192);
    b.host = take(kHostBitmap, 131072);
    b.l7 = take(kL7Bitmap, 32);
    return b;
  }
};

// Both codecs are forced to stored, whatever the caller's format says, so the records and bitmaps
// can be read without decompressing.
PlainIndex plain_index(const std::vector<Packet>& packets, IndexFormat format) {
  format.codec = Codec::stored;
  format.bitmap_codec = Codec::stored;
  // bitmap_len starts at 0 and is set from the header below.
  PlainIndex index{index_file(packets, 1000, format), index_stride(format.version, format.type, format.times), 0};
  uint32_t bitmap_plain_len;
  // The 4 bytes at offset 68 of the header are copied in host byte order and taken as the bitmap
  // block's length.
  std::memcpy(&bitmap_plain_len, index.bytes.data() + 68, 4);
  index.bitmap_len = bitmap_plain_len;
  return index;
}

// The ARP frame only carries the packet; the index record comes from the explicit digest, so the
// record holds exactly the test's tuple.
Packet digest_only(const Digest& d) {
  Packet p;
  p.sec = 1580000000;
  p.data = arp_frame();
  p.digest = d;
  return p;
}

// The tuple type is 2 when either port is nonzero, else 1; for example, an ICMP tuple built with
// proto 1 and no ports gets type 1.
Tuple ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t proto = 0, uint16_t sport = 0,
           uint16_t dport = 0) {
  return Tuple{static_cast<uint8_t>(sport || dport ? 2 : 1), proto, sport, dport, src, dst};
}

// A parse failure is only reported as a failed expectation, and the null tree still reaches the
// matcher, which matches every record when given a null tree. Results are 1 for a match, 0 for no
// match, 2 when the digest cannot decide and -1 for a bad index type.
int match(const std::string& filter, const uint8_t* record, uint32_t type, uint32_t version) {
  Tree tree = parse(filter);
  EXPECT_TRUE(tree) << filter;
  return bpf_parser_indexed_packet_match_filter(tree.get(), record, type, version);
}

// Filters the index cannot help with (empty, or, not, plain host or port, l7proto) give result 2
// at level 0. Ether host, net, portrange, vlan and ip6 net give result 1 at level 1 or 2.
// Primitives such as mpls, device, gtp or byte offsets, and ether host mixed with portrange, give
// result 0 at level 3.
TEST(IndexConstraints, LevelsAndResults) {
  struct Case {
    const char* filter;
    int level, result;
  } cases[] = {
      {"", 0, 2},
      {"ether host 00:11:22:33:44:55", 1, 1},
      {"net 10.0.0.0/8", 2, 1},
      {"net 10.1.2.0/24 or host 10.1.2.3", 0, 2},
      {"mpls 5", 3, 0},
      {"ether host 00:11:22:33:44:55 and portrange 80-90", 3, 0},
      {"not host 10.1.2.3", 0, 2},
      {"port 80", 0, 2},
      {"tcp port 80 and udp", 0, 2},
      {"portrange 80-90", 2, 1},
      {"vlan 5", 2, 1},
      {"l7proto 7", 0, 2},
      {"ip6 host 2001:db8::1", 0, 2},
      {"ip6 net 2001:db8::/32", 2, 1},
      {"proto 17", 0, 2},
      {"icmp", 0, 2},
      {"device 3", 3, 0},
      {"interface 2", 3, 0},
      {"gtp", 3, 0},
      {"tcp[13] & 2 != 0", 3, 0},
      {"src local", 3, 0},
      {"key 'value'", 3, 0},
  };
  for (const Case& c : cases) {
    Tree tree = parse(c.filter);
    ASSERT_TRUE(tree) << c.filter;
    // Level starts at -1, so a call that never writes it fails the level check.
    int level = -1;
    EXPECT_EQ(bpf_parser_check_index_filter_constraints(tree.get(), &level), c.result) << c.filter;
    EXPECT_EQ(level, c.level) << c.filter;
  }
  int level = -1;
  // A null tree is treated like the empty filter: result 2 at level 0.
  EXPECT_EQ(bpf_parser_check_index_filter_constraints(nullptr, &level), 2);
  EXPECT_EQ(level, 0);
}

// Two 12-bit VLAN ids share record bytes 5 to 7. For 0x234 and 0x561, byte 5 is 0x34, byte 6 is
// 0x12 (the 2 from the first id joined with the 1 from the second) and byte 7 is 0x56.
TEST(DigestMatch, Version7VlanIdsShareThreeBytes) {
  Switches reset;
  Digest d;
  d.outer = ipv4({10, 0, 0, 1}, {10, 0, 0, 2});
  d.vlan = {0x234, 0x561};
  const PlainIndex index = plain_index({digest_only(d)}, {.version = 7});
  const uint8_t* r = index.record(0);
  EXPECT_EQ(r[5], 0x34);
  EXPECT_EQ(r[6], 0x12);
  EXPECT_EQ(r[7], 0x56);
  EXPECT_EQ(match("vlan 564", r, 0, 7), 1);   // 0x234
  EXPECT_EQ(match("vlan 1377", r, 0, 7), 1);  // 0x561
  EXPECT_EQ(match("vlan 5", r, 0, 7), 0);
}

TEST(DigestMatch, PortsAndAddressesOfEveryVersionAndType) {
  Switches reset;
  // With this switch on, a type 4 digest, which keeps only the last 32 bits of each IPv6 address,
  // can match ip6 host.
  fexa_toggle_ipv6_l32_match(nullptr, 1);
  Digest v6;
  v6.outer = Tuple{4, 17, 1000, 2000, {10, 0, 1, 5}, {10, 0, 1, 6}};  // the last 32 bits of each address
  Digest v4;
  v4.outer = ipv4({10, 1, 2, 3}, {192, 168, 0, 9}, 6, 4321, 80);
  struct Case {
    const char* filter;
    int v6_result, v4_result;
  } cases[] = {
      {"src port 1000", 1, 0},
      {"dst port 2000", 1, 0},
      {"dst port 1000", 0, 0},
      {"port 80", 0, 1},
      {"ip6 host 2001:db8::a00:105", 1, 0},  // only its last 32 bits are compared
      {"ip6 host 2001:db8::a00:107", 0, 0},
      {"host 10.1.2.3", 0, 1},
      {"src net 10.1.2.0/24 and dst host 192.168.0.9", 0, 1},
      {"dst net 10.1.2.0/24", 0, 0},
  };
  // Record 0 holds the IPv6 digest and record 1 the IPv4 one, and both versions must give the same
  // answers.
  for (uint32_t version : {5u, 7u}) {
    const PlainIndex index = plain_index({digest_only(v6), digest_only(v4)}, {.version = version});
    for (const Case& c : cases) {
      EXPECT_EQ(match(c.filter, index.record(0), 0, version), c.v6_result) << c.filter << " v" << version;
      EXPECT_EQ(match(c.filter, index.record(1), 0, version), c.v4_result) << c.filter << " v" << version;
    }
  }
}

TEST(DigestMatch, UndecidableDigestsAndBadTypes) {
  Switches reset;
  Digest none;  // type 0: no IP information
  Digest bad;
  bad.outer.type = 9;
  const PlainIndex index = plain_index({digest_only(none), digest_only(bad)}, {.version = 7});
  // A digest of type 0 has no addresses to compare, so host matching is undecidable (2) rather
  // than a mismatch.
  EXPECT_EQ(match("host 10.0.0.1", index.record(0), 0, 7), 2);
  // stderr is captured only around the two calls expected to print.
  testing::internal::CaptureStderr();
  EXPECT_EQ(match("host 10.0.0.1", index.record(1), 0, 7), 2);
  // Index type 2 is rejected outright with -1, whatever the record holds.
  EXPECT_EQ(match("host 10.0.0.1", index.record(0), 2, 7), -1);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Invalid packet digest type 9"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Invalid index type 2"), std::string::npos) << printed;
  EXPECT_EQ(bpf_parser_indexed_packet_match_filter(nullptr, index.record(0), 0, 7), 1);
}

// With IP-protocol matching switched on, a digest without ports still carries its protocol: an
// ICMP packet matches "icmp".
TEST(DigestMatch, ProtocolOfDigestsWithoutPorts) {
  Switches reset;
  fexa_toggle_l3_proto_match(nullptr, 1);
  Digest icmp;
  // No ports are given, so the tuple has type 1 and carries only protocol 1.
  icmp.outer = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 1);
  for (uint32_t version : {5u, 7u}) {
    const PlainIndex index = plain_index({digest_only(icmp)}, {.version = version});
    EXPECT_EQ(match("icmp", index.record(0), 0, version), 1) << version;
    EXPECT_EQ(match("proto 1", index.record(0), 0, version), 1) << version;
    EXPECT_EQ(match("udp", index.record(0), 0, version), 0) << version;
  }
}

TEST(DigestMatch, InnerTupleOfTypeOneIndexes) {
  Switches reset;
  fexa_toggle_inner_header_match(nullptr, 1);
  Digest tunnel;
  // Outer UDP 4789 on both sides, with a TCP inner tuple; a type 1 index stores both.
  tunnel.outer = ipv4({172, 16, 0, 1}, {172, 16, 0, 2}, 17, 4789, 4789);
  tunnel.inner = ipv4({10, 9, 9, 9}, {10, 9, 9, 10}, 6, 3333, 22);
  for (uint32_t version : {5u, 7u}) {
    const PlainIndex index = plain_index({digest_only(tunnel)}, {.version = version, .type = 1});
    const uint8_t* r = index.record(0);
    // The record type 1 given here must match the index written with type 1.
    EXPECT_EQ(match("inner host 10.9.9.9", r, 1, version), 1) << version;
    EXPECT_EQ(match("inner dst port 22", r, 1, version), 1) << version;
    EXPECT_EQ(match("inner host 10.9.9.8", r, 1, version), 0) << version;
    // Outer and inner primitives combine in one filter against the same record.
    EXPECT_EQ(match("host 172.16.0.1 and inner host 10.9.9.10", r, 1, version), 1) << version;
  }
}

TEST(DigestMatch, Layer7IdsOfVersion7) {
  Switches reset;
  fexa_toggle_l7_proto_match(nullptr, 1);
  Digest d;
  d.outer = ipv4({10, 0, 0, 1}, {10, 0, 0, 2});
  // The digest holds two layer 7 ids, and 7 sits in the second slot.
  d.l7 = {0, 7};
  const PlainIndex index = plain_index({digest_only(d)}, {.version = 7});
  EXPECT_EQ(match("l7proto 7", index.record(0), 0, 7), 1);
  EXPECT_EQ(match("l7proto 8", index.record(0), 0, 7), 0);
}

// The pre-match returns 0 only when a present bitmap proves nothing in the file can match, and 1
// otherwise.
TEST(BitmapPreMatch, RulesOutOnlyWhatTheBitmapsExclude) {
  const std::vector<uint8_t> v4 = ipv4_frame(17, {10, 1, 2, 3}, {192, 168, 7, 9}, 5000, 53, 20, 0, 0x1234);
  const std::vector<uint8_t> v6 = ipv6_frame(17, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 1, 5},
                                             {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 1, 6}, 443, 8443, 20);
  std::vector<Packet> packets(2);
  packets[0].data = v4;
  packets[1].data = v6;
  packets[0].digest = digest_of(v4);
  packets[0].digest->l7 = {7, 0};
  // All five bitmaps are written and read back, so every pointer is set.
  const uint32_t all = kMacBitmap | kPortBitmap | kNet24Bitmap | kHostBitmap | kL7Bitmap;
  const PlainIndex index = plain_index(packets, {.version = 7, .bitmaps = all});
  const index_bitmaps bitmaps = index.bitmaps(all);
  char mac[32], other_mac[32];
  // Bytes 6 to 11 of the Ethernet frame are its source MAC, so this filter names a MAC the file
  // contains.
  std::snprintf(mac, sizeof mac, "ether host %02x:%02x:%02x:%02x:%02x:%02x", v4[6], v4[7], v4[8], v4[9], v4[10], v4[11]);
  // The last byte is raised by one, wrapping through the uint8_t cast, so this MAC differs from
  // the file's.
  std::snprintf(other_mac, sizeof other_mac, "ether host 00:00:00:00:%02x:%02x", v4[10], uint8_t(v4[11] + 1));

  struct Case {
    std::string filter;
    int can_match;
  } cases[] = {
      {"host 10.1.2.3", 1},
      {"host 10.1.2.4", 0},
      {"net 10.1.2.0/24", 1},
      {"net 10.1.3.0/24", 0},
      {"net 10.0.0.0/8", 1},       // neither /24 nor /32: the bitmaps cannot rule it out
      {"net 172.16.0.0/12", 1},
      {"port 53", 1},
      {"port 54", 0},
      {"portrange 50-60", 1},      // port 53 is inside, though 50 is not
      {"portrange 54-60", 0},
      {"not host 10.1.2.4", 1},
      {"host 10.1.2.4 or port 53", 1},
      {"host 10.1.2.4 and port 53", 0},
      {"ip6 host 2001:db8::a00:105", 1},
      {"ip6 host 2001:db8::a00:107", 0},
      {"ip6 net 2001:db8::/32", 1},
      {"inner host 10.7.7.7", 1},  // inner tuples may be absent from the bitmaps
      {"vlan 77", 1},
      {"tcp", 1},
      {"l7proto 7", 1},
      {"l7proto 8", 0},
      {mac, 1},
      {other_mac, 0},
      {"mpls 3", 0},
  };
  for (const Case& c : cases) {
    Tree tree = parse(c.filter);
    ASSERT_TRUE(tree) << c.filter;
    EXPECT_EQ(bpf_parser_bitmap_match_filter(tree.get(), &bitmaps), c.can_match) << c.filter;
  }
  // A primitive whose bitmap is absent can match.
  const index_bitmaps ports_only = {nullptr, bitmaps.port, nullptr, nullptr, nullptr};
  for (const char* filter : {"host 10.1.2.4", "net 10.1.3.0/24", "l7proto 8", "ip6 host 2001:db8::a00:107"}) {
    Tree tree = parse(filter);
    EXPECT_EQ(bpf_parser_bitmap_match_filter(tree.get(), &ports_only), 1) << filter;
  }
}

}  // namespace
