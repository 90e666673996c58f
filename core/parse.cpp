/*
 * Software packet parser: fills the parsed-packet part of a packet header from an Ethernet frame.
 *
 * Runs once per received packet, so it allocates nothing, reads the frame one byte at a time
 * (frames come at any alignment) and never looks at a byte at or beyond hdr->caplen.
 *
 * The work goes in stages: L2 (Ethernet and VLAN tags), L3 (IPv4/IPv6), L4 (transport header) and,
 * at level 5 and above, the inner packet of a GTP-U or GRE tunnel. A caller (or a back end whose
 * hardware already parsed the frame) may hand in a header whose l3_offset or l4_offset is set;
 * the stage that produces that offset is then skipped and its fields are taken as given. Every
 * stage that does run first clears all the fields it owns, so a header reused across packets
 * never shows a previous packet's ports, tunnel, VLAN ids or addresses.
 */
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "tarvex.h"
#include "tvx/bytes.h"

namespace {

constexpr uint16_t kEthHeaderLen = 14;
constexpr uint16_t kEthTypeVlan = 0x8100;
constexpr uint16_t kEthTypeIpv4 = 0x0800;
constexpr uint16_t kEthTypeIpv6 = 0x86DD;

constexpr uint8_t kProtoHopByHop = 0;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoRouting = 43;
constexpr uint8_t kProtoFragment = 44;
constexpr uint8_t kProtoGre = 47;
constexpr uint8_t kProtoNoNext = 59;
constexpr uint8_t kProtoDestOpts = 60;
constexpr uint8_t kProtoSctp = 132;

constexpr uint16_t kGtpUserPort = 2152;
constexpr uint16_t kGtpControlPort = 2123;

constexpr uint32_t kNoTunnel = 0xFFFFFFFF;

// Headers are only looked for in this many leading bytes of a frame. The offsets are stored as
// s16, and the farthest offset the parser stores lies past the last byte it checked by at most one
// IPv6 extension header (8 + 8 * 255 bytes) plus a TCP data offset (60): keeping the checked bytes
// below this window keeps every stored offset positive. Real headers never reach this far.
constexpr uint32_t kHeaderWindow = 0x7000;
static_assert(kHeaderWindow + 8 + 8 * 255 + 60 <= INT16_MAX, "stored offsets must fit in s16");

// IPv4 addresses are kept as host-order u32, IPv6 addresses as on the wire.
inline ip_addr ipv4_addr_at(const uint8_t* p, uint32_t off) {
  ip_addr a;
  memset(&a, 0, sizeof(a));
  a.v4 = tvx::load_be32(p + off);
  return a;
}

inline ip_addr ipv6_addr_at(const uint8_t* p, uint32_t off) {
  ip_addr a;
  memcpy(&a, p + off, sizeof(a));
  return a;
}

inline ip_addr zero_addr() {
  ip_addr a;
  memset(&a, 0, sizeof(a));
  return a;
}

enum class V6Walk { kDone, kTruncated, kFragment };

struct V6WalkResult {
  V6Walk status;
  uint8_t proto;     // the upper-layer protocol (0 after "no next header")
  uint32_t end;      // offset just past the last extension header walked
};

// Walks the IPv6 extension headers from `off` (the byte after the fixed header). A fragment
// header with a non-zero offset ends the walk: what follows it is the middle of a datagram, not
// a transport header, exactly like a non-first IPv4 fragment.
V6WalkResult walk_ipv6_extensions(const uint8_t* p, uint32_t cap, uint32_t off, uint8_t next) {
  for (;;) {
    switch (next) {
      case kProtoHopByHop:
      case kProtoRouting:
      case kProtoDestOpts:
        if (off + 8 > cap) return {V6Walk::kTruncated, next, off};
        next = p[off];
        off += 8 + 8u * p[off + 1];
        break;
      case kProtoFragment: {
        if (off + 8 > cap) return {V6Walk::kTruncated, next, off};
        next = p[off];
        bool later_fragment = (tvx::load_be16(p + off + 2) & 0xFFF8) != 0;
        off += 8;
        if (later_fragment) return {V6Walk::kFragment, next, off};
        break;
      }
      case kProtoNoNext:
        return {V6Walk::kDone, 0, off};
      default:
        return {V6Walk::kDone, next, off};
    }
  }
}

inline uint32_t captured_window(const tarvex_pkthdr* hdr) {
  return hdr->caplen < kHeaderWindow ? hdr->caplen : kHeaderWindow;
}

inline uint32_t addr_sum(const ip_addr& a, uint8_t ip_version) {
  if (ip_version != 6) return a.v4;
  uint32_t w[4];
  memcpy(w, &a, sizeof(w));
  return w[0] + w[1] + w[2] + w[3];
}

// Symmetric flow hash (a plain sum). The inner flow is used only when the inner IP header was
// actually read: a GTP-C packet or a tunnel whose inner packet was cut off carries a tunnel id
// but no inner fields, and hashing those zeros would put every such packet on one value.
uint32_t flow_hash(const pkt_parsing_info& pp) {
  const tunnel_info& t = pp.tunnel;
  if (t.tunnel_id != kNoTunnel && (t.tunneled_ip_version == 4 || t.tunneled_ip_version == 6)) {
    ip_addr src = t.tunneled_ip_src, dst = t.tunneled_ip_dst;
    return addr_sum(src, t.tunneled_ip_version) + addr_sum(dst, t.tunneled_ip_version) +
           t.tunneled_proto + t.tunneled_l4_src_port + t.tunneled_l4_dst_port + pp.vlan_id;
  }
  ip_addr src = pp.ip_src, dst = pp.ip_dst;
  return addr_sum(src, pp.ip_version) + addr_sum(dst, pp.ip_version) + pp.l3_proto + pp.l4_src_port +
         pp.l4_dst_port + pp.vlan_id;
}

void clear_l2(pkt_parsing_info& pp) {
  memset(pp.dmac, 0, sizeof(pp.dmac));
  memset(pp.smac, 0, sizeof(pp.smac));
  pp.eth_type = 0;
  pp.vlan_id = 0;
  pp.qinq_vlan_id = 0;
  pp.offset.eth_offset = 0;
  pp.offset.vlan_offset = 0;
  pp.offset.l3_offset = 0;
}

void clear_l3(pkt_parsing_info& pp) {
  pp.ip_version = 0;
  pp.l3_proto = 0;
  pp.ip_tos = 0;
  pp.ip_src = zero_addr();
  pp.ip_dst = zero_addr();
  pp.offset.l4_offset = 0;
}

void clear_l4(pkt_parsing_info& pp) {
  pp.l4_src_port = 0;
  pp.l4_dst_port = 0;
  pp.tcp.flags = 0;
  pp.tcp.seq_num = 0;
  pp.tcp.ack_num = 0;
  pp.offset.payload_offset = 0;
  tunnel_info t;
  memset(&t, 0, sizeof(t));
  t.tunnel_id = kNoTunnel;
  pp.tunnel = t;
}

// Returns 1 for a frame too short for an Ethernet header (nothing read), else 2.
int parse_l2(const uint8_t* p, uint32_t cap, pkt_parsing_info& pp) {
  if (cap < kEthHeaderLen) return 1;
  memcpy(pp.dmac, p, 6);
  memcpy(pp.smac, p + 6, 6);
  // `off` is where the current type field sits; each tag moves it by 4.
  uint32_t off = 12;
  uint16_t type = tvx::load_be16(p + off);
  unsigned tags = 0;
  while (type == kEthTypeVlan) {
    // A chain cut short by caplen leaves eth_type at 0x8100, which no later stage parses.
    if (off + 6 > cap) break;
    uint16_t vid = tvx::load_be16(p + off + 2) & 0x0FFF;
    if (tags == 0) pp.vlan_id = vid;
    else if (tags == 1) pp.qinq_vlan_id = vid;
    pp.offset.vlan_offset = static_cast<int16_t>(off + 2);
    type = tvx::load_be16(p + off + 4);
    off += 4;
    tags++;
  }
  pp.eth_type = type;
  pp.offset.l3_offset = static_cast<int16_t>(off + 2);
  return 2;
}

struct L3Result {
  int stop;  // 0: go on to L4; otherwise the result to return
  bool fragment;
};

L3Result parse_l3(const uint8_t* p, uint32_t cap, pkt_parsing_info& pp) {
  uint32_t l3 = static_cast<uint16_t>(pp.offset.l3_offset);
  if (pp.eth_type == kEthTypeIpv4) {
    if (l3 + 20 > cap) return {2, false};
    unsigned ihl = p[l3] & 0x0F;
    if (ihl < 5) return {2, false};  // not an IPv4 header
    pp.ip_version = 4;
    pp.ip_tos = p[l3 + 1];
    pp.l3_proto = p[l3 + 9];
    pp.ip_src = ipv4_addr_at(p, l3 + 12);
    pp.ip_dst = ipv4_addr_at(p, l3 + 16);
    pp.offset.l4_offset = static_cast<int16_t>(l3 + 4 * ihl);
    return {0, (tvx::load_be16(p + l3 + 6) & 0x1FFF) != 0};
  }
  if (pp.eth_type == kEthTypeIpv6) {
    if (l3 + 40 > cap) return {2, false};
    pp.ip_version = 6;
    pp.ip_tos = p[l3 + 3] & 0x0F;
    pp.ip_src = ipv6_addr_at(p, l3 + 8);
    pp.ip_dst = ipv6_addr_at(p, l3 + 24);
    V6WalkResult w = walk_ipv6_extensions(p, cap, l3 + 40, p[l3 + 6]);
    pp.l3_proto = w.proto;
    if (w.status == V6Walk::kTruncated) return {2, false};
    pp.offset.l4_offset = static_cast<int16_t>(w.end);
    return {0, w.status == V6Walk::kFragment};
  }
  pp.l3_proto = 0;
  return {2, false};
}

// GTP on UDP at `g` (the byte after the UDP header). Returns the result of the UDP packet.
int parse_gtp(const uint8_t* p, tarvex_pkthdr* hdr, uint32_t cap, uint32_t g, bool user_plane) {
  pkt_parsing_info& pp = hdr->extended_hdr.parsed_pkt;
  if (g + 8 > cap) return 4;
  uint8_t flags = p[g];
  if ((flags >> 5) != 1) return 4;  // not GTPv1: the rest of the header means something else
  pp.tunnel.tunnel_id = tvx::load_be32(p + g + 4);
  if (!user_plane) return 4;
  uint32_t inner = g + 8;
  if (flags & 0x07) {
    if (g + 12 > cap) return 4;
    inner = g + 12;
    if ((flags & 0x04) && p[g + 11] != 0) {
      for (;;) {
        if (inner >= cap) return 4;
        uint32_t len = 4u * p[inner];
        if (len == 0 || inner + len > cap) return 4;
        uint8_t next_type = p[inner + len - 1];
        inner += len;
        if (next_type == 0) break;
      }
    }
  }
  if (inner + 20 > cap) return 4;
  return 4 + __tarvex_parse_tunneled_pkt(const_cast<u_char*>(p), hdr, p[inner] >> 4, static_cast<uint16_t>(inner));
}

int parse_gre(const uint8_t* p, tarvex_pkthdr* hdr, uint32_t cap, uint32_t l4, uint8_t level) {
  pkt_parsing_info& pp = hdr->extended_hdr.parsed_pkt;
  if (l4 + 4 > cap) return 3;
  uint16_t flags_version = tvx::load_be16(p + l4);
  uint16_t proto = tvx::load_be16(p + l4 + 2);
  if (flags_version & 0x0007) {
    pp.offset.payload_offset = static_cast<int16_t>(l4);
    return 3;
  }
  uint32_t len = (flags_version & 0xC000) ? 8 : 4;
  uint32_t key_off = 0;
  if (flags_version & 0x2000) {
    key_off = l4 + len;
    len += 4;
  }
  if (flags_version & 0x1000) len += 4;
  if (l4 + len > cap) return 3;  // the GRE header itself is cut off
  if (key_off) pp.tunnel.tunnel_id = tvx::load_be32(p + key_off);
  uint32_t payload = l4 + len;
  pp.offset.payload_offset = static_cast<int16_t>(payload);
  if (level >= 5 && (proto == kEthTypeIpv4 || proto == kEthTypeIpv6))
    return 4 + __tarvex_parse_tunneled_pkt(const_cast<u_char*>(p), hdr, proto == kEthTypeIpv4 ? 4 : 6,
                                           static_cast<uint16_t>(payload));
  return 4;
}

int parse_l4(const uint8_t* p, tarvex_pkthdr* hdr, uint32_t cap, uint8_t level) {
  pkt_parsing_info& pp = hdr->extended_hdr.parsed_pkt;
  uint32_t l4 = static_cast<uint16_t>(pp.offset.l4_offset);
  switch (pp.l3_proto) {
    case kProtoTcp:
      if (l4 + 20 > cap) return 3;
      pp.l4_src_port = tvx::load_be16(p + l4);
      pp.l4_dst_port = tvx::load_be16(p + l4 + 2);
      pp.tcp.seq_num = tvx::load_be32(p + l4 + 4);
      pp.tcp.ack_num = tvx::load_be32(p + l4 + 8);
      pp.tcp.flags = p[l4 + 13] & 0x3F;
      pp.offset.payload_offset = static_cast<int16_t>(l4 + 4 * (p[l4 + 12] >> 4));
      return 4;
    case kProtoUdp: {
      if (l4 + 8 > cap) return 3;
      uint16_t sport = tvx::load_be16(p + l4), dport = tvx::load_be16(p + l4 + 2);
      pp.l4_src_port = sport;
      pp.l4_dst_port = dport;
      pp.offset.payload_offset = static_cast<int16_t>(l4 + 8);
      if (level < 5) return 4;
      bool user = sport == kGtpUserPort || dport == kGtpUserPort;
      if (!user && sport != kGtpControlPort && dport != kGtpControlPort) return 4;
      return parse_gtp(p, hdr, cap, l4 + 8, user);
    }
    case kProtoGre:
      return parse_gre(p, hdr, cap, l4, level);
    case kProtoSctp:
      if (l4 + 12 > cap) return 3;
      pp.l4_src_port = tvx::load_be16(p + l4);
      pp.l4_dst_port = tvx::load_be16(p + l4 + 2);
      pp.offset.payload_offset = static_cast<int16_t>(l4);
      return 4;
    default:
      pp.offset.payload_offset = static_cast<int16_t>(l4);
      return 3;
  }
}

}  // namespace

