// The tuple hashes of the user-space module's clusters, run in user space over frames whose
// fields are known: each cluster type must hash exactly its own fields, the same way in both
// directions, and step over tags, options and extension headers to find them.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <pcap/bpf.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "cluster.h"
#include "tarvex.h"

using tvx::usermod::FrameBase;
using tvx::usermod::Tuple;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v in network byte order, high byte first, so 0x0800 becomes 08 00 and can be read back
// as an EtherType.
void put16(Bytes& f, uint16_t v) {
  f.push_back(uint8_t(v >> 8));
  f.push_back(uint8_t(v));
}
// Two big-endian halves, high half first: 0x0A000001 becomes 0A 00 00 01.
void put32(Bytes& f, uint32_t v) {
  put16(f, uint16_t(v >> 16));
  put16(f, uint16_t(v));
}

// Destination MAC 02:00:00:00:00:02, source 02:00:00:00:00:01, then each tag as TPID and TCI in
// the order given (outermost first), then the EtherType; untagged the header is 14 bytes, each tag
// adds 4.
Bytes ether(std::vector<std::pair<uint16_t, uint16_t>> tags, uint16_t type) {
  Bytes f = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  for (auto [tpid, tci] : tags) {
    put16(f, tpid);
    put16(f, tci);
  }
  put16(f, type);
  return f;
}

Bytes ipv4(Bytes f, uint8_t proto, uint32_t src, uint32_t dst, uint16_t frag = 0, int option_words = 0) {
  // The low nibble is the header length in 32-bit words, so two option words give 0x47 and a
  // 28-byte header that the hashes must step over to reach the ports.
  f.push_back(uint8_t(0x40 | (5 + option_words)));
  f.push_back(0);
  put16(f, 100);
  put16(f, 1);
  // The flags and fragment offset word: 0x2000 is more-fragments, 0x4000 don't-fragment, and the
  // low 13 bits the offset.
  put16(f, frag);
  f.push_back(64);
  f.push_back(proto);
  put16(f, 0);
  put32(f, src);
  put32(f, dst);
  for (int i = 0; i < 4 * option_words; i++) f.push_back(1);  // no-operation options
  return f;
}

using Words = std::array<uint32_t, 4>;
// A fixed 40-byte header: version 6 with zero traffic class and flow label, a payload length of
// 64, the next header, hop limit 64, then each address as four big-endian words.
Bytes ipv6(Bytes f, uint8_t next, const Words& src, const Words& dst) {
  put32(f, 0x60000000);
  put16(f, 64);
  f.push_back(next);
  f.push_back(64);
  for (uint32_t w : src) put32(f, w);
  for (uint32_t w : dst) put32(f, w);
  return f;
}

// An IPv6 hop-by-hop, routing or destination-options header of 8 * (1 + len8) bytes.
Bytes extension(Bytes f, uint8_t next, uint8_t len8 = 0) {
  f.push_back(next);
  f.push_back(len8);
  // Padding to the full length: with len8 = 1 this is 14 zero bytes, giving a 16-byte header.
  f.insert(f.end(), 6 + 8 * len8, 0);
  return f;
}

// An 8-byte fragment header; offset_flags holds the offset and flag bits, and 0x0001 as used below
// sets only the lowest bit with offset 0.
Bytes fragment6(Bytes f, uint8_t next, uint16_t offset_flags) {
  f.push_back(next);
  f.push_back(0);
  put16(f, offset_flags);
  put32(f, 0x1234);
  return f;
}

Bytes ports(Bytes f, uint16_t sport, uint16_t dport) {
  put16(f, sport);
  put16(f, dport);
  // Filler after the two ports, so that a frame whose ports are read is never cut short by its own
  // L4 header.
  f.insert(f.end(), 16, 0xAB);
  return f;
}

