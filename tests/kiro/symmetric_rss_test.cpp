// The symmetric RSS hash: the known vectors, symmetry over random flows, the fields it hashes
// against a bitwise Toeplitz hash, reads that stay within the frame, and agreement with the
// redirection tables the drivers program into simulated NICs.
#include <gtest/gtest.h>

#include <random>

#include "drivers/igb_hw.h"
#include "frames.h"
#include "simnic_test_util.h"
#include "tarvex_kiro.h"

using namespace frames;
using namespace tvx::testing;

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

// The bitwise definition: for every set input bit k, the 32 key bits from key bit k.
uint32_t toeplitz(const std::vector<uint8_t>& key, const std::vector<uint8_t>& input) {
  auto key_bit = [&](size_t bit) { return (key[(bit / 8) % key.size()] >> (7 - bit % 8)) & 1u; };
  uint32_t h = 0;
  for (size_t k = 0; k < input.size() * 8; k++) {
    if (!((input[k / 8] >> (7 - k % 8)) & 1)) continue;
    uint32_t w = 0;
    for (size_t b = 0; b < 32; b++) w = (w << 1) | key_bit(k + b);
    h ^= w;
  }
  return h;
}

const std::vector<uint8_t> kSymmetricKey = {0x4C, 0xB1};

std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> ports(uint16_t s, uint16_t d) { return {uint8_t(s >> 8), uint8_t(s), uint8_t(d >> 8), uint8_t(d)}; }
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The hash of a frame held in a buffer of exactly its size, so that a read beyond it is caught.
uint32_t hash_of(const Bytes& frame, uint32_t queues = 0, uint32_t* queue = nullptr) {
  std::vector<uint8_t> exact(frame.begin(), frame.end());
  return symmetric_rss_hash(exact.empty() ? nullptr : exact.data(), uint32_t(exact.size()), queues, queue);
}

Bytes v4(uint32_t src, uint32_t dst, uint8_t proto, uint16_t sp = 0, uint16_t dp = 0, uint16_t frag = 0) {
  const Bytes l4 = proto == kTcp ? tcp(sp, dp, 1, 0, 0x10) : proto == kUdp ? udp(sp, dp, {1, 2, 3}) : icmp(8, 0);
  return eth(0x0800) + ipv4(src, dst, proto, l4, {.frag = frag});
}

TEST(SymmetricRss, KnownVectors) {
  const uint32_t a = ip4(10, 0, 0, 1), b = ip4(10, 0, 0, 2);
  struct {
    const char* what;
    Bytes forward, reverse;
    uint32_t hash, queue_of_4;
  } cases[] = {
      {"IPv4, not TCP", v4(a, b, kIcmp), v4(b, a, kIcmp), 0xF574F574, 3},
      {"IPv4 TCP 1234 to 80", v4(a, b, kTcp, 1234, 80), v4(b, a, kTcp, 80, 1234), 0x813D813D, 1},
      {"ARP", eth(0x0806) + arp(), eth(0x0806) + arp(), 0, 0},
  };
  for (auto& c : cases) {
    uint32_t q = 99;
    EXPECT_EQ(hash_of(c.forward, 4, &q), c.hash) << c.what;
    EXPECT_EQ(q, c.queue_of_4) << c.what;
    EXPECT_EQ(hash_of(c.reverse), c.hash) << c.what << ", reversed";
  }
  EXPECT_EQ(hash_of(v4(a, b, kIcmp)), toeplitz(kSymmetricKey, cat(be32(a), be32(b))));
}

