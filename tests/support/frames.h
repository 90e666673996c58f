// Frames for tests and benchmarks: Ethernet with 802.1Q tags, MPLS, PPPoE, IPv4, IPv6 and its
// option and fragment headers, TCP, UDP, SCTP, ICMP, ARP, the GTP, GRE, VXLAN, L2TP and CAPWAP
// tunnels, and frames ending in hardware timestamp trailers. Header-only; every multi-byte field
// in network byte order.
//
// Each header builder returns the header followed by its payload, so a frame reads outside in:
//   eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp(53, 53, payload))
// Length fields are computed from the payload. The fields a test rarely sets come in a small
// struct with designated initializers: ipv4(a, b, 6, tcp(...), {.frag = 0x2000}).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "tvx/addr_text.h"
#include "tvx/bytes.h"

namespace frames {

// Frame bytes; a type of this namespace, so that `+` on frames is found wherever they are used.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  Bytes(std::vector<uint8_t> bytes) : std::vector<uint8_t>(std::move(bytes)) {}
};
using Mac = std::array<uint8_t, 6>;
using Ipv6Addr = std::array<uint8_t, 16>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Appends a field.
inline void put8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.resize(b.size() + 2);
  tvx::store_be16(b.data() + b.size() - 2, v);
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  tvx::store_be32(b.data() + b.size() - 4, v);
}
inline void put(std::vector<uint8_t>& b, const uint8_t* bytes, size_t n) { b.insert(b.end(), bytes, bytes + n); }

// Overwrites a field at offset `at` of a frame that already holds it.
inline void put_be16(std::vector<uint8_t>& b, size_t at, uint16_t v) { tvx::store_be16(b.data() + at, v); }
inline void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) { tvx::store_be32(b.data() + at, v); }
inline void put_be64(std::vector<uint8_t>& b, size_t at, uint64_t v) { tvx::store_be64(b.data() + at, v); }

// ---- addresses --------------------------------------------------------------------------------

// Host-order IPv4 address.
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}
// Host-order IPv4 address of a dotted quad; 0 for anything else.
inline uint32_t ip4(const char* text) {
  uint32_t a = 0;
  return tvx::ipv4_from_text(text, &a) ? a : 0;
}
// IPv6 address as on the wire; all zero for a text that is not one.
inline Ipv6Addr ip6(const char* text) {
  Ipv6Addr a{};
  if (!tvx::ipv6_from_text(text, a.data())) a = {};
  return a;
}
// 2001:db8::<tail>
inline Ipv6Addr ipv6_addr(uint8_t tail) {
  Ipv6Addr a{};
  a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = tail;
  return a;
}

inline constexpr Mac kDmac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr Mac kSmac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// ---- layer 2 ----------------------------------------------------------------------------------

struct EthFields {
  Mac dst = kDmac;
  Mac src = kSmac;
  // Priority code point put on every 802.1Q tag. Non-zero by default, as on real tagged traffic,
  // so that a reader that forgets the 12-bit VLAN mask shows it.
  uint8_t vlan_priority = 5;
  // Type of the first tag; 0x88A8 makes it a service tag in front of the 802.1Q ones.
  uint16_t outer_tag_type = 0x8100;
};

// Ethernet header with one tag per VLAN id, outermost first, then the ethertype.
inline Bytes eth(uint16_t type, std::initializer_list<uint16_t> vlans = {}, const EthFields& f = {}) {
  Bytes b;
  put(b, f.dst.data(), 6);
  put(b, f.src.data(), 6);
  bool outer = true;
  for (uint16_t vid : vlans) {
    put16(b, outer ? f.outer_tag_type : uint16_t{0x8100});
    put16(b, static_cast<uint16_t>(f.vlan_priority << 13 | (vid & 0x0FFF)));
    outer = false;
  }
  put16(b, type);
  return b;
}

// MPLS label stack entries (TTL 64), the last one marked bottom of stack.
inline Bytes mpls(std::initializer_list<uint32_t> labels) {
  Bytes b;
  size_t i = 0;
  for (uint32_t label : labels) {
    bool bottom = ++i == labels.size();
    put32(b, label << 12 | (bottom ? 0x100u : 0u) | 64u);
  }
  return b;
}

