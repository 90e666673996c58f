// Per-packet cost of tarvex_vela_process over in-memory traces, on one pinned core:
//   Hot1k        1,000 TCP flows in both directions, all in cache
//   Random1M     1,000,000 TCP flows of random addresses and ports hit in random order (table
//                sized for 1M flows)
//   Churn        flows of 8 packets each, idle timeout 2 s: creation and expiry all the time
//   TunnelMix    IPv6 (with and without destination options), VLAN, QinQ, MPLS, PPPoE, GTP-U,
//                VXLAN, L2TP and CAPWAP frames on a table that decodes tunnels
//   Skewed       one /16 of clients to 16 servers, 1M flows; max_lookup_depth shows how the
//                additive bucket hash spreads them
//   DramLoad     one dependent load from a random cache line of 512 MiB (a pointer chase): the
//                machine's price of a miss, measured in the same run; Random1M reports its own
//                cost in these loads ("dram_loads"). Two of them are the floor of a per-packet
//                lookup of a flow out of cache: the bucket slot, then the flow record.
// Frames are built before the timed loop; the loop only moves the timestamp (one simulated second
// per 2^20 packets, or per 2^16 for the churn trace) and calls tarvex_vela_process.
// The core is the last one the process may run on, or VELA_BENCH_CPU.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "frames.h"
#include "tarvex_vela.h"

using namespace frames;

namespace {

/* Frames back to back at a fixed stride, so the trace is read sequentially like a receive ring. */
struct Trace {
  uint32_t stride;
  std::vector<uint8_t> arena;
  std::vector<uint32_t> lengths;

  explicit Trace(uint32_t stride = 64) : stride(stride) {}
  void add(const Bytes &frame) {
    if (frame.size() > stride) std::abort();
    size_t at = arena.size();
    arena.resize(at + stride);
    std::memcpy(arena.data() + at, frame.data(), frame.size());
    lengths.push_back(static_cast<uint32_t>(frame.size()));
  }
  size_t size() const { return lengths.size(); }
  const uint8_t *frame(size_t i) const { return arena.data() + i * stride; }
};

Bytes tcp4(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, std::initializer_list<uint16_t> vlans = {}) {
  return eth(0x0800, vlans) + ipv4(src, dst, 6, tcp(sport, dport, 1, 2, 0x10));
}

/* Client -> server for even picks, server -> client for odd ones. */
Bytes either_way(uint32_t client, uint32_t server, uint16_t sport, uint16_t dport, bool reply) {
  return reply ? tcp4(server, client, dport, sport) : tcp4(client, server, sport, dport);
}

/* Nanoseconds of one random dependent DRAM load, once BM_DramLoad has run. */
double dram_load_ns = 0;

struct Runner {
  tarvex_vela_table *table;
  tarvex_vela_pcap_pkthdr hdr{};
  tarvex_vela_ext_pkthdr ext{};
  uint64_t counter = 0;
  uint32_t second_shift;

  Runner(uint32_t flags, uint32_t max_flows, uint32_t idle, uint32_t second_shift)
      : table(tarvex_vela_create_table(flags, max_flows, idle, 0, 0)), second_shift(second_shift) {
    if (table == nullptr) std::abort();
  }
  ~Runner() { tarvex_vela_destroy_table(table); }

  inline uint8_t one(const Trace &trace, size_t i) {
    hdr.ts.tv_sec = 1000000 + static_cast<int64_t>(counter++ >> second_shift);
    hdr.caplen = hdr.len = trace.lengths[i];
    return tarvex_vela_process(table, trace.frame(i), &hdr, &ext);
  }
  void pass(const Trace &trace) {
    for (size_t i = 0; i < trace.size(); i++) one(trace, i);
  }
  void run(benchmark::State &state, const Trace &trace) {
    size_t i = 0;
    const size_t n = trace.size();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      benchmark::DoNotOptimize(one(trace, i));
      if (++i == n) i = 0;
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (dram_load_ns > 0 && state.iterations() > 0)
      state.counters["dram_loads"] = spent.count() / static_cast<double>(state.iterations()) / dram_load_ns;
    const tarvex_vela_stats *st = tarvex_vela_get_stats(table);
    state.counters["active_flows"] = static_cast<double>(st->active_flows);
    state.counters["flows_created"] = static_cast<double>(st->flows_created);
    state.counters["not_processed"] = static_cast<double>(st->pkts_not_processed);
    state.counters["max_lookup_depth"] = static_cast<double>(st->max_lookup_depth);
  }
};

/* Google Benchmark calls a benchmark several times while it settles the iteration count: traces
 * and warmed tables are built on the first call and kept. */
void BM_Hot1k(benchmark::State &state) {
  static const Trace trace = [] {
    std::mt19937 rng(1);
    Trace t;
    for (int i = 0; i < 65536; i++) {
      uint32_t f = rng() % 1000;
      t.add(either_way(ip4(10, 0, static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)), ip4(172, 16, 0, 1),
                       static_cast<uint16_t>(20000 + f), 443, rng() & 1));
    }
    return t;
  }();
  static Runner r(0, 0, 0, 20);
  static const bool warm = (r.pass(trace), true);
  (void)warm;
  r.run(state, trace);
}