TEST(SymmetricRss, TaggedAndExtendedIpv6) {
  const Bytes payload = tcp(4000, 443, 1, 0, 0x10);
  const Bytes plain = eth(0x86DD) + ipv6(1, 2, kTcp, payload);
  EXPECT_EQ(hash_of(eth(0x86DD, {10, 20}) + ipv6(1, 2, kTcp, payload)), hash_of(plain)) << "two 802.1Q tags";

  // A hop-by-hop header of 16 bytes: the ports 56 bytes after the IPv6 header's start.
  const Bytes hbh = eth(0x86DD) + ipv6(1, 2, 0, ipv6_opts(kTcp, 1) + payload);
  const Ipv6Addr src = ipv6_addr(1), dst = ipv6_addr(2);
  const auto addrs = cat(std::vector<uint8_t>(src.begin(), src.end()), std::vector<uint8_t>(dst.begin(), dst.end()));
  EXPECT_EQ(hash_of(hbh), toeplitz(kSymmetricKey, cat(addrs, ports(4000, 443))));
  EXPECT_EQ(hash_of(hbh), hash_of(plain));
}

// The NIC hashes the ports of TCP and UDP (the ixgbe driver selects both), and none of a fragment.
TEST(SymmetricRss, FieldsAsTheNicHashesThem) {
  const uint32_t a = ip4(192, 168, 1, 1), b = ip4(192, 168, 1, 2);
  const uint32_t addresses_only = toeplitz(kSymmetricKey, cat(be32(a), be32(b)));
  const uint32_t with_ports = toeplitz(kSymmetricKey, cat(cat(be32(a), be32(b)), ports(5000, 53)));
  struct {
    const char* what;
    Bytes frame;
    uint32_t hash;
  } cases[] = {
      {"UDP", v4(a, b, kUdp, 5000, 53), with_ports},
      {"TCP", v4(a, b, kTcp, 5000, 53), with_ports},
      {"UDP, first fragment", v4(a, b, kUdp, 5000, 53, 0x2000), addresses_only},
      {"UDP, later fragment", v4(a, b, kUdp, 5000, 53, 0x0010), addresses_only},
      {"ICMP", v4(a, b, kIcmp), addresses_only},
      {"IPv6 fragment header before UDP", eth(0x86DD) + ipv6(1, 2, 44, ipv6_frag(kUdp, 0, true) + udp(5000, 53, {1})),
       hash_of(eth(0x86DD) + ipv6(1, 2, 58, icmp(128, 0)))},
      {"ESP ends the walk", eth(0x86DD) + ipv6(1, 2, 50, Bytes(16, 0x11)), hash_of(eth(0x86DD) + ipv6(1, 2, 58, icmp(128, 0)))},
      {"IPv4 header length below 5", eth(0x0800) + ipv4(a, b, kTcp, tcp(5000, 53, 1, 0, 0x10), {.ihl = 2}), addresses_only},
  };
  for (auto& c : cases) EXPECT_EQ(hash_of(c.frame), c.hash) << c.what;
}

// Every prefix of a frame: nothing is read past its end (ASan sees the exact buffer), and fields
// cut off are left out rather than read.
TEST(SymmetricRss, ReadsStayWithinTheFrame) {
  const uint32_t a = ip4(10, 1, 2, 3), b = ip4(10, 3, 2, 1);
  const Bytes frames[] = {
      v4(a, b, kTcp, 1, 2),
      eth(0x86DD, {7}) + ipv6(1, 2, 0, ipv6_opts(60, 2) + ipv6_opts(kTcp, 0) + tcp(3, 4, 0, 0, 0)),
      eth(0x86DD) + ipv6(1, 2, 51, Bytes{kUdp, 250, 0, 0}),  // an authentication header claiming 1008 bytes
  };
  for (const Bytes& f : frames) {
    for (size_t len = 0; len <= f.size(); len++) hash_of(Bytes(f.begin(), f.begin() + len));
    // The full frame less the last byte of its ports hashes as if it had none.
  }
  const Bytes tcp_frame = v4(a, b, kTcp, 1, 2);
  const size_t ports_end = 14 + 20 + 4;
  EXPECT_EQ(hash_of(Bytes(tcp_frame.begin(), tcp_frame.begin() + ports_end - 1)), hash_of(v4(a, b, kIcmp)));
  EXPECT_EQ(hash_of(Bytes(tcp_frame.begin(), tcp_frame.begin() + ports_end)), hash_of(tcp_frame));
  EXPECT_EQ(hash_of(Bytes(tcp_frame.begin(), tcp_frame.begin() + 14 + 19)), 0u) << "an IPv4 header cut short";
  EXPECT_EQ(symmetric_rss_hash(nullptr, 100, 4, nullptr), 0u);
}