// PPPoE session header (session 1) and the PPP protocol word.
inline Bytes pppoe(uint16_t ppp_protocol, const Bytes& payload) {
  Bytes b = {0x11, 0x00, 0x00, 0x01};
  put16(b, static_cast<uint16_t>(payload.size() + 2));
  put16(b, ppp_protocol);
  return b + payload;
}

struct ArpFields {
  Mac eth_src = kSmac;
  uint16_t op = 1;  // request
  Mac sender_mac{};
  uint32_t sender_ip = 0;  // host order
  Mac target_mac{};
  uint32_t target_ip = 0;
  size_t pad_to = 60;  // padded with zeros up to the Ethernet minimum
};

// A broadcast ARP frame for IPv4 over Ethernet.
inline Bytes arp(const ArpFields& f = {}) {
  Bytes b = eth(0x0806, {}, {.dst = kBroadcast, .src = f.eth_src});
  put16(b, 1);  // Ethernet
  put16(b, 0x0800);
  put8(b, 6);
  put8(b, 4);
  put16(b, f.op);
  put(b, f.sender_mac.data(), 6);
  put32(b, f.sender_ip);
  put(b, f.target_mac.data(), 6);
  put32(b, f.target_ip);
  if (b.size() < f.pad_to) b.resize(f.pad_to, 0);
  return b;
}

// ---- layer 3 ----------------------------------------------------------------------------------

struct Ipv4Fields {
  uint16_t frag = 0;  // flags and fragment offset: 0x2000 more fragments, low 13 bits the offset
  uint8_t ihl = 5;    // header words; a value below 5 still writes a 20-byte header
  uint8_t tos = 0;
  uint16_t id = 0;
  uint8_t ttl = 64;
  std::optional<uint16_t> total_length = std::nullopt;  // default: header and payload
  uint8_t option_fill = 0x01;                           // the bytes of the options: NOPs by default
};

// IPv4 header and its payload.
inline Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload, const Ipv4Fields& f = {}) {
  const unsigned words = f.ihl < 5 ? 5 : f.ihl;
  Bytes b = {static_cast<uint8_t>(0x40 | (f.ihl & 0x0F)), f.tos};
  put16(b, f.total_length ? *f.total_length : static_cast<uint16_t>(words * 4 + payload.size()));
  put16(b, f.id);
  put16(b, f.frag);
  put8(b, f.ttl);
  put8(b, proto);
  put16(b, 0);  // checksum: nothing here checks it
  put32(b, src);
  put32(b, dst);
  b.resize(words * 4, f.option_fill);
  return b + payload;
}

struct Ipv6Fields {
  uint8_t traffic_class = 0;
  uint32_t flow_label = 0;
  uint8_t hop_limit = 64;
};

// IPv6 header and its payload.
inline Bytes ipv6(const Ipv6Addr& src, const Ipv6Addr& dst, uint8_t next, const Bytes& payload,
                  const Ipv6Fields& f = {}) {
  Bytes b;
  put32(b, 6u << 28 | uint32_t{f.traffic_class} << 20 | (f.flow_label & 0xFFFFF));
  put16(b, static_cast<uint16_t>(payload.size()));
  put8(b, next);
  put8(b, f.hop_limit);
  put(b, src.data(), 16);
  put(b, dst.data(), 16);
  return b + payload;
}
// From 2001:db8::<src_tail> to 2001:db8::<dst_tail>.
inline Bytes ipv6(uint8_t src_tail, uint8_t dst_tail, uint8_t next, const Bytes& payload, const Ipv6Fields& f = {}) {
  return ipv6(ipv6_addr(src_tail), ipv6_addr(dst_tail), next, payload, f);
}

// Hop-by-hop, routing or destination-options header of 8 + 8 * len_units bytes, padded with one
// PadN option.
inline Bytes ipv6_opts(uint8_t next, uint8_t len_units) {
  Bytes b(8 + 8u * len_units, 0);
  b[0] = next, b[1] = len_units;
  b[2] = 1;  // PadN
  b[3] = static_cast<uint8_t>(b.size() - 4);
  return b;
}

