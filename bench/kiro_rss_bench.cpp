// The symmetric RSS hash in software: its two byte tables beside the bitwise Toeplitz definition,
// on an IPv4 TCP frame and on an IPv6 frame with a hop-by-hop header before TCP.
#include <benchmark/benchmark.h>

#include "frames.h"
#include "tarvex_kiro.h"

namespace {

using namespace frames;

const Bytes kIpv4 = eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1234, 80, 1, 0, 0x10));
const Bytes kIpv6 = eth(0x86DD) + ipv6(1, 2, 0, ipv6_opts(6, 1) + tcp(4000, 443, 1, 0, 0x10));

// The definition: for every set input bit k, the 32 key bits from bit k of the 16-bit key 4C B1.
uint32_t bitwise(const uint8_t* in, size_t len) {
  static const uint8_t key[2] = {0x4C, 0xB1};
  uint32_t h = 0;
  for (size_t k = 0; k < len * 8; k++) {
    if (!((in[k / 8] >> (7 - k % 8)) & 1)) continue;
    uint32_t w = 0;
    for (size_t b = 0; b < 32; b++) w = (w << 1) | ((key[((k + b) / 8) % 2] >> (7 - (k + b) % 8)) & 1u);
    h ^= w;
  }
  return h;
}

void BM_SymmetricRssHash(benchmark::State& state, const Bytes* frame) {
  std::vector<uint8_t> f(frame->begin(), frame->end());
  uint32_t queue = 0;
  for (auto _ : state) benchmark::DoNotOptimize(symmetric_rss_hash(f.data(), uint32_t(f.size()), 4, &queue));
}
BENCHMARK_CAPTURE(BM_SymmetricRssHash, ipv4_tcp, &kIpv4);
BENCHMARK_CAPTURE(BM_SymmetricRssHash, ipv6_hop_by_hop_tcp, &kIpv6);

// The same fields hashed bit by bit: 12 bytes for IPv4 TCP, 36 for IPv6 TCP.
void BM_BitwiseToeplitz(benchmark::State& state) {
  std::vector<uint8_t> input(size_t(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(bitwise(input.data(), input.size()));
}
BENCHMARK(BM_BitwiseToeplitz)->Arg(12)->Arg(36);

}  // namespace

BENCHMARK_MAIN();