TEST(SymmetricRss, SymmetricOverRandomFlows) {
  std::mt19937 rng(27);
  for (int i = 0; i < 2000; i++) {
    const uint8_t proto = i % 3 == 0 ? kTcp : i % 3 == 1 ? kUdp : kIcmp;
    const uint16_t sp = uint16_t(rng()), dp = uint16_t(rng());
    Bytes fwd, rev;
    if (i % 2) {
      const uint32_t a = rng(), b = rng();
      fwd = v4(a, b, proto, sp, dp), rev = v4(b, a, proto, dp, sp);
    } else {
      Ipv6Addr a, b;
      for (auto& x : a) x = uint8_t(rng());
      for (auto& x : b) x = uint8_t(rng());
      const Bytes l4 = proto == kTcp ? tcp(sp, dp, 0, 0, 0) : udp(sp, dp, {});
      const Bytes l4r = proto == kTcp ? tcp(dp, sp, 0, 0, 0) : udp(dp, sp, {});
      fwd = eth(0x86DD) + ipv6(a, b, proto == kIcmp ? kUdp : proto, l4);
      rev = eth(0x86DD) + ipv6(b, a, proto == kIcmp ? kUdp : proto, l4r);
    }
    uint32_t qf = 0, qr = 0;
    ASSERT_EQ(hash_of(fwd, 7, &qf), hash_of(rev, 7, &qr)) << "flow " << i;
    ASSERT_EQ(qf, qr);
    ASSERT_LT(qf, 7u);
  }
}

// The drivers' symmetric RSS on simulated NICs: the key read back from the NIC's registers gives
// the same hash bitwise, and the redirection entry hash mod 128 holds the predicted queue.
class SymmetricRssOnNic : public SimNicTest {};

TEST_F(SymmetricRssOnNic, AgreesWithTheRedirectionTable) {
  struct {
    uint32_t model;
    uint16_t channels;
    uint32_t key_reg, reta_reg;
  } nics[] = {{1, 4, 0x05C80, 0x05C00}, {5, 3, 0x05C80, 0x05C00}, {4, 4, 0x05C80, 0x05C00}, {2, 7, 0x05C80, 0x05C00}};
  std::mt19937 rng(5);
  for (auto& n : nics) {
    tvx::simnic::Port* port = add_port({.model = n.model, .queues = n.channels, .rx_slots = 64, .tx_slots = 64});
    ASSERT_NE(port, nullptr);
    tarvex* ring = open(port, 0, TARVEX_OPEN_KIRO_SYMMETRIC_RSS);
    ASSERT_NE(ring, nullptr);
    DmaBuffers bufs;
    ASSERT_TRUE(bufs.get(ring, 64, 2048));
    ctx(ring)->rx_table.cleanup_ring(ring, bufs.dma.data());

    std::vector<uint8_t> key;
    for (uint32_t i = 0; i < 10; i++)
      for (uint32_t j = 0; j < 4; j++) key.push_back(uint8_t(port->reg(n.key_reg + 4 * i) >> (8 * j)));
    for (int i = 0; i < 300; i++) {
      const uint32_t a = rng(), b = rng();
      const uint16_t sp = uint16_t(rng()), dp = uint16_t(rng());
      const uint8_t proto = i % 2 ? kTcp : kUdp;
      uint32_t queue = 0;
      const uint32_t h = hash_of(v4(a, b, proto, sp, dp), n.channels, &queue);
      ASSERT_EQ(h, toeplitz(key, cat(cat(be32(a), be32(b)), ports(sp, dp)))) << "model " << n.model;
      const uint32_t k = h % 128;
      const uint32_t entry = (port->reg(n.reta_reg + 4 * (k / 4)) >> (8 * (k % 4))) & 0xFF;
      ASSERT_EQ(queue, entry) << "model " << n.model << " entry " << k;
    }
    tarvex_close(ring);
    expect_by_the_rules(port);
  }
}

}  // namespace