inline Bytes ipv6_frag(uint8_t next, uint16_t offset_units, bool more) {
  Bytes b = {next, 0};
  put16(b, static_cast<uint16_t>(offset_units << 3 | (more ? 1 : 0)));
  put32(b, 0xABCD0001);  // identification
  return b;
}

// ---- layer 4 ----------------------------------------------------------------------------------

// TCP header with `option_words` words of NOP options; `flags` is the whole flags byte.
inline Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, unsigned option_words = 0) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, seq);
  put32(b, ack);
  put8(b, static_cast<uint8_t>((5 + option_words) << 4));
  put8(b, flags);
  put16(b, 65535);  // window
  put32(b, 0);      // checksum, urgent pointer
  b.resize(20 + 4 * option_words, 0x01);
  return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<uint16_t>(8 + payload.size()));
  put16(b, 0);
  return b + payload;
}

// SCTP common header and one empty DATA chunk header.
inline Bytes sctp(uint16_t sport, uint16_t dport) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, 0x01020304);  // verification tag
  put32(b, 0);           // checksum
  return b + Bytes{0x00, 0x03, 0x00, 0x04};
}

// ICMP or ICMPv6 header: type, code, checksum 0, then the rest of the header (identifier and
// sequence 1 for an echo).
inline Bytes icmp(uint8_t type, uint8_t code, const Bytes& rest = {0, 1, 0, 1}) {
  Bytes b = {type, code, 0, 0};
  return b + rest;
}

// ---- tunnels ----------------------------------------------------------------------------------

// GTPv1-U G-PDU; with `with_extension` the sequence block announces one 4-byte extension header.
inline Bytes gtpu(uint32_t teid, const Bytes& inner, bool with_extension = false) {
  Bytes b = {static_cast<uint8_t>(with_extension ? 0x34 : 0x30), 0xFF};
  Bytes rest;
  if (with_extension) rest = {0x00, 0x00, 0x00, 0x85, 0x01, 0xAA, 0xBB, 0x00};
  put16(b, static_cast<uint16_t>(rest.size() + inner.size()));
  put32(b, teid);
  return b + rest + inner;
}

// GTPv1-C Echo-like control message with the sequence-number flag.
inline Bytes gtpc(uint32_t teid) {
  Bytes b = {0x32, 0x10};
  put16(b, 8);
  put32(b, teid);
  return b + Bytes{0x00, 0x01, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x00};
}

// GRE header: checksum (0x8000), key (0x2000) and sequence (0x1000) fields follow `flags`.
inline Bytes gre(uint16_t flags, uint16_t proto, uint32_t key, const Bytes& payload) {
  Bytes b;
  put16(b, flags);
  put16(b, proto);
  if (flags & 0xC000) put32(b, 0);
  if (flags & 0x2000) put32(b, key);
  if (flags & 0x1000) put32(b, 7);
  return b + payload;
}

// VXLAN header; the VNI counts only with the I flag.
inline Bytes vxlan(bool i_flag, uint32_t vni, const Bytes& inner_frame) {
  Bytes b = {static_cast<uint8_t>(i_flag ? 0x08 : 0x00), 0, 0, 0};
  put32(b, vni << 8);
  return b + inner_frame;
}

// L2TPv2 message with flags word w: [length], tunnel, session, [Ns, Nr], [offset size and
// `offset_pad` bytes of padding], then PPP address, control and protocol.
inline Bytes l2tp(uint16_t w, uint16_t tunnel, uint16_t ppp_protocol, const Bytes& inner, uint16_t offset_pad = 0) {
  Bytes b;
  put16(b, w);
  if (w & 0x4000) put16(b, 0);
  put16(b, tunnel);
  put16(b, 0x0042);  // session
  if (w & 0x0800) {
    put16(b, 1);
    put16(b, 2);
  }
  if (w & 0x0200) {
    put16(b, offset_pad);
    b.resize(b.size() + offset_pad, 0xEE);
  }
  b = b + Bytes{0xFF, 0x03};
  put16(b, ppp_protocol);
  return b + inner;
}

