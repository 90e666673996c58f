// Builders for the Ethernet frames that the parser tests and benchmarks feed through
// tarvex_parse_pkt. Every multi-byte field is written in network byte order.
#ifndef TARVEX_TESTS_PARSE_FRAMES_H
#define TARVEX_TESTS_PARSE_FRAMES_H

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

inline const uint8_t kDmac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const uint8_t kSmac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Ethernet header with one 0x8100 tag per VLAN id (priority bits set, so the 12-bit mask matters).
inline Bytes eth(uint16_t type, std::initializer_list<uint16_t> vlans = {}) {
  Bytes b;
  for (uint8_t x : kDmac) b.push_back(x);
  for (uint8_t x : kSmac) b.push_back(x);
  for (uint16_t vid : vlans) {
    put16(b, 0x8100);
    put16(b, static_cast<uint16_t>(0xA000 | vid));
  }
  put16(b, type);
  return b;
}

// IPv4 header; `frag` is the flags-and-fragment-offset field, `ihl` the header length in words.
inline Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload, uint16_t frag = 0,
                  uint8_t ihl = 5) {
  unsigned words = ihl < 5 ? 5 : ihl;
  Bytes b = {static_cast<uint8_t>(0x40 | ihl), 0x10};
  put16(b, static_cast<uint16_t>(words * 4 + payload.size()));
  put16(b, 0x1234);
  put16(b, frag);
  b.push_back(64);
  b.push_back(proto);
  put16(b, 0);
  put32(b, src);
  put32(b, dst);
  b.resize(words * 4, 0x01);
  return b + payload;
}

// 2001:db8::<tail>
inline Bytes ipv6_addr(uint8_t tail) {
  Bytes a(16, 0);
  a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = tail;
  return a;
}

// IPv6 header; the fourth byte is 0x0C so the low four bits of it are visible as ip_tos.
inline Bytes ipv6(uint8_t src_tail, uint8_t dst_tail, uint8_t next, const Bytes& payload) {
  Bytes b = {0x6A, 0xB0, 0x00, 0x0C};
  put16(b, static_cast<uint16_t>(payload.size()));
  b.push_back(next);
  b.push_back(64);
  return b + ipv6_addr(src_tail) + ipv6_addr(dst_tail) + payload;
}

// Hop-by-hop, routing or destination-options header of 8 + 8 * len_units bytes.
inline Bytes ipv6_opts(uint8_t next, uint8_t len_units) {
  Bytes b(8 + 8u * len_units, 0x01);
  b[0] = next, b[1] = len_units;
  return b;
}

inline Bytes ipv6_frag(uint8_t next, uint16_t offset_units, bool more) {
  Bytes b = {next, 0};
  put16(b, static_cast<uint16_t>(offset_units << 3 | (more ? 1 : 0)));
  put32(b, 0xABCD0001);
  return b;
}

// TCP header with `option_words` words of NOP options; the two top flag bits are set so that
// only the low six survive parsing.
inline Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                 unsigned option_words = 0) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, seq);
  put32(b, ack);
  b.push_back(static_cast<uint8_t>((5 + option_words) << 4));
  b.push_back(static_cast<uint8_t>(0xC0 | flags));
  put16(b, 65535);
  put32(b, 0);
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

inline Bytes sctp(uint16_t sport, uint16_t dport) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, 0x01020304);  // verification tag
  put32(b, 0);           // checksum
  return b + Bytes{0x00, 0x03, 0x00, 0x04};  // one empty DATA chunk header
}

// GTPv1-U G-PDU; with `with_extension` one 4-byte extension header follows the 12-byte header.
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

constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

}  // namespace frames

#endif