extern "C" int __tarvex_parse_tunneled_pkt(u_char* pkt, struct tarvex_pkthdr* hdr, uint16_t ip_version,
                                           uint16_t tunnel_offset) {
  const uint8_t* p = pkt;
  tunnel_info& t = hdr->extended_hdr.parsed_pkt.tunnel;
  uint32_t cap = captured_window(hdr);
  uint32_t off = tunnel_offset;
  uint32_t l4;
  if (ip_version == 4) {
    if (off + 20 > cap) return 0;
    unsigned ihl = p[off] & 0x0F;
    if (ihl < 5) return 0;  // not an IPv4 header: leave the inner fields unset
    t.tunneled_ip_version = 4;
    t.tunneled_proto = p[off + 9];
    t.tunneled_ip_src = ipv4_addr_at(p, off + 12);
    t.tunneled_ip_dst = ipv4_addr_at(p, off + 16);
    if (tvx::load_be16(p + off + 6) & 0x1FFF) return 1;
    l4 = off + 4 * ihl;
  } else if (ip_version == 6) {
    if (off + 40 > cap) return 0;
    t.tunneled_ip_version = 6;
    t.tunneled_ip_src = ipv6_addr_at(p, off + 8);
    t.tunneled_ip_dst = ipv6_addr_at(p, off + 24);
    V6WalkResult w = walk_ipv6_extensions(p, cap, off + 40, p[off + 6]);
    t.tunneled_proto = w.proto;
    if (w.status != V6Walk::kDone) return 1;
    l4 = w.end;
  } else {
    return 0;
  }
  uint32_t need;
  switch (t.tunneled_proto) {
    case kProtoTcp: need = 20; break;
    case kProtoUdp: need = 8; break;
    case kProtoSctp: need = 12; break;
    default: return 2;
  }
  if (l4 + need > cap) return 1;
  t.tunneled_l4_src_port = tvx::load_be16(p + l4);
  t.tunneled_l4_dst_port = tvx::load_be16(p + l4 + 2);
  return 2;
}