constexpr uint32_t kA = 0x0A000001, kB = 0x0A000002;  // 10.0.0.1, 10.0.0.2
const Words kA6 = {0x20010db8, 0, 0, 1}, kB6 = {0x20010db8, 0, 0, 2};
// The expected address term of an IPv6 frame is the sum of all eight address words: 0x20010db8 + 0
// + 0 + 1 for one side.
constexpr uint32_t kA6Sum = 0x20010db8 + 1, kB6Sum = 0x20010db8 + 2;

// Where a frame ends too early: a load beyond its end makes the hash 0.
enum class Cut { kNone, kInAddresses, kBeforePorts };

// One frame and the field values its hashes must add up; fields_of combines the columns per tuple
// type.
struct Case {
  const char* name;
  Bytes frame;
  // The fields as the hashes must see them (0 where a frame has none).
  uint32_t vid, proto, addresses, sport, dport;
  Cut cut = Cut::kNone;
};

std::vector<Case> cases() {
  const Bytes plain = ether({}, 0x0800), v6 = ether({}, 0x86DD);
  Bytes arp = ether({}, 0x0806);
  // A 28-byte zero body after EtherType 0x0806: not IP, so every expected field is 0.
  arp.insert(arp.end(), 28, 0);
  // Ethernet and IPv4 header only, 34 bytes, with no L4 at all; the two cut cases start from it.
  const Bytes ipv4_tcp_header = ipv4(plain, 6, kA, kB);
  Bytes short_header = ports(ipv4(plain, 6, kA, kB), 1, 2);
  // Byte 14 is the version and header-length byte right after the Ethernet header; a length of 4
  // words is below the 20-byte minimum, so all columns are 0.
  short_header[14] = 0x44;  // a header length of 16 bytes: no IPv4 header
  // A VLAN id is the low 12 bits of the outermost TCI (0x2064 gives 100, QinQ gives 5). Three tags
  // leave only that id. More-fragments or a nonzero offset drops the ports, don't-fragment keeps
  // them, and ICMP has none. Next header 59 gives protocol 0, and a longer IPv6 chain than is
  // walked stops at 60 without ports. Cutting at 30 bytes ends the frame after the source address.
  return {
      {"ipv4_tcp", ports(ipv4(plain, 6, kA, kB), 1000, 80), 0, 6, kA + kB, 1000, 80},
      {"ipv4_tcp_reversed", ports(ipv4(plain, 6, kB, kA), 80, 1000), 0, 6, kA + kB, 80, 1000},
      {"ipv4_udp_vlan", ports(ipv4(ether({{0x8100, 0x2064}}, 0x0800), 17, kA, kB), 5000, 53), 100, 17, kA + kB, 5000, 53},
      {"qinq_outer_tag_counts", ports(ipv4(ether({{0x88A8, 5}, {0x8100, 100}}, 0x0800), 17, kA, kB), 1, 2), 5, 17,
       kA + kB, 1, 2},
      {"three_tags_are_too_many", ports(ipv4(ether({{0x8100, 7}, {0x8100, 8}, {0x8100, 9}}, 0x0800), 6, kA, kB), 1, 2),
       7, 0, 0, 0, 0},
      {"ipv4_more_fragments_has_no_ports", ports(ipv4(plain, 17, kA, kB, 0x2000), 1000, 53), 0, 17, kA + kB, 0, 0},
      {"ipv4_later_fragment", ipv4(plain, 17, kA, kB, 0x00B9), 0, 17, kA + kB, 0, 0},
      {"ipv4_dont_fragment_keeps_ports", ports(ipv4(plain, 17, kA, kB, 0x4000), 1000, 53), 0, 17, kA + kB, 1000, 53},
      {"ipv4_options", ports(ipv4(plain, 6, kA, kB, 0, 2), 1000, 80), 0, 6, kA + kB, 1000, 80},
      {"ipv4_icmp", ports(ipv4(plain, 1, kA, kB), 0x0800, 0x1234), 0, 1, kA + kB, 0, 0},
      {"ipv4_sctp", ports(ipv4(plain, 132, kA, kB), 3868, 3869), 0, 132, kA + kB, 3868, 3869},
      {"ipv4_header_too_short", short_header, 0, 0, 0, 0, 0},
      {"ipv6_udp", ports(ipv6(v6, 17, kA6, kB6), 5000, 53), 0, 17, kA6Sum + kB6Sum, 5000, 53},
      {"ipv6_udp_reversed", ports(ipv6(v6, 17, kB6, kA6), 53, 5000), 0, 17, kA6Sum + kB6Sum, 53, 5000},
      {"ipv6_extensions", ports(extension(extension(ipv6(v6, 0, kA6, kB6), 60), 6, 1), 1000, 80), 0, 6,
       kA6Sum + kB6Sum, 1000, 80},
      {"ipv6_fragment_has_no_ports", ports(fragment6(ipv6(v6, 44, kA6, kB6), 17, 0x0001), 5000, 53), 0, 17,
       kA6Sum + kB6Sum, 0, 0},
      {"ipv6_no_next_header", ipv6(v6, 59, kA6, kB6), 0, 0, kA6Sum + kB6Sum, 0, 0},
      {"ipv6_more_extensions_than_walked",
       ports(extension(extension(extension(extension(extension(ipv6(v6, 0, kA6, kB6), 60), 60), 60), 60), 6), 1, 2), 0,
       60, kA6Sum + kB6Sum, 0, 0},
      {"arp", arp, 0, 0, 0, 0, 0},
      {"ipv4_cut_in_the_addresses", Bytes(ipv4_tcp_header.begin(), ipv4_tcp_header.begin() + 30), 0, 6, kA + kB, 0, 0,
       Cut::kInAddresses},
      {"ipv4_cut_before_the_ports", ipv4_tcp_header, 0, 6, kA + kB, 0, 0, Cut::kBeforePorts},
  };
}

