// Per-packet cost of the software parser over a mix of common frames, parsed the way the
// receive paths do it: parsed part zeroed, then tarvex_parse_pkt with a hash.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frames.h"
#include "tarvex.h"

using namespace frames;

namespace {

// Five frames: IPv4 TCP, IPv4 UDP, IPv6 with a hop-by-hop header before TCP, VLAN-tagged IPv4 TCP,
// and a GTP-U tunnel carrying IPv4 UDP.
std::vector<Bytes> frame_mix() {
  const Bytes payload(64, 0x5A);
  const uint32_t a = ip4(10, 0, 0, 1), b = ip4(10, 0, 0, 2);
  return {
      eth(0x0800) + ipv4(a, b, 6, tcp(40000, 443, 1, 2, 0x10, 3) + payload),
      eth(0x0800) + ipv4(a, b, 17, udp(5353, 53, payload)),
      eth(0x86DD) + ipv6(1, 2, 0, ipv6_opts(6, 0) + tcp(40000, 443, 1, 2, 0x18) + payload),
      eth(0x0800, {100}) + ipv4(a, b, 6, tcp(40000, 80, 1, 2, 0x10) + payload),
      eth(0x0800) + ipv4(a, b, 17,
                         udp(2152, 2152, gtpu(0x1234, ipv4(ip4(192, 168, 0, 1), ip4(192, 168, 0, 2), 17,
                                                           udp(1000, 2000, payload))))),
  };
}

// Each iteration parses the next frame of the mix, so the timing averages over all five.
void run(benchmark::State& state, uint8_t level) {
  const std::vector<Bytes> frames = frame_mix();
  tarvex_pkthdr hdr{};
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& f = frames[i];
    // With five frames, i runs 0 to 4 and wraps back to 0.
    if (++i == frames.size()) i = 0;
    // Reset the parsed part and hash before every parse, so one frame's results never carry into
    // the next.
    std::memset(&hdr.extended_hdr.parsed_pkt, 0, sizeof(hdr.extended_hdr.parsed_pkt));
    hdr.extended_hdr.pkt_hash = 0;
    hdr.caplen = hdr.len = static_cast<uint32_t>(f.size());
    // The parser takes a non-const pointer, while the mix is held const.
    int r = tarvex_parse_pkt(const_cast<u_char*>(f.data()), &hdr, level, 0, 1);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(hdr);
  }
  // One packet per iteration, so the items rate reads as packets per second.
  state.SetItemsProcessed(state.iterations());
}

// The same mix at levels 4 and 5, so their difference is the cost of level 5.
void BM_ParseMixLevel4(benchmark::State& state) { run(state, 4); }
void BM_ParseMixLevel5(benchmark::State& state) { run(state, 5); }

}  // namespace

BENCHMARK(BM_ParseMixLevel4);
BENCHMARK(BM_ParseMixLevel5);
BENCHMARK_MAIN();
