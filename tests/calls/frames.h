// Frames for the call and trailer tests, built byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;

inline void put_be16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void put_be64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Ethernet + IPv4 + UDP, `size` bytes in all (at least 42).
inline Bytes udp(size_t size = 60) {
  Bytes b(size, 0);
  const uint8_t dst[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t src[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
  for (int i = 0; i < 6; i++) b[i] = dst[i], b[6 + i] = src[i];
  put_be16(b, 12, 0x0800);
  b[14] = 0x45;
  put_be16(b, 16, static_cast<uint16_t>(size - 14));
  b[22] = 64;
  b[23] = 17;
  put_be32(b, 26, 0x0a000001);
  put_be32(b, 30, 0x0a000002);
  put_be16(b, 34, 1234);
  put_be16(b, 36, 5678);
  put_be16(b, 38, static_cast<uint16_t>(size - 34));
  return b;
}

// An ARP request, 60 bytes.
inline Bytes arp() {
  Bytes b(60, 0);
  for (int i = 0; i < 6; i++) b[i] = 0xff, b[6 + i] = static_cast<uint8_t>(0x10 + i);
  put_be16(b, 12, 0x0806);
  put_be16(b, 14, 1);
  put_be16(b, 16, 0x0800);
  b[18] = 6;
  b[19] = 4;
  put_be16(b, 20, 1);
  return b;
}

// Arista key frame: broadcast, `vlan_tags` 802.1Q tags, IPv4 with `ip_words` header words and
// protocol `proto`, then `payload_len` bytes of payload holding the ticks at 4 and the UTC
// nanoseconds at 8.
inline Bytes arista_key(uint32_t ticks, uint64_t utc_ns, int vlan_tags = 0, uint8_t ip_words = 5,
                        uint8_t proto = 253, size_t payload_len = 46) {
  size_t ip_off = 14 + 4 * static_cast<size_t>(vlan_tags);
  size_t payload_off = ip_off + 4u * ip_words;
  Bytes b(payload_off + payload_len, 0);
  for (int i = 0; i < 6; i++) b[i] = 0xff, b[6 + i] = static_cast<uint8_t>(0x20 + i);
  size_t type_off = 12;
  for (int t = 0; t < vlan_tags; t++, type_off += 4) {
    put_be16(b, type_off, 0x8100);
    put_be16(b, type_off + 2, static_cast<uint16_t>(100 + t));
  }
  put_be16(b, type_off, 0x0800);
  b[ip_off] = static_cast<uint8_t>(0x40 | ip_words);
  b[ip_off + 9] = proto;
  if (payload_len >= 8) put_be32(b, payload_off + 4, ticks);
  if (payload_len >= 16) put_be64(b, payload_off + 8, utc_ns);
  return b;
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
