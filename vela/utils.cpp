/*
 * Small text and number helpers shared by the flow table's modules.
 */
#include <ctype.h>
#include <string.h>
#include <stdio.h>
#include <sys/time.h>

#include "tvx/addr_text.h"
#include "vela_internal.h"

namespace {

// Packed as major << 16 | minor << 8 | patch, so 8.6.0 gives 0x080600, which the assertion pins.
constexpr unsigned kVersionMajor = 8, kVersionMinor = 6, kVersionPatch = 0;
constexpr const char *kVersionBuild = "231023";
constexpr uint32_t kVersionNumber = (kVersionMajor << 16) | (kVersionMinor << 8) | kVersionPatch;
static_assert(kVersionNumber == 0x80600, "version number");

} /* namespace */

extern "C" {

// Lowercases text in place before comparing, so it needs a writable string; rules.cpp hands it a
// bounded local copy. Matching is thus case-insensitive, and a NULL or unrecognized word gives the
// default action.
uint8_t utils_string2action(char *text) {
  if (text == nullptr) return TARVEX_VELA_ACTION_DEFAULT;
  utils_tolower(text);
  if (strcmp(text, "forward") == 0) return TARVEX_VELA_ACTION_FORWARD;
  if (strcmp(text, "discard") == 0) return TARVEX_VELA_ACTION_DISCARD;
  if (strcmp(text, "user_1") == 0) return TARVEX_VELA_ACTION_USER_1;
  if (strcmp(text, "user_2") == 0) return TARVEX_VELA_ACTION_USER_2;
  return TARVEX_VELA_ACTION_DEFAULT; /* "default" and anything unknown */
}

// Works in place: trailing spaces are overwritten with NULs and the returned pointer skips leading
// ones, so "  ab  " becomes "ab". Comparing the result with the input tells whether there were
// leading blanks.
char *utils_trim(char *text) {
  if (text == nullptr) return nullptr;
  while (isspace(static_cast<unsigned char>(*text))) text++;
  char *end = text + strlen(text);
  while (end > text && isspace(static_cast<unsigned char>(end[-1]))) *--end = '\0';
  return text;
}

char *utils_tolower(char *text) {
  if (text == nullptr) return nullptr;
  for (char *c = text; *c != '\0'; c++) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  return text;
}

// Gives the smallest power of two not below n: 5 gives 8, and 8 gives 8. An n of 0 gives 0, and
// any n above 2^31 stops at 2^31 < n and also gives 0, so callers test for 0.
uint32_t utils_pow2(uint32_t n) {
  if (n == 0) return 0;
  uint32_t p = 1;
  while (p < n && p != 0x80000000u) p <<= 1;
  return p < n ? 0 : p;
}

// Cuts text in place at the first tab, CR or LF.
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
  // Twelve bytes fit the ten digits of any uint32 plus the NUL. Each call on a thread overwrites
  // the text returned by that thread's previous call.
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
  return tvx::ipv4_text_backwards(addr, buffer, size);
}

char *utils_ethtoa(const uint8_t *mac, char *buffer) { return tvx::mac_text(mac, buffer); }

char *utils_intoav6(const uint8_t *addr, char *buffer, uint32_t size) { return tvx::ipv6_text(addr, buffer, size); }

// Writes at most 32 bytes including the NUL, so buffer must have that room.
uint32_t utils_read_version(char *buffer) {
  if (buffer != nullptr)
    snprintf(buffer, 32, "%u.%u.%u.%s", kVersionMajor, kVersionMinor, kVersionPatch, kVersionBuild);
  return kVersionNumber;
}

// Example: 2 s and 500000 us give 2500 ms; sub-millisecond parts are truncated.
uint64_t utils_tv_to_msec(const struct timeval *tv) {
  /* Unsigned throughout: a wild timestamp wraps instead of overflowing a signed product. */
  return static_cast<uint64_t>(tv->tv_sec) * 1000u + static_cast<uint64_t>(tv->tv_usec) / 1000u;
}

uint64_t utils_time_msec(void) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return utils_tv_to_msec(&now);
}

// On equal times a is returned.
const struct timeval *utils_get_last(const struct timeval *a, const struct timeval *b) {
  if (b->tv_sec > a->tv_sec || (b->tv_sec == a->tv_sec && b->tv_usec > a->tv_usec)) return b;
  return a;
}

} /* extern "C" */