// CAPWAP data header of 16 bytes (header length byte 0x20), an 802.11 data header and LLC/SNAP
// naming `ethertype`.
inline Bytes capwap(uint16_t ethertype, const Bytes& inner) {
  Bytes b(16, 0);
  b[1] = 0x20;
  Bytes wifi(30, 0);
  wifi[0] = 2;
  put16(wifi, ethertype);
  return b + wifi + inner;
}

// ---- whole frames and timestamp trailers ------------------------------------------------------

inline constexpr Mac kTrailerDmac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr Mac kTrailerSmac = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};

// Ethernet + IPv4 + UDP 10.0.0.1:1234 -> 10.0.0.2:5678, zero payload, `size` bytes in all (at
// least 42).
inline Bytes udp(size_t size = 60) {
  const size_t payload = size > 42 ? size - 42 : 0;
  return eth(0x0800, {}, {.dst = kTrailerDmac, .src = kTrailerSmac}) +
         ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp(1234, 5678, Bytes(payload, 0)));
}

// Arista key frame: broadcast, `vlan_tags` 802.1Q tags, an IPv4 header of `ip_words` words and
// protocol `proto` (every other field 0), then `payload_len` bytes of payload holding the ticks
// at 4 and the UTC nanoseconds at 8.
inline Bytes arista_key(uint32_t ticks, uint64_t utc_ns, int vlan_tags = 0, uint8_t ip_words = 5, uint8_t proto = 253,
                        size_t payload_len = 46) {
  Bytes payload(payload_len, 0);
  if (payload_len >= 8) put_be32(payload, 4, ticks);
  if (payload_len >= 16) put_be64(payload, 8, utc_ns);
  Bytes b;
  put(b, kBroadcast.data(), 6);
  for (uint8_t i = 0; i < 6; i++) put8(b, static_cast<uint8_t>(0x20 + i));
  for (int t = 0; t < vlan_tags; t++) {
    put16(b, 0x8100);
    put16(b, static_cast<uint16_t>(100 + t));
  }
  put16(b, 0x0800);
  return b + ipv4(0, 0, proto, payload, {.ihl = ip_words, .ttl = 0, .total_length = 0, .option_fill = 0});
}

// A frame of `size` bytes whose last four bytes are Arista ticks.
inline Bytes arista_packet(uint32_t ticks, size_t size = 64) {
  Bytes b = udp(size);
  put_be32(b, size - 4, ticks);
  return b;
}

// A frame of `size` bytes ending in an Ixia trailer (with or without its marker).
inline Bytes ixia(uint32_t sec, uint32_t nsec, size_t size = 100, bool marker = true) {
  Bytes b = udp(size < 42 ? 42 : size);
  b.resize(size);
  size_t t = size - 19;
  put_be32(b, t + 2, sec);
  put_be32(b, t + 6, nsec);
  b[t + 11] = marker ? 0xAF : 0x00;
  b[t + 12] = marker ? 0x12 : 0x00;
  return b;
}

inline Bytes vss_apcon(uint32_t sec, uint32_t nsec, size_t size = 100) {
  Bytes b = udp(size < 42 ? 42 : size);
  b.resize(size);
  put_be32(b, size - 12, sec);
  put_be32(b, size - 8, nsec);
  return b;
}

inline Bytes metawatch(uint32_t sec, uint32_t nsec, uint16_t device_id, uint8_t port_id, uint8_t flags = 0,
                       uint32_t extension = 0, size_t size = 100) {
  Bytes b = udp(size < 42 ? 42 : size);
  b.resize(size);
  size_t t = size - 16;
  put_be32(b, t, extension);
  put_be32(b, t + 4, sec);
  put_be32(b, t + 8, nsec);
  b[t + 12] = flags;
  put_be16(b, t + 13, device_id);
  b[t + 15] = port_id;
  return b;
}

}  // namespace frames