extern "C" int tarvex_parse_pkt(u_char* pkt, struct tarvex_pkthdr* hdr, uint8_t level, uint8_t add_timestamp,
                                uint8_t add_hash) {
  const uint8_t* p = pkt;
  pkt_parsing_info& pp = hdr->extended_hdr.parsed_pkt;
  uint32_t cap = captured_window(hdr);
  // Offsets handed in by the caller are trusted only when positive: a negative one would point
  // before the frame.
  bool have_l2 = pp.offset.l3_offset > 0;
  bool have_l3 = pp.offset.l4_offset > 0;

  clear_l4(pp);
  if (!have_l3) clear_l3(pp);
  if (!have_l2) clear_l2(pp);

  int result;
  if (!have_l2 && parse_l2(p, cap, pp) == 1) {
    result = 1;
  } else if (level <= 2) {
    result = 2;
  } else if (L3Result r = have_l3 ? L3Result{0, false} : parse_l3(p, cap, pp); r.stop) {
    result = r.stop;
  } else if (level == 3 || r.fragment) {
    result = 3;
  } else {
    result = parse_l4(p, hdr, cap, level);
  }

  if (add_timestamp && hdr->ts.tv_sec == 0) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    hdr->ts = now;
  }
  if (add_hash && hdr->extended_hdr.pkt_hash == 0) hdr->extended_hdr.pkt_hash = flow_hash(pp);
  return result;
}