/* A table of 2^20 buckets that already holds flows 0 .. n-1 of frame_of (one creating packet each),
 * timed over 2^21 packets of random flows in random directions. */
template <typename FrameOf>
void run_on_many_flows(benchmark::State &state, uint32_t n, uint32_t seed, FrameOf frame_of) {
  static const Trace trace = [&] {
    Trace t;
    std::mt19937 rng(seed);
    for (int i = 0; i < (1 << 21); i++) t.add(frame_of(rng() % n, rng() & 1));
    return t;
  }();
  static Runner r(0, 1u << 20, 0, 20);
  static const bool warm = [&] {
    Trace create;
    for (uint32_t f = 0; f < n; f++) create.add(frame_of(f, false));
    r.pass(create);
    return true;
  }();
  (void)warm;
  r.run(state, trace);
}

/* A single cycle through 2^23 cache lines in random order (Sattolo's shuffle), so every load depends
 * on the one before and lands on a line, and mostly a page, not seen for a long while. */
void BM_DramLoad(benchmark::State &state) {
  struct alignas(64) Line {
    uint32_t next;
  };
  constexpr uint32_t kLines = 1u << 23;
  static const std::vector<Line> lines = [] {
    std::vector<Line> v(kLines);
    for (uint32_t i = 0; i < kLines; i++) v[i].next = i;
    std::mt19937 rng(5);
    for (uint32_t i = kLines - 1; i > 0; i--) std::swap(v[i].next, v[rng() % i].next);
    return v;
  }();
  uint32_t at = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    at = lines[at].next;
    benchmark::DoNotOptimize(at);
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) dram_load_ns = spent.count() / static_cast<double>(state.iterations());
  state.counters["load_ns"] = dram_load_ns;
}

void BM_Random1M(benchmark::State &state) {
  /* Random clients of 10/8 to random servers of 172.16/12 from random ports. */
  constexpr uint32_t kFlows = 1000000;
  struct Tuple {
    uint32_t client, server;
    uint16_t sport;
  };
  static const std::vector<Tuple> flows = [] {
    std::mt19937 rng(2);
    std::vector<Tuple> v(kFlows);
    for (Tuple &t : v)
      t = {ip4(10, 0, 0, 0) | static_cast<uint32_t>(rng() & 0xFFFFFF),
           ip4(172, 16, 0, 0) | static_cast<uint32_t>(rng() & 0xFFFFF), static_cast<uint16_t>(1024 + rng() % 64512)};
    return v;
  }();
  auto flow_frame = [](uint32_t f, bool reply) {
    const Tuple &t = flows[f];
    return either_way(t.client, t.server, t.sport, 443, reply);
  };
  run_on_many_flows(state, kFlows, 3, flow_frame);
}

void BM_Churn(benchmark::State &state) {
  /* 64 flows at a time, 8 packets each, interleaved; the trace holds 2^21 / 8 = 262144 flows and
   * spans 32 simulated seconds, so a flow seen again after a wrap has long been exported. */
  static const Trace trace = [] {
    Trace t;
    for (uint32_t i = 0; i < (1u << 21); i++) {
      uint32_t f = (i % 64) + 64 * (i / 512);
      t.add(either_way(ip4(10, 1, static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)),
                       ip4(10, 2, 0, static_cast<uint8_t>(f >> 16)), static_cast<uint16_t>(30000 + (f & 0x3FFF)), 80,
                       (i / 64) & 1));
    }
    return t;
  }();
  static Runner r(0, 65536, 2, 16);
  static const bool warm = (r.pass(trace), true);
  (void)warm;
  r.run(state, trace);
}