// The value each hash must be fed: its fields added together; the TCP five-tuple adds protocol and
// ports only when the protocol is 6.
uint32_t fields_of(const Case& c, Tuple t) {
  switch (t) {
    case Tuple::kFlow:
      return c.vid + c.proto + c.addresses + c.sport + c.dport;
    case Tuple::kTwo:
      return c.addresses;
    case Tuple::kFour:
      return c.addresses + c.sport + c.dport;
    case Tuple::kFive:
      return c.proto + c.addresses + c.sport + c.dport;
    case Tuple::kTcpFive:
      return c.addresses + (c.proto == 6 ? c.proto + c.sport + c.dport : 0);
  }
  // Reached only for a value outside the listed tuple types.
  return 0;
}

// Runs a classic BPF program in user space with libpcap's interpreter, giving the frame size as
// both wire and buffer length; struct sock_filter and struct bpf_insn share one layout, so the
// cast is only a change of type.
uint32_t run(const std::vector<struct sock_filter>& program, const Bytes& frame) {
  return bpf_filter(reinterpret_cast<const struct bpf_insn*>(program.data()), frame.data(), u_int(frame.size()),
                    u_int(frame.size()));
}

const std::pair<Tuple, const char*> kTuples[] = {
    {Tuple::kFlow, "per_flow"}, {Tuple::kTwo, "2_tuple"}, {Tuple::kFour, "4_tuple"},
    {Tuple::kFive, "5_tuple"},  {Tuple::kTcpFive, "tcp_5_tuple"},
};

TEST(ClusterHash, EachTypeHashesExactlyItsFields) {
  for (auto [tuple, tuple_name] : kTuples) {
    const auto program = tvx::usermod::tuple_hash_program(tuple, FrameBase::kBuffer);
    ASSERT_TRUE(bpf_validate(reinterpret_cast<const struct bpf_insn*>(program.data()), int(program.size())))
        << tuple_name;
    for (const Case& c : cases()) {
      // The 2-tuple never loads a port, and the TCP five-tuple loads them only for TCP, so a frame
      // cut before its ports still hashes normally for them.
      const bool reads_ports = tuple != Tuple::kTwo && !(tuple == Tuple::kTcpFive && c.proto != 6);
      const bool cut = c.cut == Cut::kInAddresses || (c.cut == Cut::kBeforePorts && reads_ports);
      // The product wraps modulo 2^32 and the upper 16 bits are kept; a cut frame must yield 0
      // because the interpreter returns 0 on a load past the end.
      const uint32_t expected = cut ? 0 : (fields_of(c, tuple) * tvx::usermod::kTupleHashMultiplier) >> 16;
      EXPECT_EQ(run(program, c.frame), expected) << tuple_name << " of " << c.name;
    }
  }
}

