/*
 * Small text and number helpers shared by the flow table's modules.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <stdio.h>

#include "vela_internal.h"

extern "C" {

uint32_t utils_pow2(uint32_t n) {
  if (n == 0) return 0;
  uint32_t p = 1;
  while (p < n && p != 0x80000000u) p <<= 1;
  return p < n ? 0 : p;
}

char *utils_sanitize(char *text) {
  for (char *c = text; *c != '\0'; c++) {
    if (*c == '\t' || *c == '\n' || *c == '\r') {
      *c = '\0';
      break;
    }
  }
  return text;
}

const char *utils_prototoa(uint32_t protocol) {
  static thread_local char other[12];  // any u32, one buffer per thread
  switch (protocol) {
    case 0: return "IP";
    case 1: return "ICMP";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 47: return "GRE";
    case 50: return "ESP";
    case 58: return "IPv6-ICMP";
    case 89: return "OSPF";
    case 103: return "PIM";
    case 112: return "VRRP";
    default: snprintf(other, sizeof(other), "%u", protocol); return other;
  }
}

char *utils_intoav4(uint32_t addr, char *buffer, uint32_t size) {
  if (size == 0) return buffer;
  char *cp = buffer + size;
  *--cp = '\0';
  /* Written backwards, lowest octet first, so no octet needs reversing. */
  for (int n = 4; n > 0; n--) {
    uint32_t byte = addr & 0xFF;
    do {
      if (cp == buffer) return cp;
      *--cp = static_cast<char>('0' + byte % 10);
      byte /= 10;
    } while (byte > 0);
    if (n > 1) {
      if (cp == buffer) return cp;
      *--cp = '.';
    }
    addr >>= 8;
  }
  return cp;
}

char *utils_intoav6(const uint8_t *addr, char *buffer, uint32_t size) {
  struct sockaddr_in6 sa = {};
  sa.sin6_family = AF_INET6;
  memcpy(&sa.sin6_addr, addr, 16);
  if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, buffer, size, nullptr, 0, NI_NUMERICHOST) != 0 && size > 0)
    buffer[0] = '\0';
  return buffer;
}

} /* extern "C" */