void BM_TunnelMix(benchmark::State &state) {
  constexpr uint32_t kFlows = 16384;
  const uint32_t outer_a = ip4(100, 64, 0, 1), outer_b = ip4(100, 64, 0, 2);
  auto frame_of = [&](uint32_t f, bool reply) -> Bytes {
    uint32_t a = ip4(10, 9, static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)), b = ip4(10, 8, 0, 1);
    uint16_t sport = static_cast<uint16_t>(10000 + f), dport = 443;
    if (reply) {
      std::swap(a, b);
      std::swap(sport, dport);
    }
    Bytes inner = ipv4(a, b, 6, tcp(sport, dport, 1, 2, 0x10));
    auto udp_outer = [&](uint16_t s, uint16_t d, const Bytes &payload) {
      return eth(0x0800) + ipv4(outer_a, outer_b, 17, udp(s, d, payload));
    };
    switch (f % 10) {
      case 0: return eth(0x86DD) + ipv6(static_cast<uint8_t>(f), 200, 6, tcp(sport, dport, 1, 2, 0x10));
      case 1:
        return eth(0x86DD) + ipv6(static_cast<uint8_t>(f), 201, 60, ipv6_opts(6, 0) + tcp(sport, dport, 1, 2, 0x10));
      case 2: return eth(0x0800, {static_cast<uint16_t>(f & 0xFFF)}) + inner;
      case 3: return eth(0x0800, {100, static_cast<uint16_t>(f & 0xFFF)}) + inner;
      case 4: return eth(0x8847) + mpls({16, 17}) + inner;
      case 5: return eth(0x8864) + pppoe(0x0021, inner);
      case 6: return udp_outer(2152, 2152, gtpu(f, inner));
      case 7: {
        Bytes inner_frame = eth(0x0800) + inner;
        return udp_outer(static_cast<uint16_t>(50000 + (f & 0xFF)), 4789, vxlan(true, f & 0xFFFFFF, inner_frame));
      }
      case 8: return udp_outer(1701, 1701, l2tp(0x0002, static_cast<uint16_t>(f), 0x0021, inner));
      default: return udp_outer(5247, 5246, capwap(0x0800, inner));
    }
  };
  static const Trace trace = [&] {
    Trace t(192);
    std::mt19937 rng(3);
    for (int i = 0; i < (1 << 18); i++) t.add(frame_of(rng() % kFlows, rng() & 1));
    return t;
  }();
  static Runner r(TARVEX_VELA_DECODE_TUNNELS, 0, 0, 20);
  static const bool warm = (r.pass(trace), true);
  (void)warm;
  r.run(state, trace);
}

void BM_Skewed(benchmark::State &state) {
  /* Every client of 10.1.0.0/16 talks to each of 16 servers on port 443 from a port of the usual
   * ephemeral range. */
  auto flow_frame = [](uint32_t f, bool reply) {
    uint32_t client = ip4(10, 1, static_cast<uint8_t>(f >> 12), static_cast<uint8_t>(f >> 4));
    uint32_t server = ip4(10, 200, 0, static_cast<uint8_t>(1 + (f & 15)));
    uint16_t sport = static_cast<uint16_t>(32768 + (f * 2654435761u >> 7) % 28232);
    return either_way(client, server, sport, 443, reply);
  };
  constexpr uint32_t kFlows = 1u << 20;
  run_on_many_flows(state, kFlows, 4, flow_frame);
}

void pin_to_one_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  int cpu = -1;
  if (const char *env = std::getenv("VELA_BENCH_CPU")) cpu = std::atoi(env);
  for (int c = CPU_SETSIZE - 1; cpu < 0 && c >= 0; c--)
    if (CPU_ISSET(c, &allowed)) cpu = c;
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof(one), &one);
}

/* Pinned before Google Benchmark starts timing anything. */
const bool pinned = (pin_to_one_core(), true);

}  // namespace

BENCHMARK(BM_Hot1k);
BENCHMARK(BM_DramLoad)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Random1M)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Churn);
BENCHMARK(BM_TunnelMix);
BENCHMARK(BM_Skewed);

BENCHMARK_MAIN();