// The expected sums in the table are the same for both directions by construction; this runs the
// programs on the reversed frames themselves.
TEST(ClusterHash, BothDirectionsOfAFlowHashAlike) {
  const std::vector<Case> all = cases();
  auto frame = [&](const std::string& name) {
    for (const Case& c : all)
      if (c.name == name) return c.frame;
    // An unknown name yields an empty frame.
    return Bytes();
  };
  for (auto [tuple, tuple_name] : kTuples) {
    const auto program = tvx::usermod::tuple_hash_program(tuple, FrameBase::kBuffer);
    EXPECT_EQ(run(program, frame("ipv4_tcp")), run(program, frame("ipv4_tcp_reversed"))) << tuple_name;
    EXPECT_EQ(run(program, frame("ipv6_udp")), run(program, frame("ipv6_udp_reversed"))) << tuple_name;
  }
}

// Every hashed type must map to PACKET_FANOUT_CBPF with a program and round robin to
// PACKET_FANOUT_LB without one; the inner-flow and IP variants fail with EOPNOTSUPP, and values
// outside the enumeration fail with EINVAL.
TEST(ClusterHash, TypesTheModuleCannotModelAreRefused) {
  struct {
    uint32_t type;
    int err;  // 0: modelled
    int mode;
  } const table[] = {
      {cluster_per_flow, 0, PACKET_FANOUT_CBPF},
      {cluster_round_robin, 0, PACKET_FANOUT_LB},
      {cluster_per_flow_2_tuple, 0, PACKET_FANOUT_CBPF},
      {cluster_per_flow_4_tuple, 0, PACKET_FANOUT_CBPF},
      {cluster_per_flow_5_tuple, 0, PACKET_FANOUT_CBPF},
      {cluster_per_flow_tcp_5_tuple, 0, PACKET_FANOUT_CBPF},
      {cluster_per_inner_flow, EOPNOTSUPP, 0},
      {cluster_per_inner_flow_2_tuple, EOPNOTSUPP, 0},
      {cluster_per_inner_flow_4_tuple, EOPNOTSUPP, 0},
      {cluster_per_inner_flow_5_tuple, EOPNOTSUPP, 0},
      {cluster_per_inner_flow_tcp_5_tuple, EOPNOTSUPP, 0},
      {cluster_per_flow_ip_5_tuple, EOPNOTSUPP, 0},
      {cluster_per_inner_flow_ip_5_tuple, EOPNOTSUPP, 0},
      {cluster_per_flow_ip_with_dup_tuple, EOPNOTSUPP, 0},
      {14, EINVAL, 0},
      {0xFFFFFFFF, EINVAL, 0},
  };
  for (const auto& row : table) {
    tvx::usermod::FanoutPlan plan;
    // Cleared so that an errno check sees only what this call set.
    errno = 0;
    const int rc = tvx::usermod::plan_fanout(row.type, plan);
    if (row.err == 0) {
      EXPECT_EQ(rc, 0) << "type " << row.type;
      EXPECT_EQ(plan.mode, row.mode) << "type " << row.type;
      // A program exists exactly when the mode is the classic-BPF one.
      EXPECT_EQ(plan.program.empty(), row.mode != PACKET_FANOUT_CBPF) << "type " << row.type;
    } else {
      EXPECT_EQ(rc, -1) << "type " << row.type;
      EXPECT_EQ(errno, row.err) << "type " << row.type;
    }
  }
}

}  // namespace
