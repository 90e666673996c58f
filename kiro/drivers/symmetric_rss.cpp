// The symmetric RSS hash in software: the Toeplitz hash under the 16-bit repeating key the ixgbe
// and igb drivers write for symmetric RSS, over the fields the NIC hashes.
//
// Because the key repeats every 16 bits and the source and destination fields start at input
// positions of equal parity, a byte's contribution depends only on its value and the parity of its
// position: two tables of 256 words replace the bitwise definition.
#include <atomic>
#include <cstdint>

#include "tarvex_kiro.h"
#include "tvx/bytes.h"

namespace tvx::kiro::rss {
namespace {

constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint32_t kRetaEntries = 128;

// The key bytes as the drivers leave them in the key registers: 0xB14CB14C little-endian.
constexpr uint8_t kKeyBytes[2] = {0x4C, 0xB1};

// The 32 key bits starting at key bit `o` (bit 0 the most significant bit of the first byte).
uint32_t key_window(uint32_t o) {
  uint32_t w = 0;
  for (uint32_t b = 0; b < 32; b++) {
    const uint32_t bit = o + b;
    w = (w << 1) | ((kKeyBytes[(bit / 8) % 2] >> (7 - bit % 8)) & 1u);
  }
  return w;
}

uint32_t g_tables[2][256];
std::atomic<bool> g_tables_ready{false};

// Two threads may both build them: they write the same values, and the flag goes up only after.
void build_tables() {
  for (uint32_t t = 0; t < 2; t++) {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t v = 0;
      for (uint32_t j = 0; j < 8; j++)
        if (b & (0x80u >> j)) v ^= key_window(8 * t + j);
      g_tables[t][b] = v;
    }
  }
  g_tables_ready.store(true, std::memory_order_release);
}

// Hashed input: at most two IPv6 addresses and the two ports.
struct Input {
  uint8_t bytes[36];
  uint32_t len = 0;
  void add(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) bytes[len++] = p[i];
  }
};

bool ipv6_extension(uint8_t next) { return next == 0 || next == 43 || next == 44 || next == 51 || next == 60; }

// The NIC hashes the ports of TCP and UDP (the ixgbe driver selects both); it does not look into
// a fragment's payload, which holds ports only in the first fragment.
bool has_ports(uint8_t proto) { return proto == kProtoTcp || proto == kProtoUdp; }

// Fills the input from the frame; every read stays below `len`.
void collect(const uint8_t* f, uint32_t len, Input* in) {
  if (len < 14) return;
  uint16_t ether = load_be16(f + 12);
  uint32_t o = 14;
  while (ether == kEtherVlan) {
    if (o + 4 > len) return;
    ether = load_be16(f + o + 2);
    o += 4;
  }

  uint8_t proto = 0;
  uint32_t l4 = 0;
  bool fragment = false;
  if (ether == kEtherIpv4) {
    if (o + 20 > len) return;
    in->add(f + o + 12, 8);
    proto = f[o + 9];
    const uint32_t ihl = f[o] & 0x0F;
    fragment = (load_be16(f + o + 6) & 0x3FFF) != 0;  // more fragments, or an offset
    if (ihl < 5) return;  // no valid header length: no transport header to find
    l4 = o + 4 * ihl;
  } else if (ether == kEtherIpv6) {
    if (o + 40 > len) return;
    in->add(f + o + 8, 32);
    proto = f[o + 6];
    l4 = o + 40;
    while (ipv6_extension(proto)) {
      if (l4 + 2 > len) return;
      if (proto == 44) fragment = true;
      const uint8_t ext = proto;
      proto = f[l4];
      l4 += ext == 44 ? 8 : ext == 51 ? 8 + 4 * uint32_t(f[l4 + 1]) : 8 * (uint32_t(f[l4 + 1]) + 1);
    }
  } else {
    return;
  }
  if (!fragment && has_ports(proto) && l4 + 4 <= len) in->add(f + l4, 4);
}

uint32_t toeplitz(const Input& in) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < in.len; i++) h ^= g_tables[i & 1][in.bytes[i]];
  return h;
}

}  // namespace
}  // namespace tvx::kiro::rss

using namespace tvx::kiro::rss;

extern "C" {

uint32_t symmetric_rss_hash(uint8_t* frame, uint32_t frame_len, uint32_t num_queues, uint32_t* queue) {
  if (!g_tables_ready.load(std::memory_order_acquire)) build_tables();
  Input in;
  if (frame) collect(frame, frame_len, &in);
  const uint32_t hash = toeplitz(in);
  // Entry k of the symmetric redirection table holds (k * n) >> 7; the NIC picks entry hash mod 128.
  if (queue) *queue = ((hash & (kRetaEntries - 1)) * num_queues) >> 7;
  return hash;
}

}  // extern "C"
