/*
 * The per-packet entry of the flow table: layer 2 (VLAN, MPLS, PPPoE), IPv4 fragment accounting,
 * the optional UDP tunnels (GTP-U, L2TP, CAPWAP, VXLAN), IP and TCP/UDP/ICMP decoding into the
 * table's metadata, the flow lookup or creation, counting, L7 detection, the shunt and filter rules,
 * the application callbacks and the housekeeping cadence.
 *
 * Decoding reads the frame in place and never touches a byte at or past the captured length: every
 * read is preceded by a test of the bytes it needs. Offsets are computed in 32 bits and compared
 * with the captured length before they are stored in the 16-bit fields of the metadata. Tunnels and
 * PPPoE send decoding back to layer 2 or layer 3 at a strictly later offset of the frame, so the
 * decoding loop ends within the captured bytes.
 */
#include "tvx/bytes.h"
#include "vela_internal.h"

namespace {

/* The decoding and flow steps are forced inline: tests also reach them through the exported
 * tarvex_vela_decode_packet and tarvex_vela_account_packet, and that second caller would otherwise
 * leave the packet path a call per step. */

constexpr uint32_t kMaxWireLength = 16384;
/* The metadata keeps offsets in 16 bits. A frame of at most kMaxWireLength wire bytes never has
 * more captured bytes than this; looking no further keeps every offset computed from a header
 * field (options, extension headers, padding) below 65536. */
constexpr uint32_t kMaxDecodedBytes = 0xF000;

constexpr uint16_t kEthIpv4 = 0x0800;
constexpr uint16_t kEthIpv6 = 0x86DD;
constexpr uint16_t kEthVlan = 0x8100;
constexpr uint16_t kEthMpls = 0x8847;
constexpr uint16_t kEthPppoeSession = 0x8864;
constexpr uint32_t kEthHeaderBytes = 14;
constexpr uint32_t kTagBytes = 4;   /* one 802.1Q tag or one MPLS label entry */
constexpr uint32_t kPppoeBytes = 8; /* PPPoE header and PPP protocol word */

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpv6 = 58;
constexpr uint8_t kIpv6DestinationOptions = 60;

constexpr uint32_t kIpv4MinHeader = 20;
constexpr uint32_t kIpv6Header = 40;
constexpr uint32_t kTcpMinHeader = 20;
constexpr uint32_t kUdpHeader = 8;

constexpr uint16_t kGtpuPort = 2152;
constexpr uint16_t kL2tpPort = 1701;
constexpr uint16_t kCapwapDataPort = 5247;
constexpr uint16_t kVxlanPort = 4789;

constexpr uint16_t kPppIpv4 = 0x0021;
constexpr uint16_t kPppIpv6 = 0x0057;

using tvx::load_be16;
using tvx::load_be32;

/* Where decoding goes next. */
enum class Next { kLayer2, kIp, kNotProcessed };

struct Frame {
  const uint8_t *bytes;
  uint32_t cap; /* bytes that may be read */
};

/* Touches the packet's bucket and the first record of its chain before the lookup needs them. */
inline void prefetch_bucket(tarvex_vela_hash *hash, tarvex_vela_packet_metadata *m) {
  m->bucket = m->hash & hash->mask;
  tarvex_vela_flow *const *slot = &hash->buckets[m->bucket];
  tarvex_vela_flow *head = *slot;
  if (head != nullptr) __builtin_prefetch(head);
}

/* Ethernet header and 802.1Q tags or MPLS labels from offset on: sets eth, vlan_id, eth_type,
 * l2_offset and l3_offset. False when the headers reach the captured length. */
[[gnu::always_inline]]
inline bool decode_layer2(tarvex_vela_packet_metadata *m, const Frame &f, uint32_t offset) {
  m->vlan_id = 0;
  if (offset + kEthHeaderBytes > f.cap) return false;
  m->eth = f.bytes + offset;
  uint16_t eth_type = load_be16(f.bytes + offset + 12);
  uint32_t cursor = offset + kEthHeaderBytes;
  while (eth_type == kEthVlan) {
    if (cursor + kTagBytes > f.cap) return false;
    m->vlan_id = load_be16(f.bytes + cursor) & 0xFFF;
    eth_type = load_be16(f.bytes + cursor + 2);
    cursor += kTagBytes;
  }
  if (eth_type == kEthMpls) {
    bool bottom_of_stack;
    do {
      if (cursor + kTagBytes > f.cap) return false;
      bottom_of_stack = (f.bytes[cursor + 2] & 0x01) != 0;
      cursor += kTagBytes;
    } while (!bottom_of_stack);
    eth_type = kEthIpv4;
  }
  m->eth_type = eth_type;
  m->l2_offset = m->l3_offset = static_cast<uint16_t>(cursor);
  return true;
}

/* Packets that open a tunnel but whose inner packet cannot be taken are keyed on the outer IPv4
 * header. */
[[gnu::always_inline]]
inline Next decode_outer(tarvex_vela_packet_metadata *m, const Frame &f, uint32_t outer_l3) {
  m->eth_type = kEthIpv4;
  m->l3_offset = static_cast<uint16_t>(outer_l3);
  m->l3 = f.bytes + outer_l3;
  return Next::kIp;
}

/* GTPv1-U G-PDU. The 8-byte mandatory header is followed by a 4-byte block (sequence number,
 * N-PDU number, next extension type) whenever any of the E, S or PN flags is set, and with E by a
 * chain of extension headers, each 4 x its length byte long and ending with the next type. */
[[gnu::always_inline]]
inline Next decode_gtpu(tarvex_vela_packet_metadata *m, const Frame &f, uint32_t outer_l3, uint32_t u) {
  if (u + 2 > f.cap) return decode_outer(m, f, outer_l3);
  uint8_t flags = f.bytes[u];
  if ((flags >> 5) != 1 || f.bytes[u + 1] != 255) return decode_outer(m, f, outer_l3);
  m->tunnel_type = TARVEX_VELA_TUNNEL_GTP_U;
  m->hash = 0;
  uint32_t inner = u + 8;
  if ((flags & 0x07) != 0) {
    inner = u + 12;
    if ((flags & 0x04) != 0) {
      if (inner > f.cap) return decode_outer(m, f, outer_l3);
      uint8_t next_type = f.bytes[u + 11];
      while (next_type != 0) {
        if (inner >= f.cap) return decode_outer(m, f, outer_l3);
        uint32_t ext_bytes = 4u * f.bytes[inner];
        if (ext_bytes == 0 || inner + ext_bytes > f.cap) return decode_outer(m, f, outer_l3);
        next_type = f.bytes[inner + ext_bytes - 1];
        inner += ext_bytes;
      }
    }
  }
  if (inner >= f.cap || (f.bytes[inner] >> 4) != 4) return decode_outer(m, f, outer_l3);
  /* An inner IPv4 packet is decoded as it is: no fragment or tunnel step on it. */
  m->ip_version = 4;
  m->l3_offset = static_cast<uint16_t>(inner);
  m->l3 = f.bytes + inner;
  return Next::kIp;
}

/* L2TPv2 data message carrying PPP. Header: flags word, [length], tunnel id, session id,
 * [Ns, Nr], [offset size, offset padding]; then the PPP address and control bytes and the PPP
 * protocol. All offsets here are absolute offsets in the frame. */
[[gnu::always_inline]]
inline Next decode_l2tp(tarvex_vela_packet_metadata *m, const Frame &f, uint32_t outer_l3, uint32_t u,
                        bool *redispatch) {
  if (u + 6 > f.cap) return decode_outer(m, f, outer_l3);
  uint16_t w = load_be16(f.bytes + u);
  if ((w & 0x8000) != 0 || (w & 0x0002) == 0) return decode_outer(m, f, outer_l3);
  uint32_t tunnel_id_at = (w & 0x4000) != 0 ? u + 4 : u + 2;
  uint32_t x = tunnel_id_at + 4; /* past the tunnel and session ids */
  if ((w & 0x0800) != 0) x += 4; /* Ns and Nr, two bytes each */
  if ((w & 0x0200) != 0) {
    if (x + 2 > f.cap) return decode_outer(m, f, outer_l3);
    x += 2 + load_be16(f.bytes + x);
  }
  if (x + 4 > f.cap) return decode_outer(m, f, outer_l3);
  m->tunnel_id = load_be16(f.bytes + tunnel_id_at);
  m->tunnel_type = TARVEX_VELA_TUNNEL_L2TP;
  uint16_t ppp_protocol = load_be16(f.bytes + x + 2);
  if (ppp_protocol == kPppIpv4 || ppp_protocol == kPppIpv6) {
    m->eth_type = ppp_protocol == kPppIpv4 ? kEthIpv4 : kEthIpv6;
    m->l3_offset = static_cast<uint16_t>(x + 4);
    *redispatch = true;
    return Next::kIp;
  }
  return decode_outer(m, f, outer_l3);
}

/* CAPWAP data channel carrying an 802.11 frame: the header length comes from the second CAPWAP
 * byte, the ethertype sits in the LLC/SNAP header 30 bytes into the 802.11 frame. */
[[gnu::always_inline]]
inline Next decode_capwap(tarvex_vela_packet_metadata *m, const Frame &f, uint32_t outer_l3, uint32_t outer_l4,
                          uint32_t u, bool *redispatch) {
  if (f.cap <= outer_l4 + 48) return decode_outer(m, f, outer_l3);
  uint32_t q = u + f.bytes[outer_l4 + 9] / 2;
  if (q + 32 > f.cap || f.bytes[q] != 2) return decode_outer(m, f, outer_l3);
  m->tunnel_type = TARVEX_VELA_TUNNEL_CAPWAP;
  uint16_t eth_type = load_be16(f.bytes + q + 30);
  /* A zero ethertype would send layer 2 back to a header already decoded: take the outer one. */
  if (eth_type == 0) return decode_outer(m, f, outer_l3);
  m->eth_type = eth_type;
  m->l3_offset = static_cast<uint16_t>(q + 32);
  *redispatch = true;
  return Next::kIp;
}

/* The tunnels a UDP packet may open (table flag 4). The first port condition that holds decides;
 * the next step is the IP decoding of the outer or inner header, layer 3 again (redispatch) or
 * layer 2 again at inner_l2_offset (VXLAN). */
[[gnu::always_inline]]
inline Next decode_udp_tunnel(tarvex_vela_packet_metadata *m, const Frame &f, uint32_t outer_l3, bool *redispatch) {
  uint32_t outer_l4 = m->outer_l4_offset;
  uint32_t u = outer_l4 + kUdpHeader;
  /* Without the whole UDP header no tunnel can be seen; the IP decoder judges the packet. */
  if (u > f.cap) return decode_outer(m, f, outer_l3);
  uint16_t sport = load_be16(f.bytes + outer_l4), dport = load_be16(f.bytes + outer_l4 + 2);
  if (sport == kGtpuPort || dport == kGtpuPort) return decode_gtpu(m, f, outer_l3, u);
  if (sport == kL2tpPort && dport == kL2tpPort) return decode_l2tp(m, f, outer_l3, u, redispatch);
  if (sport == kCapwapDataPort) return decode_capwap(m, f, outer_l3, outer_l4, u, redispatch);
  if (dport == kVxlanPort) {
    if (f.cap - u <= 7) return decode_outer(m, f, outer_l3);
    m->tunnel_type = TARVEX_VELA_TUNNEL_VXLAN;
    if ((load_be16(f.bytes + u) & 0x0800) != 0) m->tunnel_id = load_be32(f.bytes + u + 4) >> 8;
    m->inner_l2_offset = static_cast<uint16_t>(u + 8);
    return Next::kLayer2;
  }
  return decode_outer(m, f, outer_l3);
}

/* Outer IPv4 header: fragment accounting, then the tunnels. */
[[gnu::always_inline]]
inline Next decode_ipv4(tarvex_vela_table *table, tarvex_vela_packet_metadata *m, const Frame &f, bool *redispatch) {
  uint32_t l3 = m->l3_offset;
  if (l3 + kIpv4MinHeader > f.cap) return Next::kNotProcessed;
  const uint8_t *ip = f.bytes + l3;
  uint32_t header_bytes = 4u * (ip[0] & 0x0F);
  if (header_bytes < kIpv4MinHeader || load_be16(ip + 2) < header_bytes) return Next::kNotProcessed;
  m->outer_l4_offset = static_cast<uint16_t>(l3 + header_bytes);

  uint16_t fragment = load_be16(ip + 6);
  if ((fragment & 0x3FFF) != 0) {
    bool first = (fragment & 0x1FFF) == 0, last = (fragment & 0x2000) == 0;
    /* The identification bytes as they lie in the header, read as a little-endian number. */
    uint16_t id = tvx::load_le16(ip + 4);
    uint32_t saddr = load_be32(ip + 12), daddr = load_be32(ip + 16);
    tarvex_vela_fragment_entry *entry = tarvex_vela_fragment_hash_find(
        table->fragment_hash, tarvex_vela_fragment_key(id, ip[9], saddr, daddr), id, m->hdr);
    if (entry == nullptr) {
      if (!first) return Next::kNotProcessed;
    } else {
      if (tarvex_vela_fragment_account(entry, m->hdr, saddr, m->ip_bytes, last) || !first) return Next::kNotProcessed;
      table->current_fragment = entry;
    }
  }

  if ((table->flags & TARVEX_VELA_DECODE_TUNNELS) != 0 && ip[9] == kProtoUdp)
    return decode_udp_tunnel(m, f, l3, redispatch);
  return Next::kIp;
}

/* Layer 3 by ethertype; PPPoE and the L2TP and CAPWAP tunnels come back here. */
[[gnu::always_inline]]
inline Next dispatch_layer3(tarvex_vela_table *table, tarvex_vela_packet_metadata *m, const Frame &f) {
  for (;;) {
    table->current_fragment = nullptr;
    uint32_t l3 = m->l3_offset;
    switch (m->eth_type) {
      case kEthIpv6: {
        if (l3 >= f.cap || (f.bytes[l3] >> 4) != 6) return Next::kNotProcessed;
        m->l3 = f.bytes + l3;
        m->ip_version = 6;
        uint32_t len = m->hdr->len;
        m->ip_bytes = static_cast<uint16_t>(len > l3 ? len - l3 : 0);
        return Next::kIp;
      }
      case kEthPppoeSession:
        m->l3_offset = static_cast<uint16_t>(l3 + kPppoeBytes);
        m->eth_type = kEthIpv4;
        continue;
      case kEthIpv4: {
        if (l3 >= f.cap || (f.bytes[l3] >> 4) != 4) return Next::kNotProcessed;
        m->l3 = f.bytes + l3;
        m->ip_bytes = static_cast<uint16_t>(m->hdr->len);
        m->ip_version = 4;
        bool redispatch = false;
        Next next = decode_ipv4(table, m, f, &redispatch);
        if (redispatch) continue;
        return next;
      }
      default: return Next::kNotProcessed;
    }
  }
}

/* Layer 2 and 3 up to the IP header to key the flow on; VXLAN starts layer 2 again. */
[[gnu::always_inline]]
inline bool decode_to_ip(tarvex_vela_table *table, tarvex_vela_packet_metadata *m, const Frame &f) {
  uint32_t l2_start = 0;
  for (;;) {
    if (!decode_layer2(m, f, l2_start)) return false;
    Next next = dispatch_layer3(table, m, f);
    if (next != Next::kLayer2) return next == Next::kIp;
    l2_start = m->inner_l2_offset;
  }
}

/* The bucket hash: the same for both directions of a flow, as the sum does not care which address
 * or port comes first. */
inline uint32_t bucket_hash(const tarvex_vela_packet_metadata *m) {
  return m->l4_proto + m->vlan_id + m->addr_sum + 3u * m->sport + 3u * m->dport;
}

/* IP and layer-4 decoding of the header at l3_offset into the metadata; false for a packet that
 * is not processed (too short, malformed, layer-4 header not captured). */
[[gnu::always_inline]]
inline bool tarvex_vela_ip_decode(tarvex_vela_table *table, tarvex_vela_packet_metadata *m, const Frame &f) {
  m->saddr = m->daddr = 0;
  m->tcp_flags = 0;
  m->is_ipv4 = m->eth_type == kEthIpv4;
  const uint32_t l3 = m->l3_offset;
  if (l3 >= f.cap) return false;
  const uint32_t captured = f.cap - l3;
  const uint8_t *ip = f.bytes + l3;
  tarvex_vela_hash *hash;
  uint32_t l4_offset, l4_len;
  uint8_t proto;

  if (m->is_ipv4) {
    hash = table->ipv4_hash;
    if (captured < kIpv4MinHeader) return false;
    if (m->hash != 0) prefetch_bucket(hash, m);
    uint32_t header_bytes = 4u * (ip[0] & 0x0F), total = load_be16(ip + 2);
    if (header_bytes < kIpv4MinHeader || total < header_bytes) return false;
    m->saddr = load_be32(ip + 12);
    m->daddr = load_be32(ip + 16);
    m->addr_sum = m->saddr + m->daddr;
    l4_len = total - header_bytes;
    l4_offset = l3 + header_bytes;
    proto = ip[9];
  } else {
    hash = table->ipv6_hash;
    if (m->hash != 0) prefetch_bucket(hash, m);
    if (captured < kIpv6Header) return false;
    l4_len = load_be16(ip + 4);
    l4_offset = l3 + kIpv6Header;
    proto = ip[6];
    if (proto == kIpv6DestinationOptions) {
      if (captured < kIpv6Header + 8) return false;
      uint32_t ext_bytes = 8u * ip[41] + 8;
      if (captured < kIpv6Header + ext_bytes) return false;
      /* The payload length counts the extension header: what is left is the layer-4 length. */
      if (l4_len < ext_bytes) return false;
      proto = ip[40];
      l4_offset += ext_bytes;
      l4_len -= ext_bytes;
    }
    m->addr_sum = tvx::load_le32(ip + 36) + tvx::load_le32(ip + 20);
  }
  m->l4_proto = proto;
  m->l4_offset = static_cast<uint16_t>(l4_offset);
  m->l4_len = static_cast<uint16_t>(l4_len);

  const uint8_t *l4 = f.bytes + l4_offset;
  switch (proto) {
    case kProtoTcp: {
      /* Ports, data offset and flags: the first 14 bytes of the header. */
      if (l4_len < kTcpMinHeader || l4_offset + 14 > f.cap) return false;
      m->l4 = l4;
      m->sport = load_be16(l4);
      m->dport = load_be16(l4 + 2);
      m->tcp_flags = l4[13];
      uint32_t data_offset = 4u * (l4[12] >> 4);
      uint32_t payload_offset = l4_offset + (data_offset < l4_len ? data_offset : l4_len);
      m->payload_offset = static_cast<uint16_t>(payload_offset);
      m->payload = f.bytes + payload_offset;
      m->payload_len = static_cast<uint16_t>(l4_len > data_offset ? l4_len - data_offset : 0);
      break;
    }
    case kProtoUdp:
      if (l4_len < kUdpHeader || l4_offset + 4 > f.cap) return false;
      m->l4 = l4;
      m->sport = load_be16(l4);
      m->dport = load_be16(l4 + 2);
      m->payload_offset = static_cast<uint16_t>(l4_offset + kUdpHeader);
      m->payload = f.bytes + l4_offset + kUdpHeader;
      m->payload_len = static_cast<uint16_t>(l4_len - kUdpHeader);
      break;
    default:
      m->l4 = nullptr;
      m->payload = nullptr;
      m->payload_len = 0;
      m->sport = m->dport = 0;
      if (proto == kProtoIcmp || proto == kProtoIcmpv6) {
        if (l4_offset + 2 > f.cap) return false;
        m->icmp_type = l4[0];
        m->icmp_code = l4[1];
        m->dport = load_be16(l4);
      }
      break;
  }

  if (m->hash == 0) {
    m->hash = bucket_hash(m);
    prefetch_bucket(hash, m);
  }
  return true;
}

/* First non-zero entry for the flow's L7 protocol: master.app pair, then app, then master. */
uint8_t l7_lookup(const uint8_t *array, uint32_t size, uint8_t protocol_bits, const tarvex_vela_l7_protocol &l7) {
  if (array == nullptr) return 0;
  const uint32_t master = l7.master_protocol, app = l7.app_protocol;
  if (master != 0 && app != 0 && master != app && protocol_bits < 32) {
    uint64_t pair = uint64_t{master} << protocol_bits | app;
    if (pair < size && array[pair] != 0) return array[pair];
  }
  if (app < size && array[app] != 0) return array[app];
  if (master != app && master < size && array[master] != 0) return array[master];
  return 0;
}

/* Shunt limit and filter rules of a flow whose action is still open to them. */
void apply_rules(tarvex_vela_table *table, tarvex_vela_flow *flow, bool l7_final_now) {
  const tarvex_vela_rule_set &rules = table->rules;
  uint32_t limit = 0;
  if (flow->l7_done && rules.shunt != nullptr)
    limit = l7_lookup(rules.shunt, rules.size, table->protocol_bits, flow->value.l7_protocol);
  if (limit == 0) {
    if (flow->key.protocol == kProtoTcp && rules.tcp_shunt != 0)
      limit = rules.tcp_shunt;
    else if (flow->key.protocol == kProtoUdp && rules.udp_shunt != 0)
      limit = rules.udp_shunt;
    else
      limit = rules.default_shunt;
  }
  if (limit != 0 && tarvex_vela_flow_packets(flow) > limit) flow->action = TARVEX_VELA_ACTION_DISCARD;

  if (l7_final_now) {
    uint8_t action = l7_lookup(rules.filter, rules.size, table->protocol_bits, flow->value.l7_protocol);
    if (action != 0)
      flow->action = action;
    else if (flow->action == TARVEX_VELA_ACTION_DEFAULT && table->default_action != 0)
      flow->action = table->default_action;
  }
}

/* Resets the table's metadata for a new packet and decodes it up to its flow key. False for a
 * packet that is not processed. Field by field rather than a memset of the whole block: the
 * decoder writes every other field on the way to a flow, and a string store costs more than the
 * packet's decoding. */
[[gnu::always_inline]]
inline bool decode_packet(tarvex_vela_table *table, const uint8_t *packet, const tarvex_vela_pcap_pkthdr *header,
                          const tarvex_vela_ext_pkthdr *ext_header) {
  tarvex_vela_packet_metadata *m = &table->metadata;
  m->hdr = header;
  m->ext_hdr = ext_header;
  m->data = packet;
  m->eth = nullptr;
  m->l3 = m->l4 = m->payload = nullptr;
  m->direction = 0;
  m->action = 0;
  m->tunnel_type = m->tunnel_id = 0;
  m->addr_sum = 0;
  m->icmp_type = m->icmp_code = 0;
  m->l4_proto = 0;
  m->ip_version = 0;
  m->inner_l2_offset = m->outer_l4_offset = 0;
  m->payload_offset = m->payload_len = 0;
  m->bucket = 0;
  m->hash = (table->flags & TARVEX_VELA_IGNORE_HW_HASH) != 0 ? 0 : ext_header->hash;
  table->current_flow = nullptr;
  table->current_fragment = nullptr;

  const Frame frame{packet, header->caplen < kMaxDecodedBytes ? header->caplen : kMaxDecodedBytes};
  return header->len <= kMaxWireLength && decode_to_ip(table, m, frame) && tarvex_vela_ip_decode(table, m, frame);
}

/* The flow of a decoded packet: lookup (exporting what it passes over), lifetime and slice checks,
 * creation when none is left, then the fragment binding and the packet's counters. */
[[gnu::always_inline]]
inline tarvex_vela_flow *account_packet(tarvex_vela_table *table, tarvex_vela_packet_metadata *m, bool *created) {
  const uint32_t now = static_cast<uint32_t>(m->hdr->ts.tv_sec);
  tarvex_vela_hash *hash = m->is_ipv4 ? table->ipv4_hash : table->ipv6_hash;
  tarvex_vela_flow *flow = tarvex_vela_hash_find(table, hash, m);
  if (flow != nullptr) flow = tarvex_vela_hash_check_timeouts(table, hash, flow, now);
  *created = false;
  if (flow == nullptr) {
    flow = tarvex_vela_hash_new_flow(table, hash, m);
    *created = flow != nullptr;
  }
  if (flow != nullptr) {
    table->current_flow = flow;
    if (table->current_fragment != nullptr) tarvex_vela_fragment_bind(table->current_fragment, flow);
    tarvex_vela_flow_count_packet(flow, m);
  }
  return flow;
}

} /* namespace */

