// Address text: dotted-quad IPv4, numeric IPv6 and colon-separated MAC addresses. Header-only and
// free of any lookup: numeric text only, never a name resolution.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tvx {

constexpr size_t kIpv4TextLen = 16;  // "255.255.255.255" and its NUL
constexpr size_t kIpv6TextLen = 46;  // INET6_ADDRSTRLEN
constexpr size_t kMacTextLen = 18;   // "00:0A:FF:01:02:03" and its NUL

// Writes the dotted quad of a host-order IPv4 address backwards from the end of `buffer`
// (`size` bytes, NUL included) and returns where the text starts. A buffer too small for the
// whole text keeps its tail.
inline char* ipv4_text_backwards(uint32_t host_order, char* buffer, size_t size) {
  if (size == 0) return buffer;
  char* cp = buffer + size;
  *--cp = '\0';
  for (int n = 4; n > 0; n--) {
    uint32_t byte = host_order & 0xFF;
    do {
      if (cp == buffer) return cp;
      *--cp = static_cast<char>('0' + byte % 10);
      byte /= 10;
    } while (byte > 0);
    if (n > 1) {
      if (cp == buffer) return cp;
      *--cp = '.';
    }
    host_order >>= 8;
  }
  return cp;
}

// The dotted quad of a host-order IPv4 address at the start of `out`.
inline char* ipv4_text(uint32_t host_order, char (&out)[kIpv4TextLen]) {
  char tmp[kIpv4TextLen];
  const char* text = ipv4_text_backwards(host_order, tmp, sizeof tmp);
  std::memcpy(out, text, size_t(tmp + sizeof tmp - text));
  return out;
}

// The system's numeric text of 16 bytes of IPv6 address in network order into `out` of `size`
// bytes; "" when it does not fit.
inline char* ipv6_text(const uint8_t* addr16, char* out, size_t size) {
  if (size == 0) return out;
  struct sockaddr_in6 sa = {};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, addr16, sizeof sa.sin6_addr);
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, out, socklen_t(size), nullptr, 0,
                  NI_NUMERICHOST) != 0)
    out[0] = '\0';
  return out;
}

// A dotted quad into a host-order IPv4 address; false (and *out untouched) for anything else.
inline bool ipv4_from_text(const char* text, uint32_t* out) {
  struct in_addr a;
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// IPv6 text into 16 bytes in network order; false (and out untouched) for anything else.
inline bool ipv6_from_text(const char* text, uint8_t* addr16) {
  struct in6_addr a;
  if (text == nullptr || inet_pton(AF_INET6, text, &a) != 1) return false;
  std::memcpy(addr16, &a, sizeof a);
  return true;
}

// "00:0A:FF:01:02:03" (upper-case hex) into `out`, which holds at least kMacTextLen bytes.
inline char* mac_text(const uint8_t* mac, char* out) {
  static const char digits[] = "0123456789ABCDEF";
  char* cp = out;
  for (int i = 0; i < 6; i++) {
    if (i) *cp++ = ':';
    *cp++ = digits[mac[i] >> 4];
    *cp++ = digits[mac[i] & 0x0F];
  }
  *cp = '\0';
  return out;
}

}  // namespace tvx