extern "C" {

void tarvex_vela_apply_l7_rules(tarvex_vela_table *table, tarvex_vela_flow *flow) { apply_rules(table, flow, true); }

int tarvex_vela_decode_packet(tarvex_vela_table *table, const uint8_t *packet, const tarvex_vela_pcap_pkthdr *header,
                              const tarvex_vela_ext_pkthdr *ext_header) {
  return decode_packet(table, packet, header, ext_header) ? 1 : 0;
}

tarvex_vela_flow *tarvex_vela_account_packet(tarvex_vela_table *table, tarvex_vela_packet_metadata *metadata,
                                             int *created) {
  bool is_new = false;
  tarvex_vela_flow *flow = account_packet(table, metadata, &is_new);
  if (created != nullptr) *created = is_new ? 1 : 0;
  return flow;
}

uint8_t tarvex_vela_process(tarvex_vela_table *table, const uint8_t *packet, const tarvex_vela_pcap_pkthdr *header,
                            const tarvex_vela_ext_pkthdr *ext_header) {
  tarvex_vela_packet_metadata *m = &table->metadata;
  const uint32_t now = static_cast<uint32_t>(header->ts.tv_sec);
  table->stats.packets++;
  table->stats.bytes += uint64_t{header->len} + 24;

  uint8_t action = TARVEX_VELA_ACTION_DEFAULT;
  if (!decode_packet(table, packet, header, ext_header)) {
    table->stats.pkts_not_processed++;
  } else {
    bool created = false;
    tarvex_vela_flow *flow = account_packet(table, m, &created);
    if (flow != nullptr) {
      /* Detection already over at creation (no DPI, or a guessed protocol) is final now too. */
      bool l7_final_now = created && flow->l7_done;
      if (table->lemra_handle != nullptr && !flow->l7_done) {
        tarvex_vela_flow_dpi_run(&table->dpi, flow, m, m->direction, m->payload, m->payload_len, table->lemra_handle);
        if (flow->l7_done) l7_final_now = true;
      }
      if (flow->action == TARVEX_VELA_ACTION_DEFAULT || l7_final_now) apply_rules(table, flow, l7_final_now);
      action = flow->action;
      m->action = action;

      if (created && table->new_flow_callback != nullptr) table->new_flow_callback(flow, table->new_flow_user);
      if (l7_final_now && table->l7_detected_callback != nullptr)
        table->l7_detected_callback(packet, m, flow, table->l7_detected_user);
      if (table->flow_packet_callback != nullptr) table->flow_packet_callback(packet, m, flow, table->flow_packet_user);
    }
  }

  if (--table->housekeeping_countdown == 0 || now != table->last_housekeeping) {
    tarvex_vela_housekeeping(table, now);
    table->housekeeping_countdown = TARVEX_VELA_HOUSEKEEPING_PACKETS;
  }
  return action;
}

} /* extern "C" */
